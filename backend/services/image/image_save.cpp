#include "backend/services/image/image_save.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "backend/platform/cpu_turns.h"
#include "backend/platform/local_time.h"
#include "backend/platform/pending_file.h"
#include "backend/platform/registry.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/upstream/same_server.h"

namespace services {
namespace {

namespace fs = std::filesystem;

constexpr auto kDownloadTimeout = std::chrono::seconds(120);

// Image downloads ignore the user's proxy setting and the system proxy; only
// the standard proxy variables of the environment apply.
class NoRegistry : public platform::Registry {
 public:
  std::unique_ptr<platform::RegistryKey> OpenCurrentUserKey(std::string_view) const override {
    return nullptr;
  }
};

// The file name for a task's image saved now, in local time.
std::string imageFileName(uint64_t taskID) {
  return fmt::format(
      "img_{}_{}.png", taskID,
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
}

// Decodes a Base64 picture into the file at `path`. The decoding and the
// writing take a processor turn; waiting for the disk to keep the file does
// not, so the next picture decodes meanwhile.
platform::Result<std::string> writeDecodedImage(const fs::path& path, std::string_view payload) {
  platform::PendingFile file;
  {
    platform::CpuTurns::Turn turn(platform::ProcessorTurns());
    auto bytes = DecodeStdBase64(payload);
    if (!bytes) return bytes.error();
    if (auto opened = file.Open(path.string()); !opened) return opened.error();
    if (auto written = file.Write(*bytes); !written) return written.error();
  }
  if (auto committed = file.Commit(); !committed) return committed.error();
  return path.filename().string();
}

platform::Result<std::string> downloadImage(std::string_view imageURL, const fs::path& path,
                                            const ImageHeaders& headers,
                                            std::string_view apiBaseURL) {
  static const NoRegistry noRegistry;
  HTTPClient client = NewHTTPClient(kDownloadTimeout, "", noRegistry);

  // The key only goes back to the server it belongs to: same scheme, host
  // and port as the API base.
  const bool sameServer = SameServer(imageURL, apiBaseURL);
  HTTPRequest request;
  request.url = std::string(imageURL);
  for (const auto& [name, value] : headers) {
    if (boost::beast::iequals(name, "Authorization") && !sameServer) continue;
    request.headers.emplace_back(name, value);
  }

  platform::PendingFile file;
  std::optional<platform::Error> failure;
  request.on_head = [&](const HTTPResponse& head) {
    if (head.status != 200) return false;
    if (auto opened = file.Open(path.string()); !opened) {
      failure = opened.error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto written = file.Write(chunk); !written) {
      failure = written.error();
      return false;
    }
    return true;
  };
  auto response = client.Do(request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return platform::Error{fmt::format("图片下载失败 HTTP {}", response->status)};
  }
  if (failure) return *failure;
  if (response->body_error) return *response->body_error;
  if (auto committed = file.Commit(); !committed) return committed.error();
  return path.filename().string();
}

}  // namespace

platform::Result<std::string> saveImage(std::string_view imageURL, std::string_view outputDir,
                                        uint64_t taskID, const ImageHeaders& headers,
                                        std::string_view apiBaseURL) {
  fs::path path = fs::path(std::string(outputDir)) / imageFileName(taskID);
  if (imageURL.starts_with("data:image")) {
    size_t comma = imageURL.find(',');
    if (comma == std::string_view::npos) return platform::Error{"无效的 base64 图片数据"};
    return writeDecodedImage(path, imageURL.substr(comma + 1));
  }
  return downloadImage(imageURL, path, headers, apiBaseURL);
}

}  // namespace services
