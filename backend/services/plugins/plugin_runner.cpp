/*
 * Finds, starts and reads an external Python plugin that generates media. generateImageWithPlugin
 * turns an image request into a plugin request and gives it to runGenerationPlugin, which locates
 * the interpreter, the bridge script and the plugin source, in that order, before it starts a
 * process. The request goes to the child as JSON on standard input, and the child's output is
 * decoded into the response. Failures travel as values, in a Result or in the error member of
 * PluginRun. Environment settings are read again at each lookup, so nothing is remembered between
 * runs.
 */
#include "backend/services/plugins/plugin_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/image/image_answer.h"
#include "backend/services/image/image_tasks.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using platform::TrimSpace;

// Applies when the caller passes a zero or negative limit; FormatPluginDuration writes it as
// "1h5m0s".
constexpr auto kDefaultPluginLimit = std::chrono::seconds(3900);
// An image request without a time-out of its own gets 900 seconds for the plugin and 900 + 300 =
// 1200 for the process. The margin lets the plugin reach its own time-out and still report before
// the process limit ends it.
constexpr int64_t kDefaultPluginTimeoutSeconds = 900;
constexpr int64_t kPluginLimitMarginSeconds = 300;

// Both defaults are relative to the plugin root; pluginPath joins them to it only when the
// environment names no plugin.
constexpr const char* kDefaultImagePlugin =
    "_internal/plugins/image_plugins/Morvane图片插件3.1.9/main.py";
constexpr const char* kDefaultVideoPlugin =
    "_internal/plugins/video_plugins/07.13更新Morvane视频插件3.1.0（自动更新功能）/main.py";

// A variable's trimmed value; blank counts as unset.
std::string envSetting(const char* name) {
  // getenv gives null for an unset variable, which must not reach a string constructor.
  const char* value = std::getenv(name);
  return value == nullptr ? "" : TrimSpace(value);
}

bool pathExists(const fs::path& path) {
  // With an error code, exists does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path projectInterpreter(const std::string& pluginRoot) {
#ifdef _WIN32
  return fs::path(pluginRoot) / "_internal" / "python-3.12" / "python.exe";
#else
  return fs::path(pluginRoot) / "_internal" / "python-3.12" / "bin" / "python3";
#endif
}

// Nothing when the platform cannot tell where the program is; pluginBridgePath then searches from
// the working directory alone.
std::optional<fs::path> executableDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::nullopt;
  return fs::path(*exe).parent_path();
}

// An absent member and a null both read as an empty string. Only a present value of another type
// fails: {"path": 5} gives "cannot unmarshal number into field path of type string".
platform::Result<std::string> stringField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return platform::Error{
        fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key)};
  }
  return it->get<std::string>();
}

// Reads the bridge's answer the way a strict record decoder would: members
// it knows must have their type, others are ignored.
platform::Result<pluginRunResponse> decodePluginResponse(std::string_view text) {
  if (text.empty()) return platform::Error{"unexpected end of JSON input"};
  auto parsed = platform::ParseOutsideJSON(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json answer = std::move(parsed).value();
  pluginRunResponse response;
  // A bare null leaves the response at its defaults instead of failing.
  if (answer.is_null()) return response;
  if (!answer.is_object()) {
    return platform::Error{
        fmt::format("cannot unmarshal {} into a plugin answer", answer.type_name())};
  }
  if (auto it = answer.find("ok"); it != answer.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return platform::Error{
          fmt::format("cannot unmarshal {} into field ok of type bool", it->type_name())};
    }
    response.ok = it->get<bool>();
  }
  // Each key is paired with a pointer to its member, so one loop fills all three. The first
  // mistyped value ends the decoding, and what was filled before it is dropped with the local
  // response.
  for (auto [key, target] : {std::pair{"path", &response.path}, std::pair{"error", &response.error},
                             std::pair{"trace", &response.trace}}) {
    auto value = stringField(answer, key);
    if (!value.ok()) return value.error();
    *target = std::move(*value);
  }
  if (auto it = answer.find("info"); it != answer.end() && !it->is_null()) {
    if (!it->is_object()) {
      return platform::Error{
          fmt::format("cannot unmarshal {} into field info of type object", it->type_name())};
    }
    response.info = *it;
  }
  if (auto it = answer.find("models"); it != answer.end() && !it->is_null()) {
    // An empty list passes, while one element that is not a string rejects the whole list. The
    // test has to come first, since get would throw on a mixed list.
    bool strings = it->is_array() &&
                   std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); });
    if (!strings) {
      return platform::Error{"cannot unmarshal models: want a list of strings"};
    }
    response.models = it->get<std::vector<std::string>>();
  }
  if (auto it = answer.find("model_config"); it != answer.end() && !it->is_null()) {
    // Null members are let through, so readers of model_config must expect null as well as an
    // object under a model's name.
    bool objects = it->is_object() && std::all_of(it->begin(), it->end(), [](const auto& v) {
                     return v.is_object() || v.is_null();
                   });
    if (!objects) {
      return platform::Error{"cannot unmarshal model_config: want an object of objects"};
    }
    response.model_config = *it;
  }
  return response;
}

}  // namespace

// The ordered type writes keys in the order they are added here. Empty strings, a zero task number
// and empty containers are left out, but plugin_path is written even when empty. A request with
// just a path "a.py" and a prompt "x" becomes {"plugin_path":"a.py","prompt":"x"}.
std::string EncodePluginRunRequest(const pluginRunRequest& req) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!req.action.empty()) out["action"] = req.action;
  out["plugin_path"] = req.plugin_path;
  if (!req.prompt.empty()) out["prompt"] = req.prompt;
  if (!req.output_dir.empty()) out["output_dir"] = req.output_dir;
  if (req.task_id != 0) out["task_id"] = req.task_id;
  // params is held in the sorting JSON type, and the trip through text carries that order over
  // into the ordered type.
  if (req.params.is_object() && !req.params.empty()) {
    // The parameters keep ascending key order, as every map the system writes.
    out["params"] = nlohmann::ordered_json::parse(
        req.params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!req.references.empty()) out["references"] = req.references;
  if (!req.first_frame.empty()) out["first_frame"] = req.first_frame;
  if (!req.last_frame.empty()) out["last_frame"] = req.last_frame;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Plugins are the fallback: a model goes to one when the catalog does not know it and neither the
// fixed names nor the prefix below claim it. The name is trimmed first, so surrounding spaces do
// not change the choice.
bool usesImagePlugin(std::string_view model) {
  std::string name = TrimSpace(model);
  if (FindImageModelConfig(name) != nullptr) return false;
  if (name == "image2-native-4k" || name == "GPT本地版") return false;
  if (name.starts_with("gpt-image-2应急通道")) return false;
  return true;
}

ImageGenResult generateImageWithPlugin(const ImageGenRequest& req, const ImageProgress& onProgress,
                                       const std::string& pluginRoot,
                                       const platform::ProcessRunner& runner) {
  // The callback may be empty, and calling an empty std::function throws, hence the test before
  // each use.
  if (onProgress) onProgress("插件生成中", 10);
  // The single reference counts only when the list is empty; the two are not merged.
  std::vector<std::string> references = req.RefImagesB64;
  if (references.empty() && !TrimSpace(req.RefImageB64).empty()) {
    references.push_back(req.RefImageB64);
  }
  const int64_t timeout = req.Timeout > 0 ? req.Timeout : kDefaultPluginTimeoutSeconds;
  // The ratio is passed with an "x": "16:9" becomes "16x9".
  std::string aspect = req.AspectRatio;
  std::replace(aspect.begin(), aspect.end(), ':', 'x');

  pluginRunRequest run;
  run.plugin_path = pluginPath("image", pluginRoot);
  run.prompt = req.Prompt;
  run.output_dir = req.OutputDir;
  run.task_id = req.TaskID;
  run.params = {{"api_key", req.APIKey},
                {"base_url", req.BaseURL},
                {"proxy_url", req.ProxyURL},
                {"model", req.BaseModel},
                {"aspect_ratio", aspect},
                {"resolution", platform::ToLower(req.Resolution)},
                {"variant", req.Variant},
                {"timeout", timeout},
                {"generation_timeout", timeout},
                {"download_timeout", 180},
                {"retry_count", 1}};
  run.references = std::move(references);

  // The process limit is longer than the time-out told to the plugin: with a request of 600
  // seconds, the plugin gets 600 and the process 600 + 300 = 900.
  PluginRun outcome =
      runGenerationPlugin(run,
                          platform::AddTimeouts(platform::TimeoutFromSeconds(timeout),
                                                std::chrono::seconds(kPluginLimitMarginSeconds)),
                          pluginRoot, runner);
  // The error must be tested before the response is used, because a timed-out run can carry both.
  if (outcome.error) return ImageGenResult{"", "", outcome.error->message};
  if (onProgress) onProgress("插件生成完成", 100);
  return ImageGenResult{outcome.response.path, ImageFileRoute(static_cast<int64_t>(req.TaskID)),
                        ""};
}

// Returns at the first step that fails, with the error set, so no process starts until the
// interpreter, the bridge and the plugin source have been found.
PluginRun runGenerationPlugin(const pluginRunRequest& req, std::chrono::milliseconds timeout,
                              const std::string& pluginRoot,
                              const platform::ProcessRunner& runner) {
  PluginRun out;
  auto python = pluginPython(pluginRoot, runner);
  if (!python.ok()) {
    out.error = python.error();
    return out;
  }
  auto bridge = pluginBridgePath();
  if (!bridge.ok()) {
    out.error = bridge.error();
    return out;
  }
  struct stat info {};
  // Testing the source here reports a wrong path with the system's own reason, without the cost of
  // starting Python.
  if (::stat(req.plugin_path.c_str(), &info) != 0) {
    out.error = platform::Error{fmt::format("plugin source is unavailable: stat {}: {}",
                                            req.plugin_path, std::strerror(errno))};
    return out;
  }

  const std::chrono::milliseconds limit = timeout.count() > 0 ? timeout : kDefaultPluginLimit;
  platform::ProcessOptions options;
  options.program = *python;
  // The bridge script is the sole argument; which plugin to load is told inside the request.
  options.args = {*bridge};
  options.extra_env = {
      {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  // The request, key included, travels on standard input, never among the
  // arguments that other users of the machine can read.
  options.input = EncodePluginRunRequest(req);
  options.time_limit = limit;
  auto run = runner.Run(options);
  if (!run.ok()) {
    out.error = platform::Error{"plugin generation failed: " + run.message()};
    return out;
  }

  const std::string output = TrimSpace(run->output);
  auto decoded = decodePluginResponse(output);
  // Kept before the time-out test, so a child that printed a whole answer and then overran still
  // hands its response over beside the error.
  if (decoded.ok()) out.response = std::move(*decoded);
  // Has to come before the decoding error: output cut off by the limit often does not parse and
  // would otherwise be reported as invalid.
  if (run->timed_out) {
    out.error = platform::Error{
        fmt::format("plugin generation timed out after {}", FormatPluginDuration(limit))};
    return out;
  }
  if (!decoded.ok()) {
    out.error = platform::Error{fmt::format("plugin bridge returned invalid output: {}: {}",
                                            decoded.message(), ValidUTF8(output))};
    return out;
  }
  // The exit status and the answer must agree; a clean exit with "ok" false is a failure, and so
  // is "ok" true with a failing exit.
  if (run->Succeeded() && out.response.ok) return out;
  std::string message = TrimSpace(out.response.error);
  // Without an error text the raw output is shown, so a bare {"ok":false} appears in the message
  // as printed.
  if (message.empty()) message = output;
  out.error = platform::Error{"plugin generation failed: " + ValidUTF8(message)};
  return out;
}

// Any kind other than "video" selects the image settings. A path from the environment is returned
// as given, neither joined to the root nor checked; runGenerationPlugin finds out whether it
// exists.
std::string pluginPath(std::string_view kind, const std::string& pluginRoot) {
  bool video = kind == "video";
  std::string configured = envSetting(video ? "MORVANE_VIDEO_PLUGIN" : "MORVANE_IMAGE_PLUGIN");
  if (!configured.empty()) return configured;
  fs::path relative = fs::path(video ? kDefaultVideoPlugin : kDefaultImagePlugin);
  // make_preferred changes the path in place, turning slashes into backslashes on Windows and
  // nothing elsewhere.
  return (fs::path(pluginRoot) / relative.make_preferred()).string();
}

// Looks at the environment setting first, then the interpreter under the plugin root, then the
// search path.
platform::Result<std::string> pluginPython(const std::string& pluginRoot,
                                           const platform::ProcessRunner& runner) {
  std::string configured = envSetting("MORVANE_PLUGIN_PYTHON");
  if (!configured.empty()) {
    if (pathExists(configured)) return configured;
    // A configured interpreter that is missing ends the search, so a mistyped setting shows up
    // instead of another Python being used silently.
    return platform::Error{fmt::format("configured plugin Python does not exist: {}", configured)};
  }
  fs::path project = projectInterpreter(pluginRoot);
  if (pathExists(project)) return project.string();
  for (const char* name : {"python", "python3"}) {
    auto found = runner.LookPath(name);
    if (found.ok()) return found;
  }
  return platform::Error{
      fmt::format("plugin Python runtime was not found (looked for {})", project.string())};
}

// The first candidate that exists wins, with the program's own folder ahead of the working
// directory. From /srv/app the latter gives /srv/app/plugin_bridge.py, then /srv/plugin_bridge.py,
// then /srv/app/backend/plugin_bridge.py.
platform::Result<std::string> pluginBridgePath() {
  std::vector<fs::path> candidates;
  if (auto exe = executableDir()) candidates.push_back(*exe / "plugin_bridge.py");
  if (auto cwd = platform::CurrentDirectory()) {
    fs::path dir(*cwd);
    candidates.push_back(dir / "plugin_bridge.py");
    candidates.push_back(dir / ".." / "plugin_bridge.py");
    candidates.push_back(dir / "backend" / "plugin_bridge.py");
  }
  for (const fs::path& candidate : candidates) {
    auto absolute = platform::AbsoluteCleanPath(candidate);
    if (absolute && pathExists(*absolute)) return absolute->string();
  }
  return platform::Error{"plugin bridge script was not found"};
}

// Larger units appear once they are needed, and the smaller ones then stay even at zero: 3600000
// gives "1h0m0s", 90050 gives "1m30.05s", 250 gives "250ms".
std::string FormatPluginDuration(std::chrono::milliseconds duration) {
  int64_t ms = duration.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t hours = ms / 3'600'000;
  int64_t minutes = ms % 3'600'000 / 60'000;
  int64_t seconds = ms % 60'000 / 1000;
  int64_t millis = ms % 1000;
  std::string secondsText = std::to_string(seconds);
  if (millis != 0) {
    // Padding to three digits keeps the place value, so 50 ms becomes "050" and then "05". The
    // trimming stops in time because millis is not zero and so has a digit other than 0.
    std::string fraction = fmt::format("{:03}", millis);
    while (fraction.back() == '0') fraction.pop_back();
    secondsText += "." + fraction;
  }
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, secondsText);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, secondsText);
  return fmt::format("{}{}s", sign, secondsText);
}

}  // namespace services
