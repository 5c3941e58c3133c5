#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// The files of one folder by task number, listed once: every name is kept
// once, and found through a sorted table of (number, name) pairs.
class TaskFileListing {
 public:
  static TaskFileListing List(const std::string& dir);
  // Full paths of the files that belong to `taskID`, each once.
  std::vector<std::string> Find(uint64_t taskID) const;

 private:
  std::string prefix_;                                    // the folder's cleaned path and "/"
  std::string names_;                                     // the matching names, each ended by '\0'
  std::vector<std::pair<uint64_t, uint32_t>> by_number_;  // (number, offset in names_)
};

// One folder listed once, on first use, for looking up many task numbers
// while nothing else writes the folder (the start-up back-fill).
class TaskFileIndex {
 public:
  explicit TaskFileIndex(std::string dir) : dir_(std::move(dir)) {}
  std::vector<std::string> Find(uint64_t taskID);

 private:
  std::string dir_;
  std::optional<TaskFileListing> listing_;
};

}  // namespace services
