/*
 * Carries a task's state changes, progress, completion and cancellation from the worker or a
 * caller into the journal, then into the in-memory slot, and then out as events. The slots are
 * shared and are read and changed only under the tasks lock. A slot follows the journal: its state
 * and revision move only after a write has succeeded, or when a newer stored row is read. Progress
 * texts can also wait in the context, to be written ahead of the next report or the completion.
 * Tasks that were restored unfinished are ended by a separate path that works from the stored row.
 */
#include "orchestrator/task_runtime/task_context.h"

#include <utility>

namespace qor::orchestrator {

namespace {

using support::json::Value;

// Task "t1" gives "corr-t1".
std::string corr(std::string_view task_id) { return "corr-" + std::string(task_id); }

}  // namespace

// Moves the task to `target` if the transition is allowed from the slot's present state. The
// checks run in a fixed order, so a task whose journal has failed still reports an invalid
// transition first when `target` is not allowed.
std::expected<void, TaskAppError> transition_task(TaskContext& context, TaskState target) {
  TaskRuntime& runtime = *context.runtime;
  const std::string now = runtime.clock->now_text();
  // Declared outside the locked block so that the event outlives the lock and can be broadcast
  // after it is released.
  std::optional<TaskEvent> publish;
  {
    auto tasks = runtime.tasks.lock();
    auto it = tasks->find(context.task_id);
    if (it == tasks->end()) return std::unexpected(unknown_task_error(context.task_id));
    TaskSlot& slot = it->second;
    if (!runtime_transition_allowed(slot.state, target))
      return std::unexpected(invalid_transition_error(context.task_id, slot.state, target));
    if (slot.journal_failed) return std::unexpected(journal_write_failed_error(context.task_id));
    auto written = record_task_change(runtime, context.task_id, slot, now,
                                      TaskChange{TaskChange::StateChanged{Value(nullptr), target}});
    if (!written) {
      freeze_task_after_failed_write(runtime, context.task_id, slot);
      return std::unexpected(journal_write_failed_error(corr(context.task_id)));
    }
    // A write can succeed without producing an event. The slot then stays as it was, nothing is
    // broadcast, and the caller still gets success.
    if (*written) {
      slot.revision = (*written)->revision;
      slot.state = target;
      publish = std::move(**written);
    }
  }
  if (publish) broadcast_task_event(runtime, std::move(*publish));
  return {};
}

// Goes through the batch form, so progress held in the context is written ahead of this payload.
void report_task_progress(TaskContext& context, Value payload) {
  std::vector<Value> one;
  one.push_back(std::move(payload));
  report_task_progress_batch(context, std::move(one));
}

namespace {

// One progress change, and one completion. g++ (12, -O2) takes the moved
// temporary's other alternatives for read when it inlines these into code
// that moves them into a vector (-Wmaybe-uninitialized, at StateChanged::to
// and Completed's optional), which it is not: the variant's move reads its
// active one only.
[[gnu::noinline]] TaskChange progress_change(Value payload) { return TaskChange{TaskChange::Progress{std::move(payload)}}; }
[[gnu::noinline]] TaskChange progress_text_change(std::string text) {
  return TaskChange{TaskChange::Progress{Value(), std::move(text)}};
}
[[gnu::noinline]] TaskChange completion_change(TaskChange::Completed completed) {
  return TaskChange{std::move(completed)};
}

// The progress reports the context holds (hold_task_progress_texts), taken
// out of it as changes, followed by room for `more`.
std::vector<TaskChange> take_held_progress(TaskContext& context, std::size_t more) {
  std::vector<TaskChange> changes;
  // Reserving for both parts lets the caller append its `more` changes without another allocation.
  changes.reserve(context.held_progress_texts.size() + more);
  for (auto& t : context.held_progress_texts) changes.push_back(progress_text_change(std::move(t)));
  // The loop leaves moved-from strings behind; without the clear they would be reported again next
  // time.
  context.held_progress_texts.clear();
  return changes;
}

// Records and publishes progress `changes` (not empty) in one journal write.
void report_progress_changes(TaskContext& context, std::vector<TaskChange> changes) {
  TaskRuntime& runtime = *context.runtime;
  const std::string now = runtime.clock->now_text();
  std::vector<TaskEvent> publish;
  {
    auto tasks = runtime.tasks.lock();
    auto it = tasks->find(context.task_id);
    if (it == tasks->end()) return;
    TaskSlot& slot = it->second;
    // The changes are dropped silently here, and progress taken from the context is lost with
    // them, since it has already been removed there.
    if (task_state_is_terminal(slot.state) || slot.journal_failed) return;
    auto written = record_task_changes(runtime, context.task_id, slot, now, changes);
    if (!written) {
      freeze_task_after_failed_write(runtime, context.task_id, slot);
      return;
    }
    // The events share one write, so the last one holds the newest revision: events with revisions
    // 5, 6 and 7 leave the slot at 7.
    if (!written->empty()) slot.revision = written->back().revision;
    publish = std::move(*written);
  }
  for (auto& event : publish) broadcast_task_event(runtime, std::move(event));
}

}  // namespace

void report_task_progress_batch(TaskContext& context, std::vector<Value> payloads) {
  // Returns before the held progress is taken out, so an empty report leaves it waiting for a
  // later call.
  if (payloads.empty()) return;
  // Held progress goes first to keep the order of reporting: "a" and "b" held, then a report of
  // "c", are written as a, b, c.
  std::vector<TaskChange> changes = take_held_progress(context, payloads.size());
  for (auto& p : payloads) changes.push_back(progress_change(std::move(p)));
  report_progress_changes(context, std::move(changes));
}

void report_task_progress_texts(TaskContext& context, std::vector<std::string> payload_texts) {
  if (payload_texts.empty()) return;
  std::vector<TaskChange> changes = take_held_progress(context, payload_texts.size());
  for (auto& t : payload_texts) changes.push_back(progress_text_change(std::move(t)));
  report_progress_changes(context, std::move(changes));
}

// Touches neither the lock nor the journal, which makes holding cheap. The list in the context is
// unguarded, so calls that use the same context must not overlap.
void hold_task_progress_texts(TaskContext& context, std::vector<std::string> payload_texts) {
  for (auto& t : payload_texts) context.held_progress_texts.push_back(std::move(t));
}

// Sets the flag in the slot only; no change is journalled and no event is sent. Finished tasks and
// those with a failed journal keep the flag they have.
void mark_task_warning(TaskContext& context) {
  auto tasks = context.runtime->tasks.lock();
  auto it = tasks->find(context.task_id);
  if (it == tasks->end()) return;
  TaskSlot& slot = it->second;
  if (!task_state_is_terminal(slot.state) && !slot.journal_failed) slot.warning = true;
}

namespace {

// Records the completion after the progress the context holds, in one
// journal write, and publishes them; the held progress alone when the
// completion is not allowed.
void complete_with(TaskContext& context, TaskChange::Completed completed) {
  TaskRuntime& runtime = *context.runtime;
  const std::string now = runtime.clock->now_text();
  // Copied now because `completed` is moved into the change list before the state is needed for
  // the slot.
  const TaskState final_state = completed.state;
  std::vector<TaskChange> changes = take_held_progress(context, 1);
  {
    auto tasks = runtime.tasks.lock();
    auto it = tasks->find(context.task_id);
    if (it == tasks->end()) return;
    TaskSlot& slot = it->second;
    // With a failed journal neither the completion nor the held progress is written, and the
    // caller is not told.
    if (slot.journal_failed) return;
    if (runtime_completion_allowed(slot.state, final_state)) {
      // Appended last, so the held progress comes before the completion in the journal and in the
      // broadcast.
      changes.push_back(completion_change(std::move(completed)));
      auto written = record_task_changes(runtime, context.task_id, slot, now, changes);
      if (!written) {
        freeze_task_after_failed_write(runtime, context.task_id, slot);
        return;
      }
      // The lane's lock is taken inside the tasks lock, as its order allows.
      if (context.lane_place) context.lane_place->release(context.task_id);
      if (!written->empty()) {
        slot.revision = written->back().revision;
        slot.state = final_state;
      }
      // Published before the lock is released: nothing about this task can
      // follow its completion.
      for (auto& event : *written) broadcast_task_event(runtime, std::move(event));
      return;
    }
  }
  // Reached only when the completion was refused. It stands outside the locked block because
  // report_progress_changes takes the tasks lock itself, and it checks the slot again, so progress
  // for a task that has already finished is dropped.
  if (!changes.empty()) report_progress_changes(context, std::move(changes));
}

}  // namespace

void complete_task(TaskContext& context, TaskState final_state, std::optional<TaskAppError> error,
                   std::optional<Value> result) {
  TaskChange::Completed completed;
  completed.error = std::move(error);
  completed.result = std::move(result);
  completed.state = final_state;
  complete_with(context, std::move(completed));
}

// Differs from complete_task in handing over the result as text, which is not parsed here, and in
// carrying no error.
void complete_task_with_text(TaskContext& context, TaskState final_state, std::string result_text) {
  TaskChange::Completed completed;
  completed.result_text = std::move(result_text);
  completed.state = final_state;
  complete_with(context, std::move(completed));
}

// Answers true whenever the task's standing can't be established: no slot, a failed store read or
// no stored row. A worker that polls this then stops instead of carrying on with a task it may no
// longer own.
bool is_task_cancel_requested(TaskContext& context) {
  TaskRuntime& runtime = *context.runtime;
  auto tasks = runtime.tasks.lock();
  auto it = tasks->find(context.task_id);
  if (it == tasks->end()) return true;
  TaskSlot& slot = it->second;
  // A cancellation can reach the row without the slot (task.requestCancellation
  // writes the store), so the row is read whenever anything was committed
  // since the slot last matched it; a worker polls once per item, mostly with
  // nothing new.
  auto stored = task_store_get_task_if_moved(*runtime.store, context.task_id, slot.store_commits_seen);
  if (!stored) return true;
  // When nothing was read, the slot's own values are used for the answer.
  if (stored->read) {
    if (!stored->row) return true;
    const StoredTask& row = *stored->row;
    // Only a newer row may change the slot. With the slot at revision 4 and a row at 5 that has a
    // request, the slot moves to 5 and the answer becomes true.
    if (row.revision > slot.revision) {
      slot.revision = row.revision;
      slot.state = row.state;
      // A request already noted in the slot is kept even if the row doesn't show one.
      slot.cancel_requested = slot.cancel_requested || row.cancel_requested;
    }
  }
  // A failed journal or an unfinished restore also counts as a reason to stop, without any request
  // having been made.
  return slot.cancel_requested || slot.journal_failed || slot.restored_unfinished;
}

std::expected<void, TaskAppError> check_task_cancelled(TaskContext& context, std::string correlation_id) {
  if (!is_task_cancel_requested(context)) return {};
  return std::unexpected(task_cancelled_error(std::move(correlation_id)));
}

// Asking again, or asking for a task that has already finished, is a success that writes nothing.
// The finished state is tested before the failed journal, so such a task gives no error even if
// its journal has failed.
std::expected<void, TaskAppError> request_task_cancellation(TaskRuntime& runtime, std::string_view task_id) {
  const std::string now = runtime.clock->now_text();
  const std::string id(task_id);
  std::optional<TaskEvent> publish;
  {
    auto tasks = runtime.tasks.lock();
    auto it = tasks->find(id);
    if (it == tasks->end()) return std::unexpected(unknown_task_error(id));
    TaskSlot& slot = it->second;
    if (task_state_is_terminal(slot.state)) return {};
    if (slot.journal_failed) return std::unexpected(journal_write_failed_error(id));
    if (slot.cancel_requested) return {};
    auto written = record_task_change(runtime, id, slot, now,
                                      TaskChange{TaskChange::CancelRequested{Value(nullptr)}});
    if (!written) {
      freeze_task_after_failed_write(runtime, id, slot);
      return std::unexpected(journal_write_failed_error(corr(id)));
    }
    // Set even when the write gave no event, so later requests return early and the worker's next
    // poll sees it.
    slot.cancel_requested = true;
    // No event means the journal already had a request or the task had
    // finished: the slot keeps the journal's revision and nothing is announced.
    if (*written) {
      slot.revision = (*written)->revision;
      publish = std::move(**written);
    }
  }
  if (publish) broadcast_task_event(runtime, std::move(*publish));
  return {};
}

namespace {

// Ends a task that `runtime` restored unfinished, whose stored row passes
// `row_ok`, with the completion `completion_of` gives for that row; the
// refusals and failures of resolve_interrupted_task.
template <class RowOk, class CompletionOf>
std::expected<void, TaskAppError> end_restored_task(TaskRuntime& runtime, std::string_view task_id, RowOk row_ok,
                                                    CompletionOf completion_of) {
  const std::string id(task_id);
  // Held to the end of the function, so no other call that takes this lock can change the slot
  // between the checks, the write and the broadcast.
  auto tasks = runtime.tasks.lock();
  auto it = tasks->find(id);
  if (it == tasks->end()) return std::unexpected(inspection_conflict_error(id));
  TaskSlot& slot = it->second;
  if (slot.journal_failed || !slot.restored_unfinished) return std::unexpected(inspection_conflict_error(id));
  // The decision rests on the stored row and not on the slot, because `row_ok` and `completion_of`
  // both need the row's own fields.
  auto stored = task_store_get_task(*runtime.store, id);
  if (!stored) return std::unexpected(journal_write_failed_error(corr(id)));
  if (!*stored) return std::unexpected(inspection_conflict_error(id));
  const StoredTask& row = **stored;
  if (task_state_is_terminal(row.state) || !row_ok(row)) return std::unexpected(inspection_conflict_error(id));
  const std::string now = runtime.clock->now_text();
  const TaskChange::Completed completed = completion_of(row);
  // The revision of the row just examined goes with the change. If the store applies nothing, the
  // caller gets a conflict and the slot stays untouched.
  auto applied = task_store_apply_change(*runtime.store, id, row.revision, now, TaskChange{completed});
  if (!applied) return std::unexpected(journal_write_failed_error(corr(id)));
  if (!*applied) return std::unexpected(inspection_conflict_error(id));
  TaskEvent& event = **applied;
  slot.state = completed.state;
  slot.revision = event.revision;
  slot.cancel_requested = row.cancel_requested;
  // Once cleared, a second attempt to end the same task is answered with a conflict.
  slot.restored_unfinished = false;
  broadcast_task_event(runtime, std::move(event));
  return {};
}

}  // namespace

// Ends the task as cancelled with the given result, but only if the row is still at the revision
// the caller expects: with 7 expected and 8 stored, the answer is a conflict.
std::expected<void, TaskAppError> resolve_interrupted_task(TaskRuntime& runtime, std::string_view task_id,
                                                           std::uint64_t expected_revision, Value result) {
  return end_restored_task(
      runtime, task_id, [&](const StoredTask& row) { return row.revision == expected_revision; },
      [&](const StoredTask&) {
        TaskChange::Completed completed;
        // Moving out of the captured parameter is possible because end_restored_task calls this at
        // most once, after the row was accepted.
        completed.result = std::move(result);
        completed.state = TaskState::cancelled;
        return completed;
      });
}

std::expected<void, TaskAppError> finish_interrupted_task(TaskRuntime& runtime, std::string_view task_id) {
  return end_restored_task(
      runtime, task_id, [](const StoredTask&) { return true; },
      [](const StoredTask& row) {
        TaskChange::Completed completed;
        // A task that was still queued or preparing ends as cancelled, without an error. Terminal
        // states were refused earlier, so the other branch covers the remaining unfinished ones,
        // which end as failed with an error carrying the row's own correlation id.
        if (row.state == TaskState::queued || row.state == TaskState::preparing) {
          completed.state = TaskState::cancelled;
        } else {
          completed.state = TaskState::failed;
          completed.error = app_error_new("qor.task.interrupted", ErrorCategory::external_failure,
                                          "errors.task.interrupted", row.correlation_id);
        }
        return completed;
      });
}

}  // namespace qor::orchestrator
