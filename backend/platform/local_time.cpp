/*
 * Turns times into local-zone text, and builds a stamp for noticing that the zone's settings have
 * changed.
 */
#include "backend/platform/local_time.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace platform {

std::tm LocalTimeParts(std::time_t time) {
  std::tm local{};
  // The re-entrant form fills the caller's own struct, so threads do not share a result.
  localtime_r(&time, &local);
  return local;
}

std::string FormatLocalTime(std::time_t time, LocalTimeFormat format) {
  const std::tm local = LocalTimeParts(time);
  switch (format) {
    case LocalTimeFormat::kLogLine:
      return fmt::format("{:%Y/%m/%d %H:%M:%S}", local);
    case LocalTimeFormat::kPlain:
      return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
    case LocalTimeFormat::kFileStamp:
      return fmt::format("{:%Y%m%d_%H%M%S}", local);
    case LocalTimeFormat::kBackupStamp:
      return fmt::format("{:%Y%m%d-%H%M%S}", local);
  }
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

std::string LocalZoneStamp() {
  constexpr const char* kZoneFile = "/etc/localtime";
  const char* tz = std::getenv("TZ");
  std::error_code ec;
  const std::string target = std::filesystem::canonical(kZoneFile, ec).string();
  struct stat info {};
  // stat follows a link, so size and time are those of the zone file it points to.
  if (::stat(kZoneFile, &info) != 0) info = {};
  // An unset TZ gives "-" and an empty one "=", so the two stay distinct.
  return fmt::format("{}|{}|{}|{}.{:09d}", tz == nullptr ? "-" : fmt::format("={}", tz),
                     ec ? "-" : target, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

}  // namespace platform
