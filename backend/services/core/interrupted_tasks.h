#pragma once

#include <cstdint>

#include "backend/models/db.h"
#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"

namespace services {

// The text a task gets when the process ended while it was pending or
// running and nothing can pick it up again.
inline constexpr const char* kTaskInterrupted = "服务重启，任务已中断，请重新提交";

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

// Removes what a process that ended abruptly leaves behind: the hidden
// ".<name>.<random>.part" files of saves that never completed, in the
// output and upload folders, and the request payload files in the
// temporary folder beside the image outputs (they may hold a key). Returns
// how many files it removed.
int RemoveStaleWorkFiles(const Directories& dirs);

// Both of the above, once at start-up before anything reads the tasks.
void RecoverInterruptedWork(models::Database& db, const Directories& dirs);

}  // namespace services
