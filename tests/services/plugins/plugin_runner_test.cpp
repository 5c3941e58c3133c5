/*
 * Tests how an image request is run through an external Python bridge script and how the plugin
 * file, the script and the interpreter are found. Most bridge tests write a small script into a
 * temporary directory, make that the working directory and run it with the real interpreter, so
 * input, output, exit status and time limits are checked on live processes. Where only the limit
 * or the lookup order matters, a fake process runner takes the place of Python. The remaining
 * tests call the path, model and duration functions directly and start no process.
 */
#include "backend/services/plugins/plugin_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeProcessRunner;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Changes the working directory for one test and goes back afterwards.
class ScopedCurrentDir {
 public:
  // The old directory has to be read in the initialiser list, before the body changes it; read
  // afterwards it would be the new one and the destructor would go nowhere.
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Searches the real search path of this machine. Without an interpreter the result is an empty
// string, not an error, so the failure shows up later in the tests that run a bridge.
std::string python3() {
  auto found = platform::SystemProcessRunner().LookPath("python3");
  return found.ok() ? *found : "";
}

// A process of this id that has not ended (zombies count as ended).
bool processAlive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the id exists. A zombie still has its id and
  // passes this check, which is why the state is read from /proc below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is searched for. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11, two
  // further on.
  size_t close = line.rfind(')');
  // A file that could not be read, or a line too short to hold a state, counts as alive. The
  // caller polls, so a process that ended between the two checks is seen as gone on the next
  // round.
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

// A working directory with a bridge script of the test's own, a plugin file
// and the interpreter of this machine.
class PluginBridgeTest : public ::testing::Test {
 protected:
  // Members are set up in the order of their declaration, not of this list, so dir_ exists before
  // its path goes into the plugin variable.
  PluginBridgeTest()
      : python_env_("MORVANE_PLUGIN_PYTHON", python3().c_str()),
        plugin_env_("MORVANE_IMAGE_PLUGIN", (dir_ / "plugin" / "main.py").c_str()) {
    WriteFile(dir_ / "plugin" / "main.py", "# the bridge of these tests does not load it\n");
  }

  // The script lands in the working directory, where the lookup finds it without being given a
  // root. A second call within a test replaces the script of the first.
  void Bridge(const std::string& script) { WriteFile(dir_ / "plugin_bridge.py", script); }

  // The least a run needs. The plugin path names a file that exists, because a missing one ends in
  // an error of its own before the bridge's answer matters.
  services::pluginRunRequest Request() const {
    services::pluginRunRequest req;
    req.plugin_path = (dir_ / "plugin" / "main.py").string();
    req.prompt = "x";
    return req;
  }

  // Must stay first: cwd_ and the constructor use its path. Destruction runs the other way round,
  // so the working directory is put back before the temporary one goes away.
  TempDir dir_;
  ScopedCurrentDir cwd_{dir_.path()};
  ScopedEnv python_env_;
  ScopedEnv plugin_env_;
};

TEST_F(PluginBridgeTest, ExampleRunThroughTheShippedBridge) {
  // Leaves the fixture's temporary directory for the source tree, so that the lookup finds the
  // real bridge there and not a script of the test's own.
  ScopedCurrentDir source(NIVORA_SOURCE_DIR);
  ScopedEnv plugin("MORVANE_IMAGE_PLUGIN",
                   NIVORA_SOURCE_DIR "/tests/fixtures/plugins/png_plugin/main.py");
  services::ImageGenRequest req;
  req.Prompt = "a red square";
  req.BaseModel = "gpt-image-1";
  // Absolute, because the working directory is now the source tree and a relative folder would put
  // the picture there.
  req.OutputDir = (dir_ / "outputs").string();
  req.TaskID = 12;
  std::vector<std::pair<std::string, int>> progress;
  auto result = services::GenerateImage(
      req, [&](const std::string& m, int p) { progress.emplace_back(m, p); });

  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.LocalPath, (dir_ / "outputs" / "plugin_12.png").string());
  EXPECT_EQ(result.ImageURL, "/api/image/file/12");
  // The first eight bytes of a PNG file are a fixed signature, so this shows that picture data
  // reached the disk and not just a path the answer.
  EXPECT_EQ(testing_support::ReadFile(result.LocalPath).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::string, int>>{{"插件生成中", 10}, {"插件生成完成", 100}}));

  // The plugin's exception becomes the error; its prints never break the answer.
  req.Prompt = "please fail";
  // Emptied so that the count below covers the failing run alone: one report, where the successful
  // run made two.
  progress.clear();
  auto failed = services::GenerateImage(
      req, [&](const std::string& m, int p) { progress.emplace_back(m, p); });
  EXPECT_EQ(failed.Error, "plugin generation failed: example plugin refused the prompt");
  EXPECT_EQ(failed.ImageURL, "");
  EXPECT_EQ(failed.LocalPath, "");
  EXPECT_EQ(progress.size(), 1u);
}

TEST_F(PluginBridgeTest, TheBridgeGetsTheRequestOnStandardInput) {
  // This bridge loads no plugin. It writes its input, arguments and three environment variables to
  // a file for the test to read, then prints a successful answer with extra members that must not
  // disturb the result.
  Bridge(R"py(import json, os, sys
data = sys.stdin.read()
names = ["PYTHONUTF8", "PYTHONIOENCODING", "PYTHONDONTWRITEBYTECODE"]
with open(os.environ["PLUGIN_DUMP"], "w") as f:
    json.dump({"stdin": data, "argv": sys.argv, "env": {n: os.environ.get(n) for n in names}}, f)
print(json.dumps({"ok": True, "path": "/somewhere/out.png", "info": {"k": 1}, "models": ["m"]}))
)py");
  // The bridge inherits the environment of the test process, which is how the script learns where
  // to write.
  ScopedEnv dump("PLUGIN_DUMP", (dir_ / "dump.json").c_str());
  services::ImageGenRequest req;
  req.Prompt = "fox";
  req.BaseModel = "my-model";
  req.AspectRatio = "16:9";
  req.Resolution = "2K";
  req.Variant = "v2";
  req.APIKey = "sk-plugin";
  req.BaseURL = "https://api.example.com/";
  req.ProxyURL = "127.0.0.1:7890";
  req.RefImageB64 = "data:image/png;base64,AAAA";
  req.OutputDir = "outputs/images";
  req.TaskID = 3;
  auto result = services::GenerateImage(req);
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.LocalPath, "/somewhere/out.png");

  json seen = json::parse(testing_support::ReadFile(dir_ / "dump.json"));
  // The script's own path is the only argument, so nothing of the request, the key included,
  // appears on the command line.
  EXPECT_EQ(seen["argv"], json::array({(dir_ / "plugin_bridge.py").string()}));
  EXPECT_EQ(
      seen["env"],
      (json{{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}}));
  // The raw text is kept because a parsed object no longer tells in which order its members were
  // written. Searching backwards from position 0 can match at the very start only.
  const std::string stdin_text = seen["stdin"];
  // Members in the record's order; parameters in key order.
  EXPECT_EQ(stdin_text.rfind("{\"plugin_path\":", 0), 0u) << stdin_text;
  // Several values change on the way: "16:9" becomes "16x9", "2K" becomes "2k", and the single
  // reference picture becomes a list of one. The request sets no timeout, so both generation
  // values are 900. The relative output folder is passed on as it is.
  EXPECT_EQ(json::parse(stdin_text), (json{{"plugin_path", (dir_ / "plugin" / "main.py").string()},
                                           {"prompt", "fox"},
                                           {"output_dir", "outputs/images"},
                                           {"task_id", 3},
                                           {"params",
                                            {{"api_key", "sk-plugin"},
                                             {"base_url", "https://api.example.com/"},
                                             {"proxy_url", "127.0.0.1:7890"},
                                             {"model", "my-model"},
                                             {"aspect_ratio", "16x9"},
                                             {"resolution", "2k"},
                                             {"variant", "v2"},
                                             {"timeout", 900},
                                             {"generation_timeout", 900},
                                             {"download_timeout", 180},
                                             {"retry_count", 1}}},
                                           {"references", {"data:image/png;base64,AAAA"}}}));
}

TEST_F(PluginBridgeTest, TimeLimitFollowsTheUserTimeout) {
  // An empty script is enough, since the fake runner answers in its place and Python never starts.
  WriteFile(dir_ / "plugin_bridge.py", "");
  FakeProcessRunner runner;
  runner.on_run = [](const platform::ProcessOptions&) {
    return platform::ProcessResult{.exit_code = 0, .output = R"({"ok": true, "path": ""})"};
  };
  services::ImageGenRequest req;
  req.BaseModel = "gpt-image-1";
  req.TaskID = 4;
  auto result = services::generateImageWithPlugin(req, {}, dir_.str(), runner);
  // An answer without a path is still a success.
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.LocalPath, "");
  EXPECT_EQ(result.ImageURL, "/api/image/file/4");
  req.Timeout = 600;
  (void)services::generateImageWithPlugin(req, {}, dir_.str(), runner);

  auto runs = runner.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The process may run 300 seconds longer than the generation timeout: without a user value 900 +
  // 300 = 1200, with 600 set 600 + 300 = 900.
  EXPECT_EQ(runs[0].time_limit, 1200s);
  EXPECT_EQ(runs[1].time_limit, 900s);
  // The plugin is told the user's own 600, without the extra time the process gets.
  EXPECT_EQ(json::parse(*runs[1].input)["params"]["timeout"], 600);
  EXPECT_EQ(runs[0].program, python3());
}

TEST_F(PluginBridgeTest, BadBridgesEndInTheirErrorTexts) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // exact
  };
  // A non-zero exit status turns even an "ok" answer into a failure, with the message trimmed: "
  // disk full " gives "disk full". Without a message the whole output stands in for it. The
  // warning row prints to standard error and still spoils the answer, so both streams are read as
  // one text. The deep row opens 100000 arrays and must end in an error at 512 levels instead of
  // using up the stack.
  const Case cases[] = {
      {"ok answer but exit status 1",
       "import sys\nprint('{\"ok\": true, \"error\": \" disk full \"}')\nsys.exit(1)\n",
       "plugin generation failed: disk full"},
      {"failure without a message", "import sys\nprint('{\"ok\": false}')\n",
       "plugin generation failed: {\"ok\": false}"},
      {"a warning before the answer",
       "import sys\nprint('Warning: old numpy', file=sys.stderr, flush=True)\n"
       "print('{\"ok\": true, \"path\": \"/x.png\"}')\n",
       "plugin bridge returned invalid output: "},
      {"not an object", "print('[1, 2]')\n", "plugin bridge returned invalid output: "},
      {"wrong member type", "print('{\"ok\": \"yes\"}')\n",
       "plugin bridge returned invalid output: cannot unmarshal string into field ok of type "
       "bool: {\"ok\": \"yes\"}"},
      {"no output at all", "import sys\nsys.exit(3)\n",
       "plugin bridge returned invalid output: unexpected end of JSON input: "},
      {"an answer nested past what the stack can copy",
       "print('{\"ok\": true, \"info\": {\"x\": ' + '[' * 100000 + ']' * 100000 + '}}')\n",
       "plugin bridge returned invalid output: JSON nesting deeper than 512 levels: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge(c.script);
    auto run = services::runGenerationPlugin(Request(), 30s, dir_.str());
    ASSERT_TRUE(run.error.has_value());
    // Only as many characters as the row gives are compared, so a row that ends in ": " leaves
    // open what follows.
    EXPECT_EQ(run.error->message.substr(0, c.error.size()), c.error) << run.error->message;
  }
  // Here the whole ending is checked: the message carries both printed lines, without the last
  // line break.
  Bridge("print('Warning: x')\nprint('{\"ok\": true}')\n");
  auto mixed = services::runGenerationPlugin(Request(), 30s, dir_.str());
  ASSERT_TRUE(mixed.error.has_value());
  EXPECT_TRUE(mixed.error->message.ends_with(": Warning: x\n{\"ok\": true}"))
      << mixed.error->message;
}

// The script writes the grandchild's id under a second name and renames it, so child.pid never
// exists half written. Its relative path works because the bridge runs in the test's directory.
TEST_F(PluginBridgeTest, AHangingBridgeIsKilledWithItsChildren) {
  // The bridge starts a grandchild that would outlive it, then hangs.
  Bridge(R"py(import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
with open("child.pid.part", "w") as f:
    f.write(str(child.pid))
os.replace("child.pid.part", "child.pid")
time.sleep(120)
)py");
  // Long enough for Python to start both processes on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  auto run = services::runGenerationPlugin(Request(), 5000ms, dir_.str());
  // Far below the 120 seconds both processes would sleep, so coming back in time shows that the
  // run was cut off and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->message, "plugin generation timed out after 5s");

  pid_t child = std::stoi(testing_support::ReadFile(dir_ / "child.pid"));
  // The grandchild's end may become visible a little after the run returns, hence polling with a
  // deadline instead of one check.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (processAlive(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(processAlive(child)) << "grandchild " << child << " survived the time limit";
}

TEST_F(PluginBridgeTest, MissingPiecesAreReported) {
  // A working bridge, so that each error below comes from the one piece that is taken away.
  Bridge("print('{\"ok\": true}')\n");
  auto req = Request();
  req.plugin_path = (dir_ / "gone" / "main.py").string();
  auto missing_plugin = services::runGenerationPlugin(req, 30s, dir_.str());
  ASSERT_TRUE(missing_plugin.error.has_value());
  EXPECT_EQ(missing_plugin.error->message, "plugin source is unavailable: stat " + req.plugin_path +
                                               ": No such file or directory");

  {
    // An interpreter that is named but missing is an error, with no fallback to the search path.
    // The fixture's value comes back at the end of the block.
    ScopedEnv python("MORVANE_PLUGIN_PYTHON", "/nonexistent/python3");
    auto no_python = services::runGenerationPlugin(Request(), 30s, dir_.str());
    ASSERT_TRUE(no_python.error.has_value());
    EXPECT_EQ(no_python.error->message,
              "configured plugin Python does not exist: /nonexistent/python3");
  }
  {
    // Takes the fixture's value away, so the lookup goes on to the plugin root and then to the
    // search path.
    ScopedEnv python("MORVANE_PLUGIN_PYTHON", nullptr);
    FakeProcessRunner runner;  // nothing on the search path
    auto none = services::pluginPython(dir_.str(), runner);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.message(), "plugin Python runtime was not found (looked for " + dir_.str() +
                                  "/_internal/python-3.12/bin/python3)");
    runner.Install("python3");
    EXPECT_EQ(services::pluginPython(dir_.str(), runner).value(), "/fake/bin/python3");
    // "python3" is still installed at this point, so the changed result shows that "python" is
    // preferred.
    runner.Install("python");
    EXPECT_EQ(services::pluginPython(dir_.str(), runner).value(), "/fake/bin/python");
    // The interpreter under the plugin root comes before the search path.
    WriteFile(dir_ / "_internal/python-3.12/bin/python3", "");
    EXPECT_EQ(services::pluginPython(dir_.str(), runner).value(),
              dir_.str() + "/_internal/python-3.12/bin/python3");
  }

  // The bridge is looked for beside the working directory's files first and then in its backend
  // folder; both are empty of it until the file is written below.
  fs::remove(dir_ / "plugin_bridge.py");
  auto no_bridge = services::pluginBridgePath();
  ASSERT_FALSE(no_bridge.ok());
  EXPECT_EQ(no_bridge.message(), "plugin bridge script was not found");
  WriteFile(dir_ / "backend" / "plugin_bridge.py", "");
  EXPECT_EQ(services::pluginBridgePath().value(), (dir_ / "backend" / "plugin_bridge.py").string());
}

TEST(PluginPathsTest, PluginFilesFromTheVariablesOrUnderTheRoot) {
  // The value is used with its outer spaces trimmed, and it stays relative: the root is not put in
  // front. A kind the function does not know, such as "anything", gets the image plugin.
  ScopedEnv image("MORVANE_IMAGE_PLUGIN", "  relative/main.py ");
  ScopedEnv video("MORVANE_VIDEO_PLUGIN", nullptr);
  EXPECT_EQ(services::pluginPath("image", "/srv/app"), "relative/main.py");
  EXPECT_EQ(services::pluginPath("anything", "/srv/app"), "relative/main.py");
  EXPECT_EQ(services::pluginPath("video", "/srv/app"),
            "/srv/app/_internal/plugins/video_plugins/"
            "07.13更新Morvane视频插件3.1.0（自动更新功能）/main.py");
  // A variable of spaces only counts as not set, so the default place under the root is used.
  ScopedEnv blank("MORVANE_IMAGE_PLUGIN", " ");
  EXPECT_EQ(services::pluginPath("image", "/srv/app"),
            "/srv/app/_internal/plugins/image_plugins/Morvane图片插件3.1.9/main.py");
}

TEST(PluginPathsTest, WhichModelsUseThePlugin) {
  // Spaces around a name do not count. The rest of the name does: "GPT本地版" stays away from the
  // plugin, while "GPT本地版-4k" goes to it.
  const std::pair<const char*, bool> cases[] = {
      {"image2", false},           {" image2 ", false},        {"gpt-image-1", true},
      {"GPT本地版", false},        {"GPT本地版-4k", true},     {"gpt-image-2应急通道-A", false},
      {"image2-native-4k", false}, {"banana-standard", false}, {"firefly-nano-banana", true},
  };
  for (const auto& [model, plugin] : cases) {
    EXPECT_EQ(services::usesImagePlugin(model), plugin) << model;
  }
}

TEST(PluginPathsTest, DurationsReadLikeTimeLimits) {
  // Once a larger unit is present, the smaller ones are written even when they are zero: 3900 s is
  // 1 h, 5 min and 0 s. Fractions stay with the seconds, so 61250 ms is 1m1.25s, and less than a
  // second is given in milliseconds.
  EXPECT_EQ(services::FormatPluginDuration(1200s), "20m0s");
  EXPECT_EQ(services::FormatPluginDuration(3900s), "1h5m0s");
  EXPECT_EQ(services::FormatPluginDuration(1s), "1s");
  EXPECT_EQ(services::FormatPluginDuration(1500ms), "1.5s");
  EXPECT_EQ(services::FormatPluginDuration(61250ms), "1m1.25s");
  EXPECT_EQ(services::FormatPluginDuration(300ms), "300ms");
}

}  // namespace
