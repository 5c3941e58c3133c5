/*
 * Provides an HTTP proxy and a SOCKS5 proxy for tests on top of a shared loopback TCP server. The
 * base accepts connections and runs the proxy's Serve for each on a thread; Serve reads the
 * request, notes its target, connects onwards and relays bytes both ways. Outgoing connections go
 * to loopback only. Client and upstream sockets are kept in one set and stay open until Stop has
 * joined the threads that use them.
 */
#include "tests/support/test_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "backend/platform/strings.h"

namespace testing_support {
namespace {

// The longest a polling thread waits before it looks at stopping_ again.
constexpr int kPollMillis = 50;

}  // namespace

LoopbackTcpServer::LoopbackTcpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackTcpServer::~LoopbackTcpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Called by the proxies' constructors rather than the base's, since the threads call Serve, which
// belongs to the derived class. For the same reason their destructors call Stop.
void LoopbackTcpServer::Start() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void LoopbackTcpServer::Stop() {
  // Only the first call does the work; later ones return at once.
  if (stopping_.exchange(true)) return;
  // Joined first, so that no further client or worker is added while the lists are emptied.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in a send or receive. The descriptors are closed only after the joins,
    // so a number cannot be reused while a worker still holds it.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, since workers take it to note a target or register an upstream
  // socket.
  for (auto& worker : workers) worker.join();
  std::lock_guard lock(mutex_);
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
}

std::vector<std::string> LoopbackTcpServer::Targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void LoopbackTcpServer::AddTarget(std::string target) {
  std::lock_guard lock(mutex_);
  targets_.push_back(std::move(target));
}

void LoopbackTcpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, kPollMillis) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    // Held over both additions, so Stop sees the socket together with its worker.
    std::lock_guard lock(mutex_);
    sockets_.insert(client);
    workers_.emplace_back([this, client] {
      Serve(client);
      // Whatever Serve left unsaid, the client learns the connection is over.
      ::shutdown(client, SHUT_RDWR);
    });
  }
}

// Returns a connected socket, or -1 when the connection fails or the host is not a loopback name
// listed here. The socket belongs to the set, so callers must not close it.
int LoopbackTcpServer::ConnectLoopback(const std::string& host, uint16_t port) {
  std::string name = platform::ToLower(host);
  // "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  int fd = -1;
  if (name == "127.0.0.1" || name == "localhost") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  } else if (name == "::1") {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    sockets_.insert(fd);
  }
  return fd;
}

// Fills the whole buffer or returns false, on stopping, on a closed connection or on an error. A
// size of 0 succeeds without reading.
bool LoopbackTcpServer::ReadExact(int fd, void* data, size_t size) {
  auto* out = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    if (stopping_) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kPollMillis) <= 0) continue;
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackTcpServer::WriteAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Copies in both directions on one thread until either side ends or fails, then shuts both down;
// there is no half-closed state.
void LoopbackTcpServer::Relay(int a, int b) {
  char buffer[16384];
  while (!stopping_) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, kPollMillis) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is read as well, so that recv reports the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      // The check for n <= 0 must come first, as a negative n would turn into a huge size.
      if (n <= 0 || !WriteAll(to, std::string(buffer, static_cast<size_t>(n)))) {
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        return;
      }
    }
  }
}

HttpProxy::HttpProxy(std::optional<uint16_t> forward_port) : forward_port_(forward_port) {
  Start();
}

HttpProxy::~HttpProxy() { Stop(); }

std::string HttpProxy::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void HttpProxy::Serve(int client) {
  // The request head, byte by byte so nothing after it is consumed.
  std::string head;
  char c = 0;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    if (!ReadExact(client, &c, 1)) return;
    head += c;
  }
  size_t line_end = head.find("\r\n");
  auto parts = platform::Split(head.substr(0, line_end), ' ');
  if (parts.size() != 3) return;
  const std::string& method = parts[0];
  const std::string& target = parts[1];
  const std::string bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  if (method == "CONNECT") {
    AddTarget("CONNECT " + target);
    // The last colon, because an IPv6 host has its own: "[::1]:443" splits into "[::1]" and 443.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return;
    auto port = platform::ParseInteger(target.substr(colon + 1));
    int upstream = forward_port_ ? ConnectLoopback("127.0.0.1", *forward_port_)
                                 : ConnectLoopback(target.substr(0, colon),
                                                   static_cast<uint16_t>(port.value_or(0)));
    if (upstream < 0) {
      WriteAll(client, bad_gateway);
      return;
    }
    // The client starts its own protocol only after this reply, so it must go out before any
    // relayed byte.
    if (WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(client, upstream);
    return;
  }

  AddTarget(method + " " + target);
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) {
    WriteAll(client, bad_gateway);
    return;
  }
  uint16_t port = url->has_port() ? url->port_number() : 80;
  int upstream = forward_port_ ? ConnectLoopback("127.0.0.1", *forward_port_)
                               : ConnectLoopback(std::string(url->host_address()), port);
  if (upstream < 0) {
    WriteAll(client, bad_gateway);
    return;
  }
  // Origin form towards the server, one request per connection.
  std::string path = std::string(url->encoded_target());
  if (path.empty()) path = "/";
  std::string rewritten = method + " " + path + " " + parts[2] + "\r\n";
  for (const std::string& line : platform::Split(head.substr(line_end + 2), '\n')) {
    std::string trimmed = platform::TrimSpace(line);
    if (trimmed.empty()) continue;
    std::string name = platform::ToLower(trimmed.substr(0, trimmed.find(':')));
    // Replaced by the single "Connection: close" below, so that the server's close ends the relay.
    if (name == "connection" || name == "proxy-connection") continue;
    rewritten += trimmed + "\r\n";
  }
  rewritten += "Connection: close\r\n\r\n";
  // A request body is still unread in the client's socket, and Relay passes it on.
  if (WriteAll(upstream, rewritten)) Relay(client, upstream);
}

Socks5Proxy::Socks5Proxy() { Start(); }

Socks5Proxy::~Socks5Proxy() { Stop(); }

std::string Socks5Proxy::URL() const { return "socks5://127.0.0.1:" + std::to_string(Port()); }

// Speaks the server side of SOCKS5: method choice, request, reply, then relay. A wrong version or
// a short read ends the connection without a reply.
void Socks5Proxy::Serve(int client) {
  unsigned char greeting[2];
  if (!ReadExact(client, greeting, 2) || greeting[0] != 5) return;
  std::string methods(greeting[1], '\0');
  if (!ReadExact(client, methods.data(), methods.size())) return;
  // Method 0 means no authentication, the one kind accepted here; 0xFF tells the client that none
  // of its offers will do.
  if (methods.find('\0') == std::string::npos) {
    WriteAll(client, std::string("\x05\xFF", 2));
    return;
  }
  if (!WriteAll(client, std::string("\x05\x00", 2))) return;

  // Version, command, a reserved byte and the address type: 1 for IPv4, 3 for a name with a length
  // byte, 4 for IPv6.
  unsigned char request[4];
  if (!ReadExact(client, request, 4) || request[0] != 5) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char ip[4];
    if (!ReadExact(client, ip, 4)) return;
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, ip, text, sizeof text);
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!ReadExact(client, &length, 1)) return;
    host.resize(length);
    if (!ReadExact(client, host.data(), length)) return;
  } else if (request[3] == 4) {
    unsigned char ip[16];
    if (!ReadExact(client, ip, 16)) return;
    char text[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, ip, text, sizeof text);
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!ReadExact(client, port_bytes, 2)) return;
  // High byte first: 1 and 187 give 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  // Noted before the command check and the connection, so refused requests are listed too. A host
  // name appears as the client sent it, which shows that the client did not resolve it.
  AddTarget(host + ":" + std::to_string(port));

  // Reply codes: 0 succeeded, 5 connection refused, 7 command not supported.
  auto reply = [&](char code) {
    // The lengths are explicit because the strings contain zero bytes. The reply is 10 bytes:
    // version, code, reserved, type 1, then an all-zero address and port.
    return WriteAll(
        client, std::string("\x05", 1) + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  };
  // Command 1 is CONNECT.
  if (request[1] != 1) {
    reply('\x07');
    return;
  }
  int upstream = ConnectLoopback(host, port);
  if (upstream < 0) {
    reply('\x05');
    return;
  }
  if (reply('\x00')) Relay(client, upstream);
}

}  // namespace testing_support
