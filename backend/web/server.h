#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // Where access-log lines go; standard output when empty.
  std::function<void(std::string_view)> access_sink;
  // Open connections at most; 0 means the lower of 1000 and the descriptor
  // limit less 64 (room for files, databases and outbound requests).
  size_t max_connections = 0;
  // Starts the I/O and worker threads.
  ThreadStarter start_thread = StartThread;
  // The threads' names begin with it: "<name>-io", "<name>-work".
  std::string thread_name = "http";
};

namespace detail {
// The connection cap for a soft descriptor limit.
size_t ConnectionCap(uint64_t descriptor_limit);
// The text with control characters, DEL and backslashes written as \xHH, so
// that a request cannot forge or break a log line.
std::string EscapeForLog(std::string_view text);
// Fills the request's path and query from its target; false when the target
// is not a valid origin-form URL.
bool ParseTarget(Request& request);
}  // namespace detail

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
  // background threads. Returns at once. Fails only when not even the
  // listener's own I/O thread can start; I/O threads that cannot start are
  // left out and the others serve every connection.
  platform::Status Start(Listener listener, std::shared_ptr<const Router> router);

  // Times the acceptor found no descriptor free and backed off.
  uint64_t AcceptBackoffs() const;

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
