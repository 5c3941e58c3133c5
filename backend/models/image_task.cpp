#include "backend/models/image_task.h"

#include "backend/models/live_counts.h"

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

namespace {

// "column IN (?, ...)" with the ids appended to `binds`; never true for none.
std::string idListCondition(std::string_view column, const std::vector<int64_t>& ids,
                            std::vector<Value>& binds) {
  if (ids.empty()) return "0";
  std::string condition = std::string(column) + " IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    condition += i == 0 ? "?" : ", ?";
    binds.push_back(ids[i]);
  }
  return condition + ")";
}

}  // namespace

platform::Result<std::optional<ImageTask>> FindUserImageTask(Database& db, int64_t user_id,
                                                             int64_t id) {
  return First(db, ImageTaskTable(),
               Query{.where = "id = ? AND user_id = ?", .binds = {id, user_id}});
}

platform::Result<std::vector<ImageTask>> FindUserSuccessImageTasks(
    Database& db, int64_t user_id, const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id, std::string(kStatusSuccess)};
  std::string in = idListCondition("id", ids, binds);
  return Find(db, ImageTaskTable(),
              Query{.where = "user_id = ? AND status = ? AND " + in,
                    .binds = std::move(binds),
                    .order = "id DESC"});
}

platform::Result<std::vector<ImageTask>> FindSuccessImageTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit) {
  return Find(db, ImageTaskTable(),
              Query{.where = "status = ? AND id > ?",
                    .binds = {std::string(kStatusSuccess), after_id},
                    .order = "id ASC",
                    .limit = limit});
}

namespace {

Query listCondition(const ImageTaskListQuery& list) {
  Query query{.where = "user_id = ?", .binds = {list.user_id}};
  if (!list.status.empty()) {
    query.where += " AND status = ?";
    query.binds.push_back(list.status);
  }
  return query;
}

}  // namespace

platform::Result<int64_t> CountImageTasks(Database& db, const ImageTaskListQuery& list) {
  return CountLive(db, ImageTaskTable().name, list.user_id, list.status);
}

platform::Result<std::vector<ImageTask>> ListImageTasks(Database& db,
                                                        const ImageTaskListQuery& list) {
  Query query = listCondition(list);
  query.order = "id DESC";
  query.limit = list.limit;
  query.offset = list.offset;
  query.skip = {"image_url"};  // may hold a whole picture as a data address
  return Find(db, ImageTaskTable(), query);
}

platform::Result<std::vector<ImageTask>> FindUserImageTasksByIDs(Database& db, int64_t user_id,
                                                                 const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id};
  std::string in = idListCondition("id", ids, binds);
  return Find(
      db, ImageTaskTable(),
      Query{.where = "user_id = ? AND " + in, .binds = std::move(binds), .order = "id DESC"});
}

platform::Result<std::vector<ImageTask>> FindUserImageTasksByStatus(Database& db, int64_t user_id,
                                                                    std::string_view status) {
  return Find(db, ImageTaskTable(),
              Query{.where = "user_id = ? AND status = ?",
                    .binds = {user_id, std::string(status)},
                    .order = "id DESC"});
}

platform::Result<int64_t> SoftDeleteUserImageTasks(Database& db, int64_t user_id,
                                                   const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id};
  std::string in = idListCondition("id", ids, binds);
  return SoftDelete(db, ImageTaskTable(),
                    Query{.where = "user_id = ? AND " + in, .binds = std::move(binds)});
}

platform::Result<int64_t> SoftDeleteUserImageTasksByStatus(Database& db, int64_t user_id,
                                                           std::string_view status) {
  return SoftDelete(
      db, ImageTaskTable(),
      Query{.where = "user_id = ? AND status = ?", .binds = {user_id, std::string(status)}});
}

}  // namespace models
