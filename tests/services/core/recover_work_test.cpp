// What start-up settles after a process that ended abruptly: tasks no
// runner will finish, and files of saves that never completed.
#include "backend/services/core/interrupted_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// Gives each test a fresh database with one user in it. The helpers insert tasks owned by that
// user, and Stored reads them back through the model layer.
class RecoverWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    user_.Username = "local";
    // The user is created before any task, because the helpers copy user_.ID into each row.
    ASSERT_TRUE(models::CreateUser(*db_, user_).ok());
  }

  int64_t Image(const std::string& status) {
    models::ImageTask task;
    task.UserID = user_.ID;
    task.Prompt = "p";
    task.Status = status;
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task.ID;
  }

  int64_t Video(const std::string& status, const std::string& upstreamID) {
    models::VideoTask task;
    task.UserID = user_.ID;
    task.Prompt = "p";
    task.Status = status;
    task.UpstreamTaskID = upstreamID;
    EXPECT_TRUE(models::Create(*db_, models::VideoTaskTable(), task).ok());
    return task.ID;
  }

  // Works for image and video tasks alike, since the table argument fixes the type. The first star
  // unwraps the query result and the second the optional row inside it.
  template <typename T>
  T Stored(const models::Table<T>& table, int64_t id) {
    auto found = models::First(*db_, table, {.where = "id = ?", .binds = {id}});
    EXPECT_TRUE(found.ok() && found->has_value());
    return **found;
  }

  TempDir dir_;
  std::unique_ptr<models::Database> db_;
  models::User user_;
};

// A runner that finished first keeps its outcome; only a task still in
// flight is marked.
TEST_F(RecoverWorkTest, MarkingOneTaskLeavesAFinishedOneAlone) {
  const int64_t done = Image(models::kStatusSuccess);
  const int64_t running = Image(models::kStatusRunning);
  // A finished task is left as it is, and the call still reports success: having nothing to mark
  // is not an error.
  ASSERT_TRUE(services::MarkImageTaskInterrupted(*db_, done).ok());
  ASSERT_TRUE(services::MarkImageTaskInterrupted(*db_, running).ok());
  EXPECT_EQ(Stored(models::ImageTaskTable(), done).Status, models::kStatusSuccess);
  EXPECT_EQ(Stored(models::ImageTaskTable(), running).Status, models::kStatusFailed);
}

// Files are chosen by name and place together: either a hidden save name inside an output folder
// or a payload file in _tmp.
TEST(StaleWorkFilesTest, UnfinishedSavesAndPayloadsGoOthersStay) {
  TempDir base;
  const fs::path outputs = base.path() / "outputs";
  // The outputs/_tmp folder is not among these fields, yet its payload file is expected to go as
  // well.
  services::Directories dirs{.image_output = (outputs / "images").string(),
                             .video_output = (outputs / "videos").string(),
                             .multimodal_output = (outputs / "multimodal").string(),
                             .page_cache = (outputs / "page_cache").string(),
                             .ref_image_base = (base.path() / "uploads/ref-images").string()};
  // An unfinished save is a dot, the final name, eight hex digits and ".part", as in
  // .mm_1.png.ffffffff.part. The ref-images entry lies one folder down, so subfolders have to be
  // walked too.
  const fs::path removed[] = {
      outputs / "images/.img_3_20250101_120000.png.0a1b2c3d.part",
      outputs / "videos/.video_4_20250101_120000.mp4.00000001.part",
      outputs / "multimodal/.mm_1.png.ffffffff.part",
      base.path() / "uploads/ref-images/1/.ref.png.12345678.part",
      outputs / "_tmp/nivora-image-payload-1.json",
  };
  // Each of these misses one condition: notes.part has no leading dot, .hidden has no ".part"
  // ending, and the file in elsewhere has a matching name but lies outside the given folders.
  const fs::path kept[] = {
      outputs / "images/img_3_20250101_120000.png",
      outputs / "images/notes.part",  // not one of our hidden save names
      outputs / "images/.hidden",
      outputs / "videos/video_4_20250101_120000.mp4",
      base.path() / "elsewhere/.x.png.12345678.part",
  };
  for (const auto& path : removed) WriteFile(path, "half");
  // Runs before the link is made, because creating the link needs outputs/images to exist.
  for (const auto& path : kept) WriteFile(path, "whole");
  // The walk does not follow a link out of the output folders.
  fs::create_directory_symlink(base.path() / "elsewhere", outputs / "images/linked");

  // The result counts deleted files, here 5, so a kept file deleted by mistake would show in the
  // number too.
  EXPECT_EQ(services::RemoveStaleWorkFiles(dirs), static_cast<int>(std::size(removed)));
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // Only the payload file goes; the folder that held it stays.
  EXPECT_TRUE(fs::is_directory(outputs / "_tmp"));
}

}  // namespace
