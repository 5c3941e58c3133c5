// The three root rules side by side: start-up's base directory, the task
// files' project root and the plugin root.
#include "backend/services/core/project_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// An installation is recognised by its dashboard page. The working directory and its parent are
// tried first, then the program's folder and its parent.
TEST(BaseDirTest, FindsTheInstallationFromEitherFolder) {
  TempDir tmp;
  const auto root = tmp / "install";
  WriteFile(root / "frontend/pages/dashboard.html", "<html></html>");
  WriteFile(root / "bin/nivora-server", "");
  const auto elsewhere = tmp / "elsewhere/deeper";
  std::filesystem::create_directories(elsewhere);
  const auto other = tmp / "other";
  // A second complete installation, needed to show which start wins when both would qualify.
  WriteFile(other / "frontend/pages/dashboard.html", "");

  struct Case {
    std::string name;
    // An empty optional stands for a path that could not be read, which differs from a path that
    // leads nowhere.
    std::optional<std::string> cwd;
    std::optional<std::string> exe;
    std::string expected;
  };
  // Some paths here, such as other/sub and root/nivora-server, are never created: the search takes
  // the parent from the path text, so only the dashboard page has to exist. When nothing qualifies
  // the answer is the relative "..", not the working directory.
  const Case cases[] = {
      {"started from the program folder", (root / "bin").string(), std::nullopt, root.string()},
      {"started from the root", root.string(), std::nullopt, root.string()},
      {"found through the program file", elsewhere.string(), (root / "bin/nivora-server").string(),
       root.string()},
      {"program file in the root itself", elsewhere.string(), (root / "nivora-server").string(),
       root.string()},
      {"working directory wins over program", (other / "sub").string(),
       (root / "bin/nivora-server").string(), other.string()},
      {"nothing qualifies", elsewhere.string(), (elsewhere / "x").string(), ".."},
      {"nothing readable", std::nullopt, std::nullopt, ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::base_dir::resolveBaseDir({c.cwd, c.exe, std::nullopt}), c.expected)
        << c.name;
  }
}

// The frontend/pages folder alone is not enough; the same folder starts to qualify once the
// dashboard page is added.
TEST(BaseDirTest, FolderWithoutDashboardIsSkipped) {
  TempDir tmp;
  WriteFile(tmp / "frontend/pages/image.html", "");
  EXPECT_FALSE(services::base_dir::hasProjectLayout(tmp.str()));
  WriteFile(tmp / "frontend/pages/dashboard.html", "");
  EXPECT_TRUE(services::base_dir::hasProjectLayout(tmp.str()));
}

// This rule also asks for an outputs folder, and it looks no further than one parent above each
// start.
TEST(TaskFilesRootTest, FirstCandidateWithTheFullLayout) {
  TempDir dir;
  const std::string top = dir.str();
  WriteFile(dir / "frontend/pages/dashboard.html", "");
  fs::create_directories(dir / "outputs");
  WriteFile(dir / "pagesonly/frontend/pages/dashboard.html", "");
  fs::create_directories(dir / "bin/sub");

  EXPECT_TRUE(services::task_files_root::hasProjectLayout(top));
  EXPECT_FALSE(services::task_files_root::hasProjectLayout(top + "/pagesonly"))
      << "outputs is required too";

  struct Case {
    services::RootProbe probe;
    std::string want;
  };
  // From bin/sub the working directory's parent is bin, which does not qualify, so top is found
  // only when the program path in bin is given as well. Without it the working directory itself is
  // returned, and "." if even that is unknown.
  const Case cases[] = {
      {{top, std::nullopt, std::nullopt}, top},
      {{top + "/bin", std::nullopt, std::nullopt}, top},        // the working dir's parent
      {{top + "/pagesonly", std::nullopt, std::nullopt}, top},  // skipped: no outputs folder
      {{top + "/bin/sub", top + "/bin/nivora-server", std::nullopt},
       top},  // the program folder's parent
      {{top + "/bin/sub", std::nullopt, std::nullopt},
       top + "/bin/sub"},  // none: the working directory
      {{std::nullopt, std::nullopt, std::nullopt}, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::task_files_root::FindProjectRoot(c.probe), c.want)
        << c.probe.working_dir.value_or("-") << " " << c.probe.executable_path.value_or("-");
  }
}

TEST(PluginRootTest, ClimbsAtMostFiveFoldersFromEachStart) {
  TempDir dir;
  const std::string app = (dir / "app").string();
  WriteFile(dir / "app/frontend/pages/dashboard.html", "");
  WriteFile(dir / "app/backend/plugin_bridge.py", "");
  WriteFile(dir / "half/frontend/pages/dashboard.html", "");
  // Five steps up from e reach app (d, c, b, a, app); one folder deeper and the climb stops at a.
  const std::string five_deep = app + "/a/b/c/d/e";
  const std::string six_deep = five_deep + "/f";
  fs::create_directories(six_deep);
  // Has the dashboard page but no plugin_bridge.py, so it serves as a start that never qualifies.
  const std::string elsewhere = (dir / "half").string();

  EXPECT_TRUE(services::plugin_root::hasPluginProjectLayout(app));
  EXPECT_FALSE(services::plugin_root::hasPluginProjectLayout(elsewhere)) << "needs the bridge too";

  struct Case {
    const char* name;
    services::RootProbe probe;
    std::string want;
  };
  // The probe's fields are the working directory, the program path and the configured root. In the
  // second row both starts lie six folders deep, neither climb reaches app, and the result is the
  // unchanged working directory. A program path is climbed from its folder, so the file name does
  // not use up one of the five steps.
  const Case cases[] = {
      {"configured root first", {elsewhere, std::nullopt, five_deep}, app},
      {"too deep: the next start", {six_deep, std::nullopt, six_deep}, six_deep},
      {"through the program folder", {elsewhere, five_deep + "/nivora-server", std::nullopt}, app},
      {"none: the working directory", {elsewhere, std::nullopt, std::nullopt}, elsewhere},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt}, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::plugin_root::FindPluginProjectRoot(c.probe), c.want) << c.name;
  }
  // Start-up finds it with the other two and passes it on.
  EXPECT_EQ(services::FindProjectRoots({elsewhere, std::nullopt, five_deep}).plugin_root, app);
}

TEST(PluginRootTest, TheConfiguredRootIsTrimmedAndBlankMeansUnset) {
  {
    // The inner block ends this setting before the next one takes over the same variable.
    ScopedEnv root("MORVANE_PROJECT_ROOT", "  /srv/app ");
    EXPECT_EQ(services::ProcessRootProbe().configured_root, "/srv/app");
  }
  ScopedEnv blank("MORVANE_PROJECT_ROOT", " \t");
  // Blank has to become an empty optional rather than an empty string, so that it does not count
  // as a configured start.
  EXPECT_FALSE(services::ProcessRootProbe().configured_root.has_value());
}

}  // namespace
