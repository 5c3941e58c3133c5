#pragma once

#include <string_view>

#include <fmt/format.h>

namespace platform {

// The process's standard logger: one line on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".
void LogLine(std::string_view message);

// Writes a line to standard output with the same prefix (access log, database
// log), where operators expect request traffic rather than errors.
void LogStdout(std::string_view message);

// Queues a line for standard output with the same prefix. A writer thread
// flushes the queue within a few milliseconds, so busy request traffic costs
// one write for many lines. For the access log.
void LogStdoutBuffered(std::string_view message);

// Logs the line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of every log line.
std::string LogTimestamp();

}  // namespace platform
