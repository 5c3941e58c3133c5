#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/web/context.h"

namespace web {

// Media type for a file name's extension (case-insensitive), with a UTF-8
// charset for text types; "application/octet-stream" when unknown.
std::string ContentTypeForPath(std::string_view path);

// Media type from a file's first bytes, for pictures and videos whose name
// says nothing (PNG, JPEG, GIF, WebP, BMP, MP4/MOV, WebM);
// "application/octet-stream" when none matches.
std::string ContentTypeForContent(std::string_view head);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

enum class RangeParse { kNone, kSatisfiable, kUnsatisfiable };

// Reads a single "bytes=" range against a file size. Several ranges, or a
// header that does not parse, count as kNone: the whole file is sent.
RangeParse ParseRange(std::string_view header, uint64_t size, ByteRange& range);

// HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for a Unix time, and back.
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Answers with the file at `path` with ordinary HTTP semantics: type by
// extension, Content-Length, Last-Modified, one byte range, If-Modified-Since.
// A missing file or a directory answers the plain 404.
void ServeFile(Context& context, const std::string& path);

// Joins a request's relative path onto `root`, refusing any path that would
// leave it: ".." segments, backslashes, NUL bytes. Nothing when refused.
std::optional<std::string> ResolveWithin(const std::string& root, std::string_view relative);

// A handler serving the tree below `root` from the route parameter `param`.
Handler StaticTree(std::string root, std::string param);

}  // namespace web
