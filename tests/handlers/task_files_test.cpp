#include "backend/handlers/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "backend/handlers/paths.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// A project root with its image output directory set as start-up sets it.
class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { handlers::SetImageOutputDir(out_); }
  void TearDown() override { handlers::SetImageOutputDir(""); }

  std::string Out(const std::string& name = "") const {
    return name.empty() ? out_ : out_ + "/" + name;
  }

  TempDir root_;
  std::string out_ = (root_ / "outputs/images").string();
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
    EXPECT_EQ(handlers::resolveGeneratedOutputPath(c.stored, Out(), root), c.want)
        << "stored: " << c.stored;
  }
  // Without a root only the output directory is tried.
  EXPECT_EQ(handlers::resolveGeneratedOutputPath("a/b.png", Out(), ""), Out("b.png"));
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
    EXPECT_EQ(handlers::pathWithinBase(c.target, Out()), c.want) << c.target;
  }
  EXPECT_FALSE(handlers::pathWithinBase(Out("a.png"), "  "));
}

TEST_F(TaskFilesTest, TaskFileFallsBackToItsNewestFileByNumber) {
  WriteFile(Out("img_7_20250101_120000.png"), "older");
  WriteFile(Out("img_7_20250102_120000.png"), "newer");
  WriteFile(Out("img_15_20250103_120000.png"), "task 15");
  WriteFile(root_ / "elsewhere/kept.png", "outside");

  models::ImageTask stale;
  stale.ID = 7;
  stale.LocalPath = "img_7_20240101_000000.png";
  EXPECT_EQ(handlers::resolveImageTaskLocalPath(stale), Out("img_7_20250102_120000.png"));
  EXPECT_FALSE(handlers::safeImageLocalPath(stale.LocalPath));
  EXPECT_EQ(handlers::resolveImageTaskFolder(stale), Out());

  models::ImageTask outside;
  outside.ID = 8;
  outside.LocalPath = (root_ / "elsewhere/kept.png").string();
  EXPECT_EQ(handlers::resolveImageTaskLocalPath(outside), outside.LocalPath);
  EXPECT_EQ(handlers::resolveImageTaskFolder(outside), (root_ / "elsewhere").string());

  // Task 5 has no file of its own; task 15's file is not taken for it.
  models::ImageTask five;
  five.ID = 5;
  EXPECT_EQ(handlers::resolveImageTaskLocalPath(five), "");
  WriteFile(Out("img_5_20250101_090000.png"), "task 5");
  EXPECT_EQ(handlers::resolveImageTaskLocalPath(five), Out("img_5_20250101_090000.png"));

  // Without the directory setting stored paths are not trusted at all.
  handlers::SetImageOutputDir("");
  EXPECT_FALSE(handlers::safeImageLocalPath(outside.LocalPath));
}

TEST(ProjectRootTest, FirstCandidateWithTheFullLayout) {
  TempDir dir;
  const std::string top = dir.str();
  WriteFile(dir / "frontend/pages/dashboard.html", "");
  fs::create_directories(dir / "outputs");
  WriteFile(dir / "pagesonly/frontend/pages/dashboard.html", "");
  fs::create_directories(dir / "bin/sub");

  EXPECT_TRUE(handlers::hasProjectLayout(top));
  EXPECT_FALSE(handlers::hasProjectLayout(top + "/pagesonly")) << "outputs is required too";

  struct Case {
    handlers::ProjectRootProbe probe;
    std::string want;
  };
  const Case cases[] = {
      {{top, std::nullopt}, top},
      {{top + "/bin", std::nullopt}, top},                    // the working dir's parent
      {{top + "/pagesonly", std::nullopt}, top},              // skipped: no outputs folder
      {{top + "/bin/sub", top + "/bin/nivora-server"}, top},  // the program folder's parent
      {{top + "/bin/sub", std::nullopt}, top + "/bin/sub"},   // none: the working directory
      {{std::nullopt, std::nullopt}, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::findProjectRoot(c.probe), c.want)
        << c.probe.working_dir.value_or("-") << " " << c.probe.executable_path.value_or("-");
  }
}

using RecordingRevealer = testing_support::FakeFileRevealer;

TEST(RevealFileTest, ShowsAFolderItselfAndAnythingElseByItsFolder) {
  TempDir dir;
  WriteFile(dir / "pics/a.png", "x");
  RecordingRevealer revealer;
  handlers::SetFileRevealer(revealer);
  EXPECT_TRUE(handlers::revealFile((dir / "pics").string()).ok());
  EXPECT_TRUE(handlers::revealFile((dir / "pics/a.png").string()).ok());
  EXPECT_TRUE(handlers::revealFile((dir / "gone/b.png").string()).ok());
  handlers::SetFileRevealer(platform::SystemFileRevealer());
  EXPECT_EQ(revealer.Shown(),
            (std::vector<std::string>{(dir / "pics").string(), (dir / "pics").string(),
                                      (dir / "gone").string()}));
}

}  // namespace
