/*
 * Drives the HTTP client against a local fake upstream and checks both what was sent and what came
 * back. A test first sets up an answer for a path, then makes the call, then compares the response
 * with the requests the upstream recorded. A call that ends before a response head arrives is an
 * error, while a body cut short after the head still gives a response, marked by body_error or
 * truncated. The later tests place a proxy in between, chosen by setting, registry or environment,
 * and use its recorded targets to tell which way a request went.
 */
#include "backend/services/upstream/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_registry.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_proxies.h"

namespace {

using namespace std::chrono_literals;
using services::HTTPClient;
using services::HTTPRequest;
using services::NewHTTPClient;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::ScopedEnv;

using Clock = std::chrono::steady_clock;

// Proxy variables of the machine running the tests must not steer them.
class HTTPClientTest : public ::testing::Test {
 protected:
  // Declared before the upstream, so it covers the upstream's whole lifetime. GoogleTest builds a
  // new fixture for each test, so queued answers and recorded requests do not carry over.
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
};

TEST_F(HTTPClientTest, SendsExactlyTheGivenRequestAndReturnsTheAnswer) {
  // The answer is queued under the bare path. The query in the request URL does not affect the
  // match and is recorded separately.
  upstream_.Enqueue("/v1/images/generations",
                    FakeReply::Json(201, R"({"ok":true})").Header("X-Request-Id", "r-1"));
  HTTPClient client = NewHTTPClient(10s, "");
  HTTPRequest request;
  request.method = "POST";
  request.url = upstream_.URL("/v1/images/generations?mode=fast");
  request.headers = {{"Authorization", "Bearer sk-test"}, {"X-Empty", ""}};
  // The body is JSON but no Content-Type is given, and the checks at the end expect none to be
  // added: naming the type is up to the caller.
  request.body = R"({"model":"m1"})";

  auto response = client.Do(request);
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The lookup uses lower case while the header was sent as X-Request-Id, so names must match
  // without regard to case.
  EXPECT_EQ(response->Header("x-request-id"), "r-1");
  EXPECT_FALSE(response->truncated);
  EXPECT_FALSE(response->body_error);

  auto seen = upstream_.Requests("/v1/images/generations");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "mode=fast");
  EXPECT_EQ(seen[0].json["model"], "m1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-test");
  // An empty value must still go out as a header, so its presence is checked and not just its
  // value.
  EXPECT_TRUE(seen[0].HasHeader("X-Empty"));
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
}

TEST_F(HTTPClientTest, ErrorStatusesAreAnswers) {
  upstream_.Enqueue("/v1/models", FakeReply::Json(503, R"({"error":{"message":"busy"}})"));
  auto response = NewHTTPClient(10s, "").Get(upstream_.URL("/v1/models"));
  // ok() says that an answer arrived, not that the server was content. Callers have to look at the
  // status themselves.
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, R"({"error":{"message":"busy"}})");
}

TEST_F(HTTPClientTest, TimeOutCoversTheWholeRequest) {
  // No answer at all within the limit.
  upstream_.Enqueue("/slow", FakeReply::Json(200, "{}").After(10s));
  auto started = Clock::now();
  auto response = NewHTTPClient(300ms, "").Get(upstream_.URL("/slow"));
  ASSERT_FALSE(response.ok());
  // Three seconds lie well above the 300 ms limit and well below the 10 s delay, so passing means
  // the time limit ended the call.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_NE(response.message().find("Get \"" + upstream_.URL("/slow") + "\""), std::string::npos)
      << response.message();
  EXPECT_NE(response.message().find("timed out after 300ms"), std::string::npos)
      << response.message();

  // The head arrives in time, the rest of the body does not.
  upstream_.Enqueue("/trickle", FakeReply::Chunks(200, {"first", "second"}, "text/plain", 10s));
  started = Clock::now();
  auto partial = NewHTTPClient(500ms, "").Get(upstream_.URL("/trickle"));
  // Once the head is in, a time-out no longer turns the call into an error. The first chunk is
  // kept and the reason goes into body_error, so callers must check that field before treating a
  // body as complete.
  ASSERT_TRUE(partial.ok()) << partial.message();
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "first");
  ASSERT_TRUE(partial->body_error);
  EXPECT_NE(partial->body_error->message.find("timed out"), std::string::npos);
}

TEST_F(HTTPClientTest, CancellationEndsTheCallPromptly) {
  // The time limit is longer than the 30 s delays used below, so a call that returns within two
  // seconds was ended by its token.
  HTTPClient client = NewHTTPClient(60s, "");

  // While waiting for the answer.
  upstream_.Enqueue("/wait", FakeReply::Json(200, "{}").After(30s));
  HTTPRequest waiting;
  waiting.url = upstream_.URL("/wait");
  // Cancelling waits until the upstream has seen the request, so it hits a call in flight.
  // launch::async is needed: a deferred task would not run before get(), which comes after the
  // blocking call.
  auto canceller = std::async(std::launch::async, [&] {
    upstream_.WaitForRequests("/wait", 1);
    waiting.cancel.Cancel();
  });
  auto started = Clock::now();
  auto response = client.Do(waiting);
  canceller.get();
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.message().find("context canceled"), std::string::npos) << response.message();
  EXPECT_LT(Clock::now() - started, 2s);

  // In the middle of a streamed body.
  upstream_.Enqueue("/v1/chat/completions", FakeReply::Events({R"({"n":1})", R"({"n":2})"}, 30s));
  HTTPRequest streaming;
  streaming.method = "POST";
  streaming.url = upstream_.URL("/v1/chat/completions");
  std::string received;
  streaming.on_body = [&](std::string_view chunk) {
    received += chunk;
    streaming.cancel.Cancel();
    // Returning true asks for more data, so it is the token and not the callback's result that
    // ends the stream.
    return true;
  };
  started = Clock::now();
  auto stream = client.Do(streaming);
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_LT(Clock::now() - started, 2s);
  // The second event is due 30 s later, so exactly one event arrives, with its framing untouched.
  EXPECT_EQ(received, "data: {\"n\":1}\n\n");
  ASSERT_TRUE(stream->body_error);
  EXPECT_NE(stream->body_error->message.find("context canceled"), std::string::npos);

  // A token that fired before the call: nothing is sent.
  size_t before = upstream_.AllRequests().size();
  // Reuses the token that was cancelled in the first part: once fired it stays fired. The
  // unchanged request count proves that the call ended before sending.
  auto refused = client.Get(upstream_.URL("/never"), {}, waiting.cancel);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("context canceled"), std::string::npos);
  EXPECT_EQ(upstream_.AllRequests().size(), before);
}

TEST_F(HTTPClientTest, FollowsRedirectsLikeABrowser) {
  HTTPClient client = NewHTTPClient(10s, "");

  // 302 turns a POST into a GET without body; 307 keeps both.
  upstream_.Enqueue("/moved", FakeReply::Redirect(302, "/target"));
  upstream_.Enqueue("/target", FakeReply::Text(200, "landed"));
  auto found =
      client.Post(upstream_.URL("/moved"), {{"Content-Type", "application/json"}}, "{\"a\":1}");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "landed");
  EXPECT_EQ(upstream_.Requests("/target").at(0).method, "GET");
  EXPECT_EQ(upstream_.Requests("/target").at(0).body, "");

  // This redirect names a full URL, the one above a bare path; both forms have to be resolved.
  upstream_.Enqueue("/temporary", FakeReply::Redirect(307, upstream_.URL("/kept")));
  upstream_.Enqueue("/kept", FakeReply::Json(200, "{}"));
  auto kept = client.Post(upstream_.URL("/temporary"), {}, "payload");
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(upstream_.Requests("/kept").at(0).method, "POST");
  EXPECT_EQ(upstream_.Requests("/kept").at(0).body, "payload");

  // Ten redirects are followed, the eleventh is refused.
  upstream_.SetDefault("/loop", FakeReply::Redirect(302, "/loop"));
  auto loop = client.Get(upstream_.URL("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.message().find("stopped after 10 redirects"), std::string::npos) << loop.message();
  // Eleven requests are the original one plus ten followed redirects. The redirect in the eleventh
  // answer is the one refused.
  EXPECT_EQ(upstream_.Count("/loop"), 11u);
}

TEST_F(HTTPClientTest, ReadLimitAndEarlyStopsAreNotErrors) {
  HTTPClient client = NewHTTPClient(10s, "");
  upstream_.Enqueue("/big", FakeReply::Text(200, std::string(100000, 'x')));
  HTTPRequest limited;
  limited.url = upstream_.URL("/big");
  limited.read_limit = 10;
  auto response = client.Do(limited);
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->body, std::string(10, 'x'));
  EXPECT_TRUE(response->truncated);
  EXPECT_FALSE(response->body_error);

  // The request is reused with its limit of 10, and this body has exactly 10 bytes. truncated must
  // stay false: it means that more was there, not that the limit was reached.
  upstream_.Enqueue("/exact", FakeReply::Text(200, "0123456789"));
  limited.url = upstream_.URL("/exact");
  auto exact = client.Do(limited);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body, "0123456789");
  EXPECT_FALSE(exact->truncated);

  // The head alone is enough to refuse a body.
  upstream_.Enqueue("/page", FakeReply::Text(200, std::string(100000, '<'), "text/html"));
  HTTPRequest head_only;
  head_only.url = upstream_.URL("/page");
  std::string seen_type;
  // Returning false stops the call before the body is read. The result is still a success with the
  // status set, an empty body and truncated true.
  head_only.on_head = [&](const services::HTTPResponse& head) {
    seen_type = head.Header("Content-Type");
    return false;
  };
  auto stopped = client.Do(head_only);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(seen_type, "text/html");
  EXPECT_EQ(stopped->body, "");
  EXPECT_TRUE(stopped->truncated);
}

TEST_F(HTTPClientTest, LostConnectionsAreReported) {
  HTTPClient client = NewHTTPClient(10s, "");
  upstream_.Enqueue("/drop", FakeReply::Drop());
  auto dropped = client.Post(upstream_.URL("/drop"), {}, "{}");
  ASSERT_FALSE(dropped.ok());
  // Without a head there is no response to return, so the error names the method and the URL.
  EXPECT_NE(dropped.message().find("Post \"" + upstream_.URL("/drop") + "\": "), std::string::npos)
      << dropped.message();

  upstream_.Enqueue("/cut", FakeReply::BreakOff(200, {"partial"}));
  auto cut = client.Get(upstream_.URL("/cut"));
  ASSERT_TRUE(cut.ok()) << cut.message();
  // What arrived before the break is kept, and body_error marks it as incomplete.
  EXPECT_EQ(cut->body, "partial");
  EXPECT_TRUE(cut->body_error);
}

TEST_F(HTTPClientTest, RefusesWhatIsNotAWebRequest) {
  HTTPClient client = NewHTTPClient(10s, "");
  // This file commonly exists on Linux, so the refusal should come from the scheme and not from a
  // missing file.
  auto file = client.Get("file:///etc/hostname");
  ASSERT_FALSE(file.ok());

  // The line break in the value would begin a second header on the wire. The whole request is
  // refused, and the count below shows that nothing was sent.
  auto injected = client.Get(upstream_.URL("/x"), {{"X-Key", "a\r\nX-Injected: 1"}});
  ASSERT_FALSE(injected.ok());
  EXPECT_NE(injected.message().find("invalid header field"), std::string::npos)
      << injected.message();
  EXPECT_EQ(upstream_.Count("/x"), 0u);
}

TEST_F(HTTPClientTest, ConfiguredHttpProxyCarriesLoopbackRequests) {
  testing_support::HttpProxy proxy;
  upstream_.Enqueue("/v1/models", FakeReply::Json(200, R"({"data":[]})"));
  // A bare host:port is an HTTP proxy.
  std::string setting = "127.0.0.1:" + std::to_string(proxy.Port());
  HTTPClient client = NewHTTPClient(10s, setting);
  // The client reports the setting in its completed form, with the scheme added.
  EXPECT_EQ(client.proxy(), proxy.URL());
  auto response = client.Get(upstream_.URL("/v1/models"));
  ASSERT_TRUE(response.ok()) << response.message();
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(proxy.Targets().size(), 1u);
  // An HTTP proxy gets the full URL in the request line. The target is a loopback address, so a
  // configured proxy applies there too, unlike one from the environment.
  EXPECT_EQ(proxy.Targets()[0], "GET " + upstream_.URL("/v1/models"));
}

TEST_F(HTTPClientTest, Socks5ProxyAndConnectionReuse) {
  testing_support::Socks5Proxy proxy;
  upstream_.SetDefault("/v1/models", FakeReply::Json(200, "{}"));
  HTTPClient client = NewHTTPClient(10s, proxy.URL());
  for (int i = 0; i < 3; ++i) {
    auto response = client.Get(upstream_.URL("/v1/models"));
    ASSERT_TRUE(response.ok()) << response.message();
    EXPECT_EQ(response->status, 200);
  }
  ASSERT_FALSE(proxy.Targets().empty());
  // A SOCKS proxy sees just host and port, without method or path.
  EXPECT_EQ(proxy.Targets()[0], "127.0.0.1:" + std::to_string(upstream_.Port()));
  // Every tunnel is one connection: the client kept using its first one.
  EXPECT_EQ(proxy.Connections(), 1u);
  EXPECT_EQ(upstream_.Count("/v1/models"), 3u);

  // A second client has connections of its own.
  auto other = NewHTTPClient(10s, proxy.URL()).Get(upstream_.URL("/v1/models"));
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_EQ(proxy.Connections(), 2u);
}

TEST_F(HTTPClientTest, SystemProxyAppliesWhenNoneIsConfigured) {
  testing_support::HttpProxy proxy;
  testing_support::FakeRegistry registry;
  registry.Set(platform::kInternetSettingsKey, "ProxyEnable", platform::RegistryValue::Dword(1));
  // The entry names a proxy for https alone, yet the plain http request below is expected to go
  // through it.
  registry.Set(platform::kInternetSettingsKey, "ProxyServer",
               platform::RegistryValue::String("https=127.0.0.1:" + std::to_string(proxy.Port())));
  upstream_.SetDefault("/ping", FakeReply::Json(200, "{}"));

  // A setting of blanks counts as no setting, which is what lets the registry decide.
  auto through_system = NewHTTPClient(10s, " ", registry).Get(upstream_.URL("/ping"));
  ASSERT_TRUE(through_system.ok()) << through_system.message();
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // A configured proxy that does not parse is ignored: the request goes direct.
  HTTPClient unparsable = NewHTTPClient(10s, "http://bad host:80", registry);
  // The empty proxy stands for a direct connection. The unchanged target count below shows that
  // there is no fallback to the registry's proxy either.
  EXPECT_EQ(unparsable.proxy(), "");
  auto direct = unparsable.Get(upstream_.URL("/ping"));
  ASSERT_TRUE(direct.ok()) << direct.message();
  EXPECT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(upstream_.Count("/ping"), 2u);
}

TEST_F(HTTPClientTest, EnvironmentProxySkipsLoopbackHosts) {
  // The proxy hands every request to the fake upstream, so the host name
  // below never needs resolving.
  testing_support::HttpProxy proxy(upstream_.Port());
  // Set on top of the fixture's cleared environment and before the client is created; it ends with
  // this test's scope.
  ScopedEnv env("HTTP_PROXY", proxy.URL().c_str());
  upstream_.SetDefault("/ping", FakeReply::Json(200, "{}"));
  HTTPClient client = NewHTTPClient(10s, "");

  // The .invalid domain is reserved and does not resolve, so a 200 can only have come through the
  // proxy.
  auto named = client.Get("http://upstream.invalid/ping");
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_EQ(named->status, 200);
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "GET http://upstream.invalid/ping");

  auto loopback = client.Get(upstream_.URL("/ping"));
  ASSERT_TRUE(loopback.ok()) << loopback.message();
  // Still one target while the upstream has two requests: the same client went direct for the
  // loopback host.
  EXPECT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(upstream_.Count("/ping"), 2u);
}

TEST_F(HTTPClientTest, OneClientServesManyThreads) {
  // The delay makes the eight calls overlap, so the client is really used by several threads at
  // once.
  upstream_.SetDefault("/echo", FakeReply::Json(200, R"({"ok":true})").After(20ms));
  HTTPClient client = NewHTTPClient(10s, "");
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value because it changes while the threads run. The client
    // can be captured by reference: the futures are declared after it, and their destructors wait
    // for the threads first.
    calls.push_back(std::async(std::launch::async, [&client, this, i] {
      auto response = client.Post(upstream_.URL("/echo"), {}, std::to_string(i));
      // A failed call becomes -1, so the comparison on the test's own thread reports it.
      return response.ok() ? response->status : -1;
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 200);
  EXPECT_EQ(upstream_.Count("/echo"), 8u);
}

}  // namespace
