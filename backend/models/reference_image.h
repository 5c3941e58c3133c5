#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "backend/models/orm.h"

namespace models {

// A category of the reference library.
struct RefCategory : Model {
  int64_t UserID = 0;
  std::string Name;
};

// One picture of the reference library; FileSize counts against the quota.
struct ReferenceImage : Model {
  int64_t UserID = 0;
  std::string Name;
  std::string Category;
  std::string FilePath;
  int64_t FileSize = 0;
};

const Table<RefCategory>& RefCategoryTable();
const Table<ReferenceImage>& ReferenceImageTable();
nlohmann::ordered_json ToJSON(const RefCategory& category);
nlohmann::ordered_json ToJSON(const ReferenceImage& image);

}  // namespace models
