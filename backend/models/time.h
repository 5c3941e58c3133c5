#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// An instant, and the zone offset it was read with when the stored text
// named one. Arithmetic and comparisons work on the instant alone, as with
// any time point; the offset only says in which zone the value was written.
class Time : public std::chrono::sys_time<std::chrono::nanoseconds> {
 public:
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

  constexpr Time() = default;
  constexpr explicit Time(std::chrono::nanoseconds since_epoch) : Instant(since_epoch) {}
  constexpr Time(Instant instant) : Instant(instant) {}  // NOLINT: a time point is a Time
  constexpr Time(Instant instant, std::chrono::seconds offset)
      : Instant(instant), offset_(offset) {}

  // The offset from UTC of the text the value was read from; none for a
  // value made in this process or read from text without a zone.
  constexpr std::optional<std::chrono::seconds> offset() const { return offset_; }

 private:
  std::optional<std::chrono::seconds> offset_;
};

Time Now();

// The stored form: "YYYY-MM-DD HH:MM:SS[.fffffffff]+HH:MM" in local time,
// trailing zeros of the fraction dropped.
std::string FormatDBTime(Time time);

// RFC 3339 in local time with fractional seconds as needed, the JSON form.
std::string FormatRFC3339(Time time);

// "YYYY-MM-DD HH:MM:SS", whole seconds, in the zone the value carries (the
// one it was read with), or in local time when it carries none: a value
// stored as "2025-03-04 05:06:07+08:00" reads "2025-03-04 05:06:07" in any
// process zone.
std::string FormatWallTime(Time time);

// Reads the stored form; also accepts a "T" separator, "Z", no fraction and
// no zone (read as local time), as other tools may have written them. A
// zone in the text is kept as the value's offset.
std::optional<Time> ParseDBTime(std::string_view text);

}  // namespace models
