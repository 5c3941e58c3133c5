#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/db.h"
#include "backend/models/time.h"
#include "backend/platform/result.h"

namespace models {

// The four fields every record starts with.
struct Model {
  int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
};

enum class IndexKind { kNone, kIndex, kUnique };

// One column of a record's table: its name, SQL type and constraints, the
// JSON key (empty: never in JSON) and the field it maps to.
template <typename T>
struct Column {
  using Field =
      std::variant<int64_t T::*, std::string T::*, bool T::*, Time T::*, std::optional<Time> T::*>;
  std::string_view name;
  std::string_view type;         // integer, text, numeric, datetime
  std::string_view constraints;  // such as "NOT NULL" or "DEFAULT 600"
  std::string_view json_key;
  Field field;
  IndexKind index = IndexKind::kNone;
};

// The common four columns, in every table first.
template <typename T>
std::vector<Column<T>> CommonColumns() {
  return {
      {"id", "integer", "PRIMARY KEY AUTOINCREMENT", "ID", static_cast<int64_t T::*>(&T::ID)},
      {"created_at", "datetime", "", "CreatedAt", static_cast<Time T::*>(&T::CreatedAt)},
      {"updated_at", "datetime", "", "UpdatedAt", static_cast<Time T::*>(&T::UpdatedAt)},
      {"deleted_at", "datetime", "", "DeletedAt",
       static_cast<std::optional<Time> T::*>(&T::DeletedAt), IndexKind::kIndex},
  };
}

// The common four columns followed by `own`.
template <typename T>
std::vector<Column<T>> WithCommonColumns(const std::vector<Column<T>>& own) {
  auto columns = CommonColumns<T>();
  columns.insert(columns.end(), own.begin(), own.end());
  return columns;
}

template <typename T>
class Table {
 public:
  Table(std::string_view name, std::vector<Column<T>> columns,
        std::vector<std::string> foreign_keys = {})
      : name(name),
        columns(std::move(columns)),
        foreign_keys(std::move(foreign_keys)),
        all_columns_(WithCommonColumns(this->columns)) {}

  const std::string_view name;
  const std::vector<Column<T>> columns;         // the record's own columns, after the common four
  const std::vector<std::string> foreign_keys;  // full CONSTRAINT clauses

  // The common four columns and the record's own, made with the table so
  // that every query and row of it reads the same list.
  const std::vector<Column<T>>& AllColumns() const { return all_columns_; }

 private:
  const std::vector<Column<T>> all_columns_;
};

// Conditions, order and paging of a query. The condition is SQL with "?"
// placeholders, written by the record's own functions; live rows only is
// always added.
struct Query {
  std::string where;
  std::vector<Value> binds;
  std::string order;
  int64_t limit = -1;
  int64_t offset = 0;
  // Columns Find leaves unread; their fields keep their defaults.
  std::vector<std::string_view> skip;
  // For Find: the index to read through, where the planner would take the
  // one on deleted_at (nearly every row) over a selective one.
  std::string_view index;
};

namespace orm_detail {

std::string LiveCondition(std::string_view where);
// A lookup that finds no row is logged like a failed statement.
void LogNotFound(std::string_view table);

// The common four columns followed by the record's own.
template <typename T>
const std::vector<Column<T>>& AllColumns(const Table<T>& table) {
  return table.AllColumns();
}

inline bool Skipped(std::string_view column, const std::vector<std::string_view>& skip) {
  for (std::string_view name : skip) {
    if (name == column) return true;
  }
  return false;
}

template <typename T>
std::string SelectList(const Table<T>& table, const std::vector<std::string_view>& skip) {
  std::string list;
  for (const auto& column : AllColumns(table)) {
    if (Skipped(column.name, skip)) continue;
    if (!list.empty()) list += ", ";
    list += column.name;
  }
  return list;
}

template <typename T>
T ReadRow(const Table<T>& table, SQLite::Statement& statement,
          const std::vector<std::string_view>& skip) {
  T record{};
  int index = 0;
  for (const auto& column : AllColumns(table)) {
    if (Skipped(column.name, skip)) continue;
    SQLite::Column value = statement.getColumn(index++);
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(record.*member)>;
          Member& out = record.*member;
          if constexpr (std::is_same_v<Member, int64_t>) {
            out = value.isNull() ? 0 : value.getInt64();
          } else if constexpr (std::is_same_v<Member, bool>) {
            out = !value.isNull() && value.getInt64() != 0;
          } else if constexpr (std::is_same_v<Member, std::string>) {
            out = value.isNull() ? std::string() : value.getString();
          } else if constexpr (std::is_same_v<Member, Time>) {
            out = value.isNull() ? Time{} : ParseDBTime(value.getString()).value_or(Time{});
          } else {
            if (value.isNull()) {
              out.reset();
            } else {
              out = ParseDBTime(value.getString());
            }
          }
        },
        column.field);
  }
  return record;
}

template <typename T>
Value FieldValue(const T& record, const typename Column<T>::Field& field) {
  return std::visit(
      [&](auto member) -> Value {
        const auto& v = record.*member;
        using Member = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<Member, int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<Member, bool>) {
          return static_cast<int64_t>(v ? 1 : 0);
        } else if constexpr (std::is_same_v<Member, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<Member, Time>) {
          return FormatDBTime(v);
        } else {
          if (!v) return nullptr;
          return FormatDBTime(*v);
        }
      },
      field);
}

}  // namespace orm_detail

// Live rows matching the query.
template <typename T>
platform::Result<std::vector<T>> Find(Database& db, const Table<T>& table, const Query& query) {
  std::string sql =
      "SELECT " + orm_detail::SelectList(table, query.skip) + " FROM " + std::string(table.name);
  if (!query.index.empty()) sql += " INDEXED BY " + std::string(query.index);
  sql += " WHERE " + orm_detail::LiveCondition(query.where);
  if (!query.order.empty()) sql += " ORDER BY " + query.order;
  if (query.limit >= 0 || query.offset > 0) {
    sql += " LIMIT " + std::to_string(query.limit) + " OFFSET " + std::to_string(query.offset);
  }
  std::vector<T> rows;
  auto status = db.Query(sql, query.binds, [&](SQLite::Statement& statement) {
    rows.push_back(orm_detail::ReadRow(table, statement, query.skip));
  });
  if (!status.ok()) return status.error();
  return rows;
}

// The first live row of the query, or nothing.
template <typename T>
platform::Result<std::optional<T>> First(Database& db, const Table<T>& table, Query query) {
  query.limit = 1;
  auto rows = Find(db, table, query);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) {
    orm_detail::LogNotFound(table.name);
    return std::optional<T>();
  }
  return std::optional<T>(std::move(rows->front()));
}

// How many live rows match.
template <typename T>
platform::Result<int64_t> Count(Database& db, const Table<T>& table, const Query& query) {
  std::string sql = "SELECT count(*) FROM " + std::string(table.name) + " WHERE " +
                    orm_detail::LiveCondition(query.where);
  int64_t count = 0;
  auto status =
      db.Query(sql, query.binds, [&](SQLite::Statement& s) { count = s.getColumn(0).getInt64(); });
  if (!status.ok()) return status.error();
  return count;
}

// The sum of an integer column over the live rows that match (0 for none).
template <typename T>
platform::Result<int64_t> Sum(Database& db, const Table<T>& table, std::string_view column,
                              const Query& query) {
  std::string sql = "SELECT COALESCE(SUM(" + std::string(column) + "), 0) FROM " +
                    std::string(table.name) + " WHERE " + orm_detail::LiveCondition(query.where);
  int64_t sum = 0;
  auto status =
      db.Query(sql, query.binds, [&](SQLite::Statement& s) { sum = s.getColumn(0).getInt64(); });
  if (!status.ok()) return status.error();
  return sum;
}

// Inserts the record with fresh creation and update times and fills its ID.
template <typename T>
platform::Status Create(Database& db, const Table<T>& table, T& record) {
  Time now = Now();
  if (record.CreatedAt == Time{}) record.CreatedAt = now;
  if (record.UpdatedAt == Time{}) record.UpdatedAt = now;
  std::string names;
  std::string marks;
  std::vector<Value> binds;
  for (const auto& column : orm_detail::AllColumns(table)) {
    if (column.name == "id") continue;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column.name;
    marks += "?";
    binds.push_back(orm_detail::FieldValue(record, column.field));
  }
  auto id = db.Insert(
      "INSERT INTO " + std::string(table.name) + " (" + names + ") VALUES (" + marks + ")", binds);
  if (!id.ok()) return id.error();
  record.ID = *id;
  return platform::Ok();
}

// One column change of an update.
struct Assignment {
  std::string column;
  Value value;
};

// Updates the given columns of the live rows that match, refreshing
// updated_at (the time of the call); returns how many rows changed.
template <typename T>
platform::Result<int64_t> Update(Database& db, const Table<T>& table, const Query& query,
                                 const std::vector<Assignment>& changes,
                                 Commit commit = Commit::kNow) {
  std::string sets;
  std::vector<Value> binds;
  for (const auto& change : changes) {
    sets += change.column + " = ?, ";
    binds.push_back(change.value);
  }
  sets += "updated_at = ?";
  binds.push_back(FormatDBTime(Now()));
  binds.insert(binds.end(), query.binds.begin(), query.binds.end());
  return db.Exec("UPDATE " + std::string(table.name) + " SET " + sets + " WHERE " +
                     orm_detail::LiveCondition(query.where),
                 binds, commit);
}

// Marks the matching live rows deleted; returns how many.
template <typename T>
platform::Result<int64_t> SoftDelete(Database& db, const Table<T>& table, const Query& query) {
  std::vector<Value> binds{FormatDBTime(Now())};
  binds.insert(binds.end(), query.binds.begin(), query.binds.end());
  return db.Exec("UPDATE " + std::string(table.name) + " SET deleted_at = ? WHERE " +
                     orm_detail::LiveCondition(query.where),
                 binds);
}

// The record's JSON: the common four first, then its own keys in table order.
template <typename T>
nlohmann::ordered_json ToJSON(const Table<T>& table, const T& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& column : orm_detail::AllColumns(table)) {
    if (column.json_key.empty()) continue;
    std::string key(column.json_key);
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          using Member = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<Member, Time>) {
            out[key] = FormatRFC3339(v);
          } else if constexpr (std::is_same_v<Member, std::optional<Time>>) {
            out[key] =
                v ? nlohmann::ordered_json(FormatRFC3339(*v)) : nlohmann::ordered_json(nullptr);
          } else {
            out[key] = v;
          }
        },
        column.field);
  }
  return out;
}

// Describes how to create and extend a table, for the migration.
struct TableSchema {
  std::string name;
  struct ColumnSchema {
    std::string name;
    std::string definition;  // type and constraints
    IndexKind index;
  };
  std::vector<ColumnSchema> columns;
  std::vector<std::string> foreign_keys;
};

template <typename T>
TableSchema SchemaOf(const Table<T>& table) {
  TableSchema schema{std::string(table.name), {}, table.foreign_keys};
  for (const auto& column : orm_detail::AllColumns(table)) {
    std::string definition(column.type);
    if (!column.constraints.empty()) definition += " " + std::string(column.constraints);
    schema.columns.push_back({std::string(column.name), definition, column.index});
  }
  return schema;
}

// Creates the table when missing, else adds missing columns; then creates
// missing indexes. Never drops anything.
platform::Status MigrateTable(Database& db, const TableSchema& schema);

}  // namespace models
