#pragma once
// TaskStoreError: the error of every task journal operation. Twelve variants;
// message() gives the text the routes and logs show.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/sqlite/sqlite.h"

namespace qor::orchestrator {

struct TaskStoreError {
  // A failing statement, busy time-out, constraint violation, or a missing
  // row where one is required.
  struct Database { support::sqlite::SqliteError error; };
  // Encoding a value to JSON text, or decoding a stored JSON column.
  struct Json { std::string message; };
  // A journal (or an older journal to import) of a format this build refuses.
  struct UnsupportedFormat { std::string format; };
  struct RevisionConflict { std::string task_id; std::uint64_t expected = 0; };
  struct UnknownTask { std::string task_id; };
  struct TerminalTask { std::string task_id; };
  // `from` and `to` are task state words.
  struct InvalidTransition { std::string task_id; std::string from; std::string to; };
  struct IdempotencyConflict { std::string command_kind; std::string idempotency_key; };
  struct LeaseHeld {
    std::string project_identity;
    std::string owner_instance_id;
    std::uint64_t generation = 0;
    bool recovery_required = false;
  };
  struct LeaseFenceMismatch { std::string project_identity; std::uint64_t expected_generation = 0; };
  struct LeaseInspectionRequired { std::string project_identity; };
  // A stored value that does not fit its type, or a number too large to store.
  struct CorruptValue { std::string field; std::string value; };

  using Variant = std::variant<Database, Json, UnsupportedFormat, RevisionConflict, UnknownTask,
                               TerminalTask, InvalidTransition, IdempotencyConflict, LeaseHeld,
                               LeaseFenceMismatch, LeaseInspectionRequired, CorruptValue>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  TaskStoreError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  // Precondition: is<V>().
  template <class V>
  const V& as() const { return std::get<V>(value); }

  // The variant's text, e.g. "task t-1 is terminal".
  std::string message() const;
};

// Wraps a SQLite failure as the store's Database error.
inline TaskStoreError db_error(support::sqlite::SqliteError e) {
  return TaskStoreError::Database{std::move(e)};
}

}  // namespace qor::orchestrator
