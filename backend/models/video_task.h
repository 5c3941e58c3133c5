#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/image_task.h"
#include "backend/models/orm.h"

namespace models {

// One video generation request and its outcome.
struct VideoTask : Model {
  int64_t UserID = 0;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string Duration;
  std::string Resolution;
  std::string GenerationMode;
  std::string Status = kStatusPending;
  std::string VideoURL;
  std::string LocalPath;
  std::string Error;
  std::optional<Time> CompletedAt;
  // The upstream's id of the task and when it was accepted, kept so that a
  // restart can pick the task up again instead of losing what was paid for.
  std::string UpstreamTaskID;
  std::optional<Time> SubmittedAt;
};

const Table<VideoTask>& VideoTaskTable();
nlohmann::ordered_json ToJSON(const VideoTask& task);

// At most `limit` live "success" tasks of any user with an id above
// `after_id`, in ascending id order, for walking all of them page by page.
platform::Result<std::vector<VideoTask>> FindSuccessVideoTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit);

// The user's live task with that id; nothing for another user's or a deleted one.
platform::Result<std::optional<VideoTask>> FindUserVideoTask(Database& db, int64_t user_id,
                                                             int64_t id);
// The user's live "success" tasks among `ids`, highest id first.
platform::Result<std::vector<VideoTask>> FindUserSuccessVideoTasks(Database& db, int64_t user_id,
                                                                   const std::vector<int64_t>& ids);
// The user's live tasks among `ids`, any status.
platform::Result<std::vector<VideoTask>> FindUserVideoTasksByIDs(Database& db, int64_t user_id,
                                                                 const std::vector<int64_t>& ids);
// The user's live tasks with exactly this status.
platform::Result<std::vector<VideoTask>> FindUserVideoTasksByStatus(Database& db, int64_t user_id,
                                                                    std::string_view status);
// Soft-deletes, in one statement, the user's live tasks among `ids` or with a status.
platform::Result<int64_t> SoftDeleteUserVideoTasks(Database& db, int64_t user_id,
                                                   const std::vector<int64_t>& ids);
platform::Result<int64_t> SoftDeleteUserVideoTasksByStatus(Database& db, int64_t user_id,
                                                           std::string_view status);

// The task list of one user: an optional exact status, newest first, paged.
struct VideoTaskListQuery {
  int64_t user_id = 0;
  std::string status;  // empty: every status
  int64_t limit = 50;
  int64_t offset = 0;
};
// The total comes from the kept live counts.
platform::Result<int64_t> CountVideoTasks(Database& db, const VideoTaskListQuery& query);
platform::Result<std::vector<VideoTask>> ListVideoTasks(Database& db,
                                                        const VideoTaskListQuery& query);

// Live tasks of every user still "pending" or "running", oldest first.
platform::Result<std::vector<VideoTask>> FindUnfinishedVideoTasks(Database& db);

}  // namespace models
