#pragma once

#include <ctime>
#include <string>

namespace platform {

// The wall-clock patterns the workbench writes local times in.
enum class LocalTimeFormat {
  kLogLine,      // 2025/03/04 05:06:07, the log prefix
  kPlain,        // 2025-03-04 05:06:07, the output library
  kFileStamp,    // 20250304_050607, saved pictures and downloaded archives
  kBackupStamp,  // 20250304-050607, the folder an update backs the old version up in
};

// `time` in the process's local zone.
std::tm LocalTimeParts(std::time_t time);

// `time` in the process's local zone, written in `format`.
std::string FormatLocalTime(std::time_t time, LocalTimeFormat format);

// Names the rules of the process's local zone: the TZ variable and the
// system's zone file (its target and modification time). Local times
// written under another stamp may read differently.
std::string LocalZoneStamp();

}  // namespace platform
