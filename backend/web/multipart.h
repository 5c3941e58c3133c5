#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace web {

// One part of a multipart form; `Data` is std::string_view for the parts the
// reader cuts out of a body, or std::string for a copy that outlives it.
template <typename Data>
struct BasicFormPart {
  std::string name;
  std::string filename;      // empty for plain fields
  std::string content_type;  // as the client declared it
  Data data;
  bool IsFile() const { return has_filename; }
  bool has_filename = false;
};

// A part whose bytes point into the parsed body: valid only while that body
// lives and does not change.
using FormPartView = BasicFormPart<std::string_view>;

struct MultipartFormView {
  std::vector<FormPartView> parts;

  // The first file part named `name`.
  const FormPartView* File(std::string_view name) const;
  // Every file part named `name`, in order.
  std::vector<const FormPartView*> Files(std::string_view name) const;
  // The first plain field named `name`.
  std::optional<std::string> Value(std::string_view name) const;
};

// The boundary parameter of a multipart/form-data Content-Type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parses a multipart/form-data body without copying any part's bytes: each
// part's data points into `body`, which must outlive the form. Errors are
// English texts naming what is malformed.
platform::Result<MultipartFormView> ParseMultipartView(std::string_view content_type,
                                                       std::string_view body);

}  // namespace web
