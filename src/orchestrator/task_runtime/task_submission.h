#pragma once
// Task submission and the task worker threads.
//
// A submission gives the task its id, writes it into the journal before
// anything else happens (with its accepted event, and its receipt when the
// command is idempotent), puts its slot into the runtime, queues its ticket
// when it is bound to a lane, publishes the accepted event, starts its
// detached worker thread and returns the receipt at once. The worker waits
// for the task's turn in its lane, moves it to preparing and running, runs
// the body and records the outcome.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// A body's outcome: a value (succeeded with that result), nullopt (stopped
// because the task should stop: cancelled), or an error (failed with it; an
// error of category cancelled means cancelled).
using TaskBodyResult = std::expected<std::optional<support::json::Value>, TaskAppError>;
// The work of one task, run once on its worker thread with its context.
using TaskBody = std::move_only_function<TaskBodyResult(TaskContext&)>;

// The outcome for a body to return when it succeeds with its result written
// as compact JSON text (see TaskChange) into `text`: the task completes with
// that text, stored and published as it is, no value built.
TaskBodyResult task_result_as_text(TaskContext& context, std::string text);

struct TaskSpec {
  std::optional<std::string> correlation_id;  // absent: "corr-" + the new task id
  TaskBody body;
};

// Passed unchanged to the journal's idempotent acceptance.
struct CommandIdempotency {
  std::string command_kind;
  std::string idempotency_key;
  std::string request_fingerprint;
};

// The lane a task runs in, with its ticket's key and exclusivity.
struct TaskBinding {
  TaskLaneHandle lane;  // never null
  std::optional<std::string> key;
  bool exclusive = false;
};

// Submits one task and returns its receipt {1, task id, 1, queued}.
// Errors, each leaving the runtime, the journal and the lanes as they were
// and dropping the body unrun:
//  - qor.task.journal_recovery_required when an earlier submission's journal
//    failed for good (no id is taken);
//  - qor.task.idempotency_conflict: the key was used with another fingerprint;
//  - qor.task.invalid_receipt: the stored receipt of a repeated command does
//    not read;
//  - qor.task.id_collision: the new id is already known ("corr-" + new id);
//  - qor.task.journal_write_failed ("corr-" + new id) when the journal write
//    fails. A busy journal fails this submission only; any other failure
//    refuses every later submission of this runtime until restart.
// A repeated idempotent command returns the stored receipt, and nothing else
// happens (the new id is not used).
std::expected<TaskReceipt, TaskAppError> submit_task(const TaskRuntimeHandle& runtime, TaskSpec spec,
                                                     std::optional<CommandIdempotency> idempotency,
                                                     std::optional<TaskBinding> binding);

inline std::expected<TaskReceipt, TaskAppError> submit_plain_task(const TaskRuntimeHandle& runtime,
                                                                  TaskSpec spec) {
  return submit_task(runtime, std::move(spec), std::nullopt, std::nullopt);
}
inline std::expected<TaskReceipt, TaskAppError> submit_task_idempotent(const TaskRuntimeHandle& runtime,
                                                                       TaskSpec spec,
                                                                       CommandIdempotency idempotency) {
  return submit_task(runtime, std::move(spec), std::move(idempotency), std::nullopt);
}
inline std::expected<TaskReceipt, TaskAppError> submit_task_with_options(const TaskRuntimeHandle& runtime,
                                                                         TaskSpec spec, TaskBinding binding) {
  return submit_task(runtime, std::move(spec), std::nullopt, std::move(binding));
}
inline std::expected<TaskReceipt, TaskAppError> submit_task_bound(const TaskRuntimeHandle& runtime,
                                                                  TaskSpec spec, CommandIdempotency idempotency,
                                                                  TaskBinding binding) {
  return submit_task(runtime, std::move(spec), std::move(idempotency), std::move(binding));
}

// True for a journal failure that says nothing about the journal's health
// (the database was busy or locked): worth trying again later.
bool is_transient_journal_failure(const TaskStoreError& error);

}  // namespace qor::orchestrator
