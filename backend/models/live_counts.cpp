/*
 * Keeps a tally of a table's live rows per user and status, so that a total is a sum over a few
 * small rows. MigrateLiveCounts creates the tally with its indexes and triggers and then refills
 * it, so it has to run before CountLive reads for the same table. After that the triggers do the
 * upkeep inside the database.
 */
#include "backend/models/live_counts.h"

#include <fmt/format.h>

namespace models {

// An update takes the row out of its old count, then adds it to its new one: a live row going from
// pending to success turns counts of 5 and 2 into 4 and 3. A soft delete does only the first half,
// a restore only the second. `table` becomes part of SQL names, so it must be a plain identifier.
platform::Status MigrateLiveCounts(Database& db, std::string_view table) {
  // A NULL status is counted under "" (a list never filters on ""). Every
  // start counts afresh from the covering index, which the planner would
  // pass over for the one on deleted_at and a lookup per row.
  const std::string sql = fmt::format(R"(
CREATE TABLE IF NOT EXISTS {0}_live_counts (
  user_id integer NOT NULL,
  status text NOT NULL,
  live integer NOT NULL,
  PRIMARY KEY (user_id, status)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_{0}_live_user ON {0}(user_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_{0}_live_user_status ON {0}(user_id, status) WHERE deleted_at IS NULL;
CREATE TRIGGER IF NOT EXISTS {0}_live_insert AFTER INSERT ON {0}
WHEN NEW.deleted_at IS NULL AND NEW.user_id IS NOT NULL BEGIN
  INSERT INTO {0}_live_counts (user_id, status, live) VALUES (NEW.user_id, IFNULL(NEW.status, ''), 1)
  ON CONFLICT (user_id, status) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER IF NOT EXISTS {0}_live_update AFTER UPDATE OF user_id, status, deleted_at ON {0}
BEGIN
  UPDATE {0}_live_counts SET live = live - 1
  WHERE OLD.deleted_at IS NULL AND user_id = OLD.user_id AND status = IFNULL(OLD.status, '');
  INSERT INTO {0}_live_counts (user_id, status, live)
  SELECT NEW.user_id, IFNULL(NEW.status, ''), 1 WHERE NEW.deleted_at IS NULL AND NEW.user_id IS NOT NULL
  ON CONFLICT (user_id, status) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER IF NOT EXISTS {0}_live_delete AFTER DELETE ON {0}
WHEN OLD.deleted_at IS NULL BEGIN
  UPDATE {0}_live_counts SET live = live - 1
  WHERE user_id = OLD.user_id AND status = IFNULL(OLD.status, '');
END;
DELETE FROM {0}_live_counts;
INSERT INTO {0}_live_counts (user_id, status, live)
SELECT user_id, IFNULL(status, ''), sum(live) FROM (
  SELECT user_id, status, count(*) AS live FROM {0} INDEXED BY idx_{0}_live_user_status
  WHERE deleted_at IS NULL AND user_id IS NOT NULL GROUP BY user_id, status)
GROUP BY user_id, IFNULL(status, '');
)",
                                      table);
  // One transaction, since between the DELETE and the refill the counts are empty.
  auto migrated = db.InTransaction([&](SQLite::Database& connection) { connection.exec(sql); });
  if (!migrated.ok()) return platform::Error{fmt::format("{}: {}", table, migrated.message())};
  return platform::Ok();
}

platform::Result<int64_t> CountLive(Database& db, std::string_view table, int64_t user_id,
                                    std::string_view status) {
  // SUM over no rows is NULL, so a user without any counts gets 0 through IFNULL.
  std::string sql = fmt::format("SELECT IFNULL(SUM(live), 0) FROM {}_live_counts WHERE user_id = ?", table);
  std::vector<Value> binds{user_id};
  if (!status.empty()) {
    sql += " AND status = ?";
    binds.emplace_back(std::string(status));
  }
  int64_t count = 0;
  auto done = db.Query(sql, binds, [&](SQLite::Statement& row) { count = row.getColumn(0).getInt64(); });
  if (!done.ok()) return done.error();
  return count;
}

}  // namespace models
