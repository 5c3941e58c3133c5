#include "backend/platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteLine(std::FILE* stream, std::string_view message) {
  std::string line = LogTimestamp();
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(OutputMutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return buffer;
}

void LogLine(std::string_view message) { WriteLine(stderr, message); }

void LogStdout(std::string_view message) { WriteLine(stdout, message); }

void FatalLine(std::string_view message) {
  WriteLine(stderr, message);
  std::exit(1);
}

}  // namespace platform
