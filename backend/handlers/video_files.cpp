#include "backend/handlers/video_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/handlers/image_tasks.h"
#include "backend/handlers/video_tasks.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/archive/entry_names.h"
#include "backend/services/archive/zip_stream.h"
#include "backend/services/library/task_files.h"
#include "backend/services/video/video_tasks.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

constexpr size_t kMaxDownloadIDs = 100;
constexpr size_t kCopyChunkBytes = 64 * 1024;
constexpr std::chrono::seconds kDefaultDownloadTimeout{900};

struct BatchVideoTaskReq {
  std::vector<int64_t> ids;
};

// A header value must stay on its line.
bool safeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

platform::Status copyFile(const std::string& path, const services::VideoSink& entry) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return platform::Error{fmt::format("open {}: cannot read file", path)};
  std::vector<char> buffer(kCopyChunkBytes);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = file.gcount();
    if (got <= 0) break;
    if (auto status = entry.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
        !status.ok()) {
      return status;
    }
  }
  if (file.bad()) return platform::Error{fmt::format("read {}: read error", path)};
  return platform::Ok();
}

std::optional<models::VideoTask> findTaskParam(web::Context& context,
                                               const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  return services::FindVideoTask(VideoTaskContextOf(state), user.ID, TaskIDParam(context));
}

}  // namespace

std::string videoZipEntryName(const services::Directories& dirs, const models::VideoTask& task) {
  if (auto stored = services::safeVideoLocalPath(dirs, task.LocalPath))
    return platform::LastPathElement(*stored);
  std::string address = platform::TrimSpace(task.VideoURL);
  address = address.substr(0, address.find_first_of("?#"));
  std::string element = platform::LastPathElement(address);
  // ".." is no name either: an archive entry must not step out of the folder
  // it is unpacked into.
  if (element == "." || element == "/" || element == "..") {
    return fmt::format("video_{}.mp4", task.ID);
  }
  if (element.find('.') == std::string::npos) return element + ".mp4";
  return element;
}

platform::Status writeVideoTaskZipEntry(const services::Directories& dirs, const models::User& user,
                                        const models::VideoTask& task,
                                        const services::VideoSink& entry,
                                        const services::VideoTimings& timings,
                                        const platform::CancelToken& cancel) {
  if (auto stored = services::safeVideoLocalPath(dirs, task.LocalPath)) {
    return copyFile(*stored, entry);
  }
  const std::string address = platform::TrimSpace(task.VideoURL);
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return platform::Error{"unsupported video URL"};
  }
  services::HeaderList headers;
  const std::string key = platform::TrimSpace(user.VideoAPIKey);
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  const std::chrono::milliseconds timeout =
      user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout) : kDefaultDownloadTimeout;
  return services::DownloadVideoData(address, headers, user.ProxyURL, timeout,
                                     services::videoAPIBase(user.BaseURL), entry, timings, cancel);
}

void ServeVideoFile(web::Context& context, const services::AppState& state) {
  auto task = findTaskParam(context, state);
  if (!task) {
    context.Error(404, "video task not found");
    return;
  }
  std::string path = services::resolveVideoTaskLocalPath(state.dirs, *task);
  if (!path.empty() && platform::PathExists(path)) {
    web::ServeFile(context, path);
    return;
  }
  if (!task->VideoURL.empty() && safeHeaderValue(task->VideoURL)) {
    context.Redirect(302, task->VideoURL);
    return;
  }
  context.Error(404, "video URL not found");
}

void OpenVideoTaskFolder(web::Context& context, const services::AppState& state) {
  auto task = findTaskParam(context, state);
  if (!task) {
    context.Error(404, "video task not found");
    return;
  }
  const std::string folder = services::resolveVideoTaskFolder(state.dirs, *task);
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
  if (auto revealed = state.revealer.ShowFolder(folder); !revealed.ok()) {
    context.JSON(500, nlohmann::json{
                          {"error", "failed to open containing folder: " + revealed.message()},
                          {"folder", folder},
                      });
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"folder", folder}});
}

void BatchDownloadVideoTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto body =
      web::BindJSON<BatchVideoTaskReq>(context.request.body, {{"ids", &BatchVideoTaskReq::ids}});
  const bool negative = body.ok() && std::any_of(body->ids.begin(), body->ids.end(),
                                                 [](int64_t id) { return id < 0; });
  if (!body.ok() || body->ids.empty() || negative) {
    context.Error(400, "please select videos to download");
    return;
  }
  if (body->ids.size() > kMaxDownloadIDs) {
    context.Error(400, "download up to 100 videos at once");
    return;
  }

  auto found = models::FindUserSuccessVideoTasks(state.db, user.ID, body->ids);
  std::vector<models::VideoTask> tasks;
  if (found.ok()) {
    for (auto& task : *found) {
      if (services::safeVideoLocalPath(state.dirs, task.LocalPath) ||
          !platform::TrimSpace(task.VideoURL).empty()) {
        tasks.push_back(std::move(task));
      }
    }
  }
  if (tasks.empty()) {
    context.Error(404, "selected records have no downloadable videos");
    return;
  }

  context.response.headers.set(
      web::http::field::content_disposition,
      fmt::format("attachment; filename=\"videos_{}.zip\"", localTimestamp()));
  context.Stream("application/zip", [&dirs = state.dirs, user, tasks = std::move(tasks),
                                     timings = state.video_timings,
                                     cancel = context.request.cancel](web::ChunkSink& sink) {
    services::ZipStreamWriter zip([&sink](std::string_view bytes) { return sink.Write(bytes); });
    services::ArchiveEntryNames names;
    for (const auto& task : tasks) {
      // Once the client is gone nothing more is fetched.
      if (!zip.OutputAlive()) return;
      std::string name = videoZipEntryName(dirs, task);
      if (name.empty() || name == ".") name = fmt::format("video_{}.mp4", task.ID);
      // The file's own time, else when the task finished.
      const auto stored = services::safeVideoLocalPath(dirs, task.LocalPath);
      const std::optional<int64_t> modified =
          stored ? services::FileModifiedTime(*stored)
                 : services::TaskEntryTime(task.CompletedAt, task.UpdatedAt);
      if (!zip.OpenEntry(names.Take(name), modified).ok()) continue;
      // An entry can start afresh only while nothing of it was written; a
      // download that breaks off later leaves the entry short.
      bool written = false;
      services::VideoSink entry{
          .restart = [&written]() -> platform::Status {
            if (written) return platform::Error{"download restarted after data was written"};
            return platform::Ok();
          },
          .write =
              [&zip, &written](std::string_view data) {
                if (!data.empty()) written = true;
                return zip.Write(data);
              },
      };
      (void)writeVideoTaskZipEntry(dirs, user, task, entry, timings, cancel);
    }
    (void)zip.Finish();
  });
}

}  // namespace handlers
