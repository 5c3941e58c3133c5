#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace services {

// The saved output files of a task are named <prefix><task number>_<time>
// (img_5_20250101_120000.png); a task whose stored path went stale is found
// again by its number.
//
// Files directly inside `dir` that may belong to task `taskID`: names that
// hold number + "_" where no digit comes right before the number (task 5
// never takes img_15_...). This covers every img_<n>_ and video_<n>_ name.
// Hidden names and unfinished saves (".part") never match.
// Full paths, unsorted, each once. A folder that cannot be read gives none.
//
// The folder's listing is kept between calls and made again whenever the
// folder's modification time changes, so looking up every row of a task
// list costs one listing, not one per row.
std::vector<std::string> FindTaskFiles(const std::string& dir, uint64_t taskID);

// Task number (decimal text) -> the files of one folder that belong to it.
using TaskFileMap = std::unordered_map<std::string, std::vector<std::string>>;

// One folder listed once, on first use, for looking up many task numbers
// while nothing else writes the folder (the start-up back-fill).
class TaskFileIndex {
 public:
  explicit TaskFileIndex(std::string dir) : dir_(std::move(dir)) {}
  std::vector<std::string> Find(uint64_t taskID);

 private:
  std::string dir_;
  std::shared_ptr<const TaskFileMap> by_number_;
};

}  // namespace services
