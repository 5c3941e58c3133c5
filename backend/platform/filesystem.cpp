#include "backend/platform/filesystem.h"

#include <filesystem>
#include <system_error>

namespace platform {

std::optional<std::string> CurrentDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace platform
