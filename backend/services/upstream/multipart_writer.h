#pragma once

#include <string>
#include <string_view>

#include "backend/services/upstream/http_client.h"

namespace services {

// Builds a multipart/form-data body in memory.
class MultipartWriter {
 public:
  // A random boundary.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" followed by the boundary.
  std::string ContentType() const;

  // A part with exactly these headers, in this order.
  void AddPart(const HeaderList& headers, std::string_view data);
  // A plain text field.
  void AddField(std::string_view name, std::string_view value);
  // A file part with a name, a file name and a content type.
  void AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
               std::string_view data);

  // Closes the form and hands over the body; the writer is empty afterwards.
  std::string Finish();

 private:
  std::string boundary_;
  std::string body_;
  bool any_part_ = false;
};

}  // namespace services
