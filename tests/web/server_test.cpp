// The HTTP server end to end on a loopback port with a router of test routes.
#include "backend/web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "tests/support/http_test_client.h"

namespace {

namespace http = boost::beast::http;
using testing_support::HttpTestClient;

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(web::ServerOptions options = {}) {
    server_ = std::make_unique<web::Server>(options);
    auto listener = server_->Listen(0);
    ASSERT_TRUE(listener.ok()) << listener.message();
    port_ = listener->port;
    server_->Start(std::move(listener).value(), router_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::shared_ptr<web::Router> router_ = std::make_shared<web::Router>();
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsOnOneConnection) {
  router_->GET("/a", [](web::Context& c) { c.Text(200, "first"); });
  router_->GET("/b", [](web::Context& c) { c.Text(200, "second"); });
  StartServer();
  std::string raw = HttpTestClient(port_).SendRaw(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = raw.find("first");
  auto second = raw.find("second");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_LT(first, second);
}

TEST_F(ServerTest, OversizedBodyAnswers413) {
  router_->Handle(http::verb::post, "/upload", [](web::Context& c) { c.Text(200, "taken"); });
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
  std::string raw = HttpTestClient(port_).SendRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 68157440\r\n\r\n");
  EXPECT_NE(raw.find("413"), std::string::npos) << raw;
}

TEST_F(ServerTest, HandlerExceptionBecomesA500AndTheServerLivesOn) {
  router_->Handle(http::verb::get, "/boom",
                  [](web::Context&) -> void { throw std::runtime_error("kaput"); });
  router_->GET("/ok", [](web::Context& c) { c.Text(200, "fine"); });
  StartServer();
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
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, MalformedRequestsAndUnknownMethods) {
  router_->GET("/", [](web::Context& c) { c.Text(200, "root"); });
  StartServer();
  HttpTestClient client(port_);
  std::string garbage = client.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;
  std::string odd = client.SendRaw("BREW / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(odd.find("404 page not found"), std::string::npos) << odd;
  EXPECT_EQ(client.Get("/").body, "root");
}

TEST_F(ServerTest, StreamsChunkedAnswersFromAWorker) {
  router_->GET("/stream", [](web::Context& c) {
    c.Stream("text/plain", [](web::ChunkSink& sink) {
      for (int i = 0; i < 50; ++i) {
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
  EXPECT_EQ(reply.body, expected);
}

TEST_F(ServerTest, ClientHangUpFiresTheCancellationToken) {
  std::promise<bool> saw_cancel;
  router_->GET("/wait", [&](web::Context& c) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket.close();
  }
  auto result = saw_cancel.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ServerTest, ALongHandlerDoesNotStallOtherRequests) {
  std::promise<void> release;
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
    released.wait_for(std::chrono::seconds(20));
    c.Text(200, "slow");
  });
  router_->GET("/fast", [](web::Context& c) { c.Text(200, "fast"); });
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
  release.set_value();
  EXPECT_TRUE(answered) << "the fast request waited for the slow handlers";
  EXPECT_EQ(fast.get().body, "fast");
  EXPECT_EQ(slow.get().body, "slow");
  EXPECT_EQ(slow2.get().body, "slow");
}

}  // namespace
