#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace testing_support {

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;
  http::fields headers;
  std::string body;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request whose answer is never read: the client hangs up when Close is
// called or the object goes away, as a page does when it is closed.
class HeldRequest {
 public:
  explicit HeldRequest(int fd) : fd_(fd) {}
  ~HeldRequest() { Close(); }
  HeldRequest(HeldRequest&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  HeldRequest& operator=(HeldRequest&&) = delete;
  void Close();

 private:
  int fd_ = -1;
};

// A small blocking HTTP/1.1 client for talking to a server under test. It
// sends exactly what it is told (Host defaults to 127.0.0.1:<port>), so tests
// can send odd Host and Origin headers.
class HttpTestClient {
 public:
  explicit HttpTestClient(uint16_t port) : port_(port) {}

  HttpReply Send(http::verb method, const std::string& target, const std::string& body = "",
                 const HeaderList& headers = {}) const;
  HttpReply Get(const std::string& target, const HeaderList& headers = {}) const {
    return Send(http::verb::get, target, "", headers);
  }
  HttpReply Head(const std::string& target, const HeaderList& headers = {}) const {
    return Send(http::verb::head, target, "", headers);
  }
  HttpReply PostJSON(const std::string& target, const std::string& json) const {
    return Send(http::verb::post, target, json, {{"Content-Type", "application/json"}});
  }
  HttpReply PutJSON(const std::string& target, const std::string& json) const {
    return Send(http::verb::put, target, json, {{"Content-Type", "application/json"}});
  }
  HttpReply Delete(const std::string& target) const { return Send(http::verb::delete_, target); }

  // POSTs a JSON body on a fresh connection and returns without waiting for
  // the answer.
  HeldRequest PostJSONAndHold(const std::string& target, const std::string& json) const;

  // Sends raw bytes on a fresh connection and returns everything the server
  // writes back until it closes the connection or `max_millis` pass.
  std::string SendRaw(const std::string& bytes, int max_millis = 2000) const;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
};

// A multipart/form-data body built for tests.
struct MultipartBody {
  std::string boundary = "nivora-test-boundary";
  std::string data;

  MultipartBody& Field(const std::string& name, const std::string& value);
  MultipartBody& File(const std::string& name, const std::string& filename,
                      const std::string& content_type, const std::string& content);
  std::string Finish() const;
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary; }
};

}  // namespace testing_support
