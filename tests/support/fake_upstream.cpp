/*
 * Runs a real web server on a loopback port and answers from a script. Each routed request is
 * first turned into a record and stored, then Next() picks its reply, and answer() plays that
 * reply out: delay, drop, plain body or chunks. The test thread and the server's handlers meet in
 * one State, whose mutex guards the queues, defaults, records and hang-ups, and whose condition
 * variable wakes the waiting methods. Replies should be queued before the request that needs them
 * arrives, since a reply is chosen once, on arrival.
 */
#include "tests/support/fake_upstream.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "backend/platform/strings.h"
#include "backend/web/server.h"

namespace testing_support {

namespace http = boost::beast::http;

// Held by shared_ptr in the fake, in the route handler and in running stream functions, so a
// handler never depends on the FakeUpstream object itself.
struct FakeUpstream::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, std::deque<FakeReply>, std::less<>> queues;
  std::map<std::string, FakeReply, std::less<>> defaults;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> hang_ups;  // paths whose client went away mid-answer

  // Sleeps for `wait` unless the fake stops or the client goes away first.
  // True when the full time passed.
  bool Wait(std::chrono::milliseconds wait, const platform::CancelToken& cancel) {
    // The end time is fixed once, so the many short sleeps below do not add up to more than the
    // wished wait. The lock is given up during each sleep, which lets other requests be recorded
    // and answered meanwhile.
    auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex);
    while (!stopping && !cancel.Cancelled()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // The client's token has no way to wake us, so look at it often.
      changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                 until - now, std::chrono::milliseconds(10)));
    }
    // False has two causes, the fake stopping or the client leaving; callers look at the token
    // again to tell them apart.
    return false;
  }

  FakeReply Next(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    // A queue that has run dry stays in the map, so emptiness is checked too and the lookup falls
    // through to the default. A queued reply is used up by one request, while a default is copied
    // and serves again.
    if (auto it = queues.find(path); it != queues.end() && !it->second.empty()) {
      FakeReply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = defaults.find(path); it != defaults.end()) return it->second;
    nlohmann::json error = {
        {"error",
         {{"message", "fake upstream: nothing queued for " + method + " " + path},
          {"type", "not_found"}}}};
    // An unscripted path gets a readable error naming the method and path, so a forgotten Enqueue
    // shows up in the failing test's output.
    return FakeReply::Json(404, error.dump());
  }
};

namespace {

RecordedRequest record(const web::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method_text;
  recorded.path = request.path;
  recorded.target = request.target;
  // For the target "/a?x=1" the mark is at index 2 and the query becomes "x=1"; without a mark the
  // query stays empty.
  if (size_t q = request.target.find('?'); q != std::string::npos)
    recorded.query = request.target.substr(q + 1);
  for (const auto& field : request.headers) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = request.body;
  // Parsing is told not to throw. An empty or non-JSON body yields a discarded value, which is not
  // stored, so json stays null; a body holding the literal null looks the same.
  auto json = nlohmann::json::parse(request.body, nullptr, false);
  if (!json.is_discarded()) recorded.json = std::move(json);
  std::string content_type = request.Header("Content-Type");
  // The lowered copy serves just for this check. The parser gets the original header, because the
  // boundary in it is case-sensitive. A body that fails to parse leaves parts empty, with the raw
  // bytes still in body.
  if (std::string_view(platform::ToLower(content_type)).starts_with("multipart/form-data")) {
    auto form = web::ParseMultipartView(content_type, request.body);
    if (form.ok()) {
      // The request's body goes with the handler; the record keeps copies.
      for (const auto& part : form->parts) {
        recorded.parts.push_back({part.name, part.filename, part.content_type,
                                  std::string(part.data), part.has_filename});
      }
    }
  }
  return recorded;
}

void recordHangUp(const std::shared_ptr<FakeUpstream::State>& state, const std::string& path) {
  {
    std::lock_guard lock(state->mutex);
    state->hang_ups.push_back(path);
  }
  // Wakes WaitForHangUps() after the lock is released, so the woken thread can take the mutex at
  // once.
  state->changed.notify_all();
}

void noteHangUp(const std::shared_ptr<FakeUpstream::State>& state, const std::string& path,
                const platform::CancelToken& cancel) {
  // A wait cut short because the fake is stopping must not count as a client hanging up, so the
  // token decides.
  if (cancel.Cancelled()) recordHangUp(state, path);
}

void answer(web::Context& context, const std::shared_ptr<FakeUpstream::State>& state,
            FakeReply reply) {
  // The delay comes before the drop check, so Drop().After(...) holds the connection for that time
  // and then closes it without an answer.
  if (reply.delay.count() > 0 && !state->Wait(reply.delay, context.request.cancel)) {
    noteHangUp(state, context.request.path, context.request.cancel);
    context.response.drop_connection = true;
    return;
  }
  if (reply.drop) {
    context.response.drop_connection = true;
    return;
  }
  if (reply.streamed) {
    std::string content_type = "application/octet-stream";
    // With several Content-Type entries the last one wins, in any letter case.
    for (const auto& [name, value] : reply.headers) {
      if (boost::beast::iequals(name, "Content-Type")) content_type = value;
    }
    auto cancel = context.request.cancel;
    auto path = context.request.path;
    // The function captures copies of the reply, token and path, so it does not rely on this
    // call's locals still being there when it runs.
    context.Stream(content_type, [state, reply, cancel, path](web::ChunkSink& sink) {
      // Three chunks repeated twice give 6 writes, and write 4 sends chunk 4 % 3 = 1. With no
      // chunks the total is 0, so the loop body and its modulo never run.
      const size_t total = reply.chunks.size() * reply.repeat;
      for (size_t i = 0; i < total; ++i) {
        // The pause falls between chunks, not before the first; use After() to hold back the
        // start.
        if (i > 0 && reply.chunk_interval.count() > 0 &&
            !state->Wait(reply.chunk_interval, cancel)) {
          noteHangUp(state, path, cancel);
          return;
        }
        // A write fails once the client has closed the connection.
        if (!sink.Write(reply.chunks[i % reply.chunks.size()])) {
          // Recorded without asking the token, since the failed write already shows that the
          // client is gone. Each path out of the loop returns at once, so one request adds at most
          // one hang-up.
          recordHangUp(state, path);
          return;
        }
      }
      // Throwing before the last chunk makes the server cut the connection.
      if (reply.break_off) throw std::runtime_error("fake upstream: connection cut on purpose");
    });
  } else {
    context.response.body = reply.body;
  }
  context.response.status = static_cast<http::status>(reply.status);
  for (const auto& [name, value] : reply.headers) context.response.headers.set(name, value);
}

}  // namespace

FakeReply FakeReply::Json(int status, std::string json) {
  FakeReply reply;
  reply.status = status;
  // The text is sent as given and not checked, so a test can also pass broken JSON to see how its
  // reader copes.
  reply.body = std::move(json);
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

FakeReply FakeReply::Text(int status, std::string text, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(text);
  reply.headers = {{"Content-Type", std::move(content_type)}};
  return reply;
}

FakeReply FakeReply::Redirect(int status, std::string location) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

FakeReply FakeReply::Events(std::vector<std::string> events, std::chrono::milliseconds interval) {
  std::vector<std::string> chunks;
  // The event "a" becomes "data: a" followed by an empty line, sent as a chunk of its own.
  for (auto& event : events) chunks.push_back("data: " + event + "\n\n");
  return Chunks(200, std::move(chunks), "text/event-stream", interval);
}

FakeReply FakeReply::Chunks(int status, std::vector<std::string> chunks, std::string content_type,
                            std::chrono::milliseconds interval) {
  FakeReply reply;
  reply.status = status;
  reply.streamed = true;
  reply.chunks = std::move(chunks);
  reply.chunk_interval = interval;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  return reply;
}

FakeReply FakeReply::BreakOff(int status, std::vector<std::string> chunks) {
  // The cut itself happens in answer(), which throws after the last write. That flag is read only
  // for streamed replies, hence the start from Chunks().
  FakeReply reply = Chunks(status, std::move(chunks), "application/octet-stream");
  reply.break_off = true;
  return reply;
}

FakeReply FakeReply::Drop() {
  FakeReply reply;
  reply.drop = true;
  return reply;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

// Tells a header sent with an empty value from one not sent, which Header() cannot, as it returns
// "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (boost::beast::iequals(header.first, name)) return true;
  }
  return false;
}

// The pointer leads into this record's own parts. Keep the record in a variable while using it:
// Requests() returns copies, and a pointer taken from a temporary one dangles.
const RecordedPart* RecordedRequest::Part(std::string_view name) const {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

FakeUpstream::FakeUpstream() : state_(std::make_shared<State>()) {
  auto router = std::make_shared<web::Router>();
  // Captures the shared state rather than this.
  auto handle = [state = state_](web::Context& context) {
    RecordedRequest recorded = record(context.request);
    {
      std::lock_guard lock(state->mutex);
      // Stored before the answer is chosen, so a client that has its reply can count on the
      // request being listed, and WaitForRequests() can return while the answer is still held
      // back.
      state->requests.push_back(recorded);
    }
    state->changed.notify_all();
    answer(context, state, state->Next(recorded.method, recorded.path));
  };
  for (http::verb method : {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_,
                            http::verb::patch, http::verb::options, http::verb::head}) {
    router->Handle(method, "/*path", handle);
  }
  server_ = std::make_unique<web::Server>(web::ServerOptions{.io_threads = 2, .access_log = false});
  // Transport errors quote the address, and the runner retries errors that
  // mention 502, 503 or 504: a port holding one of those would turn a test
  // expecting one attempt into a retried one.
  auto listener = server_->Listen(0);
  // Port 35021 contains "502" and is given up for another, while 35201 is kept. After 20
  // replacements the last port is taken whatever its digits, and a failed Listen() ends the loop
  // and is reported below.
  for (int tries = 0; listener.ok() && tries < 20; ++tries) {
    const std::string port = std::to_string(listener->port);
    if (port.find("502") == std::string::npos && port.find("503") == std::string::npos &&
        port.find("504") == std::string::npos) {
      break;
    }
    listener = server_->Listen(0);
  }
  if (!listener.ok()) throw std::runtime_error(listener.message());
  // Read before the listener is moved into Start().
  port_ = listener->port;
  auto started = server_->Start(std::move(listener).value(), std::move(router));
  if (!started.ok()) throw std::runtime_error(started.message());
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before the server is stopped, so handlers sleeping in Wait() give up instead of sitting
    // out their full delay.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->Stop();
}

std::string FakeUpstream::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeUpstream::URL(std::string_view path) const { return BaseURL() + std::string(path); }

void FakeUpstream::Enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queues[path].push_back(std::move(reply));
}

void FakeUpstream::SetDefault(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaults[path] = std::move(reply);
}

size_t FakeUpstream::Queued(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->queues.find(path);
  // Counts queued replies alone: a path with just a default gives 0.
  return it == state_->queues.end() ? 0 : it->second.size();
}

// Returns copies, so the result does not change as more requests arrive.
std::vector<RecordedRequest> FakeUpstream::Requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : state_->requests) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

std::vector<RecordedRequest> FakeUpstream::AllRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeUpstream::Count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  size_t count = 0;
  for (const auto& request : state_->requests) count += request.path == path ? 1 : 0;
  return count;
}

// Counts from the fake's creation, not from this call. After two earlier requests, waiting for one
// more needs a count of 3, and a count already reached returns at once.
bool FakeUpstream::WaitForRequests(std::string_view path, size_t count,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const auto& request : state_->requests) seen += request.path == path ? 1 : 0;
    return seen >= count;
  });
}

bool FakeUpstream::WaitForHangUps(std::string_view path, size_t count,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before sleeping too, so a hang-up recorded before this call is not
  // missed.
  return state_->changed.wait_for(lock, limit, [&] {
    return static_cast<size_t>(
               std::count(state_->hang_ups.begin(), state_->hang_ups.end(), path)) >= count;
  });
}

}  // namespace testing_support
