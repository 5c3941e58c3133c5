#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/platform/process.h"
#include "backend/platform/registry.h"
#include "backend/platform/result.h"

namespace services {

// An image generation request repeated through a command-line tool after the
// native request got no answer.
struct ImageCommandRequest {
  std::string url;
  std::map<std::string, std::string> headers;
  std::string proxy_url;  // the raw proxy setting
  std::string body;       // the JSON body
  std::chrono::milliseconds timeout{0};
  std::string output_dir;
};

// A tool's answer: the HTTP status and the JSON object it carried. Any status
// is an answer; the caller judges it.
struct CommandJSONResponse {
  nlohmann::json answer;
  int status = 0;
};

// The outside effects the command-line transports use.
struct CommandTools {
  const platform::ProcessRunner* runner = &platform::SystemProcessRunner();
  const platform::Registry* registry = &platform::SystemRegistry();
};

// Sends the request with PowerShell; when that fails for any reason, with
// curl. Only curl's failure is reported.
platform::Result<CommandJSONResponse> postImageGenerationViaCurl(const ImageCommandRequest& request,
                                                                 const CommandTools& tools = {});

// Sends the request with PowerShell's web request command.
platform::Result<CommandJSONResponse> postImageGenerationViaPowerShell(
    const ImageCommandRequest& request, const CommandTools& tools = {});

// Splits a tool's output at the last "\n__HTTP_STATUS__:" marker into the
// JSON body and the status.
platform::Result<CommandJSONResponse> parseCommandJSONResponse(std::string_view text);

// The folder for payload files: "_tmp" beside the output directory, or
// "outputs/_tmp" when the output directory is blank.
std::filesystem::path imageTempDir(std::string_view outputDir);

// A temporary file, readable by its owner only, that is removed when this
// object goes away.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the body to a new "nivora-image-payload-*.json" file in the
// temporary folder of the output directory.
platform::Result<TempFile> createImageTempPayloadFile(std::string_view body,
                                                      std::string_view outputDir);

}  // namespace services
