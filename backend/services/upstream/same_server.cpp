/*
 * Compares two addresses by reducing each to a normalized scheme, host and port; path, query and
 * user information play no part.
 */
#include "backend/services/upstream/same_server.h"

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "backend/platform/strings.h"

namespace services {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Nothing for anything but an http(s) address with a host.
std::optional<Origin> urlOrigin(std::string_view url) {
  const std::string text = platform::TrimSpace(url);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{platform::ToLower(parsed->scheme()), platform::ToLower(parsed->encoded_host()),
                std::string(parsed->port())};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  // Filling in the default port makes an https address without a port equal to the same one with
  // ":443".
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

}  // namespace

bool SameServer(std::string_view url, std::string_view other) {
  auto target = urlOrigin(url);
  // The first test matters: two unusable addresses would otherwise compare equal as empty
  // optionals and count as the same server.
  return target && target == urlOrigin(other);
}

}  // namespace services
