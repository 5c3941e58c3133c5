#pragma once

#include <string>

#include "backend/platform/registry.h"

namespace services {

// The proxy switched on in the current user's Internet settings, or "" when
// none is. A per-scheme list picks https, then http, then socks (the latter
// as "socks5://host:port"). Reads the registry afresh on every call.
std::string SystemProxyURL(const platform::Registry& registry = platform::SystemRegistry());

}  // namespace services
