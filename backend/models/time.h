#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace models {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time Now();

// The stored form: "YYYY-MM-DD HH:MM:SS[.fffffffff]+HH:MM" in local time,
// trailing zeros of the fraction dropped.
std::string FormatDBTime(Time time);

// RFC 3339 in local time with fractional seconds as needed, the JSON form.
std::string FormatRFC3339(Time time);

// Reads the stored form; also accepts a "T" separator, "Z", no fraction and
// no zone (read as local time), as other tools may have written them.
std::optional<Time> ParseDBTime(std::string_view text);

}  // namespace models
