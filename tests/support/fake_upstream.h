#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/web/multipart.h"

namespace web {
class Server;
}

namespace testing_support {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer of the fake upstream.
//
//   upstream.Enqueue("/v1/images/generations", FakeReply::Json(200, R"({"data":[]})"));
//   upstream.Enqueue("/v1/videos/t1", FakeReply::Json(500, "{}").After(std::chrono::seconds(2)));
//   upstream.Enqueue("/v1/chat/completions", FakeReply::Events({R"({"x":1})", "[DONE]"}));
//   upstream.Enqueue("/v1/images/generations", FakeReply::Drop());
struct FakeReply {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  // Waited before the answer starts (cut short when the client goes away).
  std::chrono::milliseconds delay{0};
  // A chunked answer: `chunks` written one after another, `chunk_interval`
  // apart, instead of `body`.
  bool streamed = false;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  // The chunks are written this many times over (a long body without
  // holding all of it in memory).
  size_t repeat = 1;
  // A streamed answer whose connection is cut after the chunks.
  bool break_off = false;
  // The connection is closed without any answer.
  bool drop = false;

  static FakeReply Json(int status, std::string json);
  static FakeReply Text(int status, std::string text,
                        std::string content_type = "text/plain; charset=utf-8");
  static FakeReply Redirect(int status, std::string location);
  // Server-sent events: "data: <event>\n\n" per entry (add "[DONE]" yourself).
  static FakeReply Events(std::vector<std::string> events,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(0));
  static FakeReply Chunks(int status, std::vector<std::string> chunks, std::string content_type,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(0));
  // The status, the headers and these chunks, then the connection is cut.
  static FakeReply BreakOff(int status, std::vector<std::string> chunks);
  static FakeReply Drop();

  FakeReply& After(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  FakeReply& Repeated(size_t times) {
    repeat = times;
    return *this;
  }
  FakeReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A multipart part as the fake upstream received it, with a copy of its bytes.
using RecordedPart = web::BasicFormPart<std::string>;

// A request as the fake upstream received it.
struct RecordedRequest {
  std::string method;  // "POST"
  std::string path;    // decoded, without the query
  std::string query;   // raw, without "?"
  std::string target;  // as sent
  FakeHeaders headers;
  std::string body;
  nlohmann::json json;              // the body as JSON; null when it is not JSON
  std::vector<RecordedPart> parts;  // the parts of a multipart body

  // The first value of a header, any letter case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first multipart part of that name; null when there is none.
  const RecordedPart* Part(std::string_view name) const;
};

// A scripted stand-in for the remote upstream and upload services on a free
// loopback port. Every request is recorded; answers come from a queue per
// path (any method), then from the path's default, then a 404 JSON error.
// Thread-safe.
class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // BaseURL() + path
  std::string URL(std::string_view path) const;

  // Queues one answer for the next request to `path`.
  void Enqueue(const std::string& path, FakeReply reply);
  // The answer for `path` whenever its queue is empty.
  void SetDefault(const std::string& path, FakeReply reply);
  // Answers still queued for `path`.
  size_t Queued(const std::string& path) const;

  // The requests to `path`, oldest first.
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  std::vector<RecordedRequest> AllRequests() const;
  size_t Count(std::string_view path) const;
  // Waits until `count` requests to `path` have arrived; false at the limit.
  bool WaitForRequests(std::string_view path, size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `count` clients of `path` have hung up while their answer
  // was being held back (After) or streamed; false at the limit.
  bool WaitForHangUps(std::string_view path, size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
