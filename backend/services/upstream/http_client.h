#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/cancel.h"
#include "backend/platform/registry.h"
#include "backend/platform/result.h"

namespace services {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResponse {
  int status = 0;
  // The final answer's headers (after redirects), in the order received.
  HeaderList headers;
  std::string body;
  // Reading stopped before the end of the body: the read limit was reached,
  // or a callback of the request asked to stop.
  bool truncated = false;
  // Set when the answer's status and headers arrived but its body broke off
  // (time-out, cancellation, lost connection); `body` holds what came first.
  std::optional<platform::Error> body_error;

  // The first value of a header, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Firing the token ends the call promptly with "context canceled".
  platform::CancelToken cancel;
  // At most this many bytes of the body are read; the rest is left unread and
  // `truncated` is set. Nothing: the whole body.
  std::optional<size_t> read_limit;
  // Called once the final answer's status and headers are known, before any
  // of its body. Returning false ends the call there without an error.
  std::function<bool(const HTTPResponse& head)> on_head;
  // When set, the body is handed over chunk by chunk instead of being kept
  // in HTTPResponse::body. Returning false stops reading without an error.
  std::function<bool(std::string_view chunk)> on_body;
  // Only HTTPS, for the request and every redirect it follows.
  bool https_only = false;
  // Certificate authorities (PEM) trusted instead of the system's list; a
  // caller that adds its own passes the system's list together with them
  // (SystemCABundle). Certificates are always verified.
  std::shared_ptr<const std::string> ca_bundle;
};

// An outbound HTTP client: one overall time-out per request, from connecting
// until the last byte; up to ten redirects; one proxy rule. Copies share the
// same connections; separate clients share nothing. Safe to use from several
// threads at once.
class HTTPClient {
 public:
  // Sends one request. An error means that no answer arrived; its English
  // text names the method, the URL and the failure. HTTP error statuses are
  // answers, not errors.
  platform::Result<HTTPResponse> Do(const HTTPRequest& request) const;

  platform::Result<HTTPResponse> Get(std::string url, HeaderList headers = {},
                                     platform::CancelToken cancel = {}) const;
  platform::Result<HTTPResponse> Post(std::string url, HeaderList headers, std::string body,
                                      platform::CancelToken cancel = {}) const;

  std::chrono::milliseconds timeout() const;
  // The proxy every request goes through; "" when requests go direct or
  // through the proxy named by the environment.
  const std::string& proxy() const;

  // Built by NewHTTPClient.
  struct Impl;
  explicit HTTPClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A new client with its own connections. `proxyURL` is the raw proxy setting:
// it goes through NormalizeProxyURL, and a result that parses as a URL (http,
// https or socks5) carries every request, loopback ones included. Otherwise
// the standard HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables apply, never to
// loopback addresses.
HTTPClient NewHTTPClient(std::chrono::milliseconds timeout, std::string_view proxyURL,
                         const platform::Registry& registry = platform::SystemRegistry());

// The proxy to use for a proxy setting: the trimmed setting, or the system
// proxy when it is blank; "http://" is put in front of a value without a
// scheme. "" means no proxy.
std::string NormalizeProxyURL(std::string_view proxyURL,
                              const platform::Registry& registry = platform::SystemRegistry());

// The certificate authorities (PEM) this machine's libcurl trusts by
// default, read from its CA file.
platform::Result<std::string> SystemCABundle();

// The versioned API base for a configured upstream base URL: trailing "/"
// removed, the built-in default for a blank one, "/v1" appended unless it
// already ends so.
std::string imageV1BaseURL(std::string_view baseURL);

}  // namespace services
