// The client side of bench/task_burst: sends requests back to back over one
// keep-alive connection and times each, so the time per request is the
// server's and the loopback's, not an interpreter's. It reads the server's
// CPU time from /proc right before the first submit and right after the
// last, so the figure "during the submits" covers exactly the burst.
//
// burst_client PORT PID ROUTE BODY COUNT
// prints, one per line:
//   profile <median ms>            GET /api/profile, 500 after 200 to warm up
//   submits <median ms> <p99 ms>
//   cpu <server CPU ms during the submits>
//   clock <first> <last>           CLOCK_MONOTONIC seconds at the first
//                                  submit's start and the last one's answer
//   ids <id> <id> ...
// and exits 1 with the answer on stderr when a request does not end 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "burst_client: %s\n", what.c_str());
  std::exit(1);
}

class Connection {
 public:
  explicit Connection(int port) : host_("127.0.0.1:" + std::to_string(port)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) Fail("socket");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  }
  ~Connection() { close(fd_); }

  // Sends one request and returns its body; any status but 200 ends the run.
  std::string Call(std::string_view method, std::string_view path, std::string_view body) {
    std::string request;
    request.reserve(256 + body.size());
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host_);
    request.append("\r\n");
    if (!body.empty()) {
      request.append("Content-Type: application/json\r\nContent-Length: ")
          .append(std::to_string(body.size()))
          .append("\r\n");
    }
    request.append("\r\n").append(body);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) Fail("send");
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string_view head(buffer_.data(), head_end);
    const size_t length = ContentLength(head);
    while (buffer_.size() < head_end + 4 + length) Fill();
    std::string answer = buffer_.substr(head_end + 4, length);
    const bool ok = head.starts_with("HTTP/1.1 200");
    if (!ok) Fail(std::string(method) + " " + std::string(path) + ": " + std::string(head) + "\n" + answer);
    buffer_.erase(0, head_end + 4 + length);
    return answer;
  }

 private:
  void Fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) Fail("the server closed the connection");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  static size_t ContentLength(std::string_view head) {
    // Header names are case-insensitive; the server writes them one way.
    for (std::string_view name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      size_t at = head.find(name);
      if (at == std::string_view::npos) continue;
      size_t value = 0;
      const char* first = head.data() + at + name.size();
      std::from_chars(first, head.data() + head.size(), value);
      return value;
    }
    Fail("an answer without Content-Length");
  }

  // The server answers only requests addressed to its own origin.
  std::string host_;
  int fd_;
  std::string buffer_;
};

double CpuMillis(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Fail("usage: burst_client PORT PID ROUTE BODY COUNT");
  const std::string pid = argv[2];
  const std::string route = argv[3];
  const std::string body = argv[4];
  const int count = std::atoi(argv[5]);
  if (count <= 0) Fail("COUNT must be positive");
  Connection connection(std::atoi(argv[1]));

  for (int i = 0; i < 200; ++i) connection.Call("GET", "/api/profile", "");
  std::vector<double> profile;
  for (int i = 0; i < 500; ++i) {
    const auto t = Clock::now();
    connection.Call("GET", "/api/profile", "");
    profile.push_back(Millis(Clock::now() - t));
  }

  std::vector<double> submits;
  std::vector<std::string> ids;
  submits.reserve(static_cast<size_t>(count));
  ids.reserve(static_cast<size_t>(count));
  const double cpu_before = CpuMillis(pid);
  const auto first = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    std::string answer = connection.Call("POST", route, body);
    submits.push_back(Millis(Clock::now() - t));
    ids.push_back(std::move(answer));
  }
  const auto last = Clock::now();
  const double cpu_after = CpuMillis(pid);

  std::printf("profile %.3f\n", Median(profile));
  std::vector<double> sorted = submits;
  std::sort(sorted.begin(), sorted.end());
  // The nearest-rank p99.
  std::printf("submits %.3f %.3f\n", Median(submits),
              sorted[static_cast<size_t>(std::ceil(count * 0.99)) - 1]);
  std::printf("cpu %.0f\n", cpu_after - cpu_before);
  // steady_clock is CLOCK_MONOTONIC, the clock the caller reads too.
  std::printf("clock %.6f %.6f\n",
              std::chrono::duration<double>(first.time_since_epoch()).count(),
              std::chrono::duration<double>(last.time_since_epoch()).count());
  std::printf("ids");
  for (const std::string& answer : ids) {
    // {"task_id":N,...}: the number after the key.
    const size_t at = answer.find("\"task_id\":");
    if (at == std::string::npos) Fail("no task_id in " + answer);
    long long id = 0;
    std::from_chars(answer.data() + at + 10, answer.data() + answer.size(), id);
    std::printf(" %lld", id);
  }
  std::printf("\n");
  return 0;
}
