#include "tests/support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

namespace testing_support {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool HttpReply::HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

// Text that is not JSON gives a discarded value instead of an exception; that is not the same as
// null.
nlohmann::json HttpReply::Json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply HttpTestClient::Send(http::verb method, const std::string& target, const std::string& body,
                               const HeaderList& headers) const {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));

  http::request<http::string_body> request{method, target, 11};
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Host")) has_host = true;
  }
  // The default is added just when the caller gave no Host, because insert() below would otherwise
  // send a second one.
  if (!has_host) request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  // insert() keeps repeated names as separate header lines, where set() would replace the earlier
  // one.
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = body;
  // An empty POST or PUT thus still states Content-Length: 0, while an empty GET or DELETE carries
  // no length.
  if (!body.empty() || method == http::verb::post || method == http::verb::put) {
    request.prepare_payload();
  }
  http::write(stream, request);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 1 GiB; Beast's default limit for responses is far lower and would fail
  // large downloads.
  parser.body_limit(1ull << 30);
  // A HEAD reply may announce a length without sending a body, and the parser would wait for those
  // bytes.
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  auto response = parser.release();

  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.headers = response.base();
  reply.body = std::move(response.body());
  beast::error_code ignored;
  // The reply is already complete, so an error from a peer that closed first does not matter.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

std::string HttpTestClient::SendRaw(const std::string& bytes, int max_millis) const {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  net::write(stream.socket(), net::buffer(bytes));
  std::string received;
  char chunk[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_millis);
  while (std::chrono::steady_clock::now() < deadline) {
    stream.expires_at(deadline);
    beast::error_code ec;
    size_t n = stream.read_some(net::buffer(chunk), ec);
    // Appended before the error check, so bytes that arrived ahead of the connection's end are
    // kept.
    received.append(chunk, n);
    if (ec) break;
  }
  return received;
}

void HeldRequest::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close() harmless: the old number may by then belong to another open file.
  fd_ = -1;
}

HeldRequest HttpTestClient::PostJSONAndHold(const std::string& target,
                                            const std::string& json) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  HeldRequest held(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  std::string bytes = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(json.size()) + "\r\n\r\n" + json;
  for (size_t sent = 0; sent < bytes.size();) {
    // send() may take just part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
  return held;
}

// Names and values go in unescaped, so they must not contain the boundary line, nor a name a quote
// or line break.
MultipartBody& MultipartBody::Field(const std::string& name, const std::string& value) {
  data += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
          value + "\r\n";
  return *this;
}

MultipartBody& MultipartBody::File(const std::string& name, const std::string& filename,
                                   const std::string& content_type, const std::string& content) {
  data += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
          "\"; filename=\"" + filename + "\"\r\nContent-Type: " + content_type + "\r\n\r\n" +
          content + "\r\n";
  return *this;
}

// Leaves data unchanged, so parts can still be added and Finish() called again.
std::string MultipartBody::Finish() const { return data + "--" + boundary + "--\r\n"; }

}  // namespace testing_support
