#include "backend/web/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/platform/thread_name.h"
#include "backend/web/file_range_body.h"
#include "backend/web/worker_pool.h"

namespace web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// How long the acceptor waits when the process has no descriptor to spare or
// every connection slot is busy.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The read buffer's room while a chunked body comes in.
constexpr size_t kChunkedReadStep = 64 * 1024;
// How far ahead of the arrived bytes a body of declared length is filled in.
constexpr size_t kBodyStep = 1024 * 1024;

// A connection as the acceptor sees it when the cap is reached.
class Connection {
 public:
  static constexpr int64_t kBusy = 0;
  static constexpr int64_t kEvicting = -1;

  virtual ~Connection() = default;
  // Closes the connection, on its own thread, if it is still idle then.
  virtual void Evict() = 0;

  // When it started waiting for a request with nothing received (steady
  // clock ticks), kBusy while a request is read or handled, kEvicting once
  // chosen for closing.
  std::atomic<int64_t> idle_since{kBusy};
};

}  // namespace

struct Server::Shared {
  Shared(ServerOptions opts, WorkerPool& workers) : options(std::move(opts)), pool(workers) {}

  // The context for the next accepted connection, in turn.
  net::io_context& NextContext() { return *io[next_context++ % io.size()]; }

  // Registers a new connection; its id for Remove.
  uint64_t Add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    uint64_t id = ++last_connection_id;
    connections.emplace(id, Entry{connection.get(), connection});
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(connections_mutex);
    connections.erase(id);
  }

  // True when a new connection may be accepted: below the cap, or with an
  // idle connection that can give way to it.
  bool MayAccept() {
    std::lock_guard lock(connections_mutex);
    if (connections.size() < max_connections) return true;
    for (const auto& [id, entry] : connections) {
      if (entry.raw->idle_since.load() > 0) return true;
    }
    return false;
  }

  // At the cap, tells the longest-idle connection to close.
  void EvictIfFull() {
    std::shared_ptr<Connection> victim;  // released after the lock
    std::unique_lock lock(connections_mutex);
    if (connections.size() < max_connections) return;
    const Entry* oldest = nullptr;
    int64_t oldest_since = 0;
    // An entry stays in the map until its destructor has taken the lock, so
    // the raw pointer is valid while the lock is held.
    for (const auto& [id, entry] : connections) {
      int64_t since = entry.raw->idle_since.load();
      if (since > 0 && (oldest == nullptr || since < oldest_since)) {
        oldest = &entry;
        oldest_since = since;
      }
    }
    // None idle, or it just became busy: the cap is passed by one until a
    // connection closes, and MayAccept holds further ones back.
    if (oldest == nullptr ||
        !oldest->raw->idle_since.compare_exchange_strong(oldest_since, Connection::kEvicting)) {
      return;
    }
    victim = oldest->weak.lock();
    lock.unlock();
    if (victim) victim->Evict();
  }

  struct Entry {
    Connection* raw;
    std::weak_ptr<Connection> weak;
  };

  ServerOptions options;
  // The contexts whose I/O thread runs, the listener's first.
  std::vector<net::io_context*> io;
  std::atomic<size_t> next_context{0};
  WorkerPool& pool;
  std::shared_ptr<const Router> router;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_timer;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accept_backoffs{0};
  size_t max_connections = 1000;
  std::mutex connections_mutex;
  std::unordered_map<uint64_t, Entry> connections;
  uint64_t last_connection_id = 0;
};

namespace detail {

size_t ConnectionCap(uint64_t descriptor_limit) {
  constexpr uint64_t kMost = 1000;
  constexpr uint64_t kReserved = 64;
  if (descriptor_limit <= kReserved) return 1;
  return static_cast<size_t>(std::min(kMost, descriptor_limit - kReserved));
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ParseTarget(Request& request) {
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return false;
  request.path = url->path();
  if (request.path.empty()) request.path = "/";
  for (auto param : url->params()) {
    request.query.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
  return true;
}

}  // namespace detail

namespace {

// Everything about one request while it is handled and answered.
struct Exchange {
  Request request;
  Response response;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool bad_target = false;
  Clock::time_point started = Clock::now();
};

void logAccess(const ServerOptions& options, const Exchange& exchange) {
  if (!options.access_log) return;
  auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - exchange.started);
  std::string line =
      fmt::format("[web] {} | {:>10.3f}ms | {} {}", static_cast<unsigned>(exchange.response.status),
                  elapsed.count(), detail::EscapeForLog(exchange.request.method_text),
                  detail::EscapeForLog(exchange.request.path));
  if (options.access_sink) {
    options.access_sink(line);
  } else {
    platform::LogStdoutBuffered(line);
  }
}

// Answers may not be framed by another site, nor their type guessed.
void addProtectionHeaders(http::fields& headers) {
  const std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  };
  for (const auto& [name, value] : kHeaders) {
    if (headers.find(name) == headers.end()) headers.set(name, value);
  }
}

// Why a request head is answered before its body is read, if it is.
struct Refusal {
  int status;
  std::string message;
};

template <typename Header>
std::optional<Refusal> refuseHead(const Header& head) {
  // Any coding but a lone "chunked" leaves the body's end unknown, and a
  // body read as the next request would smuggle that request past us.
  auto codings = head.equal_range(http::field::transfer_encoding);
  size_t coding_fields = static_cast<size_t>(std::distance(codings.first, codings.second));
  if (coding_fields > 1 ||
      (coding_fields == 1 &&
       !beast::iequals(platform::TrimSpace(codings.first->value()), "chunked"))) {
    return Refusal{501, "unsupported transfer coding"};
  }
  if (head.count(http::field::host) != 1) {
    return Refusal{400, "请求格式错误: exactly one Host header is required"};
  }
  if (head.method() == http::verb::unknown) return Refusal{501, "method not implemented"};
  return std::nullopt;
}

// Runs the request's middleware and handler; false when a step asked to run
// on a worker instead (only ever on an I/O thread), with nothing answered.
bool runHandlers(const Router& router, Exchange& exchange, const RouteMatch& match,
                 bool on_io_thread) {
  Context context(exchange.request, exchange.response, on_io_thread);
  try {
    router.Dispatch(context, match);
    if (context.MovedToWorker()) {
      exchange.response = Response{};
      return false;
    }
  } catch (const std::exception& e) {
    platform::Logf("[recovery] {} {}: {}", exchange.request.method_text, exchange.request.path,
                   e.what());
    exchange.response = Response{};
    context.Error(500, "服务器内部错误");
  } catch (...) {
    platform::Logf("[recovery] {} {}: unknown exception", exchange.request.method_text,
                   exchange.request.path);
    exchange.response = Response{};
    context.Error(500, "服务器内部错误");
  }
  return true;
}

template <typename Body>
void copyHeaders(http::response<Body>& message, const Exchange& exchange) {
  for (const auto& field : exchange.response.headers) {
    message.insert(field.name_string(), field.value());
  }
  message.keep_alive(exchange.keep_alive);
}

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Server::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}
  ~Session() override {
    if (id_ != 0) shared_->Remove(id_);
  }

  void Run() {
    id_ = shared_->Add(shared_from_this());
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_since.load() == kEvicting) self->Close();
    });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(shared_->options.body_limit);
    parser_->header_limit(64 * 1024);
    // Nothing of a next request received yet: this connection may be closed
    // to make room for a new one.
    int64_t busy = kBusy;
    if (buffer_.size() == 0) {
      idle_since.compare_exchange_strong(busy, Clock::now().time_since_epoch().count());
    }
    stream_.expires_after(shared_->options.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  // The head is in: refuse what cannot be served before reading any body,
  // and tell a client that waits for it to send the body.
  void OnHeader(beast::error_code ec, size_t) {
    // A request chosen for closing just as its head came is served after all.
    idle_since.store(kBusy);
    if (ec) {
      OnRead(ec, 0);
      return;
    }
    auto& head = parser_->get();
    if (auto refusal = refuseHead(head)) {
      auto exchange = StartExchangeFromHead(head);
      exchange->keep_alive = false;
      Context context(exchange->request, exchange->response);
      context.Error(refusal->status, refusal->message);
      Send(exchange);
      return;
    }
    if (!parser_->is_done() && head.version() >= 11 &&
        beast::iequals(platform::TrimSpace(head[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(shared_->options.write_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code write_ec, size_t) {
                         if (write_ec) {
                           self->Close();
                           return;
                         }
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) {
      Deliver(parser_->release());
      return;
    }
    if (auto length = parser_->content_length(); length && !parser_->chunked()) {
      ReadSizedBody(static_cast<size_t>(*length));
      return;
    }
    // A chunked body goes through the parser; a read buffer of the usual
    // small size would have it read a few hundred bytes at a time.
    if (buffer_.capacity() - buffer_.size() < kChunkedReadStep) {
      buffer_.reserve(buffer_.size() + kChunkedReadStep);
    }
    stream_.expires_after(shared_->options.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  // A body of declared length (the parser has already held it to the body
  // limit) is read straight into the string the handler gets, in as large
  // steps as the socket gives: its room is reserved once, so it never grows
  // by copying, but is only filled in as the body arrives, so a head that
  // declares a large body and sends little costs little memory.
  void ReadSizedBody(size_t length) {
    body_ = std::string();
    body_.reserve(length);
    body_length_ = length;
    // What came in with the head; anything past the body is the next
    // request's and stays in the buffer.
    const size_t have = std::min(length, buffer_.size());
    body_.resize(have);
    net::buffer_copy(net::buffer(body_.data(), have), buffer_.data());
    buffer_.consume(have);
    stream_.expires_after(shared_->options.idle_timeout);
    ReadBodyStep();
  }

  void ReadBodyStep() {
    const size_t have = body_.size();
    if (have == body_length_) {
      auto request = parser_->release();
      request.body() = std::move(body_);
      Deliver(std::move(request));
      return;
    }
    const size_t step = std::min(body_length_ - have, kBodyStep);
    body_.resize(have + step);
    net::async_read(stream_, net::buffer(body_.data() + have, step),
                    beast::bind_front_handler(&Session::OnBodyStep, shared_from_this()));
  }

  void OnBodyStep(beast::error_code ec, size_t) {
    // The client ended the connection inside the body, as the parser
    // would report it.
    if (ec == net::error::eof) ec = http::error::partial_message;
    if (ec) {
      body_ = std::string();
      OnRead(ec, 0);
      return;
    }
    ReadBodyStep();
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      Close();
      return;
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      auto exchange = StartExchangeFromHead(parser_->get());
      exchange->keep_alive = false;
      Context context(exchange->request, exchange->response);
      context.Error(413, ec == http::error::body_limit ? "请求体过大" : "请求头过大");
      Send(exchange);
      return;
    }
    if (ec) {
      // A request that does not parse: answer once and close.
      auto exchange = std::make_shared<Exchange>();
      exchange->request.method_text = "-";
      exchange->request.path = "-";
      exchange->keep_alive = false;
      Context context(exchange->request, exchange->response);
      context.Error(400, "请求格式错误: " + ec.message());
      Send(exchange);
      return;
    }
    Deliver(parser_->release());
  }

  // Hands a whole request to its handler; its head and body move into the
  // exchange without a copy.
  void Deliver(http::request<http::string_body>&& message) {
    auto exchange = StartExchange(message);
    exchange->request.headers = std::move(static_cast<http::fields&>(message));
    exchange->request.body = std::move(message.body());
    Handle(exchange);
  }

  // The exchange for a request head; the caller fills in the headers.
  template <typename Message>
  std::shared_ptr<Exchange> StartExchange(const Message& message) {
    auto exchange = std::make_shared<Exchange>();
    Request& request = exchange->request;
    request.method = message.method();
    request.method_text = std::string(message.method_string());
    request.target = std::string(message.target());
    exchange->version = message.version();
    exchange->keep_alive = message.keep_alive();
    exchange->head = message.method() == http::verb::head;
    if (!detail::ParseTarget(request)) {
      exchange->bad_target = true;
      request.path = request.target;
    }
    return exchange;
  }

  // The same for a request answered from its head alone.
  template <typename Message>
  std::shared_ptr<Exchange> StartExchangeFromHead(const Message& message) {
    auto exchange = StartExchange(message);
    exchange->request.headers = message.base();
    return exchange;
  }

  void Handle(const std::shared_ptr<Exchange>& exchange) {
    const Router& router = *shared_->router;
    if (exchange->bad_target) {
      Context context(exchange->request, exchange->response);
      context.Error(400, "请求格式错误: invalid request target");
      exchange->keep_alive = false;
      Send(exchange);
      return;
    }
    RouteMatch match = router.Find(exchange->request.method, exchange->request.path);
    if ((!match.route || match.route->options.run_inline) &&
        runHandlers(router, *exchange, match, true)) {
      Send(exchange);
      return;
    }
    bool queued =
        shared_->pool.Post([self = shared_from_this(), exchange, match = std::move(match)] {
          runHandlers(*self->shared_->router, *exchange, match, false);
          net::post(self->stream_.get_executor(), [self, exchange] {
            self->StopWatching();
            self->Send(exchange);
          });
        });
    if (!queued) {
      Context context(exchange->request, exchange->response);
      context.Error(503, "服务器繁忙，请稍后再试");
      Send(exchange);
      return;
    }
    // The job's answer is posted to this thread, so it cannot overtake this.
    WatchForClose(exchange);
  }

  // While a handler works, learn whether the client hangs up, and fire the
  // request's cancellation token if it does. Data from a pipelined request
  // also wakes the wait; that is not a hang-up.
  // Ends WatchForClose's wait; its handler then sees it was aborted.
  void StopWatching() {
    beast::error_code ignored;
    watching_ = false;
    stream_.socket().cancel(ignored);
  }

  // `gone` runs on this connection's thread after the token has fired.
  void WatchForClose(const std::shared_ptr<Exchange>& exchange,
                     std::function<void()> gone = nullptr) {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), exchange, gone = std::move(gone)](beast::error_code ec) {
          if (!self->watching_ || ec == net::error::operation_aborted) return;
          char probe;
          ssize_t n = ec ? 0
                         : ::recv(self->stream_.socket().native_handle(), &probe, 1,
                                  MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            exchange->request.cancel.Cancel();
            if (gone) gone();
          }
        });
  }

  void Send(const std::shared_ptr<Exchange>& exchange) {
    Response& response = exchange->response;
    if (response.drop_connection) {
      logAccess(shared_->options, *exchange);
      Close();
      return;
    }
    if (response.send_after.count() > 0) {
      HoldBack(exchange);
      return;
    }
    addProtectionHeaders(response.headers);
    if (response.stream && !exchange->head) {
      StartStream(exchange);
      return;
    }
    stream_.expires_after(shared_->options.write_timeout);
    if (exchange->head) {
      http::response<http::empty_body> message{response.status, exchange->version};
      copyHeaders(message, *exchange);
      if (response.file) {
        message.content_length(response.file->length);
      } else if (response.shared_body) {
        message.content_length(response.shared_body->size());
      } else if (!response.stream) {
        message.content_length(response.body.size());
      }
      Write(exchange, beast::http::message_generator(std::move(message)));
      return;
    }
    if (response.file) {
      http::response<FileRangeBody> message{response.status, exchange->version};
      copyHeaders(message, *exchange);
      message.body() = std::move(*response.file);
      response.file.reset();
      message.prepare_payload();
      Write(exchange, beast::http::message_generator(std::move(message)));
      return;
    }
    if (response.shared_body) {
      // The exchange keeps the shared bytes alive until the write is done.
      http::response<http::span_body<const char>> message{response.status, exchange->version};
      copyHeaders(message, *exchange);
      message.body() = {response.shared_body->data(), response.shared_body->size()};
      message.prepare_payload();
      Write(exchange, beast::http::message_generator(std::move(message)));
      return;
    }
    http::response<http::string_body> message{response.status, exchange->version};
    copyHeaders(message, *exchange);
    message.body() = std::move(response.body);
    message.prepare_payload();
    Write(exchange, beast::http::message_generator(std::move(message)));
  }

  // Sends the answer once its hold is over, on a timer rather than a thread.
  // A client that hangs up meanwhile gets nothing, and its request's token
  // fires as it would for a handler still at work.
  void HoldBack(const std::shared_ptr<Exchange>& exchange) {
    auto timer = std::make_shared<net::steady_timer>(stream_.get_executor());
    timer->expires_after(std::exchange(exchange->response.send_after, {}));
    WatchForClose(exchange, [timer] { timer->cancel(); });
    timer->async_wait([self = shared_from_this(), exchange, timer](beast::error_code ec) {
      self->StopWatching();
      if (ec || exchange->request.cancel.Cancelled()) {
        logAccess(self->shared_->options, *exchange);
        self->Close();
        return;
      }
      self->Send(exchange);
    });
  }

  void Write(const std::shared_ptr<Exchange>& exchange, beast::http::message_generator message) {
    beast::async_write(stream_, std::move(message),
                       [self = shared_from_this(), exchange](beast::error_code ec, size_t) {
                         self->Finish(exchange, !ec);
                       });
  }

  void Finish(const std::shared_ptr<Exchange>& exchange, bool written) {
    logAccess(shared_->options, *exchange);
    if (!written) {
      exchange->request.cancel.Cancel();
      Close();
      return;
    }
    if (!exchange->keep_alive) {
      Close();
      return;
    }
    Read();
  }

  // Streams a chunked answer: the header here, then the producer on a worker
  // writing each chunk through a sink that waits for the socket.
  void StartStream(const std::shared_ptr<Exchange>& exchange) {
    auto header = std::make_shared<http::response<http::empty_body>>(exchange->response.status,
                                                                     exchange->version);
    copyHeaders(*header, *exchange);
    header->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    stream_.expires_after(shared_->options.write_timeout);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), exchange, header, serializer](beast::error_code ec, size_t) {
          if (ec) {
            self->Finish(exchange, false);
            return;
          }
          if (!self->shared_->pool.Post([self, exchange] { self->Produce(exchange); })) {
            // The head is out; only closing without the last chunk tells the
            // client that the answer broke off.
            exchange->keep_alive = false;
            self->Finish(exchange, true);
          }
        });
  }

  class Sink : public ChunkSink {
   public:
    Sink(std::shared_ptr<Session> session, CancelToken cancel)
        : session_(std::move(session)), cancel_(std::move(cancel)) {}

    bool Write(std::string_view data) override {
      if (failed_) return false;
      if (data.empty()) return true;
      failed_ = !session_->WriteChunk(std::make_shared<std::string>(data));
      if (failed_) cancel_.Cancel();
      return !failed_;
    }
    bool failed() const { return failed_; }

   private:
    std::shared_ptr<Session> session_;
    CancelToken cancel_;
    bool failed_ = false;
  };

  // Writes one chunk (the last one when `payload` is null) from a worker
  // thread and waits for the result. The buffers live in the completion
  // handler, so a shutdown that abandons the wait leaves nothing dangling.
  bool WriteChunk(std::shared_ptr<std::string> payload) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), payload, done] {
      self->stream_.expires_after(self->shared_->options.write_timeout);
      auto finish = [done](beast::error_code ec, size_t) { done->set_value(!ec); };
      if (payload) {
        auto chunk = std::make_shared<http::chunk_body<net::const_buffer>>(net::buffer(*payload));
        net::async_write(
            self->stream_, *chunk,
            [finish, chunk, payload](beast::error_code ec, size_t n) { finish(ec, n); });
      } else {
        auto last = std::make_shared<decltype(http::make_chunk_last())>(http::make_chunk_last());
        net::async_write(self->stream_, *last,
                         [finish, last](beast::error_code ec, size_t n) { finish(ec, n); });
      }
    });
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (shared_->stopping) return false;
    }
    return result.get();
  }

  void Produce(const std::shared_ptr<Exchange>& exchange) {
    Sink sink(shared_from_this(), exchange->request.cancel);
    bool completed = true;
    try {
      exchange->response.stream(sink);
    } catch (const std::exception& e) {
      platform::Logf("[recovery] stream {}: {}", exchange->request.path, e.what());
      completed = false;
    } catch (...) {
      platform::Logf("[recovery] stream {}: unknown exception", exchange->request.path);
      completed = false;
    }
    bool written = completed && !sink.failed() && WriteChunk(nullptr);
    net::post(stream_.get_executor(), [self = shared_from_this(), exchange, written] {
      // A stream that broke off cannot be told apart from a finished one
      // unless the connection closes without the last chunk.
      if (!written) exchange->keep_alive = false;
      self->Finish(exchange, true);
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string body_;
  size_t body_length_ = 0;
  std::shared_ptr<Server::Shared> shared_;
  bool watching_ = false;
  uint64_t id_ = 0;
};

bool outOfDescriptors(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

void acceptNext(const std::shared_ptr<Server::Shared>& shared);

// Tries again after a pause, instead of spinning on an error that only time
// (a connection closing) can clear.
void acceptLater(const std::shared_ptr<Server::Shared>& shared) {
  shared->accept_timer->expires_after(kAcceptBackoff);
  shared->accept_timer->async_wait([shared](beast::error_code ec) {
    if (!ec && !shared->stopping) acceptNext(shared);
  });
}

void acceptNext(const std::shared_ptr<Server::Shared>& shared) {
  if (shared->stopping) return;
  if (!shared->MayAccept()) {
    acceptLater(shared);
    return;
  }
  shared->acceptor->async_accept(shared->NextContext(),
                                 [shared](beast::error_code ec, tcp::socket socket) {
                                   if (shared->stopping) return;
                                   if (outOfDescriptors(ec)) {
                                     ++shared->accept_backoffs;
                                     acceptLater(shared);
                                     return;
                                   }
                                   if (!ec) {
                                     shared->EvictIfFull();
                                     beast::error_code ignored;
                                     socket.set_option(tcp::no_delay(true), ignored);
                                     std::make_shared<Session>(std::move(socket), shared)->Run();
                                   }
                                   acceptNext(shared);
                                 });
}

// Runs the context until it is stopped. A handler that throws is logged and
// the loop goes on: one failed request must not end every connection of
// this thread.
void runContext(net::io_context& io, const std::string& name) {
  platform::NameThisThread(name);
  auto guard = net::make_work_guard(io);
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      platform::Logf("[recovery] I/O thread: {}", e.what());
    } catch (...) {
      platform::LogLine("[recovery] I/O thread: unknown exception");
    }
  }
}

}  // namespace

Server::Server(ServerOptions options)
    : pool_(std::make_unique<WorkerPool>(options.max_workers, options.start_thread,
                                         options.thread_name + "-work")) {
  for (size_t i = 0; i < std::max<size_t>(1, options.io_threads); ++i) {
    // One thread runs each context, so it needs no locking of its own.
    io_.push_back(std::make_unique<net::io_context>(1));
  }
  size_t cap = options.max_connections;
  if (cap == 0) {
    rlimit limit{};
    cap = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
              ? detail::ConnectionCap(limit.rlim_cur)
              : detail::ConnectionCap(UINT64_MAX);
  }
  shared_ = std::make_shared<Shared>(std::move(options), *pool_);
  shared_->max_connections = cap;
}

Server::~Server() { Stop(); }

platform::Result<Listener> Server::Listen(uint16_t port) {
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(*io_.front());
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::Error{fmt::format("listen tcp 127.0.0.1:{}: {}", port, ec.message())};
  }
  uint16_t actual = acceptor->local_endpoint(ec).port();
  return Listener{std::move(acceptor), actual};
}

platform::Status Server::Start(Listener listener, std::shared_ptr<const Router> router) {
  shared_->router = std::move(router);
  shared_->acceptor = std::move(listener.acceptor);
  shared_->accept_timer = std::make_unique<net::steady_timer>(shared_->acceptor->get_executor());
  std::vector<net::io_context*> running;
  for (auto& context : io_) {
    try {
      // Room first, so that a started thread is never dropped unjoined.
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(shared_->options.start_thread(
          [io = context.get(), name = shared_->options.thread_name + "-io"] {
            runContext(*io, name);
          }));
      running.push_back(context.get());
    } catch (const std::system_error& e) {
      platform::Logf("[web] cannot start an I/O thread: {}", e.what());
      // The listener's context has no thread: nothing would ever accept.
      if (running.empty())
        return platform::Error{std::string("cannot start the I/O thread: ") + e.what()};
    }
  }
  shared_->io = std::move(running);
  // The acceptor belongs to the first context; start it there.
  net::post(*io_.front(), [shared = shared_] { acceptNext(shared); });
  return platform::Ok();
}

uint64_t Server::AcceptBackoffs() const { return shared_->accept_backoffs.load(); }

void Server::Wait() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  shared_->stopping = true;
  for (auto& context : io_) context->stop();
  Wait();
  // The I/O threads are gone, so the acceptor can be closed from here.
  beast::error_code ignored;
  if (shared_->acceptor) shared_->acceptor->close(ignored);
  shared_->acceptor.reset();
  shared_->accept_timer.reset();
}

}  // namespace web
