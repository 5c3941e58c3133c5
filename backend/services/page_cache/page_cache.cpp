/*
 * Stores one JSON document per user and page on disk, and caches pictures for those pages beside
 * it. Documents go in through SavePageCache, which encodes, measures and writes them, and come
 * back through GetPageCache, which treats a missing or damaged one as empty. SavePageCacheAsset
 * takes picture bytes from a stored task, a data address or a download, writes them under a
 * time-stamped name and also returns them as a data address. Failures come back as an empty
 * optional with `error` filled in, or as a Result holding an error, so callers must test before
 * use.
 */
#include "backend/services/page_cache/page_cache.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/models/image_task.h"
#include "backend/platform/base64.h"
#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// Deeper documents are refused: the encoder walks them recursively. It
// allows a little more than the reader, for the answer wrapped around a
// document.
constexpr int kMaxDepth = 512;
constexpr int kMaxEncodeDepth = kMaxDepth + 4;
constexpr std::chrono::seconds kDefaultDownloadTimeout{120};

// These texts spell out the limits, so they must follow kPageCacheDocumentLimit and
// kPageCacheAssetLimit.
const char kDocumentTooLarge[] = "缓存内容过大，单个页面的缓存不能超过 10MB";
const char kAssetTooLarge[] = "图片过大，单张缓存图片不能超过 25MB";

// Numbers as the shortest digits that read back as the same double: plain
// decimals ("12345678901234567000", "0.000001"), exponent form below 1e-6
// and from 1e21 on ("1e-7", "1e+21").
void appendNumber(double value, std::string& out) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that restore the value; the longest
  // double takes 24 characters, well within the buffer.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  const double magnitude = std::abs(value);
  // Zero is below 1e-6 too, but must take the plain form to print as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const size_t n = text.size();
    // to_chars pads the exponent to two digits: 1e-07 loses its zero and becomes 1e-7, while 1e-10
    // has none to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }
  // Plain form from the shortest digits and their exponent, padded with
  // zeros rather than the double's exact trailing digits.
  const size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  std::string mantissa = text.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string plain;
  if (exponent >= 0) {
    // The number of digits before the point. 1200 arrives as 1.2e+03, so digits is 12, whole is 4
    // and two zeros are added; 12.5 arrives as 1.25e+01 and is split after two digits.
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      plain = digits + std::string(whole - digits.size(), '0');
    } else {
      plain = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    // 0.00125 arrives as 1.25e-03, so two zeros go between the point and the digits 125.
    plain = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  if (negative) out += '-';
  out += plain;
}

void appendString(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void newline(bool indent, int depth, std::string& out) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Appends `value` to `out`, recursing one level deeper for each member. False means the value is
// nested too deep or holds a number JSON cannot express; `out` then holds a partial text that the
// caller must drop.
bool encode(const nlohmann::json& value, bool indent, int depth, std::string& out) {
  if (depth > kMaxEncodeDepth) return false;
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      // The object's map keeps its keys in ascending byte order.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent, depth + 1, out);
        appendString(key, out);
        out += indent ? ": " : ":";
        if (!encode(member, indent, depth + 1, out)) return false;
      }
      newline(indent, depth, out);
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += ',';
        first = false;
        newline(indent, depth + 1, out);
        if (!encode(member, indent, depth + 1, out)) return false;
      }
      newline(indent, depth, out);
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::string:
      appendString(value.get_ref<const std::string&>(), out);
      return true;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      // Integers take the double route too, so 3 and 3.0 both print as 3, and an integer beyond
      // 2^53 may be rounded: 9007199254740993 prints as 9007199254740992.
      appendNumber(static_cast<double>(value.get<int64_t>()), out);
      return true;
    case nlohmann::json::value_t::number_unsigned:
      appendNumber(static_cast<double>(value.get<uint64_t>()), out);
      return true;
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON has no form for infinity or NaN, so the whole document is refused rather than
      // altered.
      if (!std::isfinite(number)) return false;
      appendNumber(number, out);
      return true;
    }
    default:
      out += "null";
      return true;
  }
}

// Deepest nesting of JSON text, counted outside strings; stops counting
// past the bound.
bool nestingWithinBound(std::string_view text) {
  // Brackets inside strings do not count, so {"a":"[["} has depth 1. Opening and closing brackets
  // are not matched by type; badly paired text is left for the parser to refuse.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers one character only: after two backslashes a quote ends the string, after
      // a single one it does not.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// Everything from the last "." that no slash or backslash follows.
std::string extensionAfterLastDot(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot in a folder name does not count: a.b/c gives nothing, while a/b.webp gives .webp.
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return std::string(path.substr(dot));
}

// An extension only becomes part of a file name when it is a dot and a few
// letters or digits; anything else could change what the name does.
std::string safeExtension(const std::string& ext) {
  static const RE2 kPlain(R"(\.[A-Za-z0-9]{1,8})");
  // FullMatch ties the pattern to the whole text, so .webp passes, while a bare dot or nine
  // letters after the dot gives .png.
  return RE2::FullMatch(ext, kPlain) ? ext : ".png";
}

std::string fsError(const std::error_code& ec) { return ec.message(); }

platform::Result<AssetData> readTaskAsset(const PageCache& cache, const PageCacheUser& user,
                                          int64_t task_id) {
  auto task = models::FindUserImageTask(cache.db, user.id, task_id);
  if (!task.ok() || !task->has_value()) return platform::Error{"图片任务不存在"};
  const models::ImageTask& found = **task;
  // task_file may be unset, so it is tested before the call. Without a file the task's stored
  // address is tried below; a file that is named but cannot be read is an error and does not fall
  // back.
  std::optional<std::string> file =
      cache.task_file ? cache.task_file(found.LocalPath) : std::nullopt;
  if (file) {
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    // The size on disk refuses a large file before it is read into memory. The later check on the
    // bytes covers a size that could not be read and a file that grew meanwhile.
    if (!ec && size > kPageCacheAssetLimit) return platform::Error{kAssetTooLarge};
    std::ifstream in(*file, std::ios::binary);
    if (!in) return platform::Error{"open " + *file + ": " + std::strerror(errno)};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return platform::Error{"read " + *file + ": " + std::strerror(errno)};
    if (bytes.size() > kPageCacheAssetLimit) return platform::Error{kAssetTooLarge};
    return AssetData{std::move(bytes), extensionAfterLastDot(*file)};
  }
  if (!platform::TrimSpace(found.ImageURL).empty()) return downloadCacheAsset(user, found.ImageURL);
  return platform::Error{"图片任务没有可缓存的文件"};
}

}  // namespace

std::optional<std::string> EncodePageCacheJSON(const nlohmann::json& value, bool indent) {
  std::string out;
  if (!encode(value, indent, 0, out)) return std::nullopt;
  // Kept out of the text so a document can sit inside a page's markup.
  return platform::EscapeMarkupInJSON(out);
}

std::optional<nlohmann::json> DecodePageCacheJSON(std::string_view text) {
  // The depth is checked first so that over-deep text never reaches the parser. With false as its
  // last argument, parse reports bad text as a discarded value instead of throwing.
  if (!nestingWithinBound(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string mimeFromExt(std::string_view ext) {
  const std::string lower = platform::ToLower(ext);
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".webp") return "image/webp";
  // Anything else, an empty extension included, counts as PNG, in line with the .png fallback for
  // file names.
  return "image/png";
}

std::string pageCacheUserDir(const PageCache& cache, int64_t userID) {
  // Reading and writing both build their paths from here, so they agree on the default root. User
  // 7 gets the folder user_7 below it.
  const std::string root = cache.root.empty() ? "outputs/page_cache" : cache.root;
  return root + "/user_" + std::to_string(userID);
}

std::string pageCacheFile(const PageCache& cache, int64_t userID, const std::string& key) {
  // `key` goes into the path unchanged, so callers must pass one that has been through
  // sanitizePageCacheKey.
  return pageCacheUserDir(cache, userID) + "/" + key + ".json";
}

std::optional<PageDocument> GetPageCache(const PageCache& cache, int64_t userID,
                                         const std::string& key, PageCacheError* error) {
  PageDocument document{nlohmann::json::object(), pageCacheFile(cache, userID, key)};
  std::error_code ec;
  // A missing file leaves ec clear and yields an empty object together with the path it would
  // have; ec is set when the check itself fails.
  if (!fs::exists(document.path, ec)) {
    if (!ec) return document;
    *error = {PageCacheErrorKind::kLocal, "读取本地缓存失败: " + fsError(ec)};
    return std::nullopt;
  }
  std::ifstream in(document.path, std::ios::binary);
  if (!in) {
    *error = {PageCacheErrorKind::kLocal,
              "读取本地缓存失败: open " + document.path + ": " + std::strerror(errno)};
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = {PageCacheErrorKind::kLocal, "读取本地缓存失败: read " + document.path};
    return std::nullopt;
  }
  // A damaged document never fails the page: it starts afresh.
  if (auto value = DecodePageCacheJSON(text)) document.data = std::move(*value);
  return document;
}

std::optional<std::string> SavePageCache(const PageCache& cache, int64_t userID,
                                         const std::string& key, const nlohmann::json& data,
                                         PageCacheError* error) {
  // Null is saved as an empty object. The conditional makes a temporary, and the const reference
  // keeps it alive to the end of the function.
  const nlohmann::json& value = data.is_null() ? nlohmann::json::object() : data;
  auto text = EncodePageCacheJSON(value);
  if (!text) {
    *error = {PageCacheErrorKind::kBadInput, "缓存内容不是有效 JSON"};
    return std::nullopt;
  }
  // The limit applies to the text after markup escaping, which may have lengthened it, since that
  // is what goes to disk.
  if (text->size() > kPageCacheDocumentLimit) {
    *error = {PageCacheErrorKind::kBadInput, kDocumentTooLarge};
    return std::nullopt;
  }
  const std::string dir = pageCacheUserDir(cache, userID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = {PageCacheErrorKind::kLocal, "创建本地缓存目录失败: " + fsError(ec)};
    return std::nullopt;
  }
  const std::string path = pageCacheFile(cache, userID, key);
  auto written = platform::WriteFileAtomically(path, *text, {.before_rename = cache.before_rename});
  if (!written.ok()) {
    *error = {PageCacheErrorKind::kLocal, "写入本地缓存失败: " + written.message()};
    return std::nullopt;
  }
  return path;
}

std::optional<PageAsset> SavePageCacheAsset(const PageCache& cache, const PageCacheUser& user,
                                            const pageCacheAssetReq& req, PageCacheError* error) {
  std::string key = sanitizePageCacheKey(req.Page);
  // A page name without a usable character is not refused here; its pictures go into the user's
  // folder named common.
  if (key.empty()) key = "common";
  auto data = readPageCacheAssetData(cache, user, req);
  if (!data.ok()) {
    *error = {PageCacheErrorKind::kBadInput, data.message()};
    return std::nullopt;
  }
  // The sources check sizes as well, but the bound in decodeDataURL is slightly loose, so the
  // decoded bytes are measured here.
  if (data->bytes.size() > kPageCacheAssetLimit) {
    *error = {PageCacheErrorKind::kBadInput, kAssetTooLarge};
    return std::nullopt;
  }
  const std::string dir = pageCacheUserDir(cache, user.id) + "/assets/" + key;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = {PageCacheErrorKind::kLocal, "创建图片缓存目录失败: " + fsError(ec)};
    return std::nullopt;
  }
  // The extension may stem from a remote address, so it is filtered before it becomes part of a
  // path.
  const std::string ext = data->ext.empty() ? ".png" : safeExtension(data->ext);
  // The time in nanoseconds tells successive pictures of one page apart, as in
  // home_1700000000123456789.png.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  PageAsset asset;
  asset.name = fmt::format("{}_{}{}", key, nanos, ext);
  asset.path = dir + "/" + asset.name;
  auto written = platform::WriteFileAtomically(asset.path, data->bytes,
                                               {.before_rename = cache.before_rename});
  if (!written.ok()) {
    *error = {PageCacheErrorKind::kLocal, "保存图片缓存失败: " + written.message()};
    return std::nullopt;
  }
  asset.b64 = "data:" + mimeFromExt(ext) + ";base64," + platform::Base64Encode(data->bytes);
  return asset;
}

platform::Result<AssetData> readPageCacheAssetData(const PageCache& cache,
                                                   const PageCacheUser& user,
                                                   const pageCacheAssetReq& req) {
  // The first source that is filled in decides, and its failure is final: a task that cannot be
  // read returns its error even when DataURL is filled in too.
  if (req.TaskID != 0) return readTaskAsset(cache, user, req.TaskID);
  if (!platform::TrimSpace(req.DataURL).empty()) return decodeDataURL(req.DataURL);
  if (!platform::TrimSpace(req.SourceURL).empty()) {
    // A link to a task's own file is resolved through the task record, which also works for
    // relative links that downloadCacheAsset refuses.
    if (int64_t id = imageTaskIDFromURL(req.SourceURL); id > 0)
      return readTaskAsset(cache, user, id);
    return downloadCacheAsset(user, req.SourceURL);
  }
  return platform::Error{"没有可缓存的图片"};
}

platform::Result<AssetData> decodeDataURL(std::string_view value) {
  const std::string text = platform::TrimSpace(value);
  const size_t comma = text.find(',');
  if (!text.starts_with("data:image/") || comma == std::string::npos) {
    return platform::Error{"图片数据格式无效"};
  }
  // Base64 takes a third more room than the bytes: a longer text is
  // refused before it is decoded.
  if (text.size() - comma - 1 > (kPageCacheAssetLimit / 3 + 1) * 4) {
    return platform::Error{kAssetTooLarge};
  }
  auto bytes = platform::Base64Decode(std::string_view(text).substr(comma + 1));
  if (!bytes) return platform::Error{"图片 Base64 解码失败"};
  const std::string_view head = std::string_view(text).substr(0, comma);
  std::string ext = ".png";
  // Only the text before the comma is searched, so letters in the payload cannot pick the type.
  // image/jpeg gives .jpg, and a type not named here keeps .png.
  if (head.find("jpeg") != std::string_view::npos || head.find("jpg") != std::string_view::npos) {
    ext = ".jpg";
  } else if (head.find("webp") != std::string_view::npos) {
    ext = ".webp";
  }
  return AssetData{std::move(*bytes), ext};
}

platform::Result<AssetData> downloadCacheAsset(const PageCacheUser& user,
                                               std::string_view address) {
  const std::string url = platform::TrimSpace(address);
  // Such a link arrives when no positive id was found in it, or when a task's stored address is
  // itself one. It has no host to fetch from, so it gets its own message.
  if (url.starts_with("/api/image/file/")) return platform::Error{"本地图片链接缺少任务编号"};
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return platform::Error{"只支持缓存本地任务图、dataURL 或网络图片"};
  }
  // A user time-out of zero or less counts as not set and gives 120 seconds.
  const auto timeout =
      user.timeout > 0 ? platform::TimeoutFromSeconds(user.timeout) : kDefaultDownloadTimeout;
  HTTPClient client = NewHTTPClient(timeout, user.proxy_url);
  HTTPRequest get;
  get.url = url;
  // Reading stops one byte past the bound: enough to know it was passed.
  get.read_limit = kPageCacheAssetLimit + 1;
  auto answer = client.Do(get);
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return platform::Error{fmt::format("下载图片失败 HTTP {}", answer->status)};
  }
  if (answer->body_error) return *answer->body_error;
  // Either test means the bound was passed, and a picture cut short must not be stored.
  if (answer->truncated || answer->body.size() > kPageCacheAssetLimit) {
    return platform::Error{kAssetTooLarge};
  }
  std::string_view bare = url;
  // The query and fragment go before the extension is sought: in photo.webp?v=1.2#top the last dot
  // would otherwise give .2#top instead of .webp.
  bare = bare.substr(0, bare.find('?'));
  bare = bare.substr(0, bare.find('#'));
  std::string ext = extensionAfterLastDot(bare);
  // The size includes the dot, so .jpeg fits, while an ending of more than five characters after
  // the dot is replaced by .png.
  if (ext.empty() || ext.size() > 6) ext = ".png";
  return AssetData{std::move(answer->body), ext};
}

int64_t imageTaskIDFromURL(std::string_view address) {
  static const RE2 kTaskLink(R"(/api/image/file/(\d+))");
  std::string digits;
  // PartialMatch finds the link anywhere in the text, so a full address or a trailing query works
  // too. The digits are captured as text and left to ParseInteger; 0 stands for no task.
  if (!RE2::PartialMatch(address, kTaskLink, &digits)) return 0;
  auto id = platform::ParseInteger(digits);
  return id && *id > 0 ? *id : 0;
}

}  // namespace services
