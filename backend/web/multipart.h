#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace web {

struct FormPart {
  std::string name;
  std::string filename;      // empty for plain fields
  std::string content_type;  // as the client declared it
  std::string data;
  bool IsFile() const { return has_filename; }
  bool has_filename = false;
};

struct MultipartForm {
  std::vector<FormPart> parts;

  // The first file part named `name`.
  const FormPart* File(std::string_view name) const;
  // Every file part named `name`, in order.
  std::vector<const FormPart*> Files(std::string_view name) const;
  // The first plain field named `name`.
  std::optional<std::string> Value(std::string_view name) const;
};

// The boundary parameter of a multipart/form-data Content-Type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parses a multipart/form-data body. Errors are English texts naming what is
// malformed.
platform::Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace web
