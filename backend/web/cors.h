#pragma once

#include <cstdint>
#include <string_view>

#include "backend/web/context.h"

namespace web {

enum class OriginDecision {
  kPass,       // no Origin, or the server's own: continue untouched
  kAllow,      // an admitted cross-origin request: continue with CORS headers
  kPreflight,  // an admitted preflight: answer 204 at once
  kRefuse,     // 403 with an empty body
};

// True when a Host header names this server itself: 127.0.0.1, localhost or
// [::1] with the listening port. Any other name may be a DNS-rebinding page.
bool IsLocalHost(std::string_view host, uint16_t port);

// The cross-origin decision for a request's Origin, Host and method.
OriginDecision DecideOrigin(std::string_view origin, std::string_view host, http::verb method,
                            uint16_t port);

// The layer in front of every route: refuses foreign Host headers, then
// applies the cross-origin policy above.
Middleware LocalOriginPolicy(uint16_t port);

}  // namespace web
