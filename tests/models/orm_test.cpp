// The record mapper's column lists.
#include "backend/models/orm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Note : models::Model {
  std::string Text;
  std::string Tag;
};

TEST(TableTest, EveryTableOfARecordTypeReadsItsOwnColumns) {
  const models::Table<Note> full{
      "notes", {{"text", "text", "", "text", &Note::Text}, {"tag", "text", "", "tag", &Note::Tag}}};
  const models::Table<Note> narrow{"short_notes", {{"text", "text", "", "text", &Note::Text}}};
  // Asked in either order, each table answers with its own list.
  EXPECT_EQ(models::orm_detail::SelectList(full, {}),
            "id, created_at, updated_at, deleted_at, text, tag");
  EXPECT_EQ(models::orm_detail::SelectList(narrow, {}),
            "id, created_at, updated_at, deleted_at, text");
  EXPECT_EQ(models::orm_detail::SelectList(full, {"tag", "created_at"}),
            "id, updated_at, deleted_at, text");
}

}  // namespace
