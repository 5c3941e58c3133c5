#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <SQLiteCpp/Database.h>

#include "backend/models/db.h"
#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/task_runner.h"

namespace services {

// The text of a task that a stop or restart of the server cut short.
inline constexpr const char* kTaskInterrupted = "服务重启，任务已中断，请重新提交";

// The text of a task for which no thread could be had.
inline constexpr const char* kTaskNotStarted = "任务无法启动：系统资源不足，请稍后重新提交";

// The answer to a new task while the server is stopping.
inline constexpr const char* kServerStopping = "服务正在停止，暂不接受新任务，请稍后重新提交";

// Ends one live task of the image or video table as interrupted: "failed"
// with kTaskInterrupted and a completion time, but only while it is still
// "pending" or "running", so a runner that finished first keeps its outcome.
platform::Status MarkImageTaskInterrupted(models::Database& db, int64_t id);
platform::Status MarkVideoTaskInterrupted(models::Database& db, int64_t id);

// Ends every live image task left "pending" or "running", and every such
// video task the upstream has not accepted (no upstream task id), "failed"
// with kTaskInterrupted and the current time as completion time. Video tasks
// with an upstream id stay as they are: the next start polls them again.
// Called at start-up and when a shutdown gives up waiting. Returns how many
// tasks were ended.
platform::Result<int64_t> MarkInterruptedTasks(models::Database& db);

namespace detail {
// The same on a connection the caller already holds.
int64_t MarkInterruptedTasks(SQLite::Database& db);
}  // namespace detail

// An orderly stop of the background tasks: refuses new ones, waits up to
// `limit` for the running ones, then ends the rest as MarkInterruptedTasks
// does. `holding` runs right after, while the database connection is still
// held, so that no runner can write over the marking (the process ends
// there). Returns how many tasks were ended.
int64_t DrainTasks(TaskRunner& runner, models::Database& db, std::chrono::milliseconds limit,
                   const std::function<void()>& holding = {});

// Removes what a process that ended abruptly leaves behind: the hidden
// ".<name>.<random>.part" files of saves that never completed, in the
// output and upload folders, and the request payload files in the
// temporary folder beside the image outputs (they may hold a key). Returns
// how many files it removed.
int RemoveStaleWorkFiles(const Directories& dirs);

// Both of the above, once at start-up before anything reads the tasks.
void RecoverInterruptedWork(models::Database& db, const Directories& dirs);

}  // namespace services
