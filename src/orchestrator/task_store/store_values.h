#pragma once
// Conversions shared by the task journal's operations: unsigned numbers to
// and from SQLite's signed integers, and JSON columns to and from values.

#include <cstdint>
#include <string>
#include <string_view>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// A revision (or generation) as a SQL parameter. Above 2^63-1 it cannot be
// bound: CorruptValue {"revision", its decimal text}.
TaskStoreResult<std::int64_t> revision_param(std::uint64_t revision);

// A stored integer read back as unsigned. Negative: CorruptValue {field,
// "-" and the digits}.
TaskStoreResult<std::uint64_t> stored_unsigned(std::int64_t value, std::string_view field);

// Parses a stored JSON column as one value. Malformed text: Json.
TaskStoreResult<support::json::Value> parse_json_column(std::string_view text);

// The compact text of a value, as the journal stores it.
std::string write_json_column(const support::json::Value& value);
// The same text, appended to `out`.
void write_json_column(const support::json::Value& value, std::string& out);

// Runs a statement that must succeed as a Database error otherwise.
inline TaskStoreResult<void> run_statement(support::sqlite::Statement& st) {
  if (auto r = st.run(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

// Binds each argument to ?first, ?first+1, ... in turn; the first failure
// is returned.
template <class... Args>
TaskStoreResult<void> bind_from(support::sqlite::Statement& st, int first, const Args&... args) {
  int index = first - 1;
  support::sqlite::Result<void> bound;
  // Binds in order and stops binding at the first failure.
  ((bound = bound ? st.bind(++index, args) : bound), ...);
  if (!bound) return std::unexpected(db_error(bound.error()));
  return {};
}

// Binds each argument to ?1, ?2, ... in turn; the first failure is returned.
template <class... Args>
TaskStoreResult<void> bind_all(support::sqlite::Statement& st, const Args&... args) {
  return bind_from(st, 1, args...);
}

// Prepares `statement` and binds the arguments to ?1, ?2, ...
template <class... Args>
TaskStoreResult<support::sqlite::Statement> prepare_bound(support::sqlite::Database& db,
                                                           std::string_view statement,
                                                           const Args&... args) {
  auto st = db.prepare(statement);
  if (!st) return std::unexpected(db_error(st.error()));
  if (auto r = bind_all(*st, args...); !r) return std::unexpected(r.error());
  return std::move(*st);
}

}  // namespace qor::orchestrator
