/*
 * Talks to the upstream's HTTP interface to list its models and to test the connection. Both entry
 * points derive their address from the same base URL rule and create their own client with the
 * configured proxy and time-out. Listing stops at the first problem and returns a failure; testing
 * returns a report in which each of its two probes carries its own outcome, so one failing does
 * not hide the other.
 */
#include "backend/services/catalog/model_lists.h"

#include <boost/url/parse.hpp>

#include "backend/platform/builtin_settings.h"
#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 Nivora-Workbench/1.0";
// Bounds both how much of a probe's response is read and how much is copied into the report.
constexpr size_t kProbeBodyLimit = 4096;

// A request that Go-style URL rules would refuse to build: not an absolute
// http(s) URL.
bool usableURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme = platform::ToLower(parsed->scheme());
  // Schemes compare without regard to case, and a URL without a host is refused.
  return (scheme == "http" || scheme == "https") && !parsed->host().empty();
}

std::chrono::milliseconds fromSeconds(int64_t seconds) {
  return platform::TimeoutFromSeconds(seconds);
}

nlohmann::json probe(const HTTPClient& client, const std::string& method, const std::string& url,
                     HeaderList headers, std::string body) {
  if (!usableURL(url)) {
    // A bad address becomes an ordinary probe result, and no request is sent.
    return {{"ok", false}, {"error", "parse \"" + url + "\": invalid URL"}};
  }
  HTTPRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.read_limit = kProbeBodyLimit;
  auto response = client.Do(request);
  if (!response.ok()) return {{"ok", false}, {"error", response.message()}};
  const int status = response->status;
  // Any status from 200 to 499 counts as reachable: a 401 or 404 still shows that a server
  // answered, while 500 and above does not.
  return {{"ok", status >= 200 && status <= 499},
          {"status", status},
          {"body", response->body.substr(0, kProbeBodyLimit)}};
}

}  // namespace

std::string ModelListBaseURL(std::string_view baseURL) {
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Slashes are stripped first, so a value made only of slashes also falls back to the built-in
  // address. Callers append paths starting with "/", which a kept slash would double.
  if (base.empty()) base = platform::Builtin().upstream_base_url;
  return base;
}

Outcome<nlohmann::json> getRemoteModelsWithKey(const UpstreamSettings& settings,
                                               std::string_view apiKey) {
  const std::string base = ModelListBaseURL(settings.base_url);
  const std::string url = base + "/v1/models";
  if (!usableURL(url)) return Failure{FailureKind::kBadInput, "模型接口地址无效"};

  HeaderList headers;
  const std::string key = platform::TrimSpace(apiKey);
  // A blank key sends no Authorization header at all. The key comes from the argument, not from
  // the settings.
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("User-Agent", kUserAgent);

  // Zero or a negative value means 60 seconds; larger values are not capped here, unlike in the
  // connection test.
  const int64_t timeout = settings.timeout_seconds > 0 ? settings.timeout_seconds : 60;
  HTTPClient client = NewHTTPClient(fromSeconds(timeout), settings.proxy_url);
  auto response = client.Get(url, headers);
  if (!response.ok()) return Failure{FailureKind::kUpstream, "加载模型失败: " + response.message()};
  // The status line can arrive while reading the body fails. Checking this before parsing keeps a
  // cut-off body from being reported as a format error.
  if (response->body_error) {
    return Failure{FailureKind::kUpstream,
                   "读取模型接口响应失败: " + response->body_error->message};
  }

  // Text that does not parse becomes null, so the object test below covers both broken JSON and
  // JSON of another shape.
  nlohmann::json parsed = platform::ParseOutsideJSON(response->body).value_or(nullptr);
  if (!parsed.is_object()) {
    return Failure{FailureKind::kUpstream, "模型接口返回格式无法解析"};
  }
  // Checked after parsing so that the upstream's own error message can be passed on. An error page
  // that is not a JSON object has already ended above as a format error.
  if (response->status < 200 || response->status > 299) {
    const auto& error = parsed.contains("error") ? parsed["error"] : nlohmann::json();
    if (error.is_object() && error.contains("message") && error["message"].is_string() &&
        !error["message"].get<std::string>().empty()) {
      return Failure{FailureKind::kUpstream, error["message"].get<std::string>()};
    }
    return Failure{FailureKind::kUpstream,
                   "模型接口返回错误 (" + std::to_string(response->status) + ")"};
  }

  // A successful reply without a "data" list gives an empty model list, not a failure.
  nlohmann::json models = nlohmann::json::array();
  auto data = parsed.find("data");
  if (data != parsed.end() && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      auto id = entry.find("id");
      // Entries without a non-empty string id are skipped, so one malformed entry does not spoil
      // the list.
      if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
      // Absent members become null, so each record has the same three keys.
      auto member = [&](const char* name) {
        auto it = entry.find(name);
        return it == entry.end() ? nlohmann::json() : *it;
      };
      models.push_back(
          {{"id", *id}, {"object", member("object")}, {"owned_by", member("owned_by")}});
    }
  }
  // Returns the address actually used, after slash removal and fallback.
  return nlohmann::json{{"base_url", base}, {"models", std::move(models)}};
}

nlohmann::json TestUpstreamConnection(const UpstreamSettings& settings) {
  const std::string base = ModelListBaseURL(settings.base_url);
  int64_t timeout = settings.timeout_seconds > 0 ? settings.timeout_seconds : 60;
  // The probes run one after the other, so their waits can add up; the cap bounds the time-out
  // given to the client.
  if (timeout > 120) timeout = 120;
  HTTPClient client = NewHTTPClient(fromSeconds(timeout), settings.proxy_url);

  HeaderList common = {
      {"Accept", "application/json"},
      {"User-Agent", kUserAgent},
      {"Authorization", "Bearer " + settings.api_key},
  };
  nlohmann::json models = probe(client, "GET", base + "/v1/models", common, "");
  HeaderList with_body = common;
  with_body.emplace_back("Content-Type", "application/json");
  // The request carries a placeholder model name; a refusal with a 4xx status still counts as a
  // working connection.
  nlohmann::json images =
      probe(client, "POST", base + "/v1/images/generations", with_body,
            R"({"model":"__connection_test__","n":1,"prompt":"connection test"})");

  return {{"base_url", base},
          {"proxy", NormalizeProxyURL(settings.proxy_url)},
          {"models", std::move(models)},
          {"images", std::move(images)}};
}

}  // namespace services
