#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/orm.h"

namespace models {

// The lookups that image and video tasks share, over either task table.
// Image and video tasks carry the same status values and the same user_id,
// id and status columns.

// Task status values shared by image and video tasks.
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";

// "column IN (?, ...)" with the ids appended to `binds`; never true for none.
std::string IdListCondition(std::string_view column, const std::vector<int64_t>& ids,
                            std::vector<Value>& binds);

// The user's live task with that id; nothing for another user's or a deleted one.
template <typename Task>
platform::Result<std::optional<Task>> FindUserTask(Database& db, const Table<Task>& table,
                                                   int64_t user_id, int64_t id) {
  return First(db, table, Query{.where = "id = ? AND user_id = ?", .binds = {id, user_id}});
}

// The user's live "success" tasks among `ids`, highest id first.
template <typename Task>
platform::Result<std::vector<Task>> FindUserSuccessTasks(Database& db, const Table<Task>& table,
                                                         int64_t user_id,
                                                         const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id, std::string(kStatusSuccess)};
  std::string in = IdListCondition("id", ids, binds);
  return Find(db, table,
              Query{.where = "user_id = ? AND status = ? AND " + in,
                    .binds = std::move(binds),
                    .order = "id DESC"});
}

// At most `limit` live "success" tasks of any user with an id above
// `after_id`, in ascending id order, for walking all of them page by page.
template <typename Task>
platform::Result<std::vector<Task>> FindSuccessTasksAfter(Database& db, const Table<Task>& table,
                                                          int64_t after_id, int64_t limit) {
  return Find(db, table,
              Query{.where = "status = ? AND id > ?",
                    .binds = {std::string(kStatusSuccess), after_id},
                    .order = "id ASC",
                    .limit = limit});
}

// The user's live tasks among `ids`, any status, highest id first.
template <typename Task>
platform::Result<std::vector<Task>> FindUserTasksByIDs(Database& db, const Table<Task>& table,
                                                       int64_t user_id,
                                                       const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id};
  std::string in = IdListCondition("id", ids, binds);
  return Find(
      db, table,
      Query{.where = "user_id = ? AND " + in, .binds = std::move(binds), .order = "id DESC"});
}

// The user's live tasks with exactly this status, highest id first.
template <typename Task>
platform::Result<std::vector<Task>> FindUserTasksByStatus(Database& db, const Table<Task>& table,
                                                          int64_t user_id,
                                                          std::string_view status) {
  return Find(db, table,
              Query{.where = "user_id = ? AND status = ?",
                    .binds = {user_id, std::string(status)},
                    .order = "id DESC"});
}

// Soft-deletes, in one statement, the user's live tasks among `ids` or with a status.
template <typename Task>
platform::Result<int64_t> SoftDeleteUserTasks(Database& db, const Table<Task>& table,
                                              int64_t user_id, const std::vector<int64_t>& ids) {
  std::vector<Value> binds{user_id};
  std::string in = IdListCondition("id", ids, binds);
  return SoftDelete(db, table, Query{.where = "user_id = ? AND " + in, .binds = std::move(binds)});
}
template <typename Task>
platform::Result<int64_t> SoftDeleteUserTasksByStatus(Database& db, const Table<Task>& table,
                                                      int64_t user_id, std::string_view status) {
  return SoftDelete(
      db, table,
      Query{.where = "user_id = ? AND status = ?", .binds = {user_id, std::string(status)}});
}

}  // namespace models
