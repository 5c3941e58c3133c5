// The HTTP server end to end on a loopback port with a router of test routes.
#include "backend/web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>

#include "tests/support/http_test_client.h"

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing_support::HttpTestClient;

// Runs a real web::Server on a loopback port and checks what comes back over the socket: status
// lines, headers, bodies, ordering and closed connections. A test registers its routes on router_,
// calls StartServer, then talks to port_ through HttpTestClient, or through OpenConnection when
// one connection must stay open across requests. Handlers run on the server's threads, so whatever
// they share with the test body goes through a mutex, an atomic or a promise. The tests at the end
// call helpers in web::detail directly and need no server.
class ServerTest : public ::testing::Test {
 protected:
  // Has to return void, because the ASSERT macros expand to a plain return. Call it after the
  // routes are registered, as the tests here do.
  void StartServer(web::ServerOptions options = {}) {
    server_ = std::make_unique<web::Server>(options);
    // Port 0 lets the kernel pick a free port, so test runs do not collide. The chosen number is
    // copied to port_ before the listener is moved into Start.
    auto listener = server_->Listen(0);
    ASSERT_TRUE(listener.ok()) << listener.message();
    port_ = listener->port;
    auto started = server_->Start(std::move(listener).value(), router_);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  void TearDown() override {
    // The pointer is null when a test ended on a fatal assertion before it reached StartServer,
    // and TearDown still runs then.
    if (server_) server_->Stop();
  }

  // Shared rather than owned by the server: one test below hands the same router to a second
  // server.
  std::shared_ptr<web::Router> router_ = std::make_shared<web::Router>();
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsOnOneConnection) {
  router_->GET("/a", [](web::Context& c) { c.Text(200, "first"); });
  router_->GET("/b", [](web::Context& c) { c.Text(200, "second"); });
  StartServer();
  // Both requests travel in one string, so the second is already waiting while the first is
  // answered. Only the second asks for the connection to close.
  std::string raw = HttpTestClient(port_).SendRaw(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = raw.find("first");
  auto second = raw.find("second");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  // HTTP/1.1 answers to pipelined requests must leave in the order the requests came, so the
  // position in the raw bytes is what counts.
  EXPECT_LT(first, second);
}

TEST_F(ServerTest, OversizedBodyAnswers413) {
  router_->Handle(http::verb::post, "/upload", [](web::Context& c) { c.Text(200, "taken"); });
  // With a limit of 1024 the 1000-byte body passes and the 4096-byte one is refused.
  StartServer({.body_limit = 1024});
  HttpTestClient client(port_);
  auto small = client.Send(http::verb::post, "/upload", std::string(1000, 'x'));
  EXPECT_EQ(small.status, 200);
  auto big = client.Send(http::verb::post, "/upload", std::string(4096, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Json()["error"], "请求体过大");
}

TEST_F(ServerTest, DefaultLimitRefusesADeclared65MiBBodyWithoutReadingIt) {
  router_->Handle(http::verb::post, "/upload", [](web::Context& c) { c.Text(200, "taken"); });
  StartServer();
  // 68157440 is 65 * 1024 * 1024. No body byte follows the head, so a server that waited for the
  // body before judging its length would not reach the 413.
  std::string raw = HttpTestClient(port_).SendRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 68157440\r\n\r\n");
  EXPECT_NE(raw.find("413"), std::string::npos) << raw;
}

TEST_F(ServerTest, HandlerExceptionBecomesA500AndTheServerLivesOn) {
  router_->Handle(http::verb::get, "/boom",
                  [](web::Context&) -> void { throw std::runtime_error("kaput"); });
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  StartServer();
  // The same client asks twice: the first request makes the handler throw, the second shows that
  // the exception stayed within its own request.
  HttpTestClient client(port_);
  auto boom = client.Get("/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_TRUE(boom.Json().contains("error"));
  EXPECT_EQ(client.Get("/ok").body, "fine");
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  router_->GET("/page", [](web::Context& c) { c.Text(200, "0123456789"); });
  StartServer();
  auto head = HttpTestClient(port_).Head("/page");
  EXPECT_EQ(head.status, 200);
  // The length is that of the ten-digit text a GET would return, although no byte of it is sent.
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, MalformedRequestsAndUnknownMethods) {
  router_->GET("/", [](web::Context& c) { c.Text(200, "root"); });
  StartServer();
  HttpTestClient client(port_);
  std::string garbage = client.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;
  // BREW is well formed but no method the server knows, hence 501. PATCH below is a known method
  // without a route here, hence the router's 404. Comparing rfind(text, 0) with 0 tests that the
  // answer starts with the text.
  std::string odd = client.SendRaw("BREW / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(odd.rfind("HTTP/1.1 501", 0), 0u) << odd;
  std::string known = client.SendRaw("PATCH / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(known.find("404 page not found"), std::string::npos) << known;
  EXPECT_EQ(client.Get("/").body, "root");
}

TEST_F(ServerTest, StreamsChunkedAnswersFromAWorker) {
  router_->GET("/stream", [](web::Context& c) {
    c.Stream("text/plain", [](web::ChunkSink& sink) {
      for (int i = 0; i < 50; ++i) {
        // Write returns false when no more can be sent, and the producer then has to stop by
        // itself.
        if (!sink.Write("part-" + std::to_string(i) + ";")) return;
      }
    });
  });
  StartServer();
  auto reply = HttpTestClient(port_).Get("/stream");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "part-" + std::to_string(i) + ";";
  // The parts are numbered, so a lost, doubled or reordered chunk changes the joined text.
  EXPECT_EQ(reply.body, expected);
}

TEST_F(ServerTest, ClientHangUpFiresTheCancellationToken) {
  std::promise<bool> saw_cancel;
  router_->GET("/wait", [&](web::Context& c) {
    // WaitFor tells a cancellation (true) from a wait that ran out (false). The promise carries
    // that result to the test thread.
    bool cancelled = c.request.cancel.WaitFor(std::chrono::seconds(20));
    saw_cancel.set_value(cancelled);
    c.Text(200, "done");
  });
  StartServer();
  {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port_});
    std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    net::write(socket, net::buffer(request));
    // Gives the server time to read the request and enter the handler, so that the close happens
    // during the wait and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket.close();
  }
  auto result = saw_cancel.get_future();
  // Ten seconds is less than the handler's own twenty, so a missed hang-up fails here instead of
  // arriving late as a false result.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ServerTest, ALongHandlerDoesNotStallOtherRequests) {
  std::promise<void> release;
  // A shared future, because two handlers wait on the same release and a plain future can be
  // waited for by one owner only.
  auto released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable started_cv;
  int started = 0;
  router_->GET("/slow", [&, released](web::Context& c) {
    {
      std::lock_guard lock(mutex);
      ++started;
    }
    started_cv.notify_all();
    // The bound lets the handlers finish even when the test fails before release is set. The
    // futures from std::async block in their destructors until the requests are done.
    released.wait_for(std::chrono::seconds(20));
    c.Text(200, "slow");
  });
  router_->GET("/fast", [](web::Context& c) { c.Text(200, "fast"); });
  // With a single I/O thread, a slow handler that ran on it would hold up every connection.
  StartServer({.io_threads = 1});
  HttpTestClient client(port_);
  auto slow = std::async(std::launch::async, [&] { return client.Get("/slow"); });
  auto slow2 = std::async(std::launch::async, [&] { return client.Get("/slow"); });
  {
    // Both slow handlers are running before the fast request goes out.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(started_cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }))
        << "slow handlers started: " << started;
  }
  auto fast = std::async(std::launch::async, [&] { return client.Get("/fast"); });
  const bool answered = fast.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Released before anything is checked or collected: slow.get() and slow2.get() would otherwise
  // sit out the handlers' twenty seconds. The outcome was already saved in answered.
  release.set_value();
  EXPECT_TRUE(answered) << "the fast request waited for the slow handlers";
  EXPECT_EQ(fast.get().body, "fast");
  EXPECT_EQ(slow.get().body, "slow");
  EXPECT_EQ(slow2.get().body, "slow");
}

TEST_F(ServerTest, HeldAnswersWaitOnATimerAndAreDroppedForAClientThatLeft) {
  const auto shared = std::make_shared<const std::string>(100000, 'x');
  std::mutex mutex;
  std::condition_variable handled_cv;
  int handled = 0;
  std::vector<platform::CancelToken> tokens;
  auto hold = [&](web::Context& c) {
    c.SharedText(200, shared, "text/plain");
    // The handler only notes the delay and returns. The server holds the finished answer for 1500
    // ms, so the counter below rises at once while the reply comes later.
    c.response.send_after = std::chrono::milliseconds(1500);
    {
      std::lock_guard lock(mutex);
      ++handled;
      // The token is kept so the test can watch the request after its handler has returned.
      tokens.push_back(c.request.cancel);
    }
    handled_cv.notify_all();
  };
  router_->GET("/held", hold);
  router_->Handle(http::verb::post, "/held", hold);
  router_->GET("/fast", [](web::Context& c) { c.Text(200, "fast"); });
  // One worker: a hold that kept it would leave every other request waiting.
  StartServer({.io_threads = 1, .max_workers = 1});
  HttpTestClient client(port_);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<testing_support::HttpReply>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return client.Get("/held"); }));
  }
  {
    std::unique_lock lock(mutex);
    // One second is shorter than the 1500 ms hold. If a held answer kept the only worker, the
    // third handler could start after 3000 ms at the earliest and this wait would fail.
    ASSERT_TRUE(handled_cv.wait_for(lock, std::chrono::seconds(1), [&] { return handled == 3; }))
        << "handlers run while answers are held: " << handled;
  }
  EXPECT_EQ(client.Get("/fast").body, "fast");
  for (auto& reply : held) {
    auto answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, *shared);
  }
  // The lower bound shows that the answers really were held and not sent straight away.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // HEAD runs the GET handler too, so this raises handled from 3 to 4.
  EXPECT_EQ(client.Head("/held").Header("Content-Length"), "100000");

  // A client that leaves during the hold fires its request's token.
  {
    // The connection lasts until the end of this block. The wait below keeps it open until the
    // handler has run, so the client leaves during the hold and not before it.
    auto gone = client.PostJSONAndHold("/held", "");
    std::unique_lock lock(mutex);
    // Three GETs, one HEAD and this POST make 5.
    ASSERT_TRUE(handled_cv.wait_for(lock, std::chrono::seconds(5), [&] { return handled == 5; }));
  }
  platform::CancelToken token;
  {
    std::lock_guard lock(mutex);
    // The POST was handled last, so its token is the last in the vector.
    token = tokens.back();
  }
  // One second is again shorter than the hold, so the hang-up has to be noticed while the answer
  // is still waiting.
  EXPECT_TRUE(token.WaitFor(std::chrono::seconds(1))) << "the hang-up went unnoticed";
  EXPECT_EQ(client.Get("/fast").body, "fast");
}

// Reads one answer from a kept-open connection, under a watchdog.
struct OpenConnection {
  explicit OpenConnection(uint16_t port) : stream(io) {
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  // Sends an HTTP/1.1 GET (version 11) without a Connection field, which leaves the connection
  // open for another call. Returns the status code; a failed write or read throws.
  int Request(const std::string& target) {
    stream.expires_after(std::chrono::seconds(10));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "x");
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result_int();
  }
  // True when the server closes the connection within the watchdog.
  bool ClosedByServer() {
    stream.expires_after(std::chrono::seconds(10));
    char byte;
    beast::error_code ec;
    // A closed peer shows up as end of file or as a reset, depending on how the connection was
    // torn down, so both count. A byte that arrives sets no error and gives false.
    stream.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  // Declared before stream, which is built from it: members are constructed in declaration order
  // and destroyed in reverse.
  net::io_context io;
  beast::tcp_stream stream;
  // Kept between calls, because a read may take in bytes beyond the answer it parses and those
  // belong to the next one.
  beast::flat_buffer buffer;
};

TEST_F(ServerTest, EveryAnswerRefusesFramingAndTypeGuessing) {
  router_->GET("/page", [](web::Context& c) { c.Text(200, "<p>hi</p>", "text/html"); });
  router_->GET("/stream", [](web::Context& c) {
    c.Stream("text/plain", [](web::ChunkSink& sink) { sink.Write("x"); });
  });
  StartServer();
  HttpTestClient client(port_);
  for (const auto& reply :
       {client.Get("/page"), client.Get("/stream"), client.Get("/missing"), client.Head("/page")}) {
    EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  }
  // Without a Host field the request is refused by the server itself, and that answer has to carry
  // the header as well.
  std::string refused = client.SendRaw("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(refused.find("X-Frame-Options: DENY"), std::string::npos) << refused;
}

TEST_F(ServerTest, RequestHeadsThatCannotBeServedSafelyAreRefused) {
  // Atomic because the handler counts on a server thread while the test thread reads.
  std::atomic<int> smuggled{0};
  router_->Handle(http::verb::post, "/echo",
                  [](web::Context& c) { c.Text(200, "got:" + c.request.body); });
  router_->GET("/smuggled", [&](web::Context& c) {
    ++smuggled;
    c.Text(200, "smuggled");
  });
  StartServer();
  struct Case {
    const char* name;
    std::string raw;
    const char* status_line;
  };
  // Placed right behind a head whose coding the server does not support. If the server took that
  // request as having no body and read on, these bytes would run as a second request and raise the
  // counter.
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"gzip coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       "HTTP/1.1 501"},
      {"chunked then gzip",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next,
       "HTTP/1.1 501"},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"two coding fields",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "HTTP/1.1 400"},  // the parser's own refusal
      {"no Host", "GET /smuggled HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"no Host in HTTP/1.0", "GET /smuggled HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
      {"two Hosts", "GET /smuggled HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400"},
      {"unknown method", "FROB /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501"},
  };
  HttpTestClient client(port_);
  for (const auto& c : cases) {
    std::string answer = client.SendRaw(c.raw);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer;
    // HTTP/1.0 connections close by default, so the field is demanded of the 1.1 answers only.
    if (std::string_view(c.status_line).starts_with("HTTP/1.1")) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name << ": " << answer;
    }
  }
  // Also covers the cases that name /smuggled directly: a missing Host, a doubled Host and the
  // unknown method must stop short of the handler.
  EXPECT_EQ(smuggled.load(), 0);
  // The counterpart that must work: coding names ignore case, so "Chunked" is accepted and the
  // single four-byte chunk reaches the handler as abcd.
  std::string chunked = client.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
      "4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("got:abcd"), std::string::npos) << chunked;
}

TEST_F(ServerTest, AClientThatExpectsContinueGetsItBeforeSendingTheBody) {
  router_->Handle(http::verb::post, "/echo",
                  [](web::Context& c) { c.Text(200, "got:" + c.request.body); });
  StartServer();
  OpenConnection connection(port_);
  connection.stream.expires_after(std::chrono::seconds(10));
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  // Only the head is sent. The body is held back until the interim answer arrives, as a client
  // that expects 100-continue does.
  net::write(connection.stream, net::buffer(head));
  std::string interim;
  beast::error_code ec;
  net::read_until(connection.stream, net::dynamic_buffer(interim), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  // Compared whole, because read_until may pick up bytes past the blank line. Anything extra would
  // sit in interim and be missing from connection.buffer for the read of the final answer.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  net::write(connection.stream, net::buffer(std::string("hello")));
  http::response<http::string_body> response;
  http::read(connection.stream, connection.buffer, response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "got:hello");

  // Refused heads get their final answer instead of the invitation.
  std::string refused = HttpTestClient(port_).SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\nExpect: "
      "100-continue\r\n\r\n");
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
}

TEST_F(ServerTest, AccessLogEscapesControlCharactersFromTheRequest) {
  std::mutex mutex;
  std::vector<std::string> lines;
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  web::ServerOptions options;
  options.access_sink = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  StartServer(options);
  // The path decodes to a line break followed by text shaped like a log entry, then an escape
  // character and a backslash.
  HttpTestClient(port_).Get("/a%0d%0a2026/01/01%2000:00:00%20%5bweb%5d%20200%20forged%1b%5cx");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  // The reply may reach the client before the log line is written, so the test polls every 5 ms
  // for up to ten seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (!lines.empty()) {
        line = lines.front();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(line.empty()) << "no access line was written";
  EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  // The backslash is escaped too, so %1b%5cx becomes \x1b\x5cx. Left alone, a backslash typed by
  // the client could imitate an escape written by the server.
  EXPECT_NE(line.find("GET /a\\x0d\\x0a2026/01/01 00:00:00 [web] 200 forged\\x1b\\x5cx"),
            std::string::npos)
      << line;
}

TEST_F(ServerTest, AThrowingHandlerOnAnIOThreadDoesNotEndServing) {
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  web::ServerOptions options;
  options.io_threads = 1;
  // Throws for each line logged. An exception that escaped a thread's function would end the whole
  // process, and with one I/O thread all five requests depend on that thread surviving.
  options.access_sink = [](std::string_view) { throw std::runtime_error("log disk gone"); };
  StartServer(options);
  HttpTestClient client(port_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Get("/ok").body, "fine") << i;
}

// A starter that refuses every thread after the first `allowed`, the way a
// process limit does.
web::ThreadStarter RefusingAfter(int allowed, std::shared_ptr<std::atomic<int>> started) {
  // The counter is captured as a shared pointer, so copies of this std::function count together.
  return [allowed, started](std::function<void()> body) {
    // fetch_add returns the value before the increment. With allowed = 2 the calls that see 0 and
    // 1 get a thread, and the third sees 2 and throws.
    if (started->fetch_add(1) >= allowed) {
      // The same error std::thread raises when the system cannot create another thread.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
}

TEST_F(ServerTest, ThreadsThatCannotStartDoNotTakeTheServerDown) {
  router_->GET("/work", [](web::Context& c) { c.Text(200, "worked"); });
  router_->GET("/inline", [](web::Context& c) { c.Text(200, "inline"); }, {.run_inline = true});
  auto started = std::make_shared<std::atomic<int>>(0);
  web::ServerOptions options;
  options.io_threads = 2;
  options.start_thread = RefusingAfter(2, started);  // both I/O threads, no worker
  StartServer(options);
  HttpTestClient client(port_);
  for (int i = 0; i < 3; ++i) {
    // /work needs a worker, and none can start, so it gets 503. The inline route is answered on
    // the I/O thread and keeps working between the refusals.
    auto refused = client.Get("/work");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Json()["error"], "服务器繁忙，请稍后再试");
    EXPECT_EQ(client.Get("/inline").body, "inline");
  }
}

TEST_F(ServerTest, AnIOThreadThatCannotStartLeavesTheOthersServingEveryConnection) {
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); }, {.run_inline = true});
  auto started = std::make_shared<std::atomic<int>>(0);
  web::ServerOptions options;
  options.io_threads = 3;
  // Of the three I/O threads asked for, the first starts and the other two are refused.
  options.start_thread = RefusingAfter(1, started);
  StartServer(options);
  HttpTestClient client(port_);
  // Connections go to the contexts in turn; none may land on a dead one.
  for (int i = 0; i < 6; ++i) {
    std::string answer =
        client.SendRaw("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5000);
    EXPECT_NE(answer.find("fine"), std::string::npos) << i << ": " << answer;
  }

  auto none = std::make_shared<std::atomic<int>>(0);
  web::Server dead(web::ServerOptions{.start_thread = RefusingAfter(0, none)});
  auto listener = dead.Listen(0);
  ASSERT_TRUE(listener.ok());
  // Without even one I/O thread nothing could be served, so Start must report the failure.
  EXPECT_FALSE(dead.Start(std::move(listener).value(), router_).ok());
}

TEST_F(ServerTest, AtTheConnectionCapTheLongestIdleConnectionGivesWay) {
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  StartServer({.max_connections = 3});
  // Held by pointer because an OpenConnection contains an io_context, which can be neither copied
  // nor moved.
  std::vector<std::unique_ptr<OpenConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<OpenConnection>(port_));
    // Finishing a request leaves the connection idle, and doing so in turn makes open[0] the one
    // idle longest.
    ASSERT_EQ(open.back()->Request("/ok"), 200) << i;
  }
  // The oldest idle one closes; the new client is served.
  EXPECT_EQ(HttpTestClient(port_).Get("/ok").body, "fine");
  EXPECT_TRUE(open[0]->ClosedByServer());
  EXPECT_EQ(open[1]->Request("/ok"), 200);
  EXPECT_EQ(open[2]->Request("/ok"), 200);
}

TEST_F(ServerTest, OutOfDescriptorsTheAcceptorPausesInsteadOfSpinning) {
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  StartServer();
  // Served once first, so the sanitizers' type checks of the accept path are
  // settled while they can still open what they need.
  ASSERT_EQ(HttpTestClient(port_).Get("/ok").body, "fine");
  // Created before the limit drops, since afterwards no descriptor would be left for it.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  // Take every descriptor the process may still open, under a lowered limit
  // so that this is quick, and then connect: the server cannot accept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open_now;
  }
  rlimit low = saved;
  // Sixteen spare descriptors keep the filling loop short. Only the soft limit changes, so the
  // saved value can be put back later.
  low.rlim_cur = open_now + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so connect succeeds although the
  // server has no descriptor to accept with.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->AcceptBackoffs() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t first = server_->AcceptBackoffs();
  // At one attempt per 100 ms about five more back-offs fall into this half second. The bound of 8
  // below leaves slack for timing, while a spinning acceptor would go far past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t later = server_->AcceptBackoffs();
  // The descriptors and the limit are restored before the results are checked, so a failed check
  // does not leave the rest of the process starved.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_GE(first, 1u);
  // One attempt per pause of 100 ms, not a loop at full speed.
  EXPECT_LE(later - first, 8u);
  // Once descriptors are free again, the waiting client is served.
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[512];
  pollfd readable{client, POLLIN, 0};
  // The request asks for the connection to close, so recv returning 0 marks the end of the answer.
  // Ten seconds without data also ends the loop.
  while (::poll(&readable, 1, 10000) == 1) {
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<size_t>(got));
  }
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("fine")) << answer;
}

// A route that answers from memory is served on the I/O thread, with no
// worker at all; a step that finds it would have to wait moves the request
// to a worker, which runs it again from the first middleware on a fresh answer.
TEST_F(ServerTest, InlineRoutesAnswerOnTheIOThreadOrMoveWholeToAWorker) {
  std::atomic<bool> must_wait{false};
  std::mutex mutex;
  std::vector<bool> runs;  // OnIOThread of every pass through the middleware
  auto gate = [&](web::Context& c, const web::Next& next) {
    {
      std::lock_guard lock(mutex);
      runs.push_back(c.OnIOThread());
    }
    // Added before the possible move, and insert adds a field rather than replacing one. A header
    // left over from the first pass would therefore show up twice in the moved answer.
    c.response.headers.insert("X-Pass", "1");
    // True only on the I/O thread, so the second pass on the worker goes on to next(). Returning
    // without next() keeps the handler out of the first pass.
    if (must_wait && c.OnIOThread()) {
      c.MoveToWorker();
      return;
    }
    next();
  };
  auto quick = [](web::Context& c) { c.Text(200, c.OnIOThread() ? "inline" : "worker"); };
  router_->Handle(http::verb::get, "/quick", quick, {.run_inline = true}, {gate});

  // No worker can start: only an answer made on the I/O thread gets out.
  auto none = std::make_shared<std::atomic<int>>(0);
  // The one permitted thread becomes the I/O thread, so each attempt to start a worker is refused.
  web::Server starved(web::ServerOptions{.io_threads = 1, .start_thread = RefusingAfter(1, none)});
  auto listener = starved.Listen(0);
  ASSERT_TRUE(listener.ok());
  HttpTestClient starved_client(listener->port);
  ASSERT_TRUE(starved.Start(std::move(listener).value(), router_).ok());
  auto fast = starved_client.Get("/quick");
  EXPECT_EQ(fast.body, "inline");
  must_wait = true;
  // The middleware now asks for a worker that cannot be had, so the request ends in 503.
  EXPECT_EQ(starved_client.Get("/quick").status, 503);
  starved.Stop();

  StartServer();
  {
    std::lock_guard lock(mutex);
    // Drops the passes recorded by the starved server, so that only those of the next request are
    // compared.
    runs.clear();
  }
  auto moved = HttpTestClient(port_).Get("/quick");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "worker");
  EXPECT_EQ(moved.headers.count("X-Pass"), 1u);
  std::lock_guard lock(mutex);
  // First the pass on the I/O thread, then the full repeat on the worker.
  EXPECT_EQ(runs, (std::vector<bool>{true, false}));
}

// Bodies of declared length arrive whole however the client cuts them, and
// the next request on the connection is read from where the body ended.
TEST_F(ServerTest, SizedBodiesArriveWholeAndLeaveTheNextRequestIntact) {
  router_->Handle(http::verb::post, "/sum", [](web::Context& c) {
    uint64_t sum = 0;
    // The sum depends on the order of the bytes, not just their values, and unsigned overflow
    // wraps in a defined way. The test computes the same sum and compares it with the answer.
    for (unsigned char byte : c.request.body) sum = sum * 31 + byte;
    c.Text(200, std::to_string(c.request.body.size()) + ":" + std::to_string(sum));
  });
  StartServer();
  auto expected = [](const std::string& body) {
    uint64_t sum = 0;
    for (unsigned char byte : body) sum = sum * 31 + byte;
    return std::to_string(body.size()) + ":" + std::to_string(sum);
  };
  // 3 MiB and 17 bytes, so the size is no round multiple of a buffer. The varied pattern lets a
  // lost or shifted piece change the sum.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string small = "tiny";

  OpenConnection connection(port_);
  connection.stream.expires_after(std::chrono::seconds(20));
  auto head = [](size_t length) {
    return "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // The small request whole with the big one's head and first bytes in one
  // write, the rest of the big body in uneven pieces, then a pipelined GET.
  net::write(connection.stream,
             net::buffer(head(small.size()) + small + head(big.size()) + big.substr(0, 1000)));
  for (size_t at = 1000; at < big.size();) {
    // From 1000 the first two pieces are 300001 bytes, which leads to 601002. That is divisible by
    // 3, so the next piece is 65537. std::min trims the last piece to what remains.
    size_t piece = std::min(big.size() - at, at % 3 == 0 ? size_t{65537} : size_t{300001});
    net::write(connection.stream, net::buffer(big.data() + at, piece));
    at += piece;
  }
  net::write(connection.stream,
             net::buffer(std::string("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string answers[] = {expected(small), expected(big), "404 page not found"};
  // The answers must come in request order. The 404 for the trailing GET shows that the server
  // stopped reading the big body at exactly its last byte.
  for (const auto& want : answers) {
    http::response<http::string_body> response;
    http::read(connection.stream, connection.buffer, response);
    EXPECT_EQ(response.body(), want);
  }

  // A body cut short by the client is refused, never handed on.
  OpenConnection cut(port_);
  cut.stream.expires_after(std::chrono::seconds(10));
  // Eleven bytes of the hundred declared.
  net::write(cut.stream, net::buffer(head(100) + "only a part"));
  // Closes the sending side only, so the server sees the end of the body while the client can
  // still read the refusal.
  cut.stream.socket().shutdown(tcp::socket::shutdown_send);
  http::response<http::string_body> refused;
  http::read(cut.stream, cut.buffer, refused);
  EXPECT_EQ(refused.result_int(), 400) << refused.body();
}

TEST(ConnectionCapTest, LeavesRoomForFilesUnderTheDescriptorLimit) {
  // The cap is the limit less 64, held between 1 and 1000: 1024 gives 960, 1064 just reaches 1000,
  // and 100 gives 36. Limits of 64 and 0 give 1, so the unsigned subtraction must not wrap.
  const std::pair<uint64_t, size_t> cases[] = {{1024, 960}, {1064, 1000}, {1'048'576, 1000},
                                               {100, 36},   {64, 1},      {0, 1}};
  for (const auto& [limit, cap] : cases) EXPECT_EQ(web::detail::ConnectionCap(limit), cap) << limit;
}

TEST(EscapeForLogTest, WritesControlBytesAndBackslashAsHex) {
  // Tab and 0x7f count as control bytes, and the backslash becomes \x5c. The last three bytes are
  // one UTF-8 character and pass unchanged, so text that is not ASCII stays readable in the log.
  EXPECT_EQ(web::detail::EscapeForLog("a\r\nb\tc\x7f\\d\xe4\xbd\xa0"),
            "a\\x0d\\x0ab\\x09c\\x7f\\x5cd\xe4\xbd\xa0");
}

}  // namespace
