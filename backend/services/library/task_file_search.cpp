#include "backend/services/library/task_file_search.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"

namespace services {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every run of digits that starts the name or follows a non-digit and is
// followed by "_" names a task number the file is found for.
std::shared_ptr<const TaskFileMap> listFolder(const std::string& dir) {
  auto by_number = std::make_shared<TaskFileMap>();
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return by_number;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Hidden names are never a task's output: our saves write a hidden
    // ".<name>.<random>.part" first, which a crash can leave behind.
    if (name.starts_with('.') || name.ends_with(".part")) continue;
    std::set<std::string_view> numbers;
    for (size_t i = 0; i < name.size(); ++i) {
      if (!isDigit(name[i]) || (i > 0 && isDigit(name[i - 1]))) continue;
      size_t end = i;
      while (end < name.size() && isDigit(name[end])) ++end;
      if (end < name.size() && name[end] == '_')
        numbers.insert(std::string_view(name).substr(i, end - i));
      i = end;
    }
    for (std::string_view number : numbers) {
      (*by_number)[std::string(number)].push_back(platform::JoinPath(dir, name));
    }
  }
  return by_number;
}

std::vector<std::string> lookup(const TaskFileMap& by_number, uint64_t taskID) {
  auto it = by_number.find(std::to_string(taskID));
  if (it == by_number.end()) return {};
  return it->second;
}

// Kept listings by folder, each with the stamp it was made under.
struct KeptListing {
  std::string stamp;
  std::shared_ptr<const TaskFileMap> by_number;
};
constexpr size_t kMaxKeptFolders = 16;

std::shared_ptr<const TaskFileMap> folderListing(const std::string& dir) {
  static std::mutex mutex;
  static std::unordered_map<std::string, KeptListing> kept;

  const std::optional<std::string> stamp = platform::SettledFolderStamp(dir);
  if (stamp) {
    std::lock_guard lock(mutex);
    auto it = kept.find(dir);
    if (it != kept.end() && it->second.stamp == *stamp) return it->second.by_number;
  }
  auto by_number = listFolder(dir);
  if (stamp) {
    std::lock_guard lock(mutex);
    if (kept.size() >= kMaxKeptFolders && !kept.count(dir)) kept.clear();
    kept[dir] = KeptListing{*stamp, by_number};
  }
  return by_number;
}

}  // namespace

std::vector<std::string> FindTaskFiles(const std::string& dir, uint64_t taskID) {
  if (dir.empty()) return {};
  return lookup(*folderListing(dir), taskID);
}

std::vector<std::string> TaskFileIndex::Find(uint64_t taskID) {
  if (!by_number_) by_number_ = listFolder(dir_);
  return lookup(*by_number_, taskID);
}

}  // namespace services
