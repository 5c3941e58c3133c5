#include "backend/services/library/task_entry_name.h"

#include <fmt/format.h>

#include "backend/platform/file_paths.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

template <typename Task>
TaskFileRecord recordOf(TaskKind kind, const Task& task, const std::string& address) {
  return {.kind = kind,
          .id = task.ID,
          .prompt = task.Prompt,
          .address = address,
          .local_path = task.LocalPath,
          .completed_at = task.CompletedAt,
          .updated_at = task.UpdatedAt};
}

}  // namespace

TaskFileRecord FileRecordOf(const models::ImageTask& task) {
  return recordOf(TaskKind::kImage, task, task.ImageURL);
}

TaskFileRecord FileRecordOf(const models::VideoTask& task) {
  return recordOf(TaskKind::kVideo, task, task.VideoURL);
}

std::string TaskZipFallbackEntryName(const TaskFileRecord& task) {
  const TaskKindNames& names = NamesOf(task.kind);
  return fmt::format("{}_{}{}", names.entry_stem, task.id, names.extension);
}

std::string TaskZipEntryName(const Directories& dirs, const TaskFileRecord& task) {
  // ".." is no name either: an archive entry must not step out of the folder
  // it is unpacked into. Nor one with a NUL: the archive would cut it there,
  // and two different addresses could give the same entry.
  auto plainName = [](const std::string& element) {
    return element != "." && element != "/" && element != ".." &&
           element.find('\0') == std::string::npos;
  };
  if (auto stored = SafeTaskLocalPath(dirs, task.kind, task.local_path)) {
    // A stored path may name a folder, even the root.
    std::string element = platform::LastPathElement(*stored);
    return plainName(element) ? element : TaskZipFallbackEntryName(task);
  }
  std::string address = platform::TrimSpace(task.address);
  address = address.substr(0, address.find_first_of("?#"));
  std::string element = platform::LastPathElement(address);
  if (!plainName(element) ||
      (NamesOf(task.kind).data_addresses && task.address.starts_with("data:image/"))) {
    return TaskZipFallbackEntryName(task);
  }
  if (element.find('.') == std::string::npos)
    return element + std::string(NamesOf(task.kind).extension);
  return element;
}

std::string imageZipEntryName(const Directories& dirs, const models::ImageTask& task) {
  return TaskZipEntryName(dirs, FileRecordOf(task));
}

std::string videoZipEntryName(const Directories& dirs, const models::VideoTask& task) {
  return TaskZipEntryName(dirs, FileRecordOf(task));
}

}  // namespace services
