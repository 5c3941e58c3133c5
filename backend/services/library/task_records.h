#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"
#include "backend/services/library/task_kind.h"

namespace services {

// What the image and video task APIs do alike with their records: how a
// task is shown, how its list is kept between polls, and how tasks and their
// files are deleted.

// A new task's model name as the pages show it: the display name the
// catalog gives the kind's family, else the family as sent.
std::string TaskModelDisplay(TaskKind kind, std::string_view family);

// Stores a new task as "pending" and fills its id; refused while the server
// is stopping, since the task would only be cut short.
template <typename Task>
Outcome<int64_t> StorePendingTask(const AppState& state, const models::Table<Task>& table,
                                  Task& task);

// What a run takes from its user and its stored task alike for both kinds:
// the kind's key, the base address, the proxy and the time-out, the folder
// the result is saved in and the task's id.
template <typename Request>
void FillRunSettings(Request& req, TaskKind kind, const models::User& user,
                     const std::string& outputDir, int64_t taskID) {
  req.APIKey = user.*NamesOf(kind).api_key;
  req.BaseURL = user.BaseURL;
  req.ProxyURL = user.ProxyURL;
  req.OutputDir = outputDir;
  req.TaskID = static_cast<uint64_t>(taskID);
  req.Timeout = user.Timeout;
}

// A task's record as the pages see it: "local_path" the file found for it,
// "error" the cleaned text, and after the record's keys "raw_error" the
// stored text (cleaning may replace the whole text and drops the runner's
// retry notice; the page keeps the stored one a click away).
nlohmann::ordered_json ShownTask(nlohmann::ordered_json record, const std::string& localPath,
                                 std::string cleanedError, std::string storedError);

// The page a list request asks for: `limit` 50 when absent or not positive
// and at most 999, `page` 1 when absent or not positive; a value that is not
// a number counts as 0.
struct TaskPageBounds {
  int64_t limit = 50;
  int64_t page = 1;
};
TaskPageBounds ListPageBounds(const std::optional<std::string>& limit,
                              const std::optional<std::string>& page);

// One read of a list page: the total of matching tasks and the page's rows.
template <typename Task>
struct TaskListRows {
  int64_t total = 0;
  platform::Result<std::vector<Task>> tasks = std::vector<Task>{};
};

// What tells one list page from another.
struct TaskListPage {
  int64_t user_id = 0;
  int64_t page = 1;
  int64_t limit = 50;
  // The filters, each text with its length so that no two requests share it.
  std::string filters;
};

// How a list page may be had: read when it is not kept, or only when kept
// (for a caller that must not wait for the database connection).
enum class ListRead { kReadWhenNeeded, kKeptOnly };

// The JSON text of a list page ({"page", "page_size", "tasks", "total"}).
// The pages poll it, so the answer is kept while the tasks, the kind's
// output folder's entries and its setting stay as they were; a page with a
// stored path outside that folder is made afresh every time. `read` reads
// the page; `entry` makes one task's entry from it and its resolved file.
// Nothing only with ListRead::kKeptOnly when no answer is kept.
template <typename Task>
std::optional<std::string> KeptTaskListAnswer(
    const AppState& state, TaskKind kind, const TaskListPage& request,
    const std::function<TaskListRows<Task>()>& read,
    const std::function<nlohmann::ordered_json(const Task&, const std::string&)>& entry,
    ListRead how = ListRead::kReadWhenNeeded);

// Removes a task's kept small versions, and its file when it is found and
// lies inside our output folders; a failure to remove is ignored.
void RemoveTaskFile(const Directories& dirs, TaskKind kind, int64_t id, std::string_view localPath);

// Removes the user's task's file and soft-deletes it; false when the user
// has no such live task.
bool DeleteUserTask(const AppState& state, int64_t userID, TaskKind kind, int64_t id);

// The same for the user's tasks among `ids` (1 to 200 of them); how many
// were found.
Outcome<size_t> BatchDeleteUserTasks(const AppState& state, int64_t userID, TaskKind kind,
                                     const std::vector<int64_t>& ids);

// The same for every failed task of the user; how many there were.
size_t ClearFailedUserTasks(const AppState& state, int64_t userID, TaskKind kind);

}  // namespace services
