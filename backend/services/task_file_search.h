#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

}  // namespace services
