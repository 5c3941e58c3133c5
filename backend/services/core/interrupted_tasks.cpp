#include "backend/services/core/interrupted_tasks.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "backend/models/image_task.h"
#include "backend/models/time.h"
#include "backend/platform/log.h"

namespace services {
namespace detail {

int64_t MarkInterruptedTasks(SQLite::Database& db) {
  const std::string now = models::FormatDBTime(models::Now());
  constexpr const char* kSet =
      " SET status = ?, error = ?, completed_at = ?, updated_at = ? "
      "WHERE deleted_at IS NULL AND status IN (?, ?)";
  int64_t ended = 0;
  SQLite::Transaction transaction(db);
  for (const std::string& sql : {std::string("UPDATE image_tasks") + kSet,
                                std::string("UPDATE video_tasks") + kSet +
                                    " AND TRIM(COALESCE(upstream_task_id, '')) = ''"}) {
    SQLite::Statement statement(db, sql);
    int index = 0;
    for (const char* value : {models::kStatusFailed, kTaskInterrupted})
      statement.bind(++index, value);
    statement.bind(++index, now);
    statement.bind(++index, now);
    statement.bind(++index, models::kStatusPending);
    statement.bind(++index, models::kStatusRunning);
    ended += statement.exec();
  }
  transaction.commit();
  return ended;
}

}  // namespace detail

platform::Result<int64_t> MarkInterruptedTasks(models::Database& db) {
  return db.With([](SQLite::Database& connection) -> platform::Result<int64_t> {
    try {
      return detail::MarkInterruptedTasks(connection);
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  });
}

int64_t DrainTasks(TaskRunner& runner, models::Database& db, std::chrono::milliseconds limit,
                   const std::function<void()>& holding) {
  runner.Close();
  runner.WaitIdle(limit);
  return db.With([&](SQLite::Database& connection) -> int64_t {
    int64_t ended = 0;
    try {
      ended = detail::MarkInterruptedTasks(connection);
    } catch (const std::exception& e) {
      platform::Logf("中断任务标记失败: {}", e.what());
    }
    if (holding) holding();
    return ended;
  });
}

}  // namespace services
