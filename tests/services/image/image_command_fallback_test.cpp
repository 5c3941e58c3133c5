#include "backend/services/image/image_command_fallback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "backend/platform/strings.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_proxies.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::ImageCommandRequest;
using testing_support::FakeReply;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kGenerations = "/v1/images/generations";

std::string fileMode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", info.st_mode & 0777);
  return text;
}

bool emptyOrMissing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// Each test gets a search path holding the real curl and nothing else, so
// that PowerShell is absent unless a test puts a fake one there.
class CommandFallbackTest : public ::testing::Test {
 protected:
  CommandFallbackTest() {
    auto curl = platform::SystemProcessRunner().LookPath("curl");
    if (!curl.ok()) throw std::runtime_error("curl is required: " + curl.message());
    fs::create_directories(bin_);
    fs::create_symlink(*curl, bin_ / "curl");
    path_.emplace("PATH", bin_.c_str());
  }

  ImageCommandRequest Request(std::string key = "sk-secret") const {
    ImageCommandRequest request;
    request.url = upstream_.URL(kGenerations);
    request.headers = {{"Authorization", "Bearer " + key},
                       {"Content-Type", "application/json"},
                       {"User-Agent", "workbench-test/2"}};
    request.body = R"({"model":"grok-image","prompt":"a cat","n":1})";
    request.timeout = 30s;
    request.output_dir = (dir_ / "outputs" / "images").string();
    return request;
  }

  fs::path TempFolder() const { return dir_ / "outputs" / "_tmp"; }

  // A `powershell` first on the search path that records what it was given
  // into `record_` and prints `reply`.
  void InstallFakePowerShell(const std::string& reply, int exit_code) {
    fs::create_directories(record_);
    WriteFile(record_ / "reply", reply);
    std::string r = record_.string();
    WriteFile(bin_ / "powershell",
              "#!/bin/sh\n"
              "PATH=/usr/bin:/bin\n"
              "printf '%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" > '" +
                  r +
                  "/args'\n"
                  "printf '%s' \"$5\" > '" +
                  r +
                  "/script'\n"
                  "env | grep '^NIVORA_' > '" +
                  r +
                  "/env'\n"
                  "cat \"$NIVORA_BODY\" > '" +
                  r +
                  "/body'\n"
                  "stat -c %a \"$NIVORA_BODY\" > '" +
                  r +
                  "/mode'\n"
                  "cat '" +
                  r +
                  "/reply'\n"
                  "exit " +
                  std::to_string(exit_code) + "\n");
    fs::permissions(bin_ / "powershell", fs::perms::owner_all);
  }

  std::map<std::string, std::string> PowerShellEnv() const {
    std::map<std::string, std::string> env;
    std::istringstream lines(ReadFile(record_ / "env"));
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  testing_support::NoProxyEnvironment no_proxy_;
  testing_support::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path record_ = dir_ / "record";
  std::optional<testing_support::ScopedEnv> path_;
  testing_support::FakeUpstream upstream_;
};

TEST_F(CommandFallbackTest, CurlSendsTheSameRequest) {
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, R"({"data":[{"url":"https://img.example.com/1.png"}]})"));
  auto result = services::postImageGenerationViaCurl(Request());
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->answer["data"][0]["url"], "https://img.example.com/1.png");

  auto sent = upstream_.Requests(kGenerations);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, Request().body);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "workbench-test/2");
  EXPECT_TRUE(emptyOrMissing(TempFolder()));

  // Without a key there is no Authorization header at all.
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, "{}"));
  ASSERT_TRUE(services::postImageGenerationViaCurl(Request("")).ok());
  EXPECT_FALSE(upstream_.Requests(kGenerations).back().HasHeader("Authorization"));
}

TEST_F(CommandFallbackTest, CurlAnswersAndFailures) {
  // Any status with a JSON object is an answer.
  upstream_.Enqueue(kGenerations, FakeReply::Json(429, R"({"error":{"message":"slow down"}})"));
  auto limited = services::postImageGenerationViaCurl(Request());
  ASSERT_TRUE(limited.ok()) << limited.message();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->answer["error"]["message"], "slow down");

  upstream_.Enqueue(kGenerations, FakeReply::Text(502, "<html>Bad gateway</html>", "text/html"));
  auto html = services::postImageGenerationViaCurl(Request());
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.message().starts_with("curl response is not JSON: ")) << html.message();

  upstream_.Enqueue(kGenerations, FakeReply::Drop());
  auto dropped = services::postImageGenerationViaCurl(Request());
  ASSERT_FALSE(dropped.ok());
  // curl's own write-out follows its message in the collected output.
  EXPECT_TRUE(dropped.message().starts_with("exit status 52: curl: (52) Empty reply from server"))
      << dropped.message();
  EXPECT_TRUE(emptyOrMissing(TempFolder()));
}

TEST_F(CommandFallbackTest, CurlUsesTheNormalizedProxy) {
  testing_support::HttpProxy proxy;
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, R"({"ok":true})"));
  ImageCommandRequest request = Request();
  request.proxy_url = " 127.0.0.1:" + std::to_string(proxy.Port()) + " ";
  auto result = services::postImageGenerationViaCurl(request);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "POST " + upstream_.URL(kGenerations));
}

TEST_F(CommandFallbackTest, PowerShellAnswerIsUsedAsItIs) {
  InstallFakePowerShell("{\"data\":[{\"b64_json\":\"AAAA\"}]}\n__HTTP_STATUS__:200", 0);
  ImageCommandRequest request = Request();
  request.headers.erase("User-Agent");
  request.proxy_url = "127.0.0.1:7890";
  auto result = services::postImageGenerationViaCurl(request);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->answer["data"][0]["b64_json"], "AAAA");
  EXPECT_EQ(upstream_.AllRequests().size(), 0u) << "curl must not run after PowerShell answered";

  EXPECT_EQ(ReadFile(record_ / "args"), "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\n");
  EXPECT_NE(ReadFile(record_ / "script").find("__HTTP_STATUS__:"), std::string::npos);
  EXPECT_EQ(ReadFile(record_ / "body"), request.body);
  EXPECT_EQ(platform::TrimSpace(ReadFile(record_ / "mode")), "600");
  auto env = PowerShellEnv();
  EXPECT_EQ(env["NIVORA_URL"], request.url);
  EXPECT_EQ(env["NIVORA_AUTH"], "Bearer sk-secret");
  EXPECT_EQ(env["NIVORA_TIMEOUT"], "30");
  EXPECT_EQ(env["NIVORA_UA"], "Mozilla/5.0 Nivora-Workbench/1.0");
  EXPECT_EQ(env["NIVORA_PROXY"], "http://127.0.0.1:7890");
  fs::path body_path = env["NIVORA_BODY"];
  EXPECT_TRUE(body_path.is_absolute());
  EXPECT_EQ(body_path.parent_path(), fs::absolute(TempFolder()));
  EXPECT_TRUE(body_path.filename().string().starts_with("nivora-image-payload-"));
  EXPECT_EQ(body_path.extension(), ".json");
  EXPECT_FALSE(fs::exists(body_path));

  // An empty key reaches the script as the bare prefix.
  InstallFakePowerShell("{}\n__HTTP_STATUS__:200", 0);
  ASSERT_TRUE(services::postImageGenerationViaCurl(Request("")).ok());
  EXPECT_EQ(PowerShellEnv()["NIVORA_AUTH"], "Bearer ");
}

TEST_F(CommandFallbackTest, PowerShellErrorStatusEndsTheCall) {
  InstallFakePowerShell("{\"error\":{\"message\":\"rate limited\"}}\n__HTTP_STATUS__:429", 0);
  auto result = services::postImageGenerationViaCurl(Request());
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->answer["error"]["message"], "rate limited");
  EXPECT_EQ(upstream_.AllRequests().size(), 0u);
}

TEST_F(CommandFallbackTest, CurlFollowsAFailedPowerShell) {
  // Blocked by policy: no marker at all.
  InstallFakePowerShell("Running scripts is disabled on this system.", 0);
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, R"({"from":"curl"})"));
  auto result = services::postImageGenerationViaCurl(Request());
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->answer["from"], "curl");

  // Both fail: only curl's error is reported.
  InstallFakePowerShell("Unable to connect to the remote server\n__HTTP_STATUS__:0", 1);
  upstream_.Enqueue(kGenerations, FakeReply::Drop());
  auto failed = services::postImageGenerationViaCurl(Request());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.message().starts_with("exit status 52: curl: (52) Empty reply from server"))
      << failed.message();
  EXPECT_TRUE(emptyOrMissing(TempFolder()));

  // PowerShell alone reports its own failure.
  auto alone = services::postImageGenerationViaPowerShell(Request());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.message(),
            "exit status 1: Unable to connect to the remote server\n__HTTP_STATUS__:0");
}

// The remaining cases need control over how the processes end.
class ScriptedFallbackTest : public ::testing::Test {
 protected:
  ImageCommandRequest Request() const {
    ImageCommandRequest request;
    request.url = "http://127.0.0.1:9/v1/images/generations";
    request.headers = {{"Authorization", "Bearer sk-very-secret"},
                       {"Content-Type", "application/json"}};
    request.body = R"({"prompt":"x"})";
    request.output_dir = (dir_ / "outputs" / "images").string();
    return request;
  }

  // Fails a PowerShell run, answers a curl run with `curl_result`, and checks
  // on the way that the files a run names exist, are private and hold no
  // secret in the arguments.
  void Script(platform::ProcessResult curl_result) {
    runner_.on_run = [this, curl_result](const platform::ProcessOptions& options) {
      for (const auto& arg : options.args) {
        EXPECT_EQ(arg.find("sk-very-secret"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("proxy-password"), std::string::npos) << arg;
        fs::path named = arg.starts_with("@") ? fs::path(arg.substr(1)) : fs::path(arg);
        if (arg.find("nivora-image-") != std::string::npos) {
          EXPECT_EQ(fileMode(named), "600") << arg;
          std::string name = named.filename().string();
          files_seen_[name.substr(0, name.rfind('-'))] = ReadFile(named);
        }
      }
      if (options.program.ends_with("powershell")) {
        return platform::ProcessResult{.exit_code = 1,
                                       .output = "no connection\n__HTTP_STATUS__:0"};
      }
      return curl_result;
    };
  }

  testing_support::TempDir dir_;
  testing_support::FakeProcessRunner runner_;
  services::CommandTools tools_{.runner = &runner_};
  std::map<std::string, std::string> files_seen_;  // by name without the random part
};

TEST_F(ScriptedFallbackTest, LimitsAndSecretHandling) {
  runner_.Install("powershell");
  runner_.Install("curl");
  Script({.timed_out = true});
  ImageCommandRequest request = Request();
  request.timeout = 0s;
  request.proxy_url = "http://user:proxy-password@127.0.0.1:3128";
  auto result = services::postImageGenerationViaCurl(request, tools_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "context deadline exceeded");

  auto runs = runner_.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "/fake/bin/powershell");
  EXPECT_EQ(runs[0].time_limit, 610s);
  bool saw_timeout = false;
  for (const auto& [name, value] : runs[0].extra_env) {
    if (name == "NIVORA_TIMEOUT") {
      saw_timeout = true;
      EXPECT_EQ(value, "600");
    }
  }
  EXPECT_TRUE(saw_timeout);
  EXPECT_EQ(runs[1].program, "/fake/bin/curl");
  EXPECT_EQ(runs[1].time_limit, 610s);
  const auto& args = runs[1].args;
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-sS", "--http1.1", "-X", "POST", request.url}));
  EXPECT_EQ(args[args.size() - 2], "-w");
  EXPECT_EQ(args.back(), "\n__HTTP_STATUS__:%{http_code}");

  // The key went through the header file, the proxy password through a config file.
  EXPECT_NE(files_seen_["nivora-image-headers"].find("Authorization: Bearer sk-very-secret\n"),
            std::string::npos);
  EXPECT_NE(files_seen_["nivora-image-headers"].find("Content-Type: application/json\n"),
            std::string::npos);
  EXPECT_EQ(files_seen_["nivora-image-curl"],
            "proxy = \"http://user:proxy-password@127.0.0.1:3128\"\n");
  EXPECT_EQ(files_seen_["nivora-image-payload"], request.body);
  EXPECT_TRUE(emptyOrMissing(dir_ / "outputs" / "_tmp"));
}

TEST_F(ScriptedFallbackTest, CurlOutputRules) {
  runner_.Install("curl");
  struct Case {
    platform::ProcessResult run;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {{.exit_code = 0, .output = "{\"a\":1}\n__HTTP_STATUS__:200"}, ""},
      {{.exit_code = 0, .output = "  <no marker>  "},
       "curl response missing status code: <no marker>"},
      {{.exit_code = 0, .output = "{}\n__HTTP_STATUS__:000"}, "invalid curl status code: 000"},
      {{.exit_code = 0, .output = "[1]\n__HTTP_STATUS__:200"},
       "curl response is not JSON: cannot use a JSON array as an object"},
      {{.exit_code = 6, .output = "curl: (6) Could not resolve host\n"},
       "exit status 6: curl: (6) Could not resolve host"},
      {{.term_signal = 9, .output = ""}, "signal: killed: "},
  };
  for (const auto& c : cases) {
    Script(c.run);
    auto result = services::postImageGenerationViaCurl(Request(), tools_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(result->answer["a"], 1);
    } else {
      ASSERT_FALSE(result.ok()) << c.want_error;
      EXPECT_EQ(result.message(), c.want_error);
    }
  }
  // The bare "Bearer" of an empty key is left out of the header file.
  Script({.exit_code = 0, .output = "{}\n__HTTP_STATUS__:200"});
  ImageCommandRequest request = Request();
  request.headers["Authorization"] = "Bearer ";
  ASSERT_TRUE(services::postImageGenerationViaCurl(request, tools_).ok());
  EXPECT_EQ(files_seen_["nivora-image-headers"], "Content-Type: application/json\n");
}

TEST_F(ScriptedFallbackTest, MissingToolsReportTheLastLookup) {
  auto result = services::postImageGenerationViaCurl(Request(), tools_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "exec: \"curl\": executable file not found in $PATH");
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST(ParseCommandJSONResponseTest, SplitsAtTheLastMarker) {
  struct Case {
    std::string text;
    int status;              // when it parses
    std::string want_error;  // otherwise
  };
  const Case cases[] = {
      {" {\"ok\":true} \n__HTTP_STATUS__: 201 \r\n", 201, ""},
      {"{\"ok\":true}\n__HTTP_STATUS__:404xyz", 404, ""},
      // An earlier marker belongs to the body, which then is not JSON.
      {"{\"ok\":true}\n__HTTP_STATUS__:500\n{\"b\":2}\n__HTTP_STATUS__:200", 0,
       "response is not JSON: "},
      {"{\"ok\":true}__HTTP_STATUS__:200", 0,
       "response missing status code: {\"ok\":true}__HTTP_STATUS__:200"},
      {"  plain text  ", 0, "response missing status code: plain text"},
      {"{}\n__HTTP_STATUS__:", 0, "invalid status code: "},
      {"{}\n__HTTP_STATUS__:0", 0, "invalid status code: 0"},
      {"{}\n__HTTP_STATUS__:abc", 0, "invalid status code: abc"},
      {"<html></html>\n__HTTP_STATUS__:502", 0, "response is not JSON: "},
      {"\n__HTTP_STATUS__:200", 0, "response is not JSON: "},
  };
  for (const auto& c : cases) {
    auto result = services::parseCommandJSONResponse(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.message();
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->answer["ok"], true);
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_TRUE(result.message().starts_with(c.want_error)) << result.message();
    }
  }
}

TEST(ImageTempDirTest, SitsBesideTheOutputDirectory) {
  struct Case {
    const char* output_dir;
    const char* want;
  };
  const Case cases[] = {
      {"outputs/images", "outputs/_tmp"},
      {"/srv/nivora/outputs/images/", "/srv/nivora/outputs/_tmp"},
      {" /srv/nivora/outputs/videos ", "/srv/nivora/outputs/_tmp"},
      {"images", "_tmp"},
      {"", "outputs/_tmp"},
      {"   ", "outputs/_tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::imageTempDir(c.output_dir).string(), c.want) << c.output_dir;
}

TEST(CreateImageTempPayloadFileTest, PrivateFileRemovedWithItsOwner) {
  testing_support::TempDir dir;
  std::string output_dir = (dir / "deep" / "outputs" / "images").string();
  fs::path path;
  {
    auto file = services::createImageTempPayloadFile("{\"k\":1}", output_dir);
    ASSERT_TRUE(file.ok()) << file.message();
    path = file->path();
    EXPECT_EQ(path.parent_path(), dir / "deep" / "outputs" / "_tmp");
    EXPECT_EQ(ReadFile(path), "{\"k\":1}");
    EXPECT_EQ(fileMode(path), "600");
    EXPECT_EQ(fileMode(path.parent_path()), "755");
  }
  EXPECT_FALSE(fs::exists(path));

  // A file where the folder should be.
  WriteFile(dir / "blocked" / "_tmp", "not a folder");
  auto blocked = services::createImageTempPayloadFile("{}", (dir / "blocked" / "images").string());
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.message().starts_with("mkdir ")) << blocked.message();
}

}  // namespace
