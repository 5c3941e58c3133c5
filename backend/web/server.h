#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backend/platform/result.h"
#include "backend/web/router.h"
#include "backend/web/worker_pool.h"

namespace web {

struct ServerOptions {
  size_t io_threads = 2;
  uint64_t body_limit = 64ull << 20;
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds write_timeout{300};
  size_t max_workers = 512;
  bool access_log = true;
};

// A TCP listener bound to the loopback interface.
struct Listener {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  uint16_t port = 0;
};

// The HTTP/1.1 server: Beast sessions on a few I/O threads, each with its own
// I/O context, handlers on a worker pool, one access-log line per request.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port; port 0 picks any free port.
  platform::Result<Listener> Listen(uint16_t port);

  // Starts accepting on the listener and serving with the router, on
  // background threads. Returns at once.
  void Start(Listener listener, std::shared_ptr<const Router> router);

  // Blocks until Stop is called from another thread or serving fails.
  void Wait();

  // Stops accepting, closes every connection and joins the threads.
  void Stop();

  // State shared with the sessions; defined in the implementation.
  struct Shared;

 private:
  // Destroyed in reverse order: the workers finish before the I/O contexts
  // go, and the I/O contexts go last, taking the sessions with them. One
  // context per I/O thread keeps a connection's work on one thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> io_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace web
