/*
 * Answers requests with files from disk. A handler made by StaticTree joins the route parameter
 * onto its root through ResolveWithin, then ServeFile opens the result, weighs the conditional and
 * range headers, and leaves an open descriptor with an offset and a length in the response. The
 * content itself is read later, while the answer is being written; at most a few leading bytes are
 * read here, to detect the type. The parsers and formatters keep no state between calls.
 */
#include "backend/web/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "backend/platform/strings.h"
#include "backend/web/router.h"

namespace web {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kMimeTypes = {
    MimeEntry{".html", "text/html; charset=utf-8"},
    MimeEntry{".htm", "text/html; charset=utf-8"},
    MimeEntry{".css", "text/css; charset=utf-8"},
    MimeEntry{".js", "text/javascript; charset=utf-8"},
    MimeEntry{".mjs", "text/javascript; charset=utf-8"},
    MimeEntry{".json", "application/json"},
    MimeEntry{".map", "application/json"},
    MimeEntry{".txt", "text/plain; charset=utf-8"},
    MimeEntry{".md", "text/markdown; charset=utf-8"},
    MimeEntry{".xml", "text/xml; charset=utf-8"},
    MimeEntry{".svg", "image/svg+xml"},
    MimeEntry{".png", "image/png"},
    MimeEntry{".jpg", "image/jpeg"},
    MimeEntry{".jpeg", "image/jpeg"},
    MimeEntry{".gif", "image/gif"},
    MimeEntry{".webp", "image/webp"},
    MimeEntry{".bmp", "image/bmp"},
    MimeEntry{".ico", "image/x-icon"},
    MimeEntry{".avif", "image/avif"},
    MimeEntry{".mp4", "video/mp4"},
    MimeEntry{".webm", "video/webm"},
    MimeEntry{".mov", "video/quicktime"},
    MimeEntry{".mp3", "audio/mpeg"},
    MimeEntry{".wav", "audio/wav"},
    MimeEntry{".ogg", "audio/ogg"},
    MimeEntry{".m4a", "audio/mp4"},
    MimeEntry{".woff", "font/woff"},
    MimeEntry{".woff2", "font/woff2"},
    MimeEntry{".ttf", "font/ttf"},
    MimeEntry{".otf", "font/otf"},
    MimeEntry{".wasm", "application/wasm"},
    MimeEntry{".pdf", "application/pdf"},
    MimeEntry{".zip", "application/zip"},
};

// Accepts decimal digits alone, without sign or spaces. The cap of 19 digits rules out overflow,
// as 9999999999999999999 is still below 2^64. After a false return `value` may hold a partial
// number and must not be used.
bool parseUint(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so the order matters. Fixed English
// names keep the date independent of the process locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string ContentTypeForPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension = platform::ToLower(path.substr(dot));
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  return "application/octet-stream";
}

RangeParse ParseRange(std::string_view header, uint64_t size, ByteRange& range) {
  std::string spec = platform::TrimSpace(header);
  if (!spec.starts_with("bytes=")) return RangeParse::kNone;
  std::string_view value = std::string_view(spec).substr(6);
  if (value.find(',') != std::string_view::npos) return RangeParse::kNone;
  std::string trimmed = platform::TrimSpace(value);
  size_t dash = trimmed.find('-');
  if (dash == std::string::npos) return RangeParse::kNone;
  std::string first = platform::TrimSpace(std::string_view(trimmed).substr(0, dash));
  std::string last = platform::TrimSpace(std::string_view(trimmed).substr(dash + 1));
  uint64_t start = 0;
  uint64_t end = 0;
  if (first.empty()) {
    // A suffix range: the last N bytes.
    uint64_t suffix = 0;
    if (!parseUint(last, suffix)) return RangeParse::kNone;
    if (suffix == 0 || size == 0) return RangeParse::kUnsatisfiable;
    // Of 1000 bytes, "bytes=-200" gives offset 800 and length 200. Cutting "bytes=-5000" to 1000
    // keeps the subtraction below from wrapping.
    if (suffix > size) suffix = size;
    range = {size - suffix, suffix};
    return RangeParse::kSatisfiable;
  }
  if (!parseUint(first, start)) return RangeParse::kNone;
  if (last.empty()) {
    // The zero check keeps size - 1 from wrapping; an empty file then fails the start test below.
    end = size == 0 ? 0 : size - 1;
  } else {
    // The reversed-range test must precede the cut to the file's end. Of 1000 bytes,
    // "bytes=1200-1300" has to reach the start test and be unsatisfiable; cut first, its end would
    // be 999 and it would look reversed.
    if (!parseUint(last, end) || end < start) return RangeParse::kNone;
    if (size > 0 && end >= size) end = size - 1;
  }
  if (start >= size) return RangeParse::kUnsatisfiable;
  // Both ends are inclusive, hence the + 1: "bytes=900-2000" of 1000 bytes becomes offset 900,
  // length 100. `range` is written on success alone, so ServeFile's whole-file default survives
  // the other outcomes.
  range = {start, end - start + 1};
  return RangeParse::kSatisfiable;
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buffer;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string value = platform::TrimSpace(text);
  std::tm tm{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

void ServeFile(Context& context, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // The facts come from the open descriptor, not the path, so size and time belong to the file
  // being sent even if the path is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    NotFound(context);
    return;
  }
  Response& response = context.response;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const int64_t modified = static_cast<int64_t>(info.st_mtim.tv_sec);

  // Set ahead of the early returns below, so that 304 and 416 answers carry both headers too.
  response.headers.set(http::field::last_modified, FormatHTTPDate(modified));
  response.headers.set(http::field::accept_ranges, "bytes");

  std::string since = context.request.Header("If-Modified-Since");
  // In HTTP, If-None-Match takes precedence over the date, so its presence turns this test off. A
  // date that does not parse is ignored.
  if (!since.empty() && context.request.Header("If-None-Match").empty()) {
    if (auto when = ParseHTTPDate(since); when && modified <= *when) {
      response.headers.erase(http::field::content_type);
      context.Status(304);
      return;
    }
  }

  ByteRange range{0, size};
  RangeParse parsed = RangeParse::kNone;
  std::string range_header = context.request.Header("Range");
  // A range asked for an older copy of the file gets the whole current one.
  const std::string if_range = context.request.Header("If-Range");
  // The comparison is by exact text, so an entity tag or a differently written date also leads to
  // the whole file.
  if (!if_range.empty() && if_range != FormatHTTPDate(modified)) range_header.clear();
  if (!range_header.empty()) parsed = ParseRange(range_header, size, range);
  if (parsed == RangeParse::kUnsatisfiable) {
    response.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
    context.Text(416, "invalid range: failed to overlap");
    return;
  }

  FileBody body;
  body.fd = std::move(fd);
  body.offset = range.offset;
  body.length = range.length;

  context.Status(parsed == RangeParse::kSatisfiable ? 206 : 200);
  std::string type = ContentTypeForPath(path);
  if (type == "application/octet-stream") {
    char head[16];
    // Reads from the file's start even for a range, because the signatures sit there. The furthest
    // one ends at byte 12, within these 16. An empty or unreadable file keeps the generic type.
    ssize_t read = ::pread(body.fd.get(), head, sizeof head, 0);
    if (read > 0) type = ContentTypeForContent(std::string_view(head, static_cast<size_t>(read)));
  }
  response.headers.set(http::field::content_type, type);
  if (parsed == RangeParse::kSatisfiable) {
    response.headers.set(http::field::content_range,
                         "bytes " + std::to_string(range.offset) + "-" +
                             std::to_string(range.offset + range.length - 1) + "/" +
                             std::to_string(size));
  }
  response.file = std::move(body);
}

std::string ContentTypeForContent(std::string_view head) {
  auto at = [&](size_t offset, std::string_view magic) {
    // The length test must come first: substr throws when the offset lies past the end of a short
    // head.
    return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "BM")) return "image/bmp";
  // Must stay ahead of the plain "ftyp" test, which matches these files as well.
  if (at(4, "ftypqt")) return "video/quicktime";
  if (at(4, "ftyp")) return "video/mp4";
  if (at(0, "\x1a\x45\xdf\xa3")) return "video/webm";
  return "application/octet-stream";
}

std::optional<std::string> ResolveWithin(const std::string& root, std::string_view relative) {
  // ServeFile opens the path through c_str(), which would end at a NUL and name another file than
  // the one checked here.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (relative.find('\\') != std::string_view::npos) return std::nullopt;
  std::string joined = root;
  for (const auto& segment : platform::Split(relative, '/')) {
    // Wildcard parameters arrive with a leading slash, which yields an empty first segment. With
    // root "/srv", "/a//./b" becomes "/srv/a/b"; an empty path gives the root itself, which
    // ServeFile answers with 404 as a directory.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += segment;
  }
  return joined;
}

Handler StaticTree(std::string root, std::string param) {
  return [root = std::move(root), param = std::move(param)](Context& context) {
    auto path = ResolveWithin(root, context.request.Param(param));
    if (!path) {
      NotFound(context);
      return;
    }
    ServeFile(context, *path);
  };
}

}  // namespace web
