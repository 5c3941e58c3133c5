#include "backend/services/task_file_search.h"

#include <filesystem>
#include <system_error>

#include "backend/platform/file_paths.h"
#include "backend/platform/strings.h"

namespace services {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether "<number>_" occurs in `name` at a place where no digit comes
// right before it.
bool HoldsOwnNumber(std::string_view name, std::string_view numbered) {
  for (size_t at = name.find(numbered); at != std::string_view::npos;
       at = name.find(numbered, at + 1)) {
    if (at == 0 || !IsDigit(name[at - 1])) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> FindTaskFiles(const std::string& dir, std::string_view prefix,
                                       uint64_t taskID) {
  std::vector<std::string> found;
  if (dir.empty()) return found;
  const std::string numbered = std::to_string(taskID) + "_";
  const std::string own_prefix = std::string(prefix) + numbered;
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return found;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string full = platform::JoinPath(dir, name);
    if (platform::StartsWith(name, own_prefix)) found.push_back(full);
    if (HoldsOwnNumber(name, numbered)) found.push_back(full);
  }
  return found;
}

}  // namespace services
