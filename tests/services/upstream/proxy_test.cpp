/*
 * Checks how the proxy for upstream requests is chosen and how the image base URL gets its version
 * suffix. SystemProxyURL reads the proxy from the registry, and NormalizeProxyURL falls back to
 * that value when the configured one is blank, then adds a scheme if there is none. Fake
 * registries supply the settings, so most cases do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/platform/builtin_settings.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/upstream/proxy_windows.h"
#include "tests/support/fake_registry.h"

namespace {

using platform::RegistryValue;
using testing_support::FakeRegistry;

struct SystemProxyCase {
  const char* name;
  std::optional<RegistryValue> enable;  // nothing: value missing
  std::optional<RegistryValue> server;
  const char* want;
};

TEST(SystemProxyURLTest, ReadsTheInternetSettings) {
  const SystemProxyCase cases[] = {
      {"single host:port", RegistryValue::Dword(1), RegistryValue::String("127.0.0.1:7890"),
       "127.0.0.1:7890"},
      {"single URL kept", RegistryValue::Dword(1), RegistryValue::String("socks5://127.0.0.1:1080"),
       "socks5://127.0.0.1:1080"},
      {"blanks trimmed", RegistryValue::Dword(1), RegistryValue::String("  127.0.0.1:7890 \t"),
       "127.0.0.1:7890"},
      {"qword enable", RegistryValue::Qword(1), RegistryValue::String("127.0.0.1:7890"),
       "127.0.0.1:7890"},
      {"https entry wins", RegistryValue::Dword(1),
       RegistryValue::String("http=127.0.0.1:8080;https=127.0.0.1:8443"), "127.0.0.1:8443"},
      {"http entry next", RegistryValue::Dword(1),
       RegistryValue::String("ftp=127.0.0.1:21;http=127.0.0.1:8080"), "127.0.0.1:8080"},
      {"empty https entry skipped", RegistryValue::Dword(1),
       RegistryValue::String("https=;http=127.0.0.1:8080"), "127.0.0.1:8080"},
      {"socks gets a scheme", RegistryValue::Dword(1),
       RegistryValue::String("socks=127.0.0.1:1080"), "socks5://127.0.0.1:1080"},
      {"socks with scheme kept", RegistryValue::Dword(1),
       RegistryValue::String("socks=socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080"},
      {"names trimmed and case-folded", RegistryValue::Dword(1),
       RegistryValue::String(" HTTPS = 127.0.0.1:8443 ; junk ; socks=127.0.0.1:1080"),
       "127.0.0.1:8443"},
      {"later entry replaces earlier", RegistryValue::Dword(1),
       RegistryValue::String("http=127.0.0.1:1;http=127.0.0.1:2"), "127.0.0.1:2"},
      {"ftp alone", RegistryValue::Dword(1), RegistryValue::String("ftp=127.0.0.1:21"), ""},
      {"disabled", RegistryValue::Dword(0), RegistryValue::String("127.0.0.1:7890"), ""},
      {"disabled qword", RegistryValue::Qword(0), RegistryValue::String("127.0.0.1:7890"), ""},
      {"enable stored as text", RegistryValue::String("1"), RegistryValue::String("127.0.0.1:7890"),
       ""},
      {"enable missing", std::nullopt, RegistryValue::String("127.0.0.1:7890"), ""},
      {"server missing", RegistryValue::Dword(1), std::nullopt, ""},
      {"server not a string", RegistryValue::Dword(1), RegistryValue::Dword(7890), ""},
      {"server blank", RegistryValue::Dword(1), RegistryValue::String("   "), ""},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps values of one row from leaking into the next.
    FakeRegistry registry;
    // Creating the key up front makes the "missing" rows test an absent value under an existing
    // key; the next test covers the absent key.
    registry.CreateKey(platform::kInternetSettingsKey);
    if (c.enable) registry.Set(platform::kInternetSettingsKey, "ProxyEnable", *c.enable);
    if (c.server) registry.Set(platform::kInternetSettingsKey, "ProxyServer", *c.server);
    EXPECT_EQ(services::SystemProxyURL(registry), c.want) << c.name;
    // Also holds for rows that give up early, such as a disabled proxy or a missing server, so
    // each way out has to close the key.
    EXPECT_EQ(registry.OpenKeys(), 0) << c.name << ": key left open";
  }
}

TEST(SystemProxyURLTest, NoKeyAndNoRegistryMeanNoProxy) {
  FakeRegistry registry;
  // Shows that ProxyEnable under another key is not picked up.
  registry.Set("Software\\Other", "ProxyEnable", RegistryValue::Dword(1));
  EXPECT_EQ(services::SystemProxyURL(registry), "");
  EXPECT_EQ(services::SystemProxyURL(platform::SystemRegistry()), "");
}

TEST(NormalizeProxyURLTest, ConfiguredProxyWinsAndGetsAScheme) {
  FakeRegistry system;
  system.Set(platform::kInternetSettingsKey, "ProxyEnable", RegistryValue::Dword(1));
  system.Set(platform::kInternetSettingsKey, "ProxyServer",
             RegistryValue::String("127.0.0.1:7890"));
  FakeRegistry http_and_https;
  http_and_https.Set(platform::kInternetSettingsKey, "ProxyEnable", RegistryValue::Dword(1));
  http_and_https.Set(platform::kInternetSettingsKey, "ProxyServer",
                     RegistryValue::String("http=127.0.0.1:8080;https=127.0.0.1:8443"));
  FakeRegistry none;

  struct Case {
    const char* setting;
    const FakeRegistry* registry;
    const char* want;
  };
  const Case cases[] = {
      {"", &system, "http://127.0.0.1:7890"},
      {"  \t", &system, "http://127.0.0.1:7890"},
      {"", &http_and_https, "http://127.0.0.1:8443"},
      {"", &none, ""},
      {"127.0.0.1:7890", &none, "http://127.0.0.1:7890"},
      {" socks5://127.0.0.1:1080 ", &none, "socks5://127.0.0.1:1080"},
      {"https://127.0.0.1:8443", &none, "https://127.0.0.1:8443"},
      {"socks5://127.0.0.1:1080", &system, "socks5://127.0.0.1:1080"},
      {"127.0.0.1:3128", &http_and_https, "http://127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::NormalizeProxyURL(c.setting, *c.registry), c.want)
        << "setting '" << c.setting << "'";
  }
}

TEST(ImageV1BaseURLTest, VersionsTheBaseURL) {
  // Read from the built-in settings so the test follows a changed default. The expectations below
  // append "/v1" directly, so they hold only while that default ends in neither a slash nor "/v1".
  const std::string fallback = platform::Builtin().upstream_base_url;
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/v1"},
      {"https://api.example.com/", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {" https://api.example.com/v1/// ", "https://api.example.com/v1"},
      {"https://api.example.com/V1", "https://api.example.com/V1/v1"},
      {"https://api.example.com/openai", "https://api.example.com/openai/v1"},
      {"", fallback + "/v1"},
      {"   ", fallback + "/v1"},
      {"///", fallback + "/v1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::imageV1BaseURL(c.base), c.want) << "base '" << c.base << "'";
}

}  // namespace
