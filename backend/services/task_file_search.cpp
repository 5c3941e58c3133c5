#include "backend/services/task_file_search.h"

#include <filesystem>
#include <set>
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

// Calls `visit` with the name of every entry of `dir`.
template <typename Visit>
void ListNames(const std::string& dir, Visit&& visit) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    visit(it->path().filename().string());
  }
}

}  // namespace

std::vector<std::string> FindTaskFiles(const std::string& dir, std::string_view prefix,
                                       uint64_t taskID) {
  std::vector<std::string> found;
  if (dir.empty()) return found;
  const std::string numbered = std::to_string(taskID) + "_";
  const std::string own_prefix = std::string(prefix) + numbered;
  ListNames(dir, [&](const std::string& name) {
    const std::string full = platform::JoinPath(dir, name);
    if (platform::StartsWith(name, own_prefix)) found.push_back(full);
    if (HoldsOwnNumber(name, numbered)) found.push_back(full);
  });
  return found;
}

std::vector<std::string> TaskFileIndex::Find(uint64_t taskID) {
  if (!by_number_) {
    by_number_.emplace();
    ListNames(dir_, [&](const std::string& name) {
      // Every run of digits that starts the name or follows a non-digit and
      // is followed by "_" names a task number this file is found for.
      std::set<std::string> numbers;
      for (size_t i = 0; i < name.size(); ++i) {
        if (!IsDigit(name[i]) || (i > 0 && IsDigit(name[i - 1]))) continue;
        size_t end = i;
        while (end < name.size() && IsDigit(name[end])) ++end;
        if (end < name.size() && name[end] == '_') numbers.insert(name.substr(i, end - i));
        i = end;
      }
      for (const auto& number : numbers) {
        (*by_number_)[number].push_back(platform::JoinPath(dir_, name));
      }
    });
  }
  auto it = by_number_->find(std::to_string(taskID));
  if (it == by_number_->end()) return {};
  return it->second;
}

}  // namespace services
