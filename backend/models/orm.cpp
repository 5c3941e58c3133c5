/*
 * Holds the parts of the record layer that don't depend on a record type: the live-row condition,
 * the log line for a failed lookup and the migration of a table. The migration compares the schema
 * with the columns the database reports, creates or extends the table, and makes the indexes last.
 */
#include "backend/models/orm.h"

#include <set>

#include "backend/platform/log.h"

namespace models {
namespace orm_detail {

std::string LiveCondition(std::string_view where) {
  // The parentheses keep an OR in the caller's condition together. Without them "a = 1 OR b = 2"
  // would let deleted rows with a = 1 through, as AND binds tighter.
  if (where.empty()) return "deleted_at IS NULL";
  return "(" + std::string(where) + ") AND deleted_at IS NULL";
}

void LogNotFound(std::string_view table) {
  platform::LogStdout("[db] record not found in " + std::string(table));
}

}  // namespace orm_detail

namespace {

// SQLite refuses to add a NOT NULL column without a default to a table that
// may hold rows; give such columns the zero value of their type.
std::string addableDefinition(const std::string& definition) {
  if (definition.find("NOT NULL") == std::string::npos ||
      definition.find("DEFAULT") != std::string::npos) {
    return definition;
  }
  // "text NOT NULL" becomes "text NOT NULL DEFAULT ''", and "integer NOT NULL" gets DEFAULT 0.
  bool text = definition.rfind("text", 0) == 0;
  return definition + (text ? " DEFAULT ''" : " DEFAULT 0");
}

}  // namespace

platform::Status MigrateTable(Database& db, const TableSchema& schema) {
  std::set<std::string> existing;
  auto status =
      db.Query("SELECT name FROM pragma_table_info(?)", {schema.name},
               [&](SQLite::Statement& s) { existing.insert(s.getColumn(0).getString()); });
  if (!status.ok()) return status;

  if (existing.empty()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + schema.name + " (";
    bool first = true;
    for (const auto& column : schema.columns) {
      if (!first) sql += ", ";
      first = false;
      sql += column.name + " " + column.definition;
    }
    // SQLite takes table constraints only after the last column definition.
    for (const auto& key : schema.foreign_keys) sql += ", " + key;
    sql += ")";
    if (auto created = db.Exec(sql); !created.ok()) return created.error();
  } else {
    // Columns are matched by name alone: a changed type, constraint or foreign key doesn't reach
    // an existing table.
    for (const auto& column : schema.columns) {
      if (existing.count(column.name)) continue;
      auto added = db.Exec("ALTER TABLE " + schema.name + " ADD COLUMN " + column.name + " " +
                           addableDefinition(column.definition));
      if (!added.ok()) return added.error();
    }
  }

  // Runs after the columns are in place, since an index may cover one just added. IF NOT EXISTS
  // goes by the index name, so switching a column from kIndex to kUnique leaves its old index as
  // it is.
  for (const auto& column : schema.columns) {
    if (column.index == IndexKind::kNone) continue;
    std::string index = "idx_" + schema.name + "_" + column.name;
    std::string sql =
        std::string("CREATE ") + (column.index == IndexKind::kUnique ? "UNIQUE " : "") +
        "INDEX IF NOT EXISTS " + index + " ON " + schema.name + "(" + column.name + ")";
    if (auto made = db.Exec(sql); !made.ok()) return made.error();
  }
  return platform::Ok();
}

}  // namespace models
