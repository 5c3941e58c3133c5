/*
 * Turns reference media given as text, either web addresses or base64 data, into a list of web
 * addresses by uploading whatever is not already one. The list functions pass addresses through,
 * look for repeats and hand each remaining input to uploadReference, which decodes it, wraps it in
 * a multipart form and posts it to up to two paths. The same publicMediaURL test sorts the inputs
 * and picks the address out of the server's JSON answer. Nothing is kept between calls except the
 * constant extension table.
 */
#include "backend/services/upstream/media_upload.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "backend/platform/base64.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/upstream/multipart_writer.h"

namespace services {
namespace {

constexpr size_t kUploadAnswerLimit = 4 << 20;
constexpr auto kReasoningDefaultTimeout = std::chrono::seconds(600);

// The order is the priority: within one object a usable "file_url" wins over "url", and "name" is
// consulted last. A value counts only if it passes publicMediaURL, so an ordinary file name under
// "name" is skipped.
const char* const kURLKeys[] = {"file_url",   "image_url", "audio_url",  "video_url",
                                "url",        "file_urls", "image_urls", "audio_urls",
                                "video_urls", "urls",      "name"};

struct KindDefaults {
  const char* media_type;
  const char* extension;
};

// Any other kind yields nothing; uploadReference then starts with an empty media type and
// extension, and only a data URL header can fill them.
std::optional<KindDefaults> defaultsFor(std::string_view kind) {
  if (kind == "image") return KindDefaults{"image/png", ".png"};
  if (kind == "audio") return KindDefaults{"audio/mpeg", ".mp3"};
  if (kind == "video") return KindDefaults{"video/mp4", ".mp4"};
  return std::nullopt;
}

// A multimap because one type can have several endings. It is built on the first call and only
// read afterwards.
const std::multimap<std::string, std::string>& extensionTable() {
  static const std::multimap<std::string, std::string> table = {
      {"image/png", ".png"},        {"image/jpeg", ".jpg"},        {"image/jpeg", ".jpeg"},
      {"image/gif", ".gif"},        {"image/webp", ".webp"},       {"image/avif", ".avif"},
      {"image/bmp", ".bmp"},        {"image/svg+xml", ".svg"},     {"image/tiff", ".tif"},
      {"image/tiff", ".tiff"},      {"audio/mpeg", ".mp3"},        {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"},      {"audio/ogg", ".ogg"},         {"audio/aac", ".aac"},
      {"audio/mp4", ".m4a"},        {"audio/flac", ".flac"},       {"audio/webm", ".weba"},
      {"video/mp4", ".mp4"},        {"video/webm", ".webm"},       {"video/quicktime", ".mov"},
      {"video/x-matroska", ".mkv"}, {"application/json", ".json"}, {"application/pdf", ".pdf"},
  };
  return table;
}

// The first public URL under the known keys of one object level, trimmed.
std::string searchURLKeys(const nlohmann::json& object) {
  for (const char* key : kURLKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (publicMediaURL(text)) return platform::TrimSpace(text);
    } else if (it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        if (publicMediaURL(text)) return platform::TrimSpace(text);
      }
    }
  }
  return "";
}

// A blank upload setting falls back to the built-in upstream address inside imageV1BaseURL, and
// the result ends in "/v1", so the upload paths land below that.
std::string uploadBaseURL() { return imageV1BaseURL(platform::Builtin().upload_base_url); }

}  // namespace

// Parameters after ";" and letter case are ignored, and an unknown type gives an empty list.
// Sorting makes the first entry predictable: "image/jpeg; q=1" gives ".jpeg", ".jpg", so
// uploadReference names the file with ".jpeg".
std::vector<std::string> ExtensionsByType(std::string_view media_type) {
  std::string base =
      platform::ToLower(platform::TrimSpace(media_type.substr(0, media_type.find(';'))));
  std::vector<std::string> out;
  auto [first, last] = extensionTable().equal_range(base);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

// Judges the text alone, without a network lookup: it must parse as an absolute http or https URL
// with no user info and a host other than the loopback names listed below.
bool publicMediaURL(std::string_view value) {
  std::string trimmed = platform::TrimSpace(value);
  auto url = boost::urls::parse_uri(trimmed);
  if (!url) return false;
  std::string scheme = platform::ToLower(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (url->has_userinfo()) return false;
  // The decoded host name, without brackets (IPv6) and without the port.
  std::string host = platform::ToLower(url->host_address());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  return host != "localhost" && host != "127.0.0.1" && host != "::1";
}

// Outer levels win over nested ones. For {"data":{"url":U}} the first pass finds no key, steps
// into "data" and returns U if it is public. A "data" that is an array or a string ends the walk
// with "".
std::string uploadedMediaURL(const nlohmann::json& result) {
  // The answer decides how deep "data" nests, so walk it in a loop.
  const nlohmann::json* level = &result;
  while (level->is_object()) {
    std::string found = searchURLKeys(*level);
    if (!found.empty()) return found;
    auto data = level->find("data");
    if (data == level->end()) break;
    level = &*data;
  }
  return "";
}

// Accepts a base64 data URL or bare base64; bare input takes its media type from upload.kind.
platform::Result<std::string> uploadReference(const platform::CancelToken& ctx,
                                              std::string_view input,
                                              const ReferenceUpload& upload) {
  auto defaults = defaultsFor(upload.kind);
  std::string media_type = defaults ? defaults->media_type : "";
  std::string_view payload = input;
  if (input.starts_with("data:")) {
    size_t comma = input.find(',');
    if (comma == std::string_view::npos) return platform::Error{"参考素材格式不正确"};
    std::string_view header = input.substr(0, comma);
    if (!header.ends_with(";base64")) return platform::Error{"参考素材格式不正确"};
    // Cuts "data:" (5 characters) and ";base64" (7), so "data:image/png;base64" leaves
    // "image/png". The two checks above guarantee that both are there and do not overlap.
    header.remove_prefix(5);
    header.remove_suffix(7);
    media_type = std::string(header);
    payload = input.substr(comma + 1);
  }
  auto decoded = platform::Base64Decode(payload);
  if (!decoded || decoded->empty()) return platform::Error{"无法读取参考素材，请重新上传"};

  std::string extension = defaults ? defaults->extension : "";
  // An ending known for the media type replaces the kind's default, so a webp data URL sent as
  // "image" is named ".webp". An unknown type keeps the default.
  if (auto known = ExtensionsByType(media_type); !known.empty()) extension = known.front();

  MultipartWriter form;
  form.AddPart(
      {{"Content-Disposition",
        fmt::format("form-data; name=\"{}\"; filename=\"reference{}\"", upload.kind, extension)},
       {"Content-Type", media_type}},
      *decoded);
  // The form is built once and both attempts send it; the header and the body must come from the
  // same writer because the boundary in them has to match.
  std::string content_type = form.ContentType();
  std::string body = form.Finish();

  // Sharing one client lets the second attempt reuse the first one's connection.
  HTTPClient client = NewHTTPClient(upload.timeout, upload.proxy_url);
  std::string base = uploadBaseURL();
  // Holds the latest failure. Each attempt that does not return overwrites it, so when both paths
  // fail the caller sees the second error.
  platform::Error last{"素材上传成功但未返回公网地址"};
  for (const char* path : {"/uploads", "/upload"}) {
    HTTPRequest request;
    request.method = "POST";
    request.url = base + path;
    request.headers = {{"Authorization", "Bearer " + upload.api_key},
                       {"Content-Type", content_type}};
    request.body = body;
    request.cancel = ctx;
    request.read_limit = kUploadAnswerLimit;
    auto sent = client.Do(request);
    // Do fails only when no complete answer head arrived; a body that broke off later comes back
    // as body_error and is handled below.
    if (!sent.ok()) {
      if (ctx.Cancelled()) return platform::Error{"context canceled"};
      last = platform::Error{"参考素材上传连接失败: " + sent.message()};
      continue;
    }
    const HTTPResponse& response = *sent;
    auto answer = platform::ParseOutsideJSON(response.body).value_or(nullptr);
    // Anything but an object, including text that is not JSON, becomes {} so the code below can
    // rely on an object.
    if (!answer.is_object()) answer = nlohmann::json::object();
    if (response.body_error || response.status < 200 || response.status > 299) {
      last = platform::Error{"参考素材上传失败: " +
                             videoAPIError(answer, response.status, response.body_error)};
    } else if (std::string url = uploadedMediaURL(answer); !url.empty()) {
      return url;
    } else {
      last = platform::Error{"素材上传成功但未返回公网地址"};
    }
    // A refused key would be sent unchanged to the other path, so these two statuses end the
    // attempts.
    if (response.status == 401 || response.status == 403) break;
  }
  return last;
}

// Results keep the input order, but blank inputs are dropped, so positions may shift: an address,
// a blank and the same data twice give three results from one upload. The first failure discards
// the whole list, even if earlier uploads succeeded.
platform::Result<std::vector<std::string>> uploadReferenceListContext(
    const platform::CancelToken& ctx, const std::vector<std::string>& inputs,
    const ReferenceUpload& upload) {
  std::vector<std::string> urls;
  std::map<std::string, std::string> uploaded;
  for (const std::string& input : inputs) {
    if (ctx.Cancelled()) return platform::Error{"context canceled"};
    std::string value = platform::TrimSpace(input);
    if (value.empty()) continue;
    if (publicMediaURL(value)) {
      urls.push_back(value);
      continue;
    }
    // Keyed by the trimmed text, so repeats differing only in outer whitespace share one upload.
    if (auto it = uploaded.find(value); it != uploaded.end()) {
      urls.push_back(it->second);
      continue;
    }
    auto url = uploadReference(ctx, value, upload);
    if (!url.ok()) return url.error();
    uploaded[value] = *url;
    urls.push_back(*url);
  }
  return urls;
}

platform::Result<std::vector<std::string>> uploadReferenceList(
    const std::vector<std::string>& inputs, const ReferenceUpload& upload) {
  return uploadReferenceListContext(platform::CancelToken(), inputs, upload);
}

platform::Result<std::vector<std::string>> UploadReasoningImages(
    const platform::CancelToken& ctx, const std::vector<std::string>& inputs,
    const std::string& apiKey, const std::string& proxyURL, std::chrono::milliseconds timeout) {
  // A zero handed on to libcurl would mean no time limit at all. The limit applies to each
  // request, so one image tried on both paths can take up to 1200 seconds with the default.
  if (timeout.count() <= 0) timeout = kReasoningDefaultTimeout;
  return uploadReferenceListContext(
      ctx, inputs, {.kind = "image", .api_key = apiKey, .proxy_url = proxyURL, .timeout = timeout});
}

}  // namespace services
