/*
 * Admits only requests addressed to this machine on the given port, and answers cross-origin calls
 * between its local names. The Host header is checked first, then DecideOrigin sorts the request
 * by its Origin, and the middleware passes it on, refuses it with 403 or adds the CORS headers.
 */
#include "backend/web/cors.h"

#include <string>

#include <fmt/format.h>

#include "backend/platform/strings.h"

namespace web {

// The port must be written out: for 8080, "LOCALHOST:8080" matches, while "localhost" and
// "example.com:8080" do not.
bool IsLocalHost(std::string_view host, uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  std::string name = platform::ToLower(host.substr(0, host.size() - suffix.size()));
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

OriginDecision DecideOrigin(std::string_view origin, std::string_view host, http::verb method,
                            uint16_t port) {
  if (origin.empty()) return OriginDecision::kPass;
  if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host)) {
    return OriginDecision::kPass;
  }
  const std::string port_text = std::to_string(port);
  if (origin != "http://127.0.0.1:" + port_text && origin != "http://localhost:" + port_text) {
    return OriginDecision::kRefuse;
  }
  return method == http::verb::options ? OriginDecision::kPreflight : OriginDecision::kAllow;
}

Middleware LocalOriginPolicy(uint16_t port) {
  return [port](Context& context, const Next& next) {
    const Request& request = context.request;
    // DecideOrigin passes an origin that equals the Host, so the Host itself must be known to be
    // local first.
    if (!IsLocalHost(request.Header("Host"), port)) {
      context.Status(403);
      return;
    }
    const std::string origin = request.Header("Origin");
    switch (DecideOrigin(origin, request.Header("Host"), request.method, port)) {
      case OriginDecision::kPass:
        next();
        return;
      case OriginDecision::kRefuse:
        context.Status(403);
        return;
      case OriginDecision::kPreflight:
      case OriginDecision::kAllow:
        break;
    }
    auto& headers = context.response.headers;
    // Names the exact origin because browsers reject "*" when credentials are allowed.
    headers.set(http::field::access_control_allow_origin, origin);
    headers.set(http::field::access_control_allow_credentials, "true");
    // Keeps a cache from reusing this answer for another origin.
    headers.set(http::field::vary, "Origin");
    if (request.method == http::verb::options) {
      headers.set(http::field::access_control_allow_methods, "GET,POST,PUT,DELETE,OPTIONS");
      headers.set(http::field::access_control_allow_headers, "Origin,Content-Type");
      // The preflight ends here without next(); Status leaves the headers above in place.
      context.Status(204);
      return;
    }
    headers.set(http::field::access_control_expose_headers, "Content-Length");
    next();
  };
}

}  // namespace web
