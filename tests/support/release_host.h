#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

// A self-signed certificate for the loopback addresses 127.0.0.2 to
// 127.0.0.99, made once per test program with the openssl command.
struct TestCertificate {
  std::string cert_file;  // PEM; also the authority to trust
  std::string key_file;
};
const TestCertificate& LoopbackCertificate();

// One scripted answer of the release host.
struct ReleaseAnswer {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Sent instead of the body's real length (too large a declaration).
  std::optional<std::string> content_length;
  // No Content-Length: the body goes out chunked.
  bool chunked = false;
  // A chunked body that never ends: zeros until the client goes away.
  bool endless = false;
  // Waited before the answer starts.
  std::chrono::milliseconds delay{0};
};

// An HTTPS server on port 443 of one loopback address, answering by path
// (404 for the rest) with the certificate above. Tests run as root, so the
// port can be bound; each test uses an address of its own.
class ReleaseHost {
 public:
  explicit ReleaseHost(std::string address);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  const std::string& address() const { return address_; }
  void Set(const std::string& path, ReleaseAnswer answer);

  // Request paths in arrival order, each with "start " when its request
  // arrived and "end " when its answer was complete.
  std::vector<std::string> Events() const;
  int Requests(const std::string& path) const;
  // Body bytes written for a path, over all its answers.
  int64_t BodyBytesSent(const std::string& path) const;

 private:
  struct Impl;
  std::string address_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
