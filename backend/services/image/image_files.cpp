#include "backend/services/image/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/local_time.h"
#include "backend/platform/strings.h"
#include "backend/services/archive/entry_names.h"
#include "backend/services/archive/zip_stream.h"
#include "backend/services/image/image_tasks.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

constexpr size_t kMaxDownloadIDs = 100;
constexpr size_t kCopyChunkBytes = 64 * 1024;
constexpr std::chrono::seconds kDefaultDownloadTimeout{120};

// A header value must stay on its line.
bool safeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

platform::Status copyFile(const std::string& path, const ByteSink& entry) {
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

// The media type and bytes of a "data:<type>;base64,<data>" address; the
// type only when it is a plain image type, as it goes into a header.
std::optional<InlineImageData> inlineImage(std::string_view address) {
  const size_t comma = address.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = address.substr(5, comma - 5);
  if (!head.ends_with(";base64")) return std::nullopt;
  head.remove_suffix(7);
  auto bytes = platform::Base64Decode(address.substr(comma + 1));
  if (!bytes) return std::nullopt;
  static const RE2 kImageType("image/[A-Za-z0-9.+-]+");
  std::string type = platform::ToLower(head);
  if (!RE2::FullMatch(type, kImageType)) type = "application/octet-stream";
  return InlineImageData{std::move(type), std::move(*bytes)};
}

// The task's own file route, bare or on some host, with or without a query.
bool isOwnFileRoute(std::string_view address, int64_t id) {
  const std::string route = ImageFileRoute(id);
  address = address.substr(0, address.find_first_of("?#"));
  if (address == route) return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!address.starts_with(scheme)) continue;
    std::string_view rest = address.substr(scheme.size());
    const size_t slash = rest.find('/');
    return slash != std::string_view::npos && rest.substr(slash) == route;
  }
  return false;
}

}  // namespace

ImageFileSource LocateImageFile(const Directories& dirs, const models::ImageTask& task) {
  std::string path = resolveImageTaskLocalPath(dirs, task);
  if (!path.empty() && platform::PathExists(path)) return LocalImageFile{std::move(path)};
  const std::string address = platform::TrimSpace(task.ImageURL);
  if (address.starts_with("data:")) {
    if (auto inline_data = inlineImage(address)) return std::move(*inline_data);
    return std::monostate{};
  }
  if (isOwnFileRoute(address, task.ID)) return std::monostate{};
  if (!task.ImageURL.empty() && safeHeaderValue(task.ImageURL)) {
    return RemoteImageAddress{task.ImageURL};
  }
  return std::monostate{};
}

FolderShown OpenImageTaskFolder(const AppState& state, const models::ImageTask& task) {
  std::string file = resolveImageTaskLocalPath(state.dirs, task);
  std::string folder =
      file.empty() ? resolveImageTaskFolder(state.dirs, task) : platform::ParentDir(file);
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) {
    return {folder, platform::Error{fmt::format("failed to prepare output folder: mkdir {}: {}",
                                                folder, ec.message())}};
  }
  // Only a folder made here gets its mode; an existing one keeps its own.
  if (created) ::chmod(folder.c_str(), 0755);
  if (auto revealed = revealFile(state.revealer, folder); !revealed.ok()) {
    return {folder, platform::Error{"failed to open containing folder: " + revealed.message()}};
  }
  return {folder, platform::Ok()};
}

std::string imageZipEntryName(const Directories& dirs, const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) {
    return platform::LastPathElement(*stored);
  }
  std::string address = platform::TrimSpace(task.ImageURL);
  address = address.substr(0, address.find_first_of("?#"));
  std::string element = platform::LastPathElement(address);
  // ".." is no name either: an archive entry must not step out of the folder
  // it is unpacked into.
  if (element == "." || element == "/" || element == ".." ||
      task.ImageURL.starts_with("data:image/")) {
    return fmt::format("image_{}.png", task.ID);
  }
  if (element.find('.') == std::string::npos) return element + ".png";
  return element;
}

platform::Status writeImageTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::ImageTask& task, const ByteSink& entry,
                                        platform::CancelToken cancel) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) return copyFile(*stored, entry);
  std::string address = platform::TrimSpace(task.ImageURL);
  if (address.starts_with("data:image/")) {
    size_t comma = address.find(',');
    if (comma == std::string::npos) return platform::Error{"invalid image data"};
    auto bytes = platform::Base64Decode(std::string_view(address).substr(comma + 1));
    if (!bytes) return platform::Error{"illegal base64 data"};
    return entry(*bytes);
  }
  if (address.starts_with("http://") || address.starts_with("https://")) {
    std::chrono::milliseconds timeout =
        user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout) : kDefaultDownloadTimeout;
    return DownloadToSink(address, timeout, user.ProxyURL, entry, std::move(cancel));
  }
  return platform::Error{"不支持的图片地址"};
}

Outcome<std::vector<models::ImageTask>> ImageTasksToDownload(const AppState& state,
                                                             const models::User& user,
                                                             const std::vector<int64_t>& ids) {
  const bool negative = std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id < 0; });
  if (ids.empty() || negative) return Failure{FailureKind::kBadInput, "请选择要下载的图片"};
  if (ids.size() > kMaxDownloadIDs) {
    return Failure{FailureKind::kBadInput, "download up to 100 images at once"};
  }
  auto found = models::FindUserSuccessImageTasks(state.db, user.ID, ids);
  std::vector<models::ImageTask> tasks;
  if (found.ok()) {
    for (auto& task : *found) {
      if (safeImageLocalPath(state.dirs, task.LocalPath) ||
          !platform::TrimSpace(task.ImageURL).empty()) {
        tasks.push_back(std::move(task));
      }
    }
  }
  if (tasks.empty())
    return Failure{FailureKind::kNotFound, "no downloadable images in selected records"};
  return tasks;
}

std::string ImageZipFileName() {
  return fmt::format(
      "images_{}.zip",
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
}

void WriteImageTasksZip(const Directories& dirs, const models::User& user,
                        const std::vector<models::ImageTask>& tasks,
                        const std::function<bool(std::string_view)>& output,
                        platform::CancelToken cancel) {
  ZipStreamWriter zip(output);
  ArchiveEntryNames names;
  for (const auto& task : tasks) {
    // Once the client is gone nothing more is fetched.
    if (!zip.OutputAlive()) return;
    std::string name = imageZipEntryName(dirs, task);
    if (name.empty() || name == ".") name = fmt::format("image_{}.png", task.ID);
    if (!zip.OpenEntry(names.Take(name)).ok()) continue;
    (void)writeImageTaskZipEntry(
        dirs, user, task, [&zip](std::string_view data) { return zip.Write(data); }, cancel);
  }
  (void)zip.Finish();
}

}  // namespace services
