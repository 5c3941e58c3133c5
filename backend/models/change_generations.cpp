/*
 * Counts the changes made to a table inside SQLite itself, so a reader can tell whether rows have
 * changed by comparing two numbers instead of reading the table. MigrateChangeGeneration creates
 * the counter, its triggers and a second table of named stamps, so it has to run before the other
 * functions, which query those tables. The stamps are text chosen by the caller and are not
 * touched by the triggers.
 */
#include "backend/models/change_generations.h"

#include <fmt/format.h>

namespace models {

// `table` is formatted straight into the SQL, as an identifier and inside quotes, so it must be a
// plain table name from the code. Running this at every start is fine, as what already exists is
// kept.
platform::Status MigrateChangeGeneration(Database& db, std::string_view table) {
  const std::string triggers[] = {fmt::format("{}_generation_insert", table),
                                  fmt::format("{}_generation_update", table),
                                  fmt::format("{}_generation_delete", table)};
  // The triggers fire per row, so deleting three rows adds 3, and the count commits or rolls back
  // together with the change. They only update an existing counter row, which is why one is seeded
  // below.
  const std::string sql = fmt::format(R"(
CREATE TABLE IF NOT EXISTS change_generations (
  name text PRIMARY KEY,
  generation integer NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_stamps (
  name text PRIMARY KEY,
  stamp text NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS {1} AFTER INSERT ON {0} BEGIN
  UPDATE change_generations SET generation = generation + 1 WHERE name = '{0}';
END;
CREATE TRIGGER IF NOT EXISTS {2} AFTER UPDATE ON {0} BEGIN
  UPDATE change_generations SET generation = generation + 1 WHERE name = '{0}';
END;
CREATE TRIGGER IF NOT EXISTS {3} AFTER DELETE ON {0} BEGIN
  UPDATE change_generations SET generation = generation + 1 WHERE name = '{0}';
END;
)",
                                      table, triggers[0], triggers[1], triggers[2]);
  // One transaction covers the check, the triggers and the seed. Were the triggers committed
  // without the seed, the next start would find all three and keep a stale count.
  auto migrated = db.InTransaction([&](SQLite::Database& connection) {
    // Must run before the triggers are created, since afterwards all three would be found.
    SQLite::Statement looked(
        connection, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?, ?, ?)");
    for (int i = 0; i < 3; ++i) looked.bind(i + 1, triggers[i]);
    looked.executeStep();
    // With 3 present the stored count stays; with 2, say, it is replaced by a random start from 0
    // to 2^48 - 1, very unlikely to match a number read earlier.
    const int present = looked.getColumn(0).getInt();
    looked.reset();
    connection.exec(sql);
    // A trigger that was missing may have let changes go uncounted. The
    // start stays far below the largest integer, where counting on would
    // turn the number into a float that no longer moves.
    SQLite::Statement seed(connection,
                           fmt::format("INSERT OR {} INTO change_generations (name, generation) "
                                       "VALUES (?, random() & 281474976710655)",
                                       present == 3 ? "IGNORE" : "REPLACE"));
    seed.bind(1, std::string(table));
    seed.exec();
  });
  if (!migrated.ok()) {
    return platform::Error{fmt::format("{} generation: {}", table, migrated.message())};
  }
  return platform::Ok();
}

// An empty optional means the table has no counter, which is not an error; a failed query is.
platform::Result<std::optional<int64_t>> ChangeGeneration(Database& db, std::string_view table) {
  std::optional<int64_t> generation;
  auto read = db.Query("SELECT generation FROM change_generations WHERE name = ?",
                       {std::string(table)},
                       [&](SQLite::Statement& row) { generation = row.getColumn(0).getInt64(); });
  if (!read.ok()) return read.error();
  return generation;
}

platform::Result<std::optional<std::string>> StoredSyncStamp(Database& db, std::string_view name) {
  std::optional<std::string> stamp;
  auto read = db.Query("SELECT stamp FROM sync_stamps WHERE name = ?", {std::string(name)},
                       [&](SQLite::Statement& row) { stamp = row.getColumn(0).getString(); });
  if (!read.ok()) return read.error();
  return stamp;
}

// Passing no stamp deletes the row, so StoredSyncStamp then returns an empty optional.
platform::Status StoreSyncStamp(Database& db, std::string_view name,
                                const std::optional<std::string>& stamp) {
  auto written =
      stamp ? db.Exec("INSERT OR REPLACE INTO sync_stamps (name, stamp) VALUES (?, ?)",
                      {std::string(name), *stamp})
            : db.Exec("DELETE FROM sync_stamps WHERE name = ?", {std::string(name)});
  if (!written.ok()) return written.error();
  return platform::Ok();
}

}  // namespace models
