#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/orm.h"
#include "backend/models/user_tasks.h"

namespace models {

// One image generation request and its outcome.
struct ImageTask : Model {
  int64_t UserID = 0;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string Resolution;
  std::string Variant;
  std::string TaskMode;
  std::string Status = kStatusPending;
  std::string ImageURL;
  std::string LocalPath;
  std::string Error;
  std::optional<Time> CompletedAt;
};

const Table<ImageTask>& ImageTaskTable();
nlohmann::ordered_json ToJSON(const ImageTask& task);

// The user's live task with that id; nothing for another user's or a deleted one.
platform::Result<std::optional<ImageTask>> FindUserImageTask(Database& db, int64_t user_id,
                                                             int64_t id);
// The user's live "success" tasks among `ids`, highest id first.
platform::Result<std::vector<ImageTask>> FindUserSuccessImageTasks(Database& db, int64_t user_id,
                                                                   const std::vector<int64_t>& ids);
// At most `limit` live "success" tasks of any user with an id above
// `after_id`, in ascending id order, for walking all of them page by page.
platform::Result<std::vector<ImageTask>> FindSuccessImageTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit);

// The task list of one user: an optional exact status, prompt text and
// model, newest first, paged.
struct ImageTaskListQuery {
  int64_t user_id = 0;
  std::string status;  // empty: every status
  int64_t limit = 50;
  int64_t offset = 0;
  std::string prompt_text;    // empty: any prompt; else prompts holding it (ASCII case ignored)
  std::string model_display;  // empty: any model; else exactly this stored display name
};
// Without prompt text or model the total comes from the kept live counts;
// the page reads every column but image_url, which stays empty.
platform::Result<int64_t> CountImageTasks(Database& db, const ImageTaskListQuery& query);
platform::Result<std::vector<ImageTask>> ListImageTasks(Database& db,
                                                        const ImageTaskListQuery& query);

// A list page with prompt text: the total of matches and the page's rows
// (every column but image_url), from one pass over the matches.
struct ImageTaskSearchPage {
  int64_t total = 0;
  std::vector<ImageTask> tasks;
};
platform::Result<ImageTaskSearchPage> SearchImageTasks(Database& db,
                                                       const ImageTaskListQuery& query);

// Prompt search over image tasks: an external-content FTS5 table with the
// trigram tokenizer over image_tasks.prompt, and an index for the model
// filter. Filled from the table when it is first made (an existing database
// gains it on its next start). A new row only joins a queue of rows to
// index: a submit's commit stays small, and the next prompt search indexes
// everything queued since in one transaction before it reads. Triggers keep
// the index and the queue in step with changed and removed rows.
platform::Status MigrateImageTaskSearch(Database& db);
// Indexes the queued rows now, as the next prompt search would.
platform::Status IndexQueuedImagePrompts(Database& db);

// The user's live tasks among `ids`, any status.
platform::Result<std::vector<ImageTask>> FindUserImageTasksByIDs(Database& db, int64_t user_id,
                                                                 const std::vector<int64_t>& ids);
// The user's live tasks with exactly this status.
platform::Result<std::vector<ImageTask>> FindUserImageTasksByStatus(Database& db, int64_t user_id,
                                                                    std::string_view status);
// Soft-deletes, in one statement, the user's live tasks among `ids` or with a status.
platform::Result<int64_t> SoftDeleteUserImageTasks(Database& db, int64_t user_id,
                                                   const std::vector<int64_t>& ids);
platform::Result<int64_t> SoftDeleteUserImageTasksByStatus(Database& db, int64_t user_id,
                                                           std::string_view status);

}  // namespace models
