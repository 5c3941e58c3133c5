#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace web {

// One part of a multipart form; `Data` is std::string for a part that owns
// its bytes, std::string_view for one that points into the parsed body.
template <typename Data>
struct BasicFormPart {
  std::string name;
  std::string filename;      // empty for plain fields
  std::string content_type;  // as the client declared it
  Data data;
  bool IsFile() const { return has_filename; }
  bool has_filename = false;
};

template <typename Part>
struct BasicMultipartForm {
  std::vector<Part> parts;

  // The first file part named `name`.
  const Part* File(std::string_view name) const {
    for (const auto& part : parts) {
      if (part.IsFile() && part.name == name) return &part;
    }
    return nullptr;
  }
  // Every file part named `name`, in order.
  std::vector<const Part*> Files(std::string_view name) const {
    std::vector<const Part*> files;
    for (const auto& part : parts) {
      if (part.IsFile() && part.name == name) files.push_back(&part);
    }
    return files;
  }
  // The first plain field named `name`.
  std::optional<std::string> Value(std::string_view name) const {
    for (const auto& part : parts) {
      if (!part.IsFile() && part.name == name) return std::string(part.data);
    }
    return std::nullopt;
  }
};

using FormPart = BasicFormPart<std::string>;
using MultipartForm = BasicMultipartForm<FormPart>;
// Parts whose bytes stay in the body they were parsed from: valid only while
// that body lives and does not change.
using FormPartView = BasicFormPart<std::string_view>;
using MultipartFormView = BasicMultipartForm<FormPartView>;

// The boundary parameter of a multipart/form-data Content-Type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parses a multipart/form-data body. Errors are English texts naming what is
// malformed.
platform::Result<MultipartForm> ParseMultipart(std::string_view content_type,
                                               std::string_view body);

// The same without copying any part's bytes: each part's data points into
// `body`, which must outlive the form.
platform::Result<MultipartFormView> ParseMultipartView(std::string_view content_type,
                                                       std::string_view body);

}  // namespace web
