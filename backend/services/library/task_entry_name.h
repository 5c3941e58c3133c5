#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/models/image_task.h"
#include "backend/models/time.h"
#include "backend/models/video_task.h"
#include "backend/services/core/directories.h"
#include "backend/services/library/task_kind.h"

namespace services {

// What of a task record its files depend on.
struct TaskFileRecord {
  TaskKind kind = TaskKind::kImage;
  int64_t id = 0;
  std::string prompt;
  std::string address;  // the stored image_url or video_url
  std::string local_path;
  std::optional<models::Time> completed_at;
  models::Time updated_at{};
};
TaskFileRecord FileRecordOf(const models::ImageTask& task);
TaskFileRecord FileRecordOf(const models::VideoTask& task);

// The archive entry name of a task: its file's name, else the last element
// of its address (the kind's extension added when it has none), else
// <image|video>_<id><extension>.
std::string TaskZipEntryName(const Directories& dirs, const TaskFileRecord& task);

// That last choice alone: <image|video>_<id><extension>.
std::string TaskZipFallbackEntryName(const TaskFileRecord& task);

// The same under the names the task API knows them by.
std::string imageZipEntryName(const Directories& dirs, const models::ImageTask& task);
std::string videoZipEntryName(const Directories& dirs, const models::VideoTask& task);

}  // namespace services
