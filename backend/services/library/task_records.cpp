/*
 * Handles the record side of both task kinds: it stores pending tasks, answers list pages and
 * deletes tasks with their files. A list request builds a stamp from the database and the output
 * folder, looks for a kept answer under that stamp, and otherwise reads the rows, builds the JSON
 * text and keeps it if the stamp covers what it shows. The delete calls pick the kind's table,
 * look up the user's rows, remove their files through RemoveTaskFile and then soft-delete the
 * rows.
 */
#include "backend/services/library/task_records.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/image/thumbnails.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

// The refusal text in BatchDeleteUserTasks spells out this number, so change both together.
constexpr size_t kMaxBatchDelete = 200;

// The state a list answer is made from, or nothing when it cannot be named
// (then the answer is made afresh and not kept).
std::optional<std::string> listStamp(const AppState& state, TaskKind kind,
                                     const std::string& outputDir) {
  auto tasks = state.db.ChangeStamp();
  if (!tasks.ok()) return std::nullopt;
  auto folder = platform::SettledFolderStamp(outputDir);
  if (!folder) return std::nullopt;
  // The raw setting is part of the stamp besides the folder derived from it, so an edit to the
  // setting drops the kept answers even when it leads to the same folder.
  return *tasks + "|" + *folder + "|" + outputDir + "|" + state.dirs.*NamesOf(kind).output_setting;
}

AnswerCache* listAnswers(const AppState& state, TaskKind kind) {
  // The cache stays owned by the state and may be null, which KeptTaskListAnswer checks before
  // using it.
  return (kind == TaskKind::kImage ? state.image_list_answers : state.video_list_answers).get();
}

// Removes the files of `tasks` and then soft-deletes with `softDelete`; how
// many tasks there were.
template <typename Task>
size_t removeAll(const AppState& state, TaskKind kind,
                 const platform::Result<std::vector<Task>>& found,
                 const std::function<void()>& softDelete) {
  const size_t count = found.ok() ? found->size() : 0;
  if (found.ok()) {
    // The files go first, while the rows that name them are at hand; a failed lookup removes no
    // files and counts as 0.
    for (const Task& task : *found) RemoveTaskFile(state.dirs, kind, task.ID, task.LocalPath);
  }
  softDelete();
  return count;
}

// The kind's table, for the shared lookups.
template <typename Task>
size_t batchDelete(const AppState& state, const models::Table<Task>& table, int64_t userID,
                   TaskKind kind, const std::vector<int64_t>& ids) {
  // The lookup runs as an argument, so the rows are read before the lambda soft-deletes them. The
  // count is of rows found, not of rows deleted.
  return removeAll<Task>(state, kind, models::FindUserTasksByIDs(state.db, table, userID, ids),
                         [&] { (void)models::SoftDeleteUserTasks(state.db, table, userID, ids); });
}

template <typename Task>
size_t clearFailed(const AppState& state, const models::Table<Task>& table, int64_t userID,
                   TaskKind kind) {
  return removeAll<Task>(
      state, kind, models::FindUserTasksByStatus(state.db, table, userID, models::kStatusFailed),
      [&] {
        (void)models::SoftDeleteUserTasksByStatus(state.db, table, userID, models::kStatusFailed);
      });
}

template <typename Task>
bool deleteOne(const AppState& state, const models::Table<Task>& table, int64_t userID,
               TaskKind kind, int64_t id) {
  auto task = models::FindUserTask(state.db, table, userID, id);
  // The first test catches a failed query, the second an empty result; both read as no such task.
  if (!task.ok() || !*task) return false;
  RemoveTaskFile(state.dirs, kind, (*task)->ID, (*task)->LocalPath);
  (void)models::SoftDeleteUserTasks(state.db, table, userID, {(*task)->ID});
  return true;
}

int64_t integerOr(const std::optional<std::string>& text, int64_t fallback) {
  if (!text) return fallback;
  return platform::ParseInteger(*text).value_or(0);
}

}  // namespace

TaskPageBounds ListPageBounds(const std::optional<std::string>& limit,
                              const std::optional<std::string>& page) {
  // Unreadable text arrives as 0 and the checks below turn it into the default: limit "abc"
  // becomes 0 and then 50, limit "5000" is cut to 999, and page "-3" becomes 1.
  TaskPageBounds bounds{.limit = integerOr(limit, 50), .page = integerOr(page, 1)};
  if (bounds.limit <= 0) bounds.limit = 50;
  if (bounds.limit > 999) bounds.limit = 999;
  if (bounds.page <= 0) bounds.page = 1;
  return bounds;
}

std::string TaskModelDisplay(TaskKind kind, std::string_view family) {
  const nlohmann::json* config =
      kind == TaskKind::kImage ? FindImageModelConfig(family) : FindVideoModelConfig(family);
  // An unknown family, or a display_name that is missing or not a string, falls through to the
  // family text.
  if (config != nullptr) {
    auto name = config->find("display_name");
    if (name != config->end() && name->is_string()) return name->get<std::string>();
  }
  return std::string(family);
}

template <typename Task>
Outcome<int64_t> StorePendingTask(const AppState& state, const models::Table<Task>& table,
                                  Task& task) {
  if (state.runner->Closed()) return Failure{FailureKind::kUnavailable, kServerStopping};
  task.Status = models::kStatusPending;
  if (!models::Create(state.db, table, task).ok()) {
    return Failure{FailureKind::kLocal, "创建任务失败"};
  }
  return task.ID;
}

// The template's body is only in this source file, so these instantiations are what other sources
// link against; a new task type needs its own one.
template Outcome<int64_t> StorePendingTask<models::ImageTask>(
    const AppState&, const models::Table<models::ImageTask>&, models::ImageTask&);
template Outcome<int64_t> StorePendingTask<models::VideoTask>(
    const AppState&, const models::Table<models::VideoTask>&, models::VideoTask&);

nlohmann::ordered_json ShownTask(nlohmann::ordered_json record, const std::string& localPath,
                                 std::string cleanedError, std::string storedError) {
  // Assigning to a key that an ordered_json already has keeps its place, while a new key goes to
  // the end, so the order of these lines matters for keys the record lacks.
  record["local_path"] = localPath;
  record["error"] = std::move(cleanedError);
  record["raw_error"] = std::move(storedError);
  return record;
}

template <typename Task>
std::optional<std::string> KeptTaskListAnswer(
    const AppState& state, TaskKind kind, const TaskListPage& request,
    const std::function<TaskListRows<Task>()>& read,
    const std::function<nlohmann::ordered_json(const Task&, const std::string&)>& entry,
    ListRead how) {
  const std::string outputDir = TaskOutputDir(state.dirs, kind);
  // The stamp is taken before the rows are read: if a task changes in between, the answer is kept
  // under the older stamp, and requests with the newer stamp do not find it.
  const std::optional<std::string> stamp = listStamp(state, kind, outputDir);
  // The filters come last because they are free text; user 7, limit 50 and page 2 give a key
  // starting with 7|50|2|.
  const std::string key =
      fmt::format("{}|{}|{}|{}", request.user_id, request.limit, request.page, request.filters);
  AnswerCache* answers = listAnswers(state, kind);
  if (stamp && answers != nullptr) {
    if (auto kept = answers->Get(*stamp, key)) return *kept;
  }
  // This return comes before read(), so a kept-only caller never triggers it. Having no stamp
  // counts as nothing kept.
  if (how == ListRead::kKeptOnly) return std::nullopt;

  TaskListRows<Task> rows = read();
  // A failed read leaves this array empty; the text is still returned but not kept, so the next
  // request reads again.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // A kept answer may only depend on entries directly in the output folder,
  // which its stamp covers: a page with a stored path pointing anywhere else
  // (whether that file exists or not) is made afresh every time.
  bool keep = stamp.has_value() && rows.tasks.ok();
  if (rows.tasks.ok()) {
    for (const Task& task : *rows.tasks) {
      // Once keep is false, the path check is skipped for the remaining rows. A blank stored path
      // does not rule out keeping.
      if (keep && !platform::TrimSpace(task.LocalPath).empty()) {
        const std::string stored =
            resolveGeneratedOutputPath(task.LocalPath, outputDir, state.dirs.project_root);
        // A file in a subfolder has that subfolder as its parent, so it fails this comparison just
        // like a path elsewhere.
        keep = !stored.empty() && platform::ParentDir(stored) == outputDir;
      }
      entries.push_back(
          entry(task, ResolveTaskLocalPath(state.dirs, kind, task.LocalPath, task.ID, outputDir)));
    }
  }
  nlohmann::ordered_json answer;
  answer["page"] = request.page;
  answer["page_size"] = request.limit;
  answer["tasks"] = std::move(entries);
  answer["total"] = rows.total;
  // The same text as a JSON answer would carry: invalid UTF-8 is replaced.
  std::string body = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // keep starts from stamp.has_value() and can only turn false after that, so *stamp is valid
  // here.
  if (keep && answers != nullptr) answers->Put(*stamp, key, body);
  return body;
}

template std::optional<std::string> KeptTaskListAnswer<models::ImageTask>(
    const AppState&, TaskKind, const TaskListPage&,
    const std::function<TaskListRows<models::ImageTask>()>&,
    const std::function<nlohmann::ordered_json(const models::ImageTask&, const std::string&)>&,
    ListRead);
template std::optional<std::string> KeptTaskListAnswer<models::VideoTask>(
    const AppState&, TaskKind, const TaskListPage&,
    const std::function<TaskListRows<models::VideoTask>()>&,
    const std::function<nlohmann::ordered_json(const models::VideoTask&, const std::string&)>&,
    ListRead);

void RemoveTaskFile(const Directories& dirs, TaskKind kind, int64_t id,
                    std::string_view localPath) {
  // Small versions are looked up by task id, not by path, so they are removed even when the checks
  // below leave the file itself in place.
  if (NamesOf(kind).pictures) RemoveThumbnails(dirs, ThumbnailOwner::kImageTask, id);
  auto path = SafeTaskLocalPath(dirs, kind, localPath);
  if (!path || !DeletableOutputFile(dirs, *path)) return;
  // The error_code form does not throw, so a file that is already gone or in use does not stop the
  // caller from deleting the record.
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

bool DeleteUserTask(const AppState& state, int64_t userID, TaskKind kind, int64_t id) {
  // Both arms call the same template; the branch is needed because the two tables have different
  // types.
  return kind == TaskKind::kImage ? deleteOne(state, models::ImageTaskTable(), userID, kind, id)
                                  : deleteOne(state, models::VideoTaskTable(), userID, kind, id);
}

Outcome<size_t> BatchDeleteUserTasks(const AppState& state, int64_t userID, TaskKind kind,
                                     const std::vector<int64_t>& ids) {
  const std::string refused(NamesOf(kind).select_to_delete);
  if (ids.empty()) return Failure{FailureKind::kBadInput, refused};
  // The ids are checked before their number, so 300 ids with a negative one among them get the
  // selection message. Zero passes.
  for (int64_t id : ids) {
    if (id < 0) return Failure{FailureKind::kBadInput, refused};
  }
  // Repeated ids count towards the limit: 200 entries pass, 201 are refused.
  if (ids.size() > kMaxBatchDelete) {
    return Failure{FailureKind::kBadInput, "delete up to 200 records at once"};
  }
  return kind == TaskKind::kImage ? batchDelete(state, models::ImageTaskTable(), userID, kind, ids)
                                  : batchDelete(state, models::VideoTaskTable(), userID, kind, ids);
}

size_t ClearFailedUserTasks(const AppState& state, int64_t userID, TaskKind kind) {
  // Unlike the batch call this has no upper limit, since the rows are chosen by their status and
  // not by a list from the caller.
  return kind == TaskKind::kImage ? clearFailed(state, models::ImageTaskTable(), userID, kind)
                                  : clearFailed(state, models::VideoTaskTable(), userID, kind);
}

}  // namespace services
