/*
 * Converts Time values to text and back. The stored and JSON forms share one path: the instant is
 * split into local calendar parts, nanoseconds and zone offset, then joined again. Parsing runs
 * the other way and keeps a zone found in the text beside the instant, which FormatWallTime later
 * uses to show the clock of that zone instead of the local one.
 */
#include "backend/models/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <ctime>

#include "backend/platform/local_time.h"

namespace models {
namespace {

struct LocalParts {
  std::tm tm{};
  long offset_seconds = 0;
  int64_t nanos = 0;
};

LocalParts splitLocal(Time time) {
  using namespace std::chrono;
  // Floor rather than truncation keeps nanos between 0 and 999999999 before 1970 too: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto seconds = floor<std::chrono::seconds>(time);
  LocalParts parts;
  parts.nanos = (time - seconds).count();
  parts.tm = platform::LocalTimeParts(static_cast<std::time_t>(seconds.time_since_epoch().count()));
  parts.offset_seconds = parts.tm.tm_gmtoff;
  return parts;
}

std::string fractionText(int64_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns is
  // "005000000", then ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string offsetText(long offset_seconds, bool z_for_utc) {
  if (offset_seconds == 0 && z_for_utc) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // gives 3 and 30, printed as "-03:30".
  long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02d}:{:02d}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

std::string formatTime(Time time, char separator, bool z_for_utc) {
  LocalParts p = splitLocal(time);
  return fmt::format("{:%Y-%m-%d}{}{:%H:%M:%S}{}{}", p.tm, separator, p.tm, fractionText(p.nanos),
                     offsetText(p.offset_seconds, z_for_utc));
}

bool readDigits(std::string_view text, size_t pos, size_t count, int& value) {
  // This bound check lets callers pass text that may be too short. On failure, value may already
  // have been overwritten.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string FormatDBTime(Time time) { return formatTime(time, ' ', false); }

std::string FormatRFC3339(Time time) { return formatTime(time, 'T', true); }

std::string FormatWallTime(Time time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(static_cast<const Time::Instant&>(time));
  int year, month, day, hour, minute, second;
  if (const auto offset = time.offset()) {
    // Civil arithmetic on the shifted instant: the wall clock of that zone.
    const sys_seconds wall = seconds + *offset;
    // Flooring to the day keeps the time since midnight non-negative for dates before 1970 as
    // well.
    const auto midnight = floor<days>(wall);
    const year_month_day date{midnight};
    const hh_mm_ss clock{wall - midnight};
    year = static_cast<int>(date.year());
    month = static_cast<int>(static_cast<unsigned>(date.month()));
    day = static_cast<int>(static_cast<unsigned>(date.day()));
    hour = static_cast<int>(clock.hours().count());
    minute = static_cast<int>(clock.minutes().count());
    second = static_cast<int>(clock.seconds().count());
  } else {
    const std::tm local =
        platform::LocalTimeParts(static_cast<std::time_t>(seconds.time_since_epoch().count()));
    // A tm counts years from 1900 and months from 0.
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour, minute,
                     second);
}

std::optional<Time> ParseDBTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test must come before the first direct index, text[4]; the conditions run left to
  // right and stop at the first that holds.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != ' ' && text[10] != 'T') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first fraction digit is worth 100000000 ns, so ".12" adds 100000000 and 20000000. After
    // nine digits the scale reaches 0, and further digits are consumed without effect.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // Empty means the text named no zone and is read as local time, which differs from the 0 that
  // "Z" sets.
  std::optional<long> offset;
  if (pos < text.size()) {
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      offset = 0;
    } else if ((text[pos] == '+' || text[pos] == '-') && text.size() == pos + 6 &&
               text[pos + 3] == ':') {
      int oh, om;
      if (!readDigits(text, pos + 1, 2, oh) || !readDigits(text, pos + 4, 2, om))
        return std::nullopt;
      // "+05:30" gives 19800 and "-03:30" gives -12600.
      offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  if (offset) {
    // timegm reads the fields as UTC, so the offset is subtracted to reach the real instant:
    // 05:06:07+08:00 is 21:06:07 UTC on the day before.
    const std::time_t seconds = timegm(&tm) - *offset;
    return Time(Time::Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)),
                std::chrono::seconds(*offset));
  }
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t seconds = mktime(&tm);
  return Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

}  // namespace models
