/*
 * Tests how the server, taken to listen on port 3101, guards itself by the Host and Origin
 * headers. The checks climb in three layers: the bare Host test, the decision drawn from origin,
 * host and method, and the middleware that turns a decision into headers, a status and a handler
 * that runs or not. The middleware cases go through runPolicy, which builds a fresh request and
 * response for each call, so no case affects another.
 */
#include "backend/web/cors.h"

#include <gtest/gtest.h>

#include "backend/web/router.h"

namespace {

namespace http = boost::beast::http;
using web::OriginDecision;

TEST(CorsTest, HostMustNameThisServer) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1:3101", true},
      {"localhost:3101", true},
      {"LOCALHOST:3101", true},
      {"[::1]:3101", true},
      {"127.0.0.1:3102", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"evil.example:3101", false},
      {"rebind.127.0.0.1.nip:3101", false},
      {"", false},
      {"127.0.0.2:3101", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsLocalHost(c.host, 3101), c.local) << c.host;
}

TEST(CorsTest, OriginDecisions) {
  struct Case {
    std::string origin;
    std::string host;
    http::verb method;
    OriginDecision expected;
  };
  // An origin that matches the Host header passes under http or https. Between two different local
  // names only http on the same port is let through, as a preflight for OPTIONS and as an allowed
  // request otherwise. An absent origin passes, while the literal "null" is refused.
  const Case cases[] = {
      {"", "127.0.0.1:3101", http::verb::get, OriginDecision::kPass},
      {"http://127.0.0.1:3101", "127.0.0.1:3101", http::verb::post, OriginDecision::kPass},
      {"https://localhost:3101", "localhost:3101", http::verb::get, OriginDecision::kPass},
      {"http://localhost:3101", "127.0.0.1:3101", http::verb::options, OriginDecision::kPreflight},
      {"http://localhost:3101", "127.0.0.1:3101", http::verb::post, OriginDecision::kAllow},
      {"http://127.0.0.1:3101", "localhost:3101", http::verb::get, OriginDecision::kAllow},
      {"http://localhost:3102", "127.0.0.1:3101", http::verb::get, OriginDecision::kRefuse},
      {"https://localhost:3101", "127.0.0.1:3101", http::verb::get, OriginDecision::kRefuse},
      {"http://evil.example", "127.0.0.1:3101", http::verb::get, OriginDecision::kRefuse},
      {"null", "127.0.0.1:3101", http::verb::get, OriginDecision::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::DecideOrigin(c.origin, c.host, c.method, 3101), c.expected)
        << c.origin << " on " << c.host;
  }
}

struct PolicyResult {
  int status;
  bool handler_ran;
  web::Response response;
};

PolicyResult runPolicy(http::verb method, const std::string& host, const std::string& origin) {
  web::Request request;
  request.method = method;
  request.path = "/api/profile";
  // An empty argument leaves the header out altogether, which is how the cases express a request
  // without Host or Origin.
  if (!host.empty()) request.headers.set(http::field::host, host);
  if (!origin.empty()) request.headers.set(http::field::origin, origin);
  web::Response response;
  web::Context context(request, response);
  bool ran = false;
  web::LocalOriginPolicy(3101)(context, [&] {
    ran = true;
    context.Text(200, "ok");
  });
  // Braced initializers are evaluated left to right, so the status is read before the response is
  // moved away.
  return {static_cast<int>(response.status), ran, std::move(response)};
}

TEST(CorsTest, PolicyHeadersAndRefusals) {
  auto same = runPolicy(http::verb::get, "127.0.0.1:3101", "http://127.0.0.1:3101");
  EXPECT_TRUE(same.handler_ran);
  EXPECT_EQ(same.response.headers.count(http::field::access_control_allow_origin), 0u);

  auto preflight = runPolicy(http::verb::options, "127.0.0.1:3101", "http://localhost:3101");
  EXPECT_FALSE(preflight.handler_ran);
  EXPECT_EQ(preflight.status, 204);
  // The caller's own origin is echoed, because browsers reject "*" on responses that allow
  // credentials.
  EXPECT_EQ(preflight.response.headers[http::field::access_control_allow_origin],
            "http://localhost:3101");
  EXPECT_EQ(preflight.response.headers[http::field::access_control_allow_methods],
            "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(preflight.response.headers[http::field::access_control_allow_headers],
            "Origin,Content-Type");
  EXPECT_EQ(preflight.response.headers[http::field::access_control_allow_credentials], "true");
  EXPECT_EQ(preflight.response.headers.count(http::field::access_control_max_age), 0u);

  auto cross = runPolicy(http::verb::get, "127.0.0.1:3101", "http://localhost:3101");
  EXPECT_TRUE(cross.handler_ran);
  // The answer depends on the Origin header, so caches must keep one copy per origin.
  EXPECT_EQ(cross.response.headers[http::field::vary], "Origin");
  EXPECT_EQ(cross.response.headers[http::field::access_control_expose_headers], "Content-Length");

  // In the third pair origin and host agree with each other, yet the foreign host is still
  // refused. The last pair sends neither header, and the missing Host alone is enough for a 403.
  for (const auto& [host, origin] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:3101", "http://evil.example"},
           {"evil.example:3101", ""},
           {"evil.example:3101", "http://evil.example:3101"},
           {"", ""}}) {
    auto refused = runPolicy(http::verb::get, host, origin);
    EXPECT_FALSE(refused.handler_ran) << host << " " << origin;
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.response.body.empty());
  }
}

}  // namespace
