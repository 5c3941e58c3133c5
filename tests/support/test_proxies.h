#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A TCP server on a free loopback port that serves each connection on a
// thread of its own. Every socket it opened is shut down on Stop.
class LoopbackTcpServer {
 public:
  virtual ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  size_t Connections() const { return connections_.load(); }
  // What each connection asked for, oldest first (see the subclasses).
  std::vector<std::string> Targets() const;

 protected:
  LoopbackTcpServer();
  // Must be called by the subclass's constructor once it is ready to serve.
  void Start();
  // Must be called by the subclass's destructor.
  void Stop();

  virtual void Serve(int client) = 0;

  void AddTarget(std::string target);
  // Connects to a loopback address; refuses any other host. -1 on failure.
  int ConnectLoopback(const std::string& host, uint16_t port);
  // Reads exactly `size` bytes; false on end of stream, error or stop.
  bool ReadExact(int fd, void* data, size_t size);
  bool WriteAll(int fd, const std::string& data);
  // Copies bytes both ways until either side closes.
  void Relay(int a, int b);

 private:
  void AcceptLoop();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::set<int> sockets_;
  std::vector<std::string> targets_;
};

// A forward HTTP proxy: CONNECT tunnels and absolute-form requests
// ("GET http://host:port/path"). Targets() lists "CONNECT host:port" or
// "GET http://..." per connection. It reaches loopback hosts only; with
// `forward_port` every connection goes to 127.0.0.1:forward_port whatever
// host was asked for, so that tests can name hosts that never resolve.
class HttpProxy : public LoopbackTcpServer {
 public:
  explicit HttpProxy(std::optional<uint16_t> forward_port = std::nullopt);
  ~HttpProxy() override;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 protected:
  void Serve(int client) override;

 private:
  std::optional<uint16_t> forward_port_;
};

// A SOCKS5 proxy without authentication, CONNECT only. Targets() lists
// "host:port" per connection. Loopback hosts only.
class Socks5Proxy : public LoopbackTcpServer {
 public:
  Socks5Proxy();
  ~Socks5Proxy() override;
  // "socks5://127.0.0.1:<port>"
  std::string URL() const;

 protected:
  void Serve(int client) override;
};

}  // namespace testing_support
