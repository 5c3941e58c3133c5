// Finding a task's files by its number in an output folder.
#include "backend/services/library/task_file_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(TaskFileSearchTest, FolderIndexFindsWhatTheSearchFinds) {
  TempDir dir;
  const std::string out = dir.str();
  const char* names[] = {"img_5_1.png", "img_15_2.png", "video_5_3.mp4", "x5_4.png", "5_start.png",
                         "a_05_b.png", "img_5_5_5.png", "img_105_6.png", "plain.png", "img_7.png",
                         "7_", "img_18446744073709551615_1.png", "img_18446744073709551616_1.png",
                         // An unfinished save and other hidden names never count as a task's file.
                         ".img_5_9.png.0a1b2c3d.part", ".img_5_8.png", "img_5_7.png.part"};
  for (const char* name : names) WriteFile(out + "/" + name, "x");
  services::TaskFileIndex index(out);
  for (uint64_t task : {1, 5, 7, 15, 105}) {
    auto searched = services::FindTaskFiles(out, task);
    auto indexed = index.Find(task);
    EXPECT_EQ(std::set<std::string>(searched.begin(), searched.end()),
              std::set<std::string>(indexed.begin(), indexed.end()))
        << "task " << task;
  }
  auto five = services::FindTaskFiles(out, 5);
  std::set<std::string> five_names;
  for (const auto& path : five) five_names.insert(fs::path(path).filename().string());
  EXPECT_EQ(five_names, (std::set<std::string>{"img_5_1.png", "video_5_3.mp4", "x5_4.png",
                                               "5_start.png", "img_5_5_5.png"}));
  // The largest task number is found; one past it names no task.
  EXPECT_EQ(index.Find(UINT64_MAX),
            std::vector<std::string>{out + "/img_18446744073709551615_1.png"});
  EXPECT_TRUE(index.Find(0).empty());
  // Paths come out clean whatever the folder's spelling.
  services::TaskFileIndex spelled(out + "/./");
  EXPECT_EQ(spelled.Find(15), std::vector<std::string>{out + "/img_15_2.png"});
}

// The kept listing of a folder that settled long ago must follow files
// added and removed later.
TEST(TaskFileSearchTest, KeptFolderListingFollowsChanges) {
  TempDir dir;
  const std::string out = dir.str();
  WriteFile(out + "/img_8_1.png", "x");
  const auto long_ago = fs::last_write_time(out) - std::chrono::hours(1);
  fs::last_write_time(out, long_ago);

  EXPECT_EQ(services::FindTaskFiles(out, 8), std::vector<std::string>{out + "/img_8_1.png"});
  EXPECT_TRUE(services::FindTaskFiles(out, 9).empty());

  WriteFile(out + "/img_9_1.png", "x");
  EXPECT_EQ(services::FindTaskFiles(out, 9), std::vector<std::string>{out + "/img_9_1.png"});

  fs::remove(out + "/img_8_1.png");
  fs::last_write_time(out, long_ago + std::chrono::minutes(1));
  EXPECT_TRUE(services::FindTaskFiles(out, 8).empty());
}

}  // namespace
