/*
 * Runs a scripted HTTPS server on one loopback address. An accept thread gives each connection a
 * thread of its own, which reads one request, looks its path up in the answer table and writes the
 * answer by hand, so that a wrong length or an endless body can go out. The table, the event list,
 * the byte counts and the thread list are shared under one mutex. The destructor stops the accept
 * thread first and then joins the connections.
 */
#include "tests/support/release_host.h"

#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/platform/process.h"

namespace testing_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const TestCertificate& LoopbackCertificate() {
  static TempDir* dir = new TempDir();  // lives as long as the program
  // A static initialiser that throws is tried again at the next call, so a failed openssl run is
  // not remembered.
  static const TestCertificate cert = [] {
    TestCertificate made{(dir->path() / "release-ca.pem").string(),
                         (dir->path() / "release-key.pem").string()};
    std::string names;
    for (int i = 2; i < 100; ++i) names += fmt::format("{}IP:127.0.0.{}", i == 2 ? "" : ",", i);
    auto run = platform::SystemProcessRunner().Run(
        {.program = "openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-days", "2", "-subj", "/CN=Nivora test release host", "-addext",
                  "subjectAltName=" + names, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-keyout", made.key_file, "-out", made.cert_file},
         .time_limit = std::chrono::seconds(60)});
    if (!run.ok() || !run->Succeeded()) {
      throw std::runtime_error("openssl req failed: " + (run.ok() ? run->output : run.message()));
    }
    return made;
  }();
  return cert;
}

struct ReleaseHost::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  // Read without the mutex by the accept loop, the delay and the endless body, so each of them can
  // end early.
  std::atomic<bool> stopping{false};

  // Guards the four containers below; mutable so that the const getters can lock it.
  mutable std::mutex mutex;
  std::map<std::string, ReleaseAnswer> answers;
  std::vector<std::string> events;
  std::map<std::string, int64_t> sent;
  std::vector<std::thread> connections;

  void Record(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }

  // Handles one connection from handshake to shutdown. A failed handshake or read returns before
  // anything is recorded.
  void Serve(tcp::socket socket) {
    boost::system::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    std::string path(request.target());
    Record("start " + path);
    ReleaseAnswer answer;
    bool known = false;
    {
      std::lock_guard lock(mutex);
      auto it = answers.find(path);
      if (it != answers.end()) {
        // Copied, so the delay and the writes run without the lock and a later Set does not change
        // an answer under way.
        answer = it->second;
        known = true;
      }
    }
    if (!known) answer = ReleaseAnswer{.status = 404, .content_type = "text/plain", .body = "no"};
    auto deadline = std::chrono::steady_clock::now() + answer.delay;
    // Sleeps in steps of 10 ms, so that destroying the host cuts a long delay short.
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nConnection: close\r\n",
                                   answer.status, answer.content_type);
    bool chunked = answer.chunked || answer.endless;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // A scripted length is sent as it stands, even if it is no number; otherwise a body "abc"
      // declares 3.
      head +=
          "Content-Length: " + answer.content_length.value_or(std::to_string(answer.body.size())) +
          "\r\n";
    }
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    // Counts body bytes only, without head or chunk framing, and only after a whole write
    // succeeded.
    auto count = [&](size_t n) {
      std::lock_guard lock(mutex);
      sent[path] += static_cast<int64_t>(n);
    };
    if (!ec && answer.endless) {
      const std::string block(65536, '\0');
      // The size line is hexadecimal: 65536 bytes are announced as "10000".
      const std::string chunk = fmt::format("{:x}\r\n", block.size()) + block + "\r\n";
      while (!stopping && !ec) {
        asio::write(stream, asio::buffer(chunk), ec);
        if (!ec) count(block.size());
      }
    } else if (!ec && chunked) {
      // A body of 100000 bytes goes out as chunks of 65536 and 34464 bytes; an empty one sends
      // just the closing chunk.
      for (size_t at = 0; at < answer.body.size() && !ec; at += 65536) {
        std::string piece = answer.body.substr(at, 65536);
        asio::write(stream, asio::buffer(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)), ec);
        if (!ec) count(piece.size());
      }
      if (!ec) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
    } else if (!ec) {
      asio::write(stream, asio::buffer(answer.body), ec);
      if (!ec) count(answer.body.size());
    }
    // Reached after a failed write too, which is how an endless answer ends when its client
    // leaves. Recorded before the TLS shutdown, which can wait for the client.
    Record("end " + path);
    stream.shutdown(ec);
  }
};

ReleaseHost::ReleaseHost(std::string address)
    : address_(std::move(address)), impl_(std::make_unique<Impl>()) {
  const TestCertificate& cert = LoopbackCertificate();
  impl_->tls.use_certificate_chain_file(cert.cert_file);
  impl_->tls.use_private_key_file(cert.key_file, ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address(address_), 443);
  impl_->acceptor.emplace(impl_->io);
  impl_->acceptor->open(endpoint.protocol());
  // Lets the address be bound again while old connections to it are still in TIME_WAIT.
  impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor->accept(socket, ec);
      // The destructor's own connection lands here with stopping set and is dropped without a
      // thread.
      if (ec || impl->stopping) break;
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back(
          [impl, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
            impl->Serve(std::move(*s));
          });
    }
  });
}

ReleaseHost::~ReleaseHost() {
  // Must be set before the wake-up connection, or the accept loop would serve it and block again.
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wakes the blocked accept with a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address(address_), 443), ec);
  }
  // Once this thread is gone the acceptor is no longer in use and no connection can be added to
  // the list.
  impl_->accept_thread.join();
  impl_->acceptor->close(ec);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out under the lock but joined without it, because the connection threads need the
    // mutex to finish.
    connections.swap(impl_->connections);
  }
  for (auto& thread : connections) thread.join();
}

void ReleaseHost::Set(const std::string& path, ReleaseAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::vector<std::string> ReleaseHost::Events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

int ReleaseHost::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  // Compares the whole event, so "/a" does not count "/ab"; requests still being answered count as
  // well.
  for (const auto& event : impl_->events) n += event == "start " + path ? 1 : 0;
  return n;
}

int64_t ReleaseHost::BodyBytesSent(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sent.find(path);
  return it == impl_->sent.end() ? 0 : it->second;
}

}  // namespace testing_support
