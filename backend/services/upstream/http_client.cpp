#include "backend/services/upstream/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "backend/platform/builtin_settings.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/proxy_windows.h"

namespace services {
namespace {

constexpr long kMaxRedirects = 10;
constexpr auto kMaxConnectTimeout = std::chrono::seconds(30);
constexpr size_t kMaxIdleLanes = 4;
// The most memory an announced body length reserves before any of it came.
constexpr size_t kMostReservedBody = size_t{64} << 20;
// The longest an idle transfer sleeps between looks at its state; a
// cancellation wakes it sooner, so this is only a safety net.
constexpr long kPollMillis = 5000;
// Never proxied through the environment's proxy.
constexpr const char* kLoopbackHosts = "localhost,127.0.0.0/8,::1";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer lane: a multi handle, whose connection cache outlives each
// request, and the easy handle driven through it. A lane serves one request
// at a time; idle lanes wait in the client for the next request.
struct Lane {
  MultiHandle multi{curl_multi_init()};
  EasyHandle easy{curl_easy_init()};
};

std::string getEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// libcurl's spelling of a proxy URL. A SOCKS5 proxy resolves host names
// itself, so the name travels to it unresolved.
std::string curlProxy(const std::string& proxy) {
  if (std::string_view(platform::ToLower(proxy)).starts_with("socks5://")) {
    return "socks5h://" + proxy.substr(9);
  }
  return proxy;
}

// A proxy URL that libcurl can use, or "" when the value does not parse.
std::string parsedProxy(const std::string& value) {
  if (value.empty()) return "";
  auto url = boost::urls::parse_uri(value);
  if (!url || url->host().empty()) return "";
  return value;
}

// The proxy named by an environment variable; bare host:port means HTTP.
std::string environmentProxy(const std::string& value) {
  std::string trimmed = platform::TrimSpace(value);
  if (trimmed.empty()) return "";
  if (trimmed.find("://") == std::string::npos) trimmed = "http://" + trimmed;
  return curlProxy(parsedProxy(trimmed));
}

// Method names as written in error texts: "Post", "Get".
std::string methodWord(std::string_view method) {
  std::string word = platform::ToLower(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string formatDuration(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms % 1000 != 0) return fmt::format("{}ms", ms);
  auto seconds = ms / 1000;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

bool validHeaderText(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

bool isFollowedRedirect(int status, const HeaderList& headers) {
  if (status != 300 && status != 301 && status != 302 && status != 303 && status != 307 &&
      status != 308) {
    return false;
  }
  return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return boost::beast::iequals(header.first, "Location");
  });
}

// Everything the callbacks of one request share.
struct Transfer {
  explicit Transfer(const HTTPRequest& request) : request(request) {}

  const HTTPRequest& request;
  HTTPResponse response;
  int reading_status = 0;
  HeaderList reading_headers;
  bool head_done = false;
  bool stopped = false;
  bool cancelled = false;
  size_t received = 0;
  std::exception_ptr failure;

  // Makes room for the whole body the head announces, within the read limit,
  // so that megabytes arrive without being copied to ever larger buffers.
  void ReserveBody() {
    const std::string length = response.Header("Content-Length");
    const std::optional<int64_t> announced = platform::ParseInteger(length);
    if (!announced || *announced <= 0) return;
    size_t room = std::min(static_cast<size_t>(*announced), kMostReservedBody);
    if (request.read_limit) room = std::min(room, *request.read_limit);
    response.body.reserve(room);
  }

  // Runs a caller's callback inside a libcurl callback: false stops the
  // transfer as truncated, an exception stops it and is rethrown later.
  // Returns whether the transfer goes on.
  template <typename Callback, typename Argument>
  bool Consult(const Callback& callback, const Argument& argument) {
    try {
      if (callback(argument)) return true;
      stopped = true;
      response.truncated = true;
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  // Trailers after the body and anything after a stop are not part of the head.
  if (transfer.head_done) return length;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    auto status = space == std::string_view::npos
                      ? std::nullopt
                      : platform::LeadingInteger(line.substr(space + 1));
    transfer.reading_status = static_cast<int>(status.value_or(0));
    transfer.reading_headers.clear();
    return length;
  }
  std::string trimmed = platform::TrimSpace(line);
  if (trimmed.empty()) {
    int status = transfer.reading_status;
    // Interim answers and redirects that libcurl follows are not the answer.
    if (status < 200 || isFollowedRedirect(status, transfer.reading_headers)) return length;
    transfer.head_done = true;
    transfer.response.status = status;
    transfer.response.headers = std::move(transfer.reading_headers);
    if (transfer.request.on_head &&
        !transfer.Consult(transfer.request.on_head, transfer.response)) {
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.reading_headers.empty()) {
    transfer.reading_headers.back().second += " " + trimmed;
    return length;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string::npos) return length;
  transfer.reading_headers.emplace_back(platform::TrimSpace(trimmed.substr(0, colon)),
                                        platform::TrimSpace(trimmed.substr(colon + 1)));
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  if (!transfer.head_done) return length;
  std::string_view chunk(data, length);
  bool over_limit = false;
  if (transfer.request.read_limit) {
    size_t room =
        *transfer.request.read_limit - std::min(transfer.received, *transfer.request.read_limit);
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      over_limit = true;
    }
  }
  transfer.received += chunk.size();
  if (!chunk.empty()) {
    if (transfer.request.on_body) {
      if (!transfer.Consult(transfer.request.on_body, chunk)) return 0;
    } else {
      // Reserved when the body starts, so an answer without one (a HEAD,
      // a 304) reserves nothing.
      if (transfer.response.body.empty()) transfer.ReserveBody();
      transfer.response.body.append(chunk);
    }
  }
  if (over_limit) {
    transfer.stopped = true;
    transfer.response.truncated = true;
    return 0;
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.request.cancel.Cancelled()) {
    transfer.cancelled = true;
    return 1;
  }
  return 0;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return boost::beast::iequals(header.first, name); });
}

}  // namespace

struct HTTPClient::Impl {
  std::chrono::milliseconds timeout{0};
  std::string proxy;       // as normalized, for callers to see
  std::string curl_proxy;  // libcurl's spelling; "" when there is none
  std::string env_http_proxy;
  std::string env_https_proxy;
  std::string env_no_proxy;

  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> idle;

  std::unique_ptr<Lane> Acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    if (!lane->multi || !lane->easy) return nullptr;
    return lane;
  }

  void Release(std::unique_ptr<Lane> lane) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleLanes) idle.push_back(std::move(lane));
  }

  // Sets every option of one request, in one place.
  platform::Status Configure(CURL* easy, const HTTPRequest& request, Transfer& transfer,
                             HeaderSlist& header_list, char* error_buffer) const {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    auto connect_timeout = std::min<std::chrono::milliseconds>(timeout, kMaxConnectTimeout);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only web addresses: an address taken from an answer must never read a
    // local file or speak another protocol.
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (request.ca_bundle) {
      curl_blob blob{const_cast<char*>(request.ca_bundle->data()), request.ca_bundle->size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    if (!curl_proxy.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXY, curl_proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    } else {
      bool https = std::string_view(platform::ToLower(request.url)).starts_with("https:");
      const std::string& env_proxy = https ? env_https_proxy : env_http_proxy;
      // An empty proxy also keeps libcurl from reading the environment its own way.
      curl_easy_setopt(easy, CURLOPT_PROXY, env_proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, env_no_proxy.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    std::string method = request.method.empty() ? "GET" : request.method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (method == "GET" && request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // POST stays a plain POST so that 301/302/303 redirects turn it into a
      // GET; other methods are sent by name.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || !request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    // Exactly the caller's headers: libcurl's own Accept, form Content-Type
    // and Expect are withdrawn unless the caller set them.
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) return false;
      list = grown;
      return true;
    };
    bool appended = true;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || !validHeaderText(name) || !validHeaderText(value) ||
          name.find(':') != std::string::npos) {
        header_list.reset(list);
        return platform::Error{fmt::format("{} \"{}\": invalid header field {:?}",
                                           methodWord(method), request.url, name)};
      }
      // "Name;" is libcurl's way of sending a header with an empty value.
      appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!hasHeader(request.headers, name)) appended = appended && append(std::string(name) + ":");
    }
    header_list.reset(list);
    if (!appended) return platform::Error{"out of memory building request headers"};
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
    return platform::Ok();
  }
};

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

bool HTTPResponse::HasHeader(std::string_view name) const {
  return services::hasHeader(headers, name);
}

std::chrono::milliseconds HTTPClient::timeout() const { return impl_->timeout; }

const std::string& HTTPClient::proxy() const { return impl_->proxy; }

platform::Result<HTTPResponse> HTTPClient::Get(std::string url, HeaderList headers,
                                               platform::CancelToken cancel) const {
  HTTPRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.cancel = std::move(cancel);
  return Do(request);
}

platform::Result<HTTPResponse> HTTPClient::Post(std::string url, HeaderList headers,
                                                std::string body,
                                                platform::CancelToken cancel) const {
  HTTPRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.cancel = std::move(cancel);
  return Do(request);
}

platform::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request) const {
  const std::string prefix = fmt::format(
      "{} \"{}\": ", methodWord(request.method.empty() ? "GET" : request.method), request.url);
  if (request.cancel.Cancelled()) return platform::Error{prefix + "context canceled"};

  auto lane = impl_->Acquire();
  if (!lane) return platform::Error{prefix + "cannot create a transfer handle"};
  CURL* easy = lane->easy.get();
  CURLM* multi = lane->multi.get();

  Transfer transfer(request);
  HeaderSlist header_list;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto configured = impl_->Configure(easy, request, transfer, header_list, error_buffer);
      !configured.ok()) {
    impl_->Release(std::move(lane));
    return configured.error();
  }

  CURLcode code = CURLE_OK;
  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) return platform::Error{prefix + curl_multi_strerror(added)};
  // A cancellation wakes the poll below, so an idle transfer sleeps until
  // its connection moves or one of curl's own timers is due.
  std::optional<platform::CancelToken::Subscription> wake_on_cancel(
      request.cancel.OnCancel([multi] { curl_multi_wakeup(multi); }));
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode performed = curl_multi_perform(multi, &running);
    if (performed != CURLM_OK) {
      curl_multi_remove_handle(multi, easy);
      return platform::Error{prefix + curl_multi_strerror(performed)};
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        code = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (request.cancel.Cancelled()) {
      transfer.cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }
  // No wake-up may reach the handles once they go back to the pool.
  wake_on_cancel.reset();
  curl_multi_remove_handle(multi, easy);
  // The handle must not keep pointers into this call (headers, buffers,
  // callbacks) while it waits for the next request.
  curl_easy_reset(easy);
  // Without this the reset handle's clean-up would swap the process's
  // SIGPIPE handler twice, under a lock every thread shares.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

  if (transfer.failure) std::rethrow_exception(transfer.failure);
  impl_->Release(std::move(lane));

  HTTPResponse& response = transfer.response;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped)) {
    return std::move(response);
  }
  std::string detail;
  if (transfer.cancelled || request.cancel.Cancelled()) {
    detail = "context canceled";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    detail = fmt::format("timed out after {} (client time-out)", formatDuration(impl_->timeout));
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    detail = fmt::format("stopped after {} redirects", kMaxRedirects);
  } else if (error_buffer[0] != '\0') {
    detail = error_buffer;
  } else {
    detail = curl_easy_strerror(code);
  }
  platform::Error error{prefix + detail};
  if (transfer.head_done) {
    response.body_error = std::move(error);
    return std::move(response);
  }
  return error;
}

HTTPClient NewHTTPClient(std::chrono::milliseconds timeout, std::string_view proxyURL,
                         const platform::Registry& registry) {
  initCurlOnce();
  auto impl = std::make_shared<HTTPClient::Impl>();
  impl->timeout = timeout;
  // A proxy that does not parse is dropped silently; the environment rule
  // stays in force then.
  std::string proxy = parsedProxy(NormalizeProxyURL(proxyURL, registry));
  impl->proxy = proxy;
  impl->curl_proxy = curlProxy(proxy);
  impl->env_http_proxy = environmentProxy(getEnv("HTTP_PROXY", "http_proxy"));
  impl->env_https_proxy = environmentProxy(getEnv("HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = platform::TrimSpace(getEnv("NO_PROXY", "no_proxy"));
  if (no_proxy.empty()) {
    impl->env_no_proxy = kLoopbackHosts;
  } else if (no_proxy == "*") {
    impl->env_no_proxy = no_proxy;
  } else {
    impl->env_no_proxy = no_proxy + "," + kLoopbackHosts;
  }
  return HTTPClient(std::move(impl));
}

std::string NormalizeProxyURL(std::string_view proxyURL, const platform::Registry& registry) {
  std::string value = platform::TrimSpace(proxyURL);
  if (value.empty()) value = SystemProxyURL(registry);
  if (!value.empty() && value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

platform::Result<std::string> SystemCABundle() {
  initCurlOnce();
  EasyHandle easy{curl_easy_init()};
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
      path == nullptr || *path == '\0') {
    return platform::Error{"no default certificate authority file"};
  }
  std::string file(path);
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return platform::Error{"open " + file + ": " + std::strerror(errno)};
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return platform::Error{"read " + file + " failed"};
  return text;
}

std::string imageV1BaseURL(std::string_view baseURL) {
  std::string value = platform::TrimSpace(baseURL);
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) value = platform::Builtin().upstream_base_url;
  if (value.ends_with("/v1")) return value;
  return value + "/v1";
}

}  // namespace services
