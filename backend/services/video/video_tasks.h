#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/models/db.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/services/core/answer_cache.h"
#include "backend/services/core/task_runner.h"
#include "backend/services/video/video.h"

namespace services {

// The body of a video generation request as the page sends it.
struct VideoGenReq {
  std::string Model;
  std::string Prompt;
  std::string AspectRatio;
  int64_t Duration = 0;
  std::string Resolution;
  std::string Variant;
  std::string GenerationMode;
  std::string FirstFrameB64;
  std::string LastFrameB64;
  std::vector<std::string> RefImagesB64;
  std::vector<std::string> RefVideos;
  std::vector<std::string> RefAudios;
};

// Why a task operation was refused, with the user's message.
enum class VideoTaskErrorKind { kInvalid, kNotFound, kInternal, kUnavailable };
struct VideoTaskError {
  VideoTaskErrorKind kind;
  std::string message;
};

// How task records meet their files. The helpers that resolve a stored path
// inside the output folder live with the task files; the task services take
// them as they are.
struct VideoTaskFiles {
  // The absolute output folder, created when missing.
  std::function<std::string()> outputDir;
  // The task's file (stored path or fallback search in `outputDir`); "" when none.
  std::function<std::string(const models::VideoTask&, const std::string& outputDir)> resolve;
  // A stored path resolved inside the output folder, when something is there.
  std::function<std::optional<std::string>(std::string_view)> safePath;
  // A stored path made absolute against the output folder ("" when it leaves it).
  std::function<std::string(std::string_view, const std::string& outputDir)> storedPath;
  // Whether deleting a found file stays inside our output folders; nothing
  // is deleted without it.
  std::function<bool(const std::string&)> deletable;
};

// What the task services work on.
struct VideoTaskContext {
  models::Database& db;
  VideoTaskFiles files;
  std::string outputSetting;  // the configured output folder, handed to the runner
  VideoTimings timings;
  // Runs the new task in the background; CreateVideoTask needs it.
  TaskRunner* runner = nullptr;
  // The list's rendered pages, kept while the tasks and the folder stay as they were.
  std::shared_ptr<AnswerCache> list_answers;
};

inline constexpr const char* kVideoKeyMissing = "请先在设置中配置视频 API Key";

// Checks the request against the catalog, stores a "pending" task with the
// normalized choices and starts its runner; the new task's id.
struct CreatedVideoTask {
  int64_t id = 0;
};
std::variant<CreatedVideoTask, VideoTaskError> CreateVideoTask(const VideoTaskContext& context,
                                                               const models::User& user,
                                                               const VideoGenReq& body);

// The stored error as the pages show it: plugin prefixes dropped, upstream
// channel failures in one sentence.
std::string cleanVideoTaskError(std::string_view errMsg);

// One page of the user's tasks as the JSON answer of the list, kept while
// the tasks and the output folder stay as they were.
std::string VideoTaskListAnswer(const VideoTaskContext& context, int64_t userID, int64_t limit,
                                int64_t page, const std::string& status);

// The user's task as its single view shows it: the file resolved, the error
// cleaned, and the stored error text after the record's keys as "raw_error".
std::optional<nlohmann::ordered_json> ShowVideoTask(const VideoTaskContext& context, int64_t userID,
                                                    int64_t id);
// The user's live task, as stored.
std::optional<models::VideoTask> FindVideoTask(const VideoTaskContext& context, int64_t userID,
                                               int64_t id);

// Removes the files (when inside the output folder) and soft-deletes the
// records. False when the user has no such task; more than 200 ids or none
// at all are refused.
bool DeleteVideoTask(const VideoTaskContext& context, int64_t userID, int64_t id);
std::variant<int64_t, VideoTaskError> BatchDeleteVideoTasks(const VideoTaskContext& context,
                                                            int64_t userID,
                                                            const std::vector<int64_t>& ids);
int64_t ClearFailedVideoTasks(const VideoTaskContext& context, int64_t userID);

}  // namespace services
