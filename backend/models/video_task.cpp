#include "backend/models/video_task.h"

namespace models {

const Table<VideoTask>& VideoTaskTable() {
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
      },
      {"CONSTRAINT fk_users_video_tasks FOREIGN KEY (user_id) REFERENCES users(id)"},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const VideoTask& task) { return ToJSON(VideoTaskTable(), task); }

platform::Result<std::vector<VideoTask>> FindSuccessVideoTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit) {
  return Find(db, VideoTaskTable(),
              Query{.where = "status = ? AND id > ?",
                    .binds = {std::string(kStatusSuccess), after_id},
                    .order = "id ASC",
                    .limit = limit});
}

}  // namespace models
