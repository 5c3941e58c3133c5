#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "backend/models/user.h"
#include "backend/services/core/directories.h"

namespace services {

// Image and video tasks keep their files the same way; what tells them apart
// is a handful of names and texts, gathered here so that one path serves both.
enum class TaskKind { kImage, kVideo };

struct TaskKindNames {
  // The word in the kind's routes: /api/<noun>/file/<id>.
  std::string_view noun;
  // The output folder setting, and the folder below the project root used
  // when the setting is blank.
  std::string Directories::*output_setting;
  std::string_view output_default;
  // The name an archive entry falls back to (<stem>_<id><extension>), and
  // the extension added to a name that has none.
  std::string_view entry_stem;
  std::string_view extension;
  // The archive's file name: <archive_stem>_<local YYYYMMDD_HHMMSS>.zip.
  std::string_view archive_stem;
  // The files are pictures: they have small versions kept beside them and
  // are saved from the browser under names made from the prompt.
  bool pictures = false;
  // Stored data addresses ("data:image/...") are pictures of their own: they
  // are served inline and archived decoded under the fallback name.
  bool data_addresses = false;
  // The folder shown is that of the file the fallback search found, not
  // only that of the stored path.
  bool folder_of_found_file = false;
  // Remote entries are fetched within the user's time-out, else this long.
  std::chrono::seconds download_timeout;
  // The user's key for the kind's upstream.
  std::string models::User::*api_key;

  // The user's messages.
  std::string_view task_not_found;
  std::string_view file_not_found;
  std::string_view select_to_download;
  std::string_view too_many_to_download;
  std::string_view nothing_to_download;
  std::string_view unsupported_address;
  std::string_view select_to_delete;
};

const TaskKindNames& NamesOf(TaskKind kind);

// The address at which the pages load a task's file: /api/<noun>/file/<id>.
std::string TaskFileRoute(TaskKind kind, int64_t taskID);

}  // namespace services
