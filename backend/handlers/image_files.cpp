#include "backend/handlers/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/handlers/image_tasks.h"
#include "backend/handlers/task_files.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/base64.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/archive/zip_stream.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

constexpr size_t kMaxDownloadIDs = 100;
constexpr size_t kCopyChunkBytes = 64 * 1024;
constexpr std::chrono::seconds kDefaultDownloadTimeout{120};

struct BatchImageTaskReq {
  std::vector<int64_t> ids;
};

// A header value must stay on its line.
bool SafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Gives every entry of one archive its own name: a repeated name gets "_2",
// "_3", ... before its extension, counting how often it was asked for; a
// numbered name that an earlier entry already took is numbered again.
class EntryNames {
 public:
  std::string Take(const std::string& name) {
    std::string final_name = name;
    int& asked = counts_[name];
    if (asked > 0) final_name = Numbered(name, asked + 1);
    ++asked;
    while (final_name != name && counts_[final_name] > 0) {
      int& taken = counts_[final_name];
      std::string next = Numbered(final_name, taken + 1);
      ++taken;
      final_name = next;
    }
    if (final_name != name) ++counts_[final_name];
    return final_name;
  }

 private:
  static std::string Numbered(const std::string& name, int number) {
    size_t dot = name.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    return base + "_" + std::to_string(number) + extension;
  }

  std::map<std::string, int> counts_;
};

platform::Status CopyFile(const std::string& path, const ZipEntrySink& entry) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return platform::Error{fmt::format("open {}: cannot read file", path)};
  std::vector<char> buffer(kCopyChunkBytes);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = file.gcount();
    if (got <= 0) break;
    if (auto status = entry(std::string_view(buffer.data(), static_cast<size_t>(got)));
        !status.ok()) {
      return status;
    }
  }
  if (file.bad()) return platform::Error{fmt::format("read {}: read error", path)};
  return platform::Ok();
}

platform::Status CopyRemote(const models::User& user, const std::string& url,
                            const ZipEntrySink& entry, platform::CancelToken cancel) {
  std::chrono::milliseconds timeout = user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout)
                                                      : kDefaultDownloadTimeout;
  services::HTTPClient client = services::NewHTTPClient(timeout, user.ProxyURL);
  std::optional<platform::Error> write_error;
  services::HTTPRequest request;
  request.url = url;
  request.cancel = std::move(cancel);
  request.on_head = [](const services::HTTPResponse& head) {
    return head.status >= 200 && head.status <= 299;
  };
  request.on_body = [&](std::string_view chunk) {
    auto status = entry(chunk);
    if (!status.ok()) write_error = status.error();
    return status.ok();
  };
  auto response = client.Do(request);
  if (!response.ok()) return response.error();
  if (response->status < 200 || response->status > 299) {
    return platform::Error{fmt::format("下载失败 HTTP {}", response->status)};
  }
  if (write_error) return *write_error;
  if (response->body_error) return *response->body_error;
  return platform::Ok();
}

}  // namespace

std::string imageZipEntryName(const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(task.LocalPath)) return platform::LastPathElement(*stored);
  std::string address = platform::TrimSpace(task.ImageURL);
  address = address.substr(0, address.find_first_of("?#"));
  std::string element = platform::LastPathElement(address);
  // ".." is no name either: an archive entry must not step out of the folder
  // it is unpacked into.
  if (element == "." || element == "/" || element == ".." ||
      platform::StartsWith(task.ImageURL, "data:image/")) {
    return fmt::format("image_{}.png", task.ID);
  }
  if (element.find('.') == std::string::npos) return element + ".png";
  return element;
}

platform::Status writeImageTaskZipEntry(const models::User& user, const models::ImageTask& task,
                                        const ZipEntrySink& entry, platform::CancelToken cancel) {
  if (auto stored = safeImageLocalPath(task.LocalPath)) return CopyFile(*stored, entry);
  std::string address = platform::TrimSpace(task.ImageURL);
  if (platform::StartsWith(address, "data:image/")) {
    size_t comma = address.find(',');
    if (comma == std::string::npos) return platform::Error{"invalid image data"};
    auto bytes = platform::Base64Decode(std::string_view(address).substr(comma + 1));
    if (!bytes) return platform::Error{"illegal base64 data"};
    return entry(*bytes);
  }
  if (platform::StartsWith(address, "http://") || platform::StartsWith(address, "https://")) {
    return CopyRemote(user, address, entry, std::move(cancel));
  }
  return platform::Error{"不支持的图片地址"};
}

void ServeImageFile(web::Context& context) {
  auto task = FindImageTaskParam(context);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  std::string path = resolveImageTaskLocalPath(*task);
  if (!path.empty() && platform::PathExists(path)) {
    web::ServeFile(context, path);
    return;
  }
  if (!task->ImageURL.empty() && SafeHeaderValue(task->ImageURL)) {
    context.Redirect(302, task->ImageURL);
    return;
  }
  context.Error(404, "image URL not found");
}

void OpenImageTaskFolder(web::Context& context) {
  auto task = FindImageTaskParam(context);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  std::string file = resolveImageTaskLocalPath(*task);
  std::string folder = file.empty() ? resolveImageTaskFolder(*task) : platform::ParentDir(file);
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) {
    context.JSON(500, nlohmann::json{
                          {"error", fmt::format("failed to prepare output folder: mkdir {}: {}",
                                                folder, ec.message())},
                          {"folder", folder},
                      });
    return;
  }
  // Only a folder made here gets its mode; an existing one keeps its own.
  if (created) ::chmod(folder.c_str(), 0755);
  if (auto revealed = revealFile(folder); !revealed.ok()) {
    context.JSON(500, nlohmann::json{
                          {"error", "failed to open containing folder: " + revealed.message()},
                          {"folder", folder},
                      });
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"folder", folder}});
}

void BatchDownloadImageTasks(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  auto body =
      web::BindJSON<BatchImageTaskReq>(context.request.body, {{"ids", &BatchImageTaskReq::ids}});
  bool negative = body.ok() && std::any_of(body->ids.begin(), body->ids.end(),
                                           [](int64_t id) { return id < 0; });
  if (!body.ok() || body->ids.empty() || negative) {
    context.Error(400, "请选择要下载的图片");
    return;
  }
  if (body->ids.size() > kMaxDownloadIDs) {
    context.Error(400, "download up to 100 images at once");
    return;
  }

  auto found = models::FindUserSuccessImageTasks(*models::DB, user.ID, body->ids);
  std::vector<models::ImageTask> tasks;
  if (found.ok()) {
    for (auto& task : *found) {
      if (safeImageLocalPath(task.LocalPath) || !platform::TrimSpace(task.ImageURL).empty()) {
        tasks.push_back(std::move(task));
      }
    }
  }
  if (tasks.empty()) {
    context.Error(404, "no downloadable images in selected records");
    return;
  }

  context.response.headers.set(
      web::http::field::content_disposition,
      fmt::format("attachment; filename=\"images_{}.zip\"", LocalTimestamp()));
  context.Stream("application/zip", [user, tasks = std::move(tasks),
                                     cancel = context.request.cancel](web::ChunkSink& sink) {
    services::ZipStreamWriter zip([&sink](std::string_view bytes) { return sink.Write(bytes); });
    EntryNames names;
    for (const auto& task : tasks) {
      // Once the client is gone nothing more is fetched.
      if (!zip.OutputAlive()) return;
      std::string name = imageZipEntryName(task);
      if (name.empty() || name == ".") name = fmt::format("image_{}.png", task.ID);
      if (!zip.OpenEntry(names.Take(name)).ok()) continue;
      // A failed entry stays in the archive with what was written before the
      // failure; the answer is already on its way.
      (void)writeImageTaskZipEntry(
          user, task, [&zip](std::string_view data) { return zip.Write(data); }, cancel);
    }
    (void)zip.Finish();
  });
}

}  // namespace handlers
