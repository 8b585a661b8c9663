#pragma once
// The operations that change one task after its acceptance, and the
// questions a running task asks about itself. Each change is written to the
// journal at the slot's revision under the tasks lock (record_task_change);
// when written, the slot takes the new revision and the change is published;
// when not, the task is frozen (journal_failed), one persistence_failed
// event is published, and the task takes no further change.
//
// state_changed, progress and cancel_requested events are published after
// the tasks lock is released, completed and persistence_failed events
// before, so a subscriber may see one task's events out of revision order
// when two threads change it at once; the revision gives the true order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// What a task body gets: its task id and its runtime. Valid as long as it is
// held.
struct TaskContext {
  std::string task_id;
  TaskRuntimeHandle runtime;
  // The lane whose place the task holds while it runs, none outside a lane
  // (set by the task's worker): complete_task gives the place up once the
  // completion is recorded and before it is published, so whoever acts on
  // the completed event finds the lane free of the task.
  TaskLane* lane_place = nullptr;
  // The result a body gave as text (task_result_as_text), which its success
  // completes the task with.
  std::optional<std::string> result_text;
  // Progress reports held for the task's next write (hold_task_progress_texts).
  std::vector<std::string> held_progress_texts;
};

// Moves the task to `target` by the transition table. Errors:
// qor.task.unknown_task; qor.task.invalid_transition with params from/to
// (nothing written or published); qor.task.journal_write_failed with the
// plain task id when the task was frozen earlier, or with "corr-" + task id
// when this write fails (the task is then frozen). A terminal target is
// refused by the journal and freezes the task: finish with complete_task.
std::expected<void, TaskAppError> transition_task(TaskContext& context, TaskState target);

// Records and publishes a progress event with `payload`, the state
// unchanged. Does nothing for an unknown, finished or frozen task; a failed
// write freezes the task and is not reported.
void report_task_progress(TaskContext& context, support::json::Value payload);

// As report_task_progress for several payloads, written to the journal in
// one transaction (one wait for the disk) at consecutive revisions and
// published in order: a body that reports many small steps at once pays
// one write for them. Nothing is written for an empty list.
void report_task_progress_batch(TaskContext& context, std::vector<support::json::Value> payloads);

// As report_task_progress_batch for payloads given as compact JSON text (see
// TaskChange): each is stored and published as it is, no value built.
void report_task_progress_texts(TaskContext& context, std::vector<std::string> payload_texts);

// Keeps progress reports given as text in the context, unwritten, for the
// task's next progress report or its completion to write before its own
// change, in the same journal write (so a body's last reports and its
// completion cost one wait for the disk). Published with that change, in
// order; lost with the task's end when neither comes.
void hold_task_progress_texts(TaskContext& context, std::vector<std::string> payload_texts);

// Flags the task so that a successful finish becomes succeeded_with_warnings.
// Nothing is written or published; ignored for an unknown, finished or
// frozen task.
void mark_task_warning(TaskContext& context);

// Records the final state by the completion table, after the progress the
// context holds and in the same journal write, gives up the task's lane
// place (when it holds one), then publishes the held progress and the
// completed event (payload: the error's JSON object when given, else the
// result, else null). A completion the table does not allow is ignored (the
// held progress is written alone), as is any on an unknown or frozen task.
void complete_task(TaskContext& context, TaskState final_state, std::optional<TaskAppError> error,
                   std::optional<support::json::Value> result);

// As complete_task without an error, with the result given as compact JSON
// text (see TaskChange): stored and published as it is, no value built.
void complete_task_with_text(TaskContext& context, TaskState final_state, std::string result_text);

// True when the task should stop: a cancellation was requested, the task is
// frozen or was restored unfinished, it is unknown here, or its stored row
// cannot be read or is missing. A newer stored row (a cancellation command,
// another writer) is copied into the slot first.
bool is_task_cancel_requested(TaskContext& context);

// Succeeds while the task may go on; else qor.task.cancelled with
// `correlation_id`. A body that passes that error on ends its task
// cancelled.
std::expected<void, TaskAppError> check_task_cancelled(TaskContext& context, std::string correlation_id);

// Records a cancellation request on a task of this runtime and publishes it.
// A finished task, or one already asked, succeeds without change. Errors:
// qor.task.unknown_task; qor.task.journal_write_failed (plain id for a task
// frozen earlier, "corr-" + id when this write fails).
std::expected<void, TaskAppError> request_task_cancellation(TaskRuntime& runtime, std::string_view task_id);

// Ends as cancelled, with `result`, a task that this runtime restored
// unfinished and whose stored row is still at `expected_revision`; publishes
// the completed event. Refusals are qor.task.inspection_conflict (unknown
// task, frozen or not restored unfinished, missing row, stored row finished
// or at another revision); a failed journal read or write is
// qor.task.journal_write_failed ("corr-" + id) and leaves the slot as it was.
std::expected<void, TaskAppError> resolve_interrupted_task(TaskRuntime& runtime, std::string_view task_id,
                                                           std::uint64_t expected_revision,
                                                           support::json::Value result);

// Ends a task that this runtime restored unfinished as a provider's start
// ends the interrupted work of an earlier run: one stored queued or
// preparing becomes cancelled without an error, any other failed with
// qor.task.interrupted (external_failure, "errors.task.interrupted", the
// task's correlation id); neither gets a result. Publishes the completed
// event. Refusals and failures as resolve_interrupted_task, without its
// revision check.
std::expected<void, TaskAppError> finish_interrupted_task(TaskRuntime& runtime, std::string_view task_id);

}  // namespace qor::orchestrator
