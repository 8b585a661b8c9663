#pragma once
// Task rows and their events: creating a task with its accepted event,
// applying one change as one revision step with its event, and reading tasks
// and events back. A row's revision is always the revision of its latest
// event; every change raises it by exactly one, in one transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/json/json.h"

namespace qor::orchestrator {


struct NewTask {
  std::string task_id;
  std::string correlation_id;
  std::string created_at;  // time text
};

struct StoredTask {
  std::string task_id;
  std::string correlation_id;
  TaskState state = TaskState::queued;
  std::uint64_t revision = 0;
  bool cancel_requested = false;
  std::optional<AppErrorV1> error;               // absent when NULL
  std::optional<support::json::Value> result;     // absent when NULL
  std::string created_at;
  std::string updated_at;

  bool operator==(const StoredTask&) const = default;
};

// Stored kinds first; persistence_failed exists only in memory (the table
// refuses it) but is accepted when read.
enum class TaskEventKind { accepted, state_changed, progress, cancel_requested, completed, persistence_failed };
std::string_view task_event_kind_word(TaskEventKind kind);
std::optional<TaskEventKind> task_event_kind_from_word(std::string_view word);

struct TaskEvent {
  std::string task_id;
  std::uint64_t revision = 0;
  TaskEventKind kind = TaskEventKind::accepted;
  TaskState state = TaskState::queued;  // the task's state after the event
  std::string occurred_at;
  std::string correlation_id;
  support::json::Value payload;  // null when payload_text holds the payload
  // The payload as the compact JSON text the journal stored, when its change
  // gave it as text (a progress report or a result written by the body):
  // carried as it is, no value built. Events read from the journal have none.
  std::optional<std::string> payload_text;

  bool operator==(const TaskEvent&) const = default;
};

// Member `key` of the event's payload (the text read only as far as that
// member when the payload is held as text; such a text names each key once),
// or none when the payload is no object or has no such member.
std::optional<support::json::Value> task_event_payload_member(const TaskEvent& event, std::string_view key);

// A payload given as text (TaskChange's payload_text, result_text) must be
// one JSON value written as support::json::write_compact writes it: the
// journal stores it and the event carries it unread.
struct TaskChange {
  struct StateChanged { support::json::Value payload; TaskState to = TaskState::queued; };
  struct Progress {
    support::json::Value payload;
    std::optional<std::string> payload_text;  // when given, the payload, in place of `payload`
  };
  struct CancelRequested { support::json::Value payload; };
  struct Completed {
    std::optional<AppErrorV1> error;
    std::optional<support::json::Value> result;
    TaskState state = TaskState::succeeded;      // must be terminal
    std::optional<std::string> result_text;      // when given, the result, in place of `result`
  };
  std::variant<StateChanged, Progress, CancelRequested, Completed> value;
};

// Creates the task (queued, revision 1, created_at = updated_at) and its
// accepted event (payload null) in one transaction. A taken id: Database,
// nothing written.
TaskStoreResult<std::pair<StoredTask, TaskEvent>> task_store_insert_task(SqliteTaskStore& store,
                                                                         const NewTask& task);

// Applies one change at `expected_revision` and returns its event, or none
// when a cancellation request finds the request already set or the task
// terminal. Checks in order: UnknownTask, RevisionConflict, TerminalTask,
// then per change InvalidTransition (a StateChanged to a terminal state is
// one) or CorruptValue {"completion state", word} for a non-terminal
// completion. A completion's event payload is the error when given, else
// the result, else null. One transaction; every failure leaves the journal
// as it was.
TaskStoreResult<std::optional<TaskEvent>> task_store_apply_change(SqliteTaskStore& store,
                                                                  std::string_view task_id,
                                                                  std::uint64_t expected_revision,
                                                                  std::string_view now,
                                                                  const TaskChange& change);

// Applies `changes` in order, each at the revision the one before left, as
// task_store_apply_change would one by one, in one transaction: the events
// written, in order (a cancellation request that writes nothing has none).
// The first failure is returned and leaves the journal and `changes` as they
// were. Once written, each change's payload (a completion's result) is moved
// into its event: the changes are then spent.
// `commits_seen`, when given, is a count of the connection's commits (see
// task_store_get_task_if_moved): when it is the count before this write and
// the write commits, it becomes the count after it, since the row then is
// as this caller left it.
TaskStoreResult<std::vector<TaskEvent>> task_store_apply_changes(SqliteTaskStore& store, std::string_view task_id,
                                                                 std::uint64_t expected_revision,
                                                                 std::string_view now,
                                                                 std::span<TaskChange> changes,
                                                                 std::uint64_t* commits_seen = nullptr);

// The task, or none.
TaskStoreResult<std::optional<StoredTask>> task_store_get_task(SqliteTaskStore& store,
                                                               std::string_view task_id);

// The task as task_store_get_task reads it, but only when the connection
// has committed anything since `commits_seen`: the journal has one writer,
// this connection, so a row nobody wrote since is as it was then. After a
// read that finds the row, `commits_seen` is the count it was read at.
// kNoCommitsSeen never matches.
inline constexpr std::uint64_t kNoCommitsSeen = UINT64_MAX;
struct TaskReadIfMoved {
  bool read = false;              // false: nothing was committed since
  std::optional<StoredTask> row;  // when read: the task, or none
};
TaskStoreResult<TaskReadIfMoved> task_store_get_task_if_moved(SqliteTaskStore& store, std::string_view task_id,
                                                              std::uint64_t& commits_seen);

// Every task, ordered by created_at, then task_id. The first row that fails
// to decode fails the whole listing.
TaskStoreResult<std::vector<StoredTask>> task_store_list_tasks(SqliteTaskStore& store);

// The task's events with a revision above `after_revision`, in revision
// order (none for an unknown task). An after revision above 2^63-1:
// CorruptValue {"revision", its digits}.
TaskStoreResult<std::vector<TaskEvent>> task_store_events_after(SqliteTaskStore& store,
                                                                std::string_view task_id,
                                                                std::uint64_t after_revision);

// The largest event id of the journal, 0 when there is none.
TaskStoreResult<std::uint64_t> task_store_max_event_id(SqliteTaskStore& store);

// Every task (as task_store_list_tasks) and the largest event id (as
// task_store_max_event_id), read in one read transaction so the two agree.
struct TaskListing {
  std::vector<StoredTask> tasks;
  std::uint64_t max_event_id = 0;
};
TaskStoreResult<TaskListing> task_store_list_tasks_with_revision(SqliteTaskStore& store);
// The same listing, shared rather than copied: while no row of the file
// changes, every call hands back the same object.
TaskStoreResult<std::shared_ptr<const TaskListing>> task_store_list_tasks_shared(SqliteTaskStore& store);

// The tasks whose id starts with `id_prefix` (non-empty ASCII) that a driver
// still moves on by itself: queued, preparing, or running with a
// cancellation requested; ordered as task_store_list_tasks.
TaskStoreResult<std::vector<StoredTask>> task_store_list_tasks_to_advance(SqliteTaskStore& store,
                                                                           std::string_view id_prefix);

// The error column: an AppErrorV1 as one whole JSON text, else Json.
TaskStoreResult<AppErrorV1> decode_error_column(std::string_view text);

// Building blocks for operations that run them inside their own transaction
// on the locked connection.
namespace task_rows {
// The row, decoded; none when absent. Decoding order: state, revision,
// error, result.
TaskStoreResult<std::optional<StoredTask>> read_task_row(support::sqlite::Database& db,
                                                         std::string_view task_id);
// Inserts a queued row at revision 1 and returns it.
TaskStoreResult<StoredTask> insert_task_row(support::sqlite::Database& db, const NewTask& task);
// Inserts one event; `occurrence` supplies the task id, correlation id and
// the time (as occurred_at). The revision is checked before anything runs.
TaskStoreResult<TaskEvent> insert_task_event_row(support::sqlite::Database& db, const NewTask& occurrence,
                                                 std::uint64_t revision, TaskEventKind kind,
                                                 TaskState state, const support::json::Value& payload);
}  // namespace task_rows

}  // namespace qor::orchestrator
