#pragma once
// TaskRuntime: the in-memory side of the tasks of one service. It keeps a
// slot per task (state, revision, flags) behind the lock "tasks", writes
// every change into the task journal at the slot's revision before anything
// else sees it, and then hands the change to its subscribers as a TaskEvent.
//
// Several runtimes may share one journal; each knows only the tasks it
// restored or accepted itself and learns of other writers only through the
// journal. Lock order: "tasks" first; the journal's connection lock, a
// lane's lock and "subscribers" are taken inside it or with no lock held,
// never in the opposite order.
//
// Submission and the worker threads are in task_submission.h, the
// operations on one task in task_context.h, lanes in task_lane.h.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_id_source.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/channel.h"
#include "support/guarded.h"
#include "support/time.h"

namespace qor::orchestrator {

struct TaskSlot {
  std::string correlation_id;
  std::uint64_t revision = 0;        // revision of the task's latest change
  bool journal_failed = false;       // a journal write failed; the task takes no further change
  bool restored_unfinished = false;  // restored non-terminal; no worker in this process
  TaskState state = TaskState::queued;
  bool cancel_requested = false;     // only goes from false to true
  bool warning = false;              // a successful finish becomes succeeded_with_warnings
  // The store's commit count at which the row was last known to be as this
  // slot says (task_store_get_task_if_moved); while it holds, the
  // cancellation poll need not read the row.
  std::uint64_t store_commits_seen = kNoCommitsSeen;
};

// A copy of one slot.
struct TaskSnapshot {
  std::string task_id;
  std::string correlation_id;
  std::uint64_t revision = 0;
  bool cancel_requested = false;
  bool stop_requested = false;  // journal_failed or restored_unfinished
  bool journal_failed = false;
  TaskState state = TaskState::queued;

  bool operator==(const TaskSnapshot&) const = default;
};

using TaskEventSender = support::Channel<TaskEvent>::Sender;
using TaskEventReceiver = support::Channel<TaskEvent>::Receiver;

// Shared as one handle (TaskRuntimeHandle) by its users, every TaskContext
// and every worker thread. The fields are the runtime module's; callers use
// the functions below and those of task_context.h and task_submission.h.
struct TaskRuntime {
  // Builds the runtime with its own id source, which reads `clock`.
  TaskRuntime(std::shared_ptr<SqliteTaskStore> store, support::ClockHandle clock);

  const support::ClockHandle clock;  // every time text the runtime writes
  TaskIdSource ids;                  // new task ids; this runtime's own, its counter starts afresh
  const std::shared_ptr<SqliteTaskStore> store;  // the journal; never null
  support::Guarded<std::map<std::string, TaskSlot>> tasks;  // "tasks"; slots are never removed
  support::Guarded<std::list<TaskEventSender>> subscribers;  // "subscribers"; in subscription order
  // False after a submission's journal write failed for good; written under
  // the tasks lock, never set back.
  std::atomic<bool> journal_healthy{true};
};

using TaskRuntimeHandle = std::shared_ptr<TaskRuntime>;

// Builds a runtime from every task in the journal: each row becomes a slot
// with its correlation id, revision, state and cancellation request; a
// non-terminal one is marked restored_unfinished (it has no worker here and
// stays as stored until resolve_interrupted_task settles it). Starts no
// thread and publishes nothing. Fails with the listing's error.
TaskStoreResult<TaskRuntimeHandle> restore_task_runtime(std::shared_ptr<SqliteTaskStore> store,
                                                        support::ClockHandle clock);

// A snapshot of the task, or none when this runtime does not know the id.
std::optional<TaskSnapshot> get_task(TaskRuntime& runtime, std::string_view task_id);
// Snapshots of every task of the runtime, ordered by task id byte by byte.
std::vector<TaskSnapshot> list_tasks(TaskRuntime& runtime);

// A receiver of every event published from now on (earlier events are not
// replayed: the journal has them). Dropping it unsubscribes at the next
// broadcast.
TaskEventReceiver subscribe_task_events(TaskRuntime& runtime);
// Sends `event` to every subscriber in subscription order, never waiting:
// a copy to each but the last, which takes the event itself. Subscribers
// whose receiver is gone are removed.
void broadcast_task_event(TaskRuntime& runtime, TaskEvent event);

// Writes `change` for `task_id` at the slot's revision. Call with the tasks
// lock held (`slot` lives in the locked map). Returns the journal's event, or
// none when the journal took a cancellation request without one (already
// requested, or the task already finished); either way the change is
// written.
//
// When another writer moved the stored row ahead (a cancellation command, a
// progress checkpoint written straight into the row, another runtime), the
// slot takes the stored revision, state and cancellation request and the
// change is applied again, as long as it is still legal from the stored
// state; a few such rounds are tried. Every other failure, and a conflict
// that cannot be absorbed, is returned unchanged.
TaskStoreResult<std::optional<TaskEvent>> record_task_change(TaskRuntime& runtime, const std::string& task_id,
                                                             TaskSlot& slot, std::string_view now,
                                                             TaskChange change);
// As record_task_change for several changes written in one journal
// transaction: the events written, in order. A row caught up with must let
// every one of the changes be made from its state. Once written, the
// changes' payloads are moved into the events (task_store_apply_changes).
TaskStoreResult<std::vector<TaskEvent>> record_task_changes(TaskRuntime& runtime, const std::string& task_id,
                                                            TaskSlot& slot, std::string_view now,
                                                            std::span<TaskChange> changes);

// The rule for a change that was not written (call with the tasks lock
// held): the slot is marked journal_failed, its revision raised by one (a
// revision the journal never gets) and one persistence_failed event with
// the slot's unchanged state is published. The store's error is dropped.
void freeze_task_after_failed_write(TaskRuntime& runtime, const std::string& task_id, TaskSlot& slot);

// Publishes the persistence_failed event: payload is the
// qor.task.journal_write_failed error ("corr-" + task id) as JSON.
void publish_persistence_failed(TaskRuntime& runtime, const std::string& task_id, TaskState state,
                                std::uint64_t revision, const std::string& correlation_id);

// The transition table of state changes (terminal states allow nothing).
bool runtime_transition_allowed(TaskState from, TaskState to);
// The completion table: from queued or preparing only cancelled; from
// running any final state; from waiting_for_input or paused failed or
// cancelled; nothing from a terminal state or to a non-terminal one.
bool runtime_completion_allowed(TaskState from, TaskState final_state);

}  // namespace qor::orchestrator
