#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"

namespace web {

namespace http = boost::beast::http;
using platform::CancelToken;

// One parsed request as the handlers see it.
struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;                                      // as sent: path and query
  std::string path;                                        // percent-decoded path without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> params;               // route parameters
  http::fields headers;
  std::string body;
  CancelToken cancel;

  std::string Header(std::string_view name) const;
  // First value of a query parameter; nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
  std::string QueryOr(std::string_view name, std::string_view fallback) const;
  // A route parameter; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
};

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open file, or a byte range of it, to send as the body.
struct FileBody {
  UniqueFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Receives the chunks of a streamed answer. Write blocks until the chunk is
// handed to the socket, so a producer never runs ahead of a slow client.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // False once the client is gone; the producer should stop then.
  virtual bool Write(std::string_view data) = 0;
};

using StreamProducer = std::function<void(ChunkSink&)>;

struct Response {
  http::status status = http::status::ok;
  http::fields headers;
  std::string body;
  // A body shared with other answers, sent without a copy instead of body.
  std::shared_ptr<const std::string> shared_body;
  std::optional<FileBody> file;  // set for file answers instead of body
  StreamProducer stream;         // set for chunked answers instead of body
  // Close the connection without writing any answer (stand-ins for remote
  // servers use it to imitate a peer that hangs up).
  bool drop_connection = false;
  // Holds the answer back this long once the handler is done, without
  // holding a thread; a client that leaves meanwhile gets nothing (stand-ins
  // for slow remote servers use it).
  std::chrono::milliseconds send_after{0};
};

// A request in flight: the handler's view of the request, the answer it
// builds, and per-request values that middleware hands to handlers.
class Context {
 public:
  Context(Request& request, Response& response, bool on_io_thread = false)
      : request(request), response(response), on_io_thread_(on_io_thread) {}

  Request& request;
  Response& response;

  void JSON(int status, const nlohmann::json& value);
  void JSON(int status, const nlohmann::ordered_json& value);
  // {"error": message}
  void Error(int status, std::string_view message);
  void Text(int status, std::string body,
            std::string_view content_type = "text/plain; charset=utf-8");
  // The same body for many answers, without copying it into each.
  void SharedText(int status, std::shared_ptr<const std::string> body,
                  std::string_view content_type);
  void Status(int status);  // empty body
  void Redirect(int status, std::string_view location);
  // Streams a chunked answer produced on a worker thread.
  void Stream(std::string_view content_type, StreamProducer producer);

  // True while the request runs on an I/O thread, for a route that said it
  // does no blocking work. A step that finds it must wait after all calls
  // MoveToWorker and returns without answering; the whole request then runs
  // again on a worker, from the first middleware.
  bool OnIOThread() const { return on_io_thread_; }
  void MoveToWorker() { move_to_worker_ = true; }
  bool MovedToWorker() const { return move_to_worker_; }

  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::string, std::any> values_;
  bool on_io_thread_ = false;
  bool move_to_worker_ = false;
};

using Handler = std::function<void(Context&)>;
using Next = std::function<void()>;
// A middleware either calls next() to continue or answers and returns.
using Middleware = std::function<void(Context&, const Next&)>;

// JSON text as the system writes it: UTF-8, invalid bytes replaced instead of
// failing the whole answer.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);

}  // namespace web
