/*
 * Checks that pictures stored inside database rows as data addresses are moved to files in the
 * output folder. The single test fills the main database and the library database with rows that
 * can be moved, cannot be moved or hold a web address, runs the move twice, and reads rows and
 * files back. The fixture points the databases and the output folder into one temporary folder;
 * library rows are tied to main rows by host_task_id.
 */
#include "backend/services/image/inline_pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/base64.h"
#include "backend/services/library/generation_cache.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kBytes = "\x89PNG\r\n\x1a\nnot really a picture";

class InlinePicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    fs::create_directories(out_);
  }

  // Create writes the new row's number into task, which is why the ID can be returned afterwards.
  int64_t Insert(const std::string& imageURL, const std::string& localPath = "") {
    models::ImageTask task;
    task.UserID = 1;
    task.Prompt = "p";
    task.Status = models::kStatusSuccess;
    task.ImageURL = imageURL;
    task.LocalPath = localPath;
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task.ID;
  }

  // Reads the row afresh, so changes made by the move are seen. The two value() calls unwrap the
  // query result and then the row, so the id has to exist.
  models::ImageTask Stored(int64_t id) {
    return models::First(*db_, models::ImageTaskTable(), {.where = "id = ?", .binds = {id}})
        .value()
        .value();
  }

  // out_, dirs_ and plugin_ are built from dir_, so it has to come first. Members are destroyed in
  // reverse, so db_ goes before the folder it lives in.
  TempDir dir_;
  std::string out_ = (dir_ / "outputs/images").string();
  services::Directories dirs_{
      .image_output = out_, .project_root = dir_.str(), .plugin_root = dir_.str()};
  ScopedEnv plugin_{"MORVANE_IMAGE_PLUGIN", (dir_ / "plugin/main.py").c_str()};
  std::unique_ptr<models::Database> db_;
};

TEST_F(InlinePicturesTest, DataAddressesBecomeFilesAndTheFileRouteInBothDatabases) {
  const std::string inlined = "data:image/png;base64," + platform::Base64Encode(kBytes);
  const int64_t unsaved = Insert(inlined);
  // The file's text differs from the inlined bytes, so a second write over it would show in the
  // check further down.
  WriteFile(out_ + "/img_2_20250101_000000.png", "already saved");
  const int64_t saved = Insert(inlined, "img_2_20250101_000000.png");
  const int64_t broken = Insert("data:image/png;base64,***");
  const int64_t web = Insert("https://cdn.example/a.png");

  auto library =
      services::openGenerationCache(services::GenerationCachePath("image", dirs_.plugin_root));
  ASSERT_TRUE(library.ok()) << library.message();
  // The table has to exist before the insert below.
  ASSERT_TRUE(services::ensureImageCacheSchema(**library).ok());
  (*library)->exec("INSERT INTO image_task_logs (host_task_id, image_url) VALUES (" +
                   std::to_string(unsaved) + ", '" + inlined + "'), (" + std::to_string(web) +
                   ", 'https://cdn.example/a.png')");

  // Counts the unsaved and the already saved row; the broken and the web one add nothing.
  EXPECT_EQ(services::MoveInlinePicturesToFiles(*db_, dirs_), 2);

  const models::ImageTask first = Stored(unsaved);
  EXPECT_EQ(first.ImageURL, "/api/image/file/" + std::to_string(unsaved));
  ASSERT_FALSE(first.LocalPath.empty());
  EXPECT_EQ(ReadFile(fs::path(out_) / first.LocalPath), kBytes);

  const models::ImageTask second = Stored(saved);
  EXPECT_EQ(second.ImageURL, "/api/image/file/" + std::to_string(saved));
  EXPECT_EQ(second.LocalPath, "img_2_20250101_000000.png");
  EXPECT_EQ(ReadFile(out_ + "/img_2_20250101_000000.png"), "already saved");

  // What cannot be written stays as it was, and so does a web address.
  EXPECT_EQ(Stored(broken).ImageURL, "data:image/png;base64,***");
  EXPECT_EQ(Stored(web).ImageURL, "https://cdn.example/a.png");

  // The unsaved row was inserted before the web one and has the lower id, so it comes first.
  // Column 1 is image_url, as columns count from zero.
  SQLite::Statement rows(
      **library, "SELECT host_task_id, image_url FROM image_task_logs ORDER BY host_task_id");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(1).getString(), "/api/image/file/" + std::to_string(unsaved));
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(1).getString(), "https://cdn.example/a.png");

  // The next start finds only the row that cannot be moved.
  EXPECT_EQ(services::MoveInlinePicturesToFiles(*db_, dirs_), 0);
  EXPECT_EQ(Stored(broken).ImageURL, "data:image/png;base64,***");
}

}  // namespace
