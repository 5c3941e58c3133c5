/*
 * Assembles a multipart/form-data body by appending to one string. AddField and AddFile only build
 * headers and pass them to AddPart, which writes the delimiter, headers, blank line and data.
 * Finish writes the closing delimiter and moves the body out, so it must be called last.
 * ContentType has to come from the same writer, because the receiver splits the body on that
 * boundary.
 */
#include "backend/services/upstream/multipart_writer.h"

#include <random>

#include <fmt/format.h>

namespace services {
namespace {

std::string randomBoundary() {
  std::random_device device;
  std::string boundary;
  // Thirty random bytes become 60 hex digits, within the 70 characters that MIME allows for a
  // boundary.
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:02x}", device() & 0xFF);
  return boundary;
}

// Quotes and backslashes inside a quoted header parameter are escaped.
std::string escapeQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // A line break would end the header early.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter() : boundary_(randomBoundary()) {}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartWriter::AddPart(const HeaderList& headers, std::string_view data) {
  // The line break before a delimiter belongs to the delimiter, not to the preceding data, so the
  // first part must go without it.
  body_ += any_part_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "\r\n";
  for (const auto& [name, value] : headers) {
    body_ += name;
    body_ += ": ";
    body_ += value;
    body_ += "\r\n";
  }
  body_ += "\r\n";
  body_.append(data);
  any_part_ = true;
}

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  AddPart({{"Content-Disposition", fmt::format("form-data; name=\"{}\"", escapeQuotes(name))}},
          value);
}

void MultipartWriter::AddFile(std::string_view name, std::string_view filename,
                              std::string_view content_type, std::string_view data) {
  AddPart({{"Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"",
                                               escapeQuotes(name), escapeQuotes(filename))},
           {"Content-Type", std::string(content_type)}},
          data);
}

std::string MultipartWriter::Finish() {
  body_ += any_part_ ? "\r\n--" : "--";
  // The boundary stays in place after this, so a reused writer still matches its earlier
  // ContentType.
  body_ += boundary_;
  body_ += "--\r\n";
  std::string out = std::move(body_);
  body_.clear();
  any_part_ = false;
  return out;
}

}  // namespace services
