/*
 * Finds the output of a generation task and delivers it, alone or in a zip with others. Task rows
 * are first reduced to TaskFileRecords, and everything after works on those. For a single file,
 * LocateTaskFile decides between a file on disk, data held inline in the address and a remote
 * address. For an archive, TasksToDownload checks the ids and drops tasks with nothing to offer,
 * then WriteTasksZip opens an entry per record and WriteTaskZipEntry fills it through a
 * TaskEntrySink. The sink is what lets disk copies, decoded data and downloads share one way into
 * the archive.
 */
#include "backend/services/library/task_file_delivery.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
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
#include "backend/services/library/task_files.h"
#include "backend/services/upstream/remote_download.h"

namespace services {
namespace {

// Limits one archive request: 100 ids pass, 101 are refused.
constexpr size_t kMaxDownloadIDs = 100;
// Files are copied in pieces of this size, so memory use does not grow with the file.
constexpr size_t kCopyChunkBytes = 64 * 1024;

// A header value must stay on its line.
bool safeHeaderValue(std::string_view value) {
  // The length is given because a view made from the bare literal would end at the NUL and miss
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

platform::Status copyFile(const std::string& path, const TaskEntrySink& entry) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return platform::Error{fmt::format("open {}: cannot read file", path)};
  std::vector<char> buffer(kCopyChunkBytes);
  while (file) {
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides what is written: a 100 KiB file goes out as 64 KiB and 36 KiB. A file of exactly 64
    // KiB takes a second read that gets 0 and ends the loop.
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = file.gcount();
    if (got <= 0) break;
    if (auto status = entry.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
        !status.ok()) {
      return status;
    }
  }
  // Reaching the end sets eof and fail as well; only bad tells a real read error from a normal
  // end.
  if (file.bad()) return platform::Error{fmt::format("read {}: read error", path)};
  return platform::Ok();
}

// The media type and bytes of a "data:<type>;base64,<data>" address; the
// type only when it is a plain image type, as it goes into a header.
std::optional<InlineTaskData> inlineData(std::string_view address) {
  const size_t comma = address.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Expects an address that starts with "data:", which LocateTaskFile has checked; 5 is the length
  // of that prefix. In "data:image/png;base64,AAAA" the comma is at 21, so head is the 16
  // characters "image/png;base64", and removing 7 leaves "image/png".
  std::string_view head = address.substr(5, comma - 5);
  if (!head.ends_with(";base64")) return std::nullopt;
  head.remove_suffix(7);
  auto bytes = platform::Base64Decode(address.substr(comma + 1));
  if (!bytes) return std::nullopt;
  static const RE2 kImageType("image/[A-Za-z0-9.+-]+");
  std::string type = platform::ToLower(head);
  // The pattern has no ';', so a type with parameters, such as "image/png;x=1", is also served as
  // plain bytes.
  if (!RE2::FullMatch(type, kImageType)) type = "application/octet-stream";
  return InlineTaskData{std::move(type), std::move(*bytes)};
}

// The task's own file route, bare or on some host, with or without a query.
bool isOwnFileRoute(std::string_view address, const TaskFileRecord& task) {
  const std::string route = TaskFileRoute(task.kind, task.id);
  // Without '?' or '#' the search gives npos and substr keeps the whole address.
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

std::chrono::milliseconds downloadTimeout(const models::User& user, TaskKind kind) {
  // Zero or a negative number means the user set no timeout, and the kind's default applies.
  return user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout)
                          : std::chrono::milliseconds(NamesOf(kind).download_timeout);
}

// A picture's address is fetched with a plain GET; a video's goes through
// the video download, which carries the user's video key to the API's own
// host and retries the upstream's content addresses.
platform::Status fetchRemote(const models::User& user, const TaskFileRecord& task,
                             const std::string& address, const TaskEntrySink& entry,
                             const VideoTimings& timings, const platform::CancelToken& cancel) {
  const std::chrono::milliseconds timeout = downloadTimeout(user, task.kind);
  if (task.kind == TaskKind::kImage) {
    // Gets just the write function, while the video download below gets the whole sink, including
    // the restart it needs for its retries.
    return DownloadToSink(address, timeout, user.ProxyURL, entry.write, cancel);
  }
  HeaderList headers;
  const std::string key = platform::TrimSpace(user.VideoAPIKey);
  // A blank key sends no header at all, instead of a "Bearer" with nothing behind it.
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  return DownloadVideoData(address, headers, user.ProxyURL, timeout, VideoAPIBase(user.BaseURL),
                           entry, timings, cancel);
}

bool hasSomethingToDownload(const Directories& dirs, const TaskFileRecord& task) {
  return SafeTaskLocalPath(dirs, task.kind, task.local_path) ||
         !platform::TrimSpace(task.address).empty();
}

template <typename Task>
std::vector<TaskFileRecord> recordsOf(platform::Result<std::vector<Task>> found) {
  std::vector<TaskFileRecord> records;
  // A failed query counts as nothing found, so TasksToDownload answers it with kNotFound.
  if (!found.ok()) return records;
  for (const Task& task : *found) records.push_back(FileRecordOf(task));
  return records;
}

}  // namespace

std::optional<TaskFileRecord> FindTaskFileRecord(const AppState& state, const models::User& user,
                                                 TaskKind kind, int64_t id) {
  if (kind == TaskKind::kImage) {
    auto task = models::FindUserImageTask(state.db, user.ID, id);
    // ok() tells whether the query worked, the dereferenced result whether there was a row. Both
    // failures look the same to the caller.
    if (!task.ok() || !*task) return std::nullopt;
    return FileRecordOf(**task);
  }
  auto task = models::FindUserVideoTask(state.db, user.ID, id);
  if (!task.ok() || !*task) return std::nullopt;
  return FileRecordOf(**task);
}

TaskFileSource LocateTaskFile(const Directories& dirs, const TaskFileRecord& task) {
  // The disk comes first, so a task whose file is present is served without any network access
  // even if it also has an address.
  std::string path = ResolveTaskLocalPath(dirs, task.kind, task.local_path, task.id,
                                          TaskOutputDir(dirs, task.kind));
  if (!path.empty() && platform::PathExists(path)) return LocalTaskFile{std::move(path)};
  const std::string address = platform::TrimSpace(task.address);
  if (NamesOf(task.kind).data_addresses && address.starts_with("data:")) {
    // Data that cannot be decoded ends here with no source; a data address must not fall through
    // and be handed out as a remote one.
    if (auto inline_data = inlineData(address)) return std::move(*inline_data);
    return std::monostate{};
  }
  // Following this address would lead back to the route for this same file, so it counts as no
  // source.
  if (isOwnFileRoute(address, task)) return std::monostate{};
  // An address with a line break or NUL is treated as missing.
  if (!task.address.empty() && safeHeaderValue(task.address)) {
    return RemoteTaskAddress{task.address};
  }
  return std::monostate{};
}

FolderShown ShowTaskFolder(const AppState& state, const TaskFileRecord& task) {
  std::string folder;
  // Kinds with this flag show the folder where the file really is, which may differ from the
  // stored path. Other kinds, and tasks whose file is not found, use the folder resolved below.
  if (NamesOf(task.kind).folder_of_found_file) {
    folder = ResolveTaskLocalPath(state.dirs, task.kind, task.local_path, task.id,
                                  TaskOutputDir(state.dirs, task.kind));
    if (!folder.empty()) folder = platform::ParentDir(folder);
  }
  if (folder.empty()) folder = ResolveTaskFolder(state.dirs, task.kind, task.local_path);
  std::error_code ec;
  // True only when a folder was made; an existing one gives false without an error, so failure has
  // to be read from ec.
  const bool created = std::filesystem::create_directories(folder, ec);
  // The folder is returned with the error too, so the caller can still name it.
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

std::optional<int64_t> TaskZipEntryTime(const Directories& dirs, const TaskFileRecord& task) {
  // The same test as in WriteTaskZipEntry, so the time belongs to the source the bytes come from.
  if (auto stored = SafeTaskLocalPath(dirs, task.kind, task.local_path)) {
    return FileModifiedTime(*stored);
  }
  return TaskEntryTime(task.completed_at, task.updated_at);
}

platform::Status WriteTaskZipEntry(const Directories& dirs, const models::User& user,
                                   const TaskFileRecord& task, const TaskEntrySink& entry,
                                   const VideoTimings& timings,
                                   const platform::CancelToken& cancel) {
  // When there is a stored file, its result is final. A copy that fails halfway does not go on to
  // the address, which would append a second source to the same entry.
  if (auto stored = SafeTaskLocalPath(dirs, task.kind, task.local_path)) {
    return copyFile(*stored, entry);
  }
  const TaskKindNames& names = NamesOf(task.kind);
  const std::string address = platform::TrimSpace(task.address);
  if (names.data_addresses && address.starts_with("data:image/")) {
    size_t comma = address.find(',');
    if (comma == std::string::npos) return platform::Error{"invalid image data"};
    // The data is decoded as a whole before the single write, so bad base64 leaves the entry
    // untouched.
    auto bytes = platform::Base64Decode(std::string_view(address).substr(comma + 1));
    if (!bytes) return platform::Error{"illegal base64 data"};
    return entry.write(*bytes);
  }
  // The test is case-sensitive and covers what is left after the disk and inline cases; the kind
  // supplies the wording of the error.
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return platform::Error{std::string(names.unsupported_address)};
  }
  return fetchRemote(user, task, address, entry, timings, cancel);
}

Outcome<std::vector<TaskFileRecord>> TasksToDownload(const AppState& state,
                                                     const models::User& user, TaskKind kind,
                                                     const std::vector<int64_t>& ids) {
  const TaskKindNames& names = NamesOf(kind);
  const bool negative = std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id < 0; });
  if (ids.empty() || negative) {
    return Failure{FailureKind::kBadInput, std::string(names.select_to_download)};
  }
  // Counts the ids as sent, so 101 copies of one id are refused too. The check comes before the
  // query, which keeps its id list bounded.
  if (ids.size() > kMaxDownloadIDs) {
    return Failure{FailureKind::kBadInput, std::string(names.too_many_to_download)};
  }
  std::vector<TaskFileRecord> found =
      kind == TaskKind::kImage
          ? recordsOf(models::FindUserSuccessImageTasks(state.db, user.ID, ids))
          : recordsOf(models::FindUserSuccessVideoTasks(state.db, user.ID, ids));
  std::erase_if(
      found, [&](const TaskFileRecord& task) { return !hasSomethingToDownload(state.dirs, task); });
  // Ids without a usable task are dropped silently: if one of three is left, the archive holds
  // that one. It is a failure only when none is left.
  if (found.empty()) {
    return Failure{FailureKind::kNotFound, std::string(names.nothing_to_download)};
  }
  return found;
}

std::string TaskZipFileName(TaskKind kind) {
  return fmt::format(
      "{}_{}.zip", NamesOf(kind).archive_stem,
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
}

// Returns nothing, as the output is already on its way when an entry fails; a failed task does not
// stop the ones after it.
void WriteTasksZip(const Directories& dirs, const models::User& user,
                   const std::vector<TaskFileRecord>& tasks,
                   const std::function<bool(std::string_view)>& output, const VideoTimings& timings,
                   const platform::CancelToken& cancel) {
  ZipStreamWriter zip(output);
  ArchiveEntryNames names;
  for (const auto& task : tasks) {
    // Once the client is gone nothing more is fetched.
    if (!zip.OutputAlive()) return;
    std::string name = TaskZipEntryName(dirs, task);
    // Neither an empty name nor "." can name a file, so the name built from the task id takes
    // over.
    if (name.empty() || name == ".") name = TaskZipFallbackEntryName(task);
    // The entry is opened before its source is read, so a task whose download then fails still
    // leaves an entry in the archive.
    if (!zip.OpenEntry(names.Take(name), TaskZipEntryTime(dirs, task)).ok()) continue;
    // An entry can start afresh only while nothing of it was written; a
    // download that breaks off later leaves the entry short.
    bool written = false;
    // Both functions hold references to locals of this function, so the sink must not be kept
    // beyond the call below.
    const TaskEntrySink entry{
        .restart = [&written]() -> platform::Status {
          // Bytes passed to the zip stream cannot be taken back; starting over would put the
          // beginning of the file into the entry twice.
          if (written) return platform::Error{"download restarted after data was written"};
          return platform::Ok();
        },
        .write =
            [&zip, &written](std::string_view data) {
              // An empty piece does not count as written, so a restart stays possible after it.
              if (!data.empty()) written = true;
              return zip.Write(data);
            },
    };
    (void)WriteTaskZipEntry(dirs, user, task, entry, timings, cancel);
  }
  (void)zip.Finish();
}

// Passes empty timings, since fetchRemote does not use them for pictures.
platform::Status writeImageTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::ImageTask& task, const TaskEntrySink& entry,
                                        const platform::CancelToken& cancel) {
  return WriteTaskZipEntry(dirs, user, FileRecordOf(task), entry, {}, cancel);
}

platform::Status writeVideoTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::VideoTask& task, const TaskEntrySink& entry,
                                        const VideoTimings& timings,
                                        const platform::CancelToken& cancel) {
  return WriteTaskZipEntry(dirs, user, FileRecordOf(task), entry, timings, cancel);
}

}  // namespace services
