#include "backend/services/library/task_file_search.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"

namespace services {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The task number a run of digits names, when it can be one: a number's
// decimal text has no leading zero and fits 64 bits.
std::optional<uint64_t> taskNumber(std::string_view digits) {
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

// Every run of digits that starts the name or follows a non-digit and is
// followed by "_" names a task number the file is found for.
TaskFileListing TaskFileListing::List(const std::string& dir) {
  TaskFileListing listing;
  // Every entry is a plain name, so its path is the folder's cleaned path
  // and the name: JoinPath once, not once per file.
  const std::string joined = platform::JoinPath(dir, "x");
  listing.prefix_ = joined.substr(0, joined.size() - 1);
  std::vector<uint64_t> numbers;
  platform::ForEachFolderEntry(dir, [&](std::string_view name, platform::EntryType) {
    // Hidden names are never a task's output: our saves write a hidden
    // ".<name>.<random>.part" first, which a crash can leave behind.
    if (name.starts_with('.') || name.ends_with(".part")) return;
    numbers.clear();
    for (size_t i = 0; i < name.size(); ++i) {
      if (!isDigit(name[i]) || (i > 0 && isDigit(name[i - 1]))) continue;
      size_t end = i;
      while (end < name.size() && isDigit(name[end])) ++end;
      if (end < name.size() && name[end] == '_') {
        auto number = taskNumber(name.substr(i, end - i));
        if (number && std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) {
          numbers.push_back(*number);
        }
      }
      i = end;
    }
    if (numbers.empty()) return;
    const auto offset = static_cast<uint32_t>(listing.names_.size());
    listing.names_.append(name).push_back('\0');
    for (uint64_t number : numbers) listing.by_number_.push_back({number, offset});
  });
  std::sort(listing.by_number_.begin(), listing.by_number_.end());
  return listing;
}

std::vector<std::string> TaskFileListing::Find(uint64_t taskID) const {
  std::vector<std::string> found;
  auto it = std::lower_bound(by_number_.begin(), by_number_.end(), std::pair{taskID, uint32_t{0}});
  for (; it != by_number_.end() && it->first == taskID; ++it) {
    found.push_back(prefix_ + (names_.c_str() + it->second));
  }
  return found;
}

namespace {

// Kept listings by folder, each with the stamp it was made under.
struct KeptListing {
  std::string stamp;
  std::shared_ptr<const TaskFileListing> listing;
};
constexpr size_t kMaxKeptFolders = 16;

std::shared_ptr<const TaskFileListing> folderListing(const std::string& dir) {
  static std::mutex mutex;
  static std::unordered_map<std::string, KeptListing> kept;

  const std::optional<std::string> stamp = platform::SettledFolderStamp(dir);
  if (stamp) {
    std::lock_guard lock(mutex);
    auto it = kept.find(dir);
    if (it != kept.end() && it->second.stamp == *stamp) return it->second.listing;
  }
  auto listing = std::make_shared<const TaskFileListing>(TaskFileListing::List(dir));
  if (stamp) {
    std::lock_guard lock(mutex);
    if (kept.size() >= kMaxKeptFolders && !kept.count(dir)) kept.clear();
    kept[dir] = KeptListing{*stamp, listing};
  }
  return listing;
}

}  // namespace

std::vector<std::string> FindTaskFiles(const std::string& dir, uint64_t taskID) {
  if (dir.empty()) return {};
  return folderListing(dir)->Find(taskID);
}

std::vector<std::string> TaskFileIndex::Find(uint64_t taskID) {
  if (!listing_) listing_ = TaskFileListing::List(dir_);
  return listing_->Find(taskID);
}

}  // namespace services
