#include "backend/platform/local_time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace platform {

std::tm LocalTimeParts(std::time_t time) {
  std::tm local{};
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
  }
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

}  // namespace platform
