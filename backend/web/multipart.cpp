/*
 * Cuts a multipart/form-data body into parts and looks them up by name. ParseMultipartView takes
 * the boundary from the Content-Type, then walks the body from delimiter to delimiter, reading
 * each part's headers and recording its data as a view. Names, file names and types are copied,
 * while the data still depends on the body's memory. The first malformed piece ends the parse with
 * an error, and no partial form is returned.
 */
#include "backend/web/multipart.h"

#include <algorithm>
#include <functional>

#include "backend/platform/strings.h"

namespace web {
namespace {

// Reads `key=value` parameters after the first ';' of a header value, with
// quoted values unescaped.
std::optional<std::string> headerParam(std::string_view header, std::string_view key) {
  // `pos` rests on the ';' before the next parameter. Names are lowered before the comparison, so
  // `key` must be given in lower case. The first match wins.
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    while (start < header.size() && platform::IsSpace(header[start])) ++start;
    size_t eq = header.find('=', start);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = platform::ToLower(platform::TrimSpace(header.substr(start, eq - start)));
    size_t value_start = eq + 1;
    std::string value;
    size_t next;
    if (value_start < header.size() && header[value_start] == '"') {
      size_t i = value_start + 1;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value.push_back(header[i]);
        ++i;
      }
      // The search resumes at the closing quote, so a ';' inside quotes stays part of the value,
      // as in filename="a;b.png". An unterminated quote runs to the end of the header.
      next = header.find(';', i);
    } else {
      next = header.find(';', value_start);
      value = platform::TrimSpace(header.substr(value_start, next == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : next - value_start));
    }
    if (name == key) return value;
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

const FormPartView* MultipartFormView::File(std::string_view name) const {
  for (const auto& part : parts) {
    // The returned pointer refers into `parts`, so it lasts only while the form lives and that
    // vector is not changed.
    if (part.IsFile() && part.name == name) return &part;
  }
  return nullptr;
}

std::vector<const FormPartView*> MultipartFormView::Files(std::string_view name) const {
  std::vector<const FormPartView*> files;
  for (const auto& part : parts) {
    if (part.IsFile() && part.name == name) files.push_back(&part);
  }
  return files;
}

std::optional<std::string> MultipartFormView::Value(std::string_view name) const {
  for (const auto& part : parts) {
    // Copied, so the value may outlive the body. A field sent empty gives an empty string, unlike
    // a missing one.
    if (!part.IsFile() && part.name == name) return std::string(part.data);
  }
  return std::nullopt;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type =
      platform::ToLower(platform::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return std::nullopt;
  // Reads the original header, not the lowered `type`, because a boundary is case-sensitive.
  auto boundary = headerParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

platform::Result<MultipartFormView> ParseMultipartView(std::string_view content_type,
                                                       std::string_view body) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return platform::Error{"request Content-Type isn't multipart/form-data"};
  const std::string delimiter = "--" + *boundary;

  // Text before the first delimiter is skipped.
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return platform::Error{"multipart: NextPart: EOF"};
  MultipartFormView form;
  // The first delimiter line sets the line end of the whole body: CRLF as
  // the standard has it, or a bare LF as some clients send; the part
  // headers' end and the break before each delimiter then use the same.
  std::string newline;
  std::string closing;
  std::optional<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searcher;
  while (true) {
    // At the top of each round `pos` is at the first byte of a delimiter.
    pos += delimiter.size();
    // Two dashes right after the delimiter close the form, and whatever follows is ignored. A body
    // with no parts gives an empty form.
    if (body.substr(pos, 2) == "--") return form;
    // Skip the transport padding and the line break after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (newline.empty()) {
      newline = body.substr(pos, 2) == "\r\n" ? "\r\n" : "\n";
      // A file part is megabytes long and holds bytes of every value: the
      // end of each part is found with a skip table, not byte by byte.
      closing = newline + delimiter;
      // The searcher keeps iterators into `closing`, so that string must not change or go away
      // while the loop runs.
      searcher.emplace(closing.begin(), closing.end());
    }
    if (body.substr(pos, newline.size()) != newline) {
      return platform::Error{"multipart: malformed delimiter line"};
    }
    pos += newline.size();

    size_t headers_end = body.find(newline + newline, pos);
    const size_t separator = 2 * newline.size();
    if (headers_end == std::string_view::npos) {
      return platform::Error{"multipart: part headers are not terminated"};
    }
    FormPartView part;
    std::string disposition;
    for (const auto& line : platform::Split(body.substr(pos, headers_end - pos), '\n')) {
      // Splitting at LF leaves a CR on each line of a CRLF body; trimming removes it.
      std::string header = platform::TrimSpace(line);
      if (header.empty()) continue;
      size_t colon = header.find(':');
      if (colon == std::string::npos) return platform::Error{"multipart: malformed part header"};
      std::string name = platform::ToLower(platform::TrimSpace(header.substr(0, colon)));
      std::string value = platform::TrimSpace(header.substr(colon + 1));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") part.content_type = value;
    }
    if (disposition.empty()) return platform::Error{"multipart: part without Content-Disposition"};
    part.name = headerParam(disposition, "name").value_or("");
    if (auto filename = headerParam(disposition, "filename")) {
      // The parameter's presence decides, not its content: filename="" still makes a file part.
      part.has_filename = true;
      part.filename = *filename;
    }

    size_t data_start = headers_end + separator;
    // The search starts right at the data, so an empty part, whose line break and delimiter follow
    // at once, is found with length zero.
    auto found =
        std::search(body.begin() + static_cast<std::ptrdiff_t>(data_start), body.end(), *searcher);
    if (found == body.end()) return platform::Error{"multipart: unexpected end of body"};
    size_t next = static_cast<size_t>(found - body.begin());
    part.data = body.substr(data_start, next - data_start);
    form.parts.push_back(std::move(part));
    // The break before the delimiter belongs to neither the data nor the delimiter. With CRLF and
    // a match at 120, the data ends at 120 and `pos` becomes 122, where the dashes begin.
    pos = next + newline.size();
  }
}

}  // namespace web
