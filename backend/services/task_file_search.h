#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace services {

// The saved output files of a task are named <prefix><task number>_<time>
// (img_5_20250101_120000.png); a task whose stored path went stale is found
// again by its number.
//
// Files directly inside `dir` that may belong to task `taskID`: names that
// begin with `prefix` + number + "_", and names that hold number + "_"
// anywhere, except where the digits before it make it part of a longer
// number (task 5 never takes img_15_...). Full paths, unsorted; a name found
// both ways is listed twice. A folder that cannot be read gives none.
std::vector<std::string> FindTaskFiles(const std::string& dir, std::string_view prefix,
                                       uint64_t taskID);

// The files of one folder, listed on first use, for looking up many task
// numbers at once: Find gives the files FindTaskFiles would (each once, since
// a name found by its prefix is also found the other way).
class TaskFileIndex {
 public:
  explicit TaskFileIndex(std::string dir) : dir_(std::move(dir)) {}
  std::vector<std::string> Find(uint64_t taskID);

 private:
  std::string dir_;
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> by_number_;
};

}  // namespace services
