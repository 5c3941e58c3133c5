/*
 * Maps video tasks onto their table and gives callers typed queries over it. Most functions only
 * pass this table to the templates shared with image tasks, so a change of their conditions
 * belongs there. Listing, counting and the search for unfinished tasks are put together here
 * instead.
 */
#include "backend/models/video_task.h"

#include "backend/models/live_counts.h"

namespace models {

const Table<VideoTask>& VideoTaskTable() {
  // The status default in SQL repeats the struct's initial value, kStatusPending; change both
  // together. The last list holds constraints on the whole table, here the link from user_id to
  // users.
  static const Table<VideoTask> table{
      "video_tasks",
      {
          {"user_id", "integer", "NOT NULL", "user_id", &VideoTask::UserID, IndexKind::kIndex},
          {"model_display", "text", "", "model_display", &VideoTask::ModelDisplay},
          {"model_name", "text", "", "model_name", &VideoTask::ModelName},
          {"prompt", "text", "", "prompt", &VideoTask::Prompt},
          {"aspect_ratio", "text", "", "aspect_ratio", &VideoTask::AspectRatio},
          {"duration", "text", "", "duration", &VideoTask::Duration},
          {"resolution", "text", "", "resolution", &VideoTask::Resolution},
          {"generation_mode", "text", "", "generation_mode", &VideoTask::GenerationMode},
          {"status", "text", "DEFAULT 'pending'", "status", &VideoTask::Status, IndexKind::kIndex},
          {"video_url", "text", "", "video_url", &VideoTask::VideoURL},
          {"local_path", "text", "", "local_path", &VideoTask::LocalPath},
          {"error", "text", "", "error", &VideoTask::Error},
          {"completed_at", "datetime", "", "completed_at", &VideoTask::CompletedAt},
          {"upstream_task_id", "text", "", "upstream_task_id", &VideoTask::UpstreamTaskID},
          {"submitted_at", "datetime", "", "submitted_at", &VideoTask::SubmittedAt},
      },
      {"CONSTRAINT fk_users_video_tasks FOREIGN KEY (user_id) REFERENCES users(id)"},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const VideoTask& task) { return ToJSON(VideoTaskTable(), task); }

platform::Result<std::vector<VideoTask>> FindSuccessVideoTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit) {
  // Pages continue from an id, not an offset, so rows that leave the set between calls do not
  // shift later pages. If a page ends at id 250, the next call passes 250.
  return FindSuccessTasksAfter(db, VideoTaskTable(), after_id, limit);
}

platform::Result<std::optional<VideoTask>> FindUserVideoTask(Database& db, int64_t user_id,
                                                             int64_t id) {
  // Both ids are int64_t, so swapping them would still compile; the user comes first.
  return FindUserTask(db, VideoTaskTable(), user_id, id);
}

platform::Result<std::vector<VideoTask>> FindUserSuccessVideoTasks(
    Database& db, int64_t user_id, const std::vector<int64_t>& ids) {
  return FindUserSuccessTasks(db, VideoTaskTable(), user_id, ids);
}

platform::Result<std::vector<VideoTask>> FindUserVideoTasksByIDs(Database& db, int64_t user_id,
                                                                 const std::vector<int64_t>& ids) {
  return FindUserTasksByIDs(db, VideoTaskTable(), user_id, ids);
}

platform::Result<std::vector<VideoTask>> FindUserVideoTasksByStatus(Database& db, int64_t user_id,
                                                                    std::string_view status) {
  return FindUserTasksByStatus(db, VideoTaskTable(), user_id, status);
}

platform::Result<int64_t> SoftDeleteUserVideoTasks(Database& db, int64_t user_id,
                                                   const std::vector<int64_t>& ids) {
  // An empty id list becomes the condition "0", which matches no row, so nothing is deleted.
  return SoftDeleteUserTasks(db, VideoTaskTable(), user_id, ids);
}

platform::Result<int64_t> SoftDeleteUserVideoTasksByStatus(Database& db, int64_t user_id,
                                                           std::string_view status) {
  // An empty status here matches only tasks whose status is empty, unlike in ListVideoTasks, where
  // it means every status.
  return SoftDeleteUserTasksByStatus(db, VideoTaskTable(), user_id, status);
}

platform::Result<int64_t> CountVideoTasks(Database& db, const VideoTaskListQuery& list) {
  // The limit and offset of the list are left out, so the total covers all pages.
  return CountLive(db, VideoTaskTable().name, list.user_id, list.status);
}

platform::Result<std::vector<VideoTask>> ListVideoTasks(Database& db,
                                                        const VideoTaskListQuery& list) {
  // Each condition is added together with its bind, which keeps the placeholders and values in the
  // same order.
  Query query{.where = "user_id = ?", .binds = {list.user_id}};
  if (!list.status.empty()) {
    query.where += " AND status = ?";
    query.binds.push_back(list.status);
  }
  // Ids are unique, so this order has no ties that could move a row between pages.
  query.order = "id DESC";
  query.limit = list.limit;
  query.offset = list.offset;
  return Find(db, VideoTaskTable(), query);
}

platform::Result<std::vector<VideoTask>> FindUnfinishedVideoTasks(Database& db) {
  // The index is named by hand, so the string must stay in step with the real name of the index on
  // status.
  return Find(db, VideoTaskTable(),
              Query{.where = "status IN (?, ?)",
                    .binds = {std::string(kStatusPending), std::string(kStatusRunning)},
                    .order = "id ASC",
                    .index = "idx_video_tasks_status"});
}

}  // namespace models
