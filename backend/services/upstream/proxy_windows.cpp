/*
 * Reads the proxy setting from the registry and reduces it to one address. A missing key, a switch
 * that is off or a server value that is not text or is blank gives "".
 */
#include "backend/services/upstream/proxy_windows.h"

#include <map>

#include "backend/platform/strings.h"

namespace services {

std::string SystemProxyURL(const platform::Registry& registry) {
  // The key closes when `key` goes out of scope, on every path below.
  auto key = registry.OpenCurrentUserKey(platform::kInternetSettingsKey);
  if (!key) return "";
  platform::RegistryValue enable = key->Value("ProxyEnable");
  if (!enable.IsInteger() || enable.number == 0) return "";
  platform::RegistryValue server = key->Value("ProxyServer");
  if (server.type != platform::RegistryValue::Type::kString) return "";
  std::string value = platform::TrimSpace(server.text);
  if (value.empty()) return "";
  // Without "=" the value is a single proxy for all schemes and is returned as written.
  if (value.find('=') == std::string::npos) return value;

  std::map<std::string, std::string> entries;
  for (const std::string& piece : platform::Split(value, ';')) {
    std::string trimmed = platform::TrimSpace(piece);
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    // Names are lowercased for the lookups below, and a repeated scheme keeps its last entry:
    // "http=a:1;HTTP=b:2" leaves b:2.
    entries[platform::ToLower(platform::TrimSpace(trimmed.substr(0, eq)))] =
        platform::TrimSpace(trimmed.substr(eq + 1));
  }
  // Indexing a missing scheme yields an empty string, so absent and blank entries both fall
  // through to the next choice.
  if (!entries["https"].empty()) return entries["https"];
  if (!entries["http"].empty()) return entries["http"];
  const std::string& socks = entries["socks"];
  if (!socks.empty()) {
    return socks.find("://") == std::string::npos ? "socks5://" + socks : socks;
  }
  return "";
}

}  // namespace services
