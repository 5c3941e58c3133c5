/*
 * Maps the two reference-library records onto their tables, tying each column's name, SQL type and
 * constraint to a JSON key and a struct member. The ToJSON overloads pass a record with its table
 * to the two-argument ToJSON, so the table is the one place that names the fields.
 */
#include "backend/models/reference_image.h"

namespace models {

const Table<RefCategory>& RefCategoryTable() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  static const Table<RefCategory> table{
      "ref_categories",
      {
          {"user_id", "integer", "NOT NULL", "user_id", &RefCategory::UserID, IndexKind::kIndex},
          {"name", "text", "NOT NULL", "name", &RefCategory::Name},
      },
      {},
  };
  return table;
}

const Table<ReferenceImage>& ReferenceImageTable() {
  static const Table<ReferenceImage> table{
      "reference_images",
      {
          {"user_id", "integer", "NOT NULL", "user_id", &ReferenceImage::UserID, IndexKind::kIndex},
          {"name", "text", "", "name", &ReferenceImage::Name},
          {"category", "text", "", "category", &ReferenceImage::Category},
          {"file_path", "text", "", "file_path", &ReferenceImage::FilePath},
          {"file_size", "integer", "", "file_size", &ReferenceImage::FileSize},
      },
      {},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const RefCategory& category) {
  return ToJSON(RefCategoryTable(), category);
}

nlohmann::ordered_json ToJSON(const ReferenceImage& image) {
  return ToJSON(ReferenceImageTable(), image);
}

}  // namespace models
