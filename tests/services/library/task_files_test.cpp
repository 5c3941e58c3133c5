#include "backend/services/library/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_file_revealer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// A project root with its image output directory set as start-up sets it.
class TaskFilesTest : public ::testing::Test {
 protected:
  std::string Out(const std::string& name = "") const {
    return name.empty() ? out_ : out_ + "/" + name;
  }

  TempDir root_;
  std::string out_ = (root_ / "outputs/images").string();
  services::Directories dirs_{.image_output = out_, .project_root = root_.str()};
};

TEST_F(TaskFilesTest, StoredPathsResolveOnlyInsideTheOutputDirectory) {
  const std::string root = root_.str();
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t", ""},
      // Absolute paths are taken as they are, wherever they lie.
      {"/elsewhere/a.png", "/elsewhere/a.png"},
      {Out("../x.png"), root + "/outputs/x.png"},
      // A relative path with folders resolves against the root first.
      {"outputs/images/img_7_20250101_120000.png", Out("img_7_20250101_120000.png")},
      {" outputs/images/sub/a.png ", Out("sub/a.png")},
      // A bare name resolves inside the output directory.
      {"img_7_20250101_120000.png", Out("img_7_20250101_120000.png")},
      // Leaving the output directory keeps only the file name.
      {"../x.png", Out("x.png")},
      {"../../../../etc/passwd", Out("passwd")},
      {"outputs/videos/v.mp4", Out("v.mp4")},
      {"outputs\\images\\img_8.png", Out("img_8.png")},
      // Names that are the directory itself or its parent resolve to nothing.
      {"..", ""},
      {".", ""},
      {"outputs/images", Out("images")},
      {"..hidden.png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::resolveGeneratedOutputPath(c.stored, Out(), root), c.want)
        << "stored: " << c.stored;
  }
  // Without a root only the output directory is tried.
  EXPECT_EQ(services::resolveGeneratedOutputPath("a/b.png", Out(), ""), Out("b.png"));
}

TEST_F(TaskFilesTest, PathWithinBaseIsStrictlyInside) {
  struct Case {
    std::string target;
    bool want;
  };
  const Case cases[] = {
      {Out("a.png"), true},
      {Out("sub/a.png"), true},
      {" " + Out("a.png") + " ", true},
      {Out(), false},
      {Out() + "/", false},
      {Out() + "2/a.png", false},
      {Out("sub/../../a.png"), false},
      {Out("..a.png"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::pathWithinBase(c.target, Out()), c.want) << c.target;
  }
  EXPECT_FALSE(services::pathWithinBase(Out("a.png"), "  "));
}

TEST_F(TaskFilesTest, TaskFileFallsBackToItsNewestFileByNumber) {
  WriteFile(Out("img_7_20250101_120000.png"), "older");
  WriteFile(Out("img_7_20250102_120000.png"), "newer");
  WriteFile(Out("img_15_20250103_120000.png"), "task 15");
  WriteFile(root_ / "elsewhere/kept.png", "outside");

  models::ImageTask stale;
  stale.ID = 7;
  stale.LocalPath = "img_7_20240101_000000.png";
  EXPECT_EQ(services::resolveImageTaskLocalPath(dirs_, stale), Out("img_7_20250102_120000.png"));
  EXPECT_FALSE(services::safeImageLocalPath(dirs_, stale.LocalPath));
  EXPECT_EQ(services::resolveImageTaskFolder(dirs_, stale), Out());

  models::ImageTask outside;
  outside.ID = 8;
  outside.LocalPath = (root_ / "elsewhere/kept.png").string();
  EXPECT_EQ(services::resolveImageTaskLocalPath(dirs_, outside), outside.LocalPath);
  EXPECT_EQ(services::resolveImageTaskFolder(dirs_, outside), (root_ / "elsewhere").string());

  // Task 5 has no file of its own; task 15's file is not taken for it.
  models::ImageTask five;
  five.ID = 5;
  EXPECT_EQ(services::resolveImageTaskLocalPath(dirs_, five), "");
  WriteFile(Out("img_5_20250101_090000.png"), "task 5");
  EXPECT_EQ(services::resolveImageTaskLocalPath(dirs_, five), Out("img_5_20250101_090000.png"));

  // Without the directory setting stored paths are not trusted at all.
  dirs_.image_output = "";
  EXPECT_FALSE(services::safeImageLocalPath(dirs_, outside.LocalPath));
}

using RecordingRevealer = testing_support::FakeFileRevealer;

TEST(RevealFileTest, ShowsAFolderItselfAndAnythingElseByItsFolder) {
  TempDir dir;
  WriteFile(dir / "pics/a.png", "x");
  RecordingRevealer revealer;
  EXPECT_TRUE(services::revealFile(revealer, (dir / "pics").string()).ok());
  EXPECT_TRUE(services::revealFile(revealer, (dir / "pics/a.png").string()).ok());
  EXPECT_TRUE(services::revealFile(revealer, (dir / "gone/b.png").string()).ok());
  EXPECT_EQ(revealer.Shown(),
            (std::vector<std::string>{(dir / "pics").string(), (dir / "pics").string(),
                                      (dir / "gone").string()}));
}

}  // namespace
