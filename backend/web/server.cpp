#include "backend/web/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "backend/platform/log.h"
#include "backend/web/file_range_body.h"
#include "backend/web/worker_pool.h"

namespace web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Server::Shared {
  Shared(ServerOptions opts, std::vector<net::io_context*> contexts, WorkerPool& workers)
      : options(opts), io(std::move(contexts)), pool(workers) {}

  // The context for the next accepted connection, in turn.
  net::io_context& NextContext() { return *io[next_context++ % io.size()]; }

  ServerOptions options;
  std::vector<net::io_context*> io;
  std::atomic<size_t> next_context{0};
  WorkerPool& pool;
  std::shared_ptr<const Router> router;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
};

namespace {

using Clock = std::chrono::steady_clock;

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

void logAccess(const Exchange& exchange) {
  auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - exchange.started);
  platform::LogStdoutBuffered(
      fmt::format("[web] {} | {:>10.3f}ms | {} {}", static_cast<unsigned>(exchange.response.status),
                  elapsed.count(), exchange.request.method_text, exchange.request.path));
}

// Fills the request's path and query from the target; false when the target
// is not a valid origin-form URL.
bool parseTarget(Request& request) {
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return false;
  request.path = url->path();
  if (request.path.empty()) request.path = "/";
  for (auto param : url->params()) {
    request.query.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
  return true;
}

void runHandlers(const Router& router, Exchange& exchange, const RouteMatch& match) {
  Context context(exchange.request, exchange.response);
  try {
    router.Dispatch(context, match);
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
}

template <typename Body>
void copyHeaders(http::response<Body>& message, const Exchange& exchange) {
  for (const auto& field : exchange.response.headers) {
    message.insert(field.name_string(), field.value());
  }
  message.keep_alive(exchange.keep_alive);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Server::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(shared_->options.body_limit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(shared_->options.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      Close();
      return;
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      auto exchange = StartExchange(parser_->get());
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
    auto request = parser_->release();
    auto exchange = StartExchange(request);
    exchange->request.body = std::move(request.body());
    Handle(exchange);
  }

  template <typename Message>
  std::shared_ptr<Exchange> StartExchange(Message& message) {
    auto exchange = std::make_shared<Exchange>();
    Request& request = exchange->request;
    request.method = message.method();
    request.method_text = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers = message.base();
    exchange->version = message.version();
    exchange->keep_alive = message.keep_alive();
    exchange->head = message.method() == http::verb::head;
    if (!parseTarget(request)) {
      exchange->bad_target = true;
      request.path = request.target;
    }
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
    if (!match.route || match.route->options.run_inline) {
      runHandlers(router, *exchange, match);
      Send(exchange);
      return;
    }
    WatchForClose(exchange);
    shared_->pool.Post([self = shared_from_this(), exchange, match = std::move(match)] {
      runHandlers(*self->shared_->router, *exchange, match);
      net::post(self->stream_.get_executor(), [self, exchange] {
        beast::error_code ignored;
        self->watching_ = false;
        self->stream_.socket().cancel(ignored);
        self->Send(exchange);
      });
    });
  }

  // While a handler works, learn whether the client hangs up, and fire the
  // request's cancellation token if it does. Data from a pipelined request
  // also wakes the wait; that is not a hang-up.
  void WatchForClose(const std::shared_ptr<Exchange>& exchange) {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), exchange](beast::error_code ec) {
          if (!self->watching_ || ec == net::error::operation_aborted) return;
          if (ec) {
            exchange->request.cancel.Cancel();
            return;
          }
          char probe;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            exchange->request.cancel.Cancel();
          }
        });
  }

  void Send(const std::shared_ptr<Exchange>& exchange) {
    Response& response = exchange->response;
    if (response.drop_connection) {
      if (shared_->options.access_log) logAccess(*exchange);
      Close();
      return;
    }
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
    http::response<http::string_body> message{response.status, exchange->version};
    copyHeaders(message, *exchange);
    message.body() = std::move(response.body);
    message.prepare_payload();
    Write(exchange, beast::http::message_generator(std::move(message)));
  }

  void Write(const std::shared_ptr<Exchange>& exchange, beast::http::message_generator message) {
    beast::async_write(stream_, std::move(message),
                       [self = shared_from_this(), exchange](beast::error_code ec, size_t) {
                         self->Finish(exchange, !ec);
                       });
  }

  void Finish(const std::shared_ptr<Exchange>& exchange, bool written) {
    if (shared_->options.access_log) logAccess(*exchange);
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
          self->shared_->pool.Post([self, exchange] { self->Produce(exchange); });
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
  std::shared_ptr<Server::Shared> shared_;
  bool watching_ = false;
};

void acceptNext(const std::shared_ptr<Server::Shared>& shared) {
  shared->acceptor->async_accept(shared->NextContext(),
                                 [shared](beast::error_code ec, tcp::socket socket) {
                                   if (shared->stopping) return;
                                   if (!ec) {
                                     beast::error_code ignored;
                                     socket.set_option(tcp::no_delay(true), ignored);
                                     std::make_shared<Session>(std::move(socket), shared)->Run();
                                   }
                                   acceptNext(shared);
                                 });
}

}  // namespace

Server::Server(ServerOptions options) : pool_(std::make_unique<WorkerPool>(options.max_workers)) {
  std::vector<net::io_context*> contexts;
  for (size_t i = 0; i < std::max<size_t>(1, options.io_threads); ++i) {
    // One thread runs each context, so it needs no locking of its own.
    io_.push_back(std::make_unique<net::io_context>(1));
    contexts.push_back(io_.back().get());
  }
  shared_ = std::make_shared<Shared>(options, std::move(contexts), *pool_);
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

void Server::Start(Listener listener, std::shared_ptr<const Router> router) {
  shared_->router = std::move(router);
  shared_->acceptor = std::move(listener.acceptor);
  acceptNext(shared_);
  for (auto& context : io_) {
    threads_.emplace_back([io = context.get()] {
      // Keep running while idle; Stop ends the loop.
      auto guard = net::make_work_guard(*io);
      io->run();
    });
  }
}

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
}

}  // namespace web
