#include "backend/models/image_task.h"

#include "backend/models/live_counts.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>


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

platform::Result<std::optional<ImageTask>> FindUserImageTask(Database& db, int64_t user_id,
                                                             int64_t id) {
  return FindUserTask(db, ImageTaskTable(), user_id, id);
}

platform::Result<std::vector<ImageTask>> FindUserSuccessImageTasks(
    Database& db, int64_t user_id, const std::vector<int64_t>& ids) {
  return FindUserSuccessTasks(db, ImageTaskTable(), user_id, ids);
}

platform::Result<std::vector<ImageTask>> FindSuccessImageTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit) {
  return FindSuccessTasksAfter(db, ImageTaskTable(), after_id, limit);
}

namespace {

// Trigrams need three characters; shorter text is looked for row by row.
constexpr size_t kMinIndexedCharacters = 3;

size_t utf8Characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The text as one FTS5 phrase: every character literal, quotes doubled.
std::string ftsPhrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + "\"";
}

// The text as a LIKE pattern matching it anywhere, its own % and _ literal.
std::string likeAnywhere(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

bool searchesIndex(const ImageTaskListQuery& list) {
  return utf8Characters(list.prompt_text) >= kMinIndexedCharacters;
}

}  // namespace

// In one transaction; with nothing queued, only a read.
platform::Status IndexQueuedImagePrompts(Database& db) {
  bool queued = false;
  auto looked = db.Read("SELECT 1 FROM image_tasks_fts_queue LIMIT 1", {},
                        [&](SQLite::Statement&) { queued = true; });
  if (!looked.ok() || !queued) return looked;
  return db.InTransaction([](SQLite::Database& connection) {
    connection.exec(R"(
INSERT INTO image_tasks_fts (rowid, prompt)
  SELECT id, prompt FROM image_tasks WHERE id IN (SELECT id FROM image_tasks_fts_queue) ORDER BY id;
DELETE FROM image_tasks_fts_queue;
)");
  });
}

namespace {

Query listCondition(const ImageTaskListQuery& list) {
  Query query{.where = "user_id = ?", .binds = {list.user_id}};
  if (!list.status.empty()) {
    query.where += " AND status = ?";
    query.binds.push_back(list.status);
  }
  if (!list.model_display.empty()) {
    query.where += " AND model_display = ?";
    query.binds.push_back(list.model_display);
  }
  if (!list.prompt_text.empty()) {
    if (searchesIndex(list)) {
      query.where += " AND id IN (SELECT rowid FROM image_tasks_fts WHERE image_tasks_fts MATCH ?)";
      query.binds.push_back(ftsPhrase(list.prompt_text));
    } else if (std::any_of(list.prompt_text.begin(), list.prompt_text.end(),
                           [](unsigned char c) { return std::isalpha(c) != 0; })) {
      // The same matching as the trigram index: ASCII letters in either case.
      query.where += " AND prompt LIKE ? ESCAPE '\\'";
      query.binds.push_back(likeAnywhere(list.prompt_text));
    } else {
      // Without letters, case plays no part and a plain search is quicker.
      query.where += " AND instr(prompt, ?) > 0";
      query.binds.push_back(list.prompt_text);
    }
  }
  return query;
}

}  // namespace

platform::Result<int64_t> CountImageTasks(Database& db, const ImageTaskListQuery& list) {
  if (list.prompt_text.empty() && list.model_display.empty()) {
    return CountLive(db, ImageTaskTable().name, list.user_id, list.status);
  }
  if (searchesIndex(list)) {
    if (auto indexed = IndexQueuedImagePrompts(db); !indexed.ok()) return indexed.error();
  }
  return Count(db, ImageTaskTable(), listCondition(list));
}

platform::Result<ImageTaskSearchPage> SearchImageTasks(Database& db,
                                                       const ImageTaskListQuery& list) {
  // One pass finds every match, newest first: its length is the total and
  // the page is a slice of it, so a search never reads the table twice.
  if (searchesIndex(list)) {
    if (auto indexed = IndexQueuedImagePrompts(db); !indexed.ok()) return indexed.error();
  }
  const Query condition = listCondition(list);
  // Text too short for the index is looked for in every live prompt of the
  // user: through the index that holds the prompts (and the other filtered
  // columns), half the reading of the table's rows; its order is not the
  // id's, so the ids are put in order here.
  const bool scan = !searchesIndex(list);
  const std::string sql = std::string("SELECT id FROM image_tasks") +
                          (scan ? " INDEXED BY idx_image_tasks_live_prompt" : "") + " WHERE " +
                          orm_detail::LiveCondition(condition.where) +
                          (scan ? "" : " ORDER BY id DESC");
  std::vector<int64_t> ids;
  auto scanned = db.Read(sql, condition.binds, [&](SQLite::Statement& row) {
    ids.push_back(row.getColumn(0).getInt64());
  });
  if (!scanned.ok()) return scanned.error();
  if (scan) std::sort(ids.begin(), ids.end(), std::greater<>());
  ImageTaskSearchPage page{.total = static_cast<int64_t>(ids.size())};
  if (list.offset < 0 || list.limit <= 0 || static_cast<uint64_t>(list.offset) >= ids.size()) {
    return page;
  }
  const size_t first = static_cast<size_t>(list.offset);
  const size_t last = std::min(ids.size(), first + static_cast<size_t>(list.limit));
  std::vector<Value> binds;
  const std::string in =
      IdListCondition("id", std::vector<int64_t>(ids.begin() + first, ids.begin() + last), binds);
  auto rows = Find(
      db, ImageTaskTable(),
      Query{.where = in, .binds = std::move(binds), .order = "id DESC", .skip = {"image_url"}});
  if (!rows.ok()) return rows.error();
  page.tasks = std::move(rows).value();
  return page;
}

platform::Status MigrateImageTaskSearch(Database& db) {
  std::set<std::string> present;
  auto looked = db.Query(
      "SELECT name FROM sqlite_master WHERE name IN "
      "('image_tasks_fts', 'image_tasks_fts_queue', 'image_tasks_fts_insert')",
      {}, [&](SQLite::Statement& row) { present.insert(row.getColumn(0).getString()); });
  if (!looked.ok()) return looked;
  std::string sql = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS image_tasks_fts USING fts5(
  prompt, content = 'image_tasks', content_rowid = 'id', tokenize = 'trigram');
CREATE TABLE IF NOT EXISTS image_tasks_fts_queue (id integer PRIMARY KEY);
)";
  // Rows written before the table existed are indexed once.
  if (!present.contains("image_tasks_fts")) {
    sql += "INSERT INTO image_tasks_fts (image_tasks_fts) VALUES ('rebuild');\n";
  }
  // Earlier builds indexed every row as it was inserted. Their index is
  // whole; their triggers make way for the queue's. If this database was
  // opened by such a build after it had a queue, rows may sit both in the
  // index and in the queue: it is indexed afresh.
  if (present.contains("image_tasks_fts_insert")) {
    sql += R"(
DROP TRIGGER image_tasks_fts_insert;
DROP TRIGGER IF EXISTS image_tasks_fts_delete;
DROP TRIGGER IF EXISTS image_tasks_fts_update;
)";
    if (present.contains("image_tasks_fts_queue")) {
      sql += R"(
INSERT INTO image_tasks_fts (image_tasks_fts) VALUES ('rebuild');
DELETE FROM image_tasks_fts_queue;
)";
    }
  }
  // A queued row is not in the index: removing or changing it only touches
  // the queue. A changed row that was indexed leaves the index and queues
  // again under its new values.
  sql += R"(
CREATE TRIGGER IF NOT EXISTS image_tasks_fts_enqueue AFTER INSERT ON image_tasks BEGIN
  INSERT OR IGNORE INTO image_tasks_fts_queue (id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS image_tasks_fts_delete AFTER DELETE ON image_tasks BEGIN
  INSERT INTO image_tasks_fts (image_tasks_fts, rowid, prompt)
    SELECT 'delete', OLD.id, OLD.prompt
    WHERE NOT EXISTS (SELECT 1 FROM image_tasks_fts_queue WHERE id = OLD.id);
  DELETE FROM image_tasks_fts_queue WHERE id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS image_tasks_fts_update AFTER UPDATE OF id, prompt ON image_tasks BEGIN
  INSERT INTO image_tasks_fts (image_tasks_fts, rowid, prompt)
    SELECT 'delete', OLD.id, OLD.prompt
    WHERE NOT EXISTS (SELECT 1 FROM image_tasks_fts_queue WHERE id = OLD.id);
  DELETE FROM image_tasks_fts_queue WHERE id = OLD.id;
  INSERT OR IGNORE INTO image_tasks_fts_queue (id) VALUES (NEW.id);
END;
CREATE INDEX IF NOT EXISTS idx_image_tasks_live_user_model
  ON image_tasks(user_id, model_display) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_image_tasks_live_prompt
  ON image_tasks(user_id, prompt, status, model_display) WHERE deleted_at IS NULL;
)";
  auto migrated = db.InTransaction([&](SQLite::Database& connection) { connection.exec(sql); });
  if (!migrated.ok()) return platform::Error{"image_tasks_fts: " + migrated.message()};
  return platform::Ok();
}

platform::Result<std::vector<ImageTask>> ListImageTasks(Database& db,
                                                        const ImageTaskListQuery& list) {
  if (searchesIndex(list)) {
    if (auto indexed = IndexQueuedImagePrompts(db); !indexed.ok()) return indexed.error();
  }
  Query query = listCondition(list);
  query.order = "id DESC";
  query.limit = list.limit;
  query.offset = list.offset;
  query.skip = {"image_url"};  // may hold a whole picture as a data address
  return Find(db, ImageTaskTable(), query);
}

platform::Result<std::vector<ImageTask>> FindUserImageTasksByIDs(Database& db, int64_t user_id,
                                                                 const std::vector<int64_t>& ids) {
  return FindUserTasksByIDs(db, ImageTaskTable(), user_id, ids);
}

platform::Result<std::vector<ImageTask>> FindUserImageTasksByStatus(Database& db, int64_t user_id,
                                                                    std::string_view status) {
  return FindUserTasksByStatus(db, ImageTaskTable(), user_id, status);
}

platform::Result<int64_t> SoftDeleteUserImageTasks(Database& db, int64_t user_id,
                                                   const std::vector<int64_t>& ids) {
  return SoftDeleteUserTasks(db, ImageTaskTable(), user_id, ids);
}

platform::Result<int64_t> SoftDeleteUserImageTasksByStatus(Database& db, int64_t user_id,
                                                           std::string_view status) {
  return SoftDeleteUserTasksByStatus(db, ImageTaskTable(), user_id, status);
}

}  // namespace models
