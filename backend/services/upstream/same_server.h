#pragma once

#include <string_view>

namespace services {

// Whether two http(s) addresses reach the same server: the same scheme, host
// and port (the scheme's own port when none is given). A key sent with the
// API's requests only goes to a download address that passes this.
bool SameServer(std::string_view url, std::string_view other);

}  // namespace services
