#include "backend/models/image_task.h"

namespace models {

const Table<ImageTask>& ImageTaskTable() {
  static const Table<ImageTask> table{
      "image_tasks",
      {
          {"user_id", "integer", "NOT NULL", "user_id", &ImageTask::UserID, IndexKind::kIndex},
          {"model_display", "text", "", "model_display", &ImageTask::ModelDisplay},
          {"model_name", "text", "", "model_name", &ImageTask::ModelName},
          {"prompt", "text", "", "prompt", &ImageTask::Prompt},
          {"aspect_ratio", "text", "", "aspect_ratio", &ImageTask::AspectRatio},
          {"resolution", "text", "", "resolution", &ImageTask::Resolution},
          {"variant", "text", "", "variant", &ImageTask::Variant},
          {"task_mode", "text", "", "task_mode", &ImageTask::TaskMode},
          {"status", "text", "DEFAULT 'pending'", "status", &ImageTask::Status, IndexKind::kIndex},
          {"image_url", "text", "", "image_url", &ImageTask::ImageURL},
          {"local_path", "text", "", "local_path", &ImageTask::LocalPath},
          {"error", "text", "", "error", &ImageTask::Error},
          {"completed_at", "datetime", "", "completed_at", &ImageTask::CompletedAt},
      },
      {"CONSTRAINT fk_users_image_tasks FOREIGN KEY (user_id) REFERENCES users(id)"},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const ImageTask& task) { return ToJSON(ImageTaskTable(), task); }

}  // namespace models
