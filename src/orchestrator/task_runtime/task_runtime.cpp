/*
 * Keeps the in-memory slots and the stored rows in step. Restoring turns rows into slots, and the
 * read functions copy slots out under the tasks lock, so a snapshot stays valid after the lock is
 * gone. A change is applied to the store at the slot's revision first; on a revision conflict the
 * slot adopts the newer row and the change is tried again. Recording hands the written events back
 * without broadcasting them, so publishing is a separate step. A failed write is announced by
 * freezing the slot, which broadcasts an event that does not pass through the store.
 */
#include "orchestrator/task_runtime/task_runtime.h"

#include "orchestrator/task_store/task_transitions.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qor::orchestrator {

namespace {


// Rounds of re-reading and re-applying a change that met a newer stored row.
// The tasks lock keeps this runtime's own writers out, so only outside
// writers can move the row between rounds; a few rounds settle any real case.
constexpr int kConflictRounds = 3;

// Whether `change` may still be applied to a task whose stored state is `stored`.
bool change_legal_from(TaskState stored, const TaskChange& change) {
  // The final branch accepts whatever alternative is not named before it, so a new kind of change
  // would pass unchecked until it gets a branch of its own.
  return std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TaskChange::StateChanged>) {
          return runtime_transition_allowed(stored, c.to);
        } else if constexpr (std::is_same_v<C, TaskChange::Completed>) {
          return runtime_completion_allowed(stored, c.state);
        } else if constexpr (std::is_same_v<C, TaskChange::Progress>) {
          return !task_state_is_terminal(stored);
        } else {
          return true;  // a cancellation request on a finished task is simply not recorded
        }
      },
      change.value);
}

}  // namespace

// Members are initialised in declaration order, so `clock` is already set when the id source's
// lambda copies it. Declaring `ids` before `clock` would make the lambda copy an unset handle.
TaskRuntime::TaskRuntime(std::shared_ptr<SqliteTaskStore> store_, support::ClockHandle clock_)
    : clock(std::move(clock_)), ids([c = clock] { return c->now(); }), store(std::move(store_)), tasks("tasks"),
      subscribers("subscribers") {}

TaskStoreResult<TaskRuntimeHandle> restore_task_runtime(std::shared_ptr<SqliteTaskStore> store,
                                                        support::ClockHandle clock) {
  // The listing has to come first: the next steps move `store` away.
  auto rows = task_store_list_tasks(*store);
  if (!rows) return std::unexpected(rows.error());
  auto runtime = std::make_shared<TaskRuntime>(std::move(store), std::move(clock));
  {
    auto tasks = runtime->tasks.lock();
    for (StoredTask& row : *rows) {
      TaskSlot slot;
      slot.correlation_id = std::move(row.correlation_id);
      slot.revision = row.revision;
      slot.state = row.state;
      slot.cancel_requested = row.cancel_requested;
      slot.restored_unfinished = !task_state_is_terminal(row.state);
      tasks->insert_or_assign(std::move(row.task_id), std::move(slot));
    }
  }
  return runtime;
}

namespace {
TaskSnapshot snapshot_of(const std::string& task_id, const TaskSlot& slot) {
  TaskSnapshot s;
  s.task_id = task_id;
  s.correlation_id = slot.correlation_id;
  s.revision = slot.revision;
  s.cancel_requested = slot.cancel_requested;
  // A task restored as running therefore asks its users to stop although nobody requested a
  // cancellation; `cancel_requested` stays separate.
  s.stop_requested = slot.journal_failed || slot.restored_unfinished;
  s.journal_failed = slot.journal_failed;
  s.state = slot.state;
  return s;
}
}  // namespace

std::optional<TaskSnapshot> get_task(TaskRuntime& runtime, std::string_view task_id) {
  auto tasks = runtime.tasks.lock();
  // The map's default comparison takes only its own key type, so the view is copied into a string.
  auto it = tasks->find(std::string(task_id));
  if (it == tasks->end()) return std::nullopt;
  return snapshot_of(it->first, it->second);
}

std::vector<TaskSnapshot> list_tasks(TaskRuntime& runtime) {
  std::vector<TaskSnapshot> out;
  auto tasks = runtime.tasks.lock();
  out.reserve(tasks->size());
  // std::map<std::string> orders keys byte by byte already.
  for (const auto& [id, slot] : *tasks) out.push_back(snapshot_of(id, slot));
  return out;
}

TaskEventReceiver subscribe_task_events(TaskRuntime& runtime) {
  auto [sender, receiver] = support::Channel<TaskEvent>::make();
  runtime.subscribers.lock()->push_back(std::move(sender));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

void broadcast_task_event(TaskRuntime& runtime, TaskEvent event) {
  // The lock is held for the whole loop, so two broadcasts cannot interleave and subscribers get
  // events in the same order.
  auto subscribers = runtime.subscribers.lock();
  for (auto it = subscribers->begin(); it != subscribers->end();) {
    const bool last = std::next(it) == subscribers->end();
    if (last ? it->send(std::move(event)) : it->send(event))
      ++it;
    else
      it = subscribers->erase(it);
  }
}

TaskStoreResult<std::optional<TaskEvent>> record_task_change(TaskRuntime& runtime, const std::string& task_id,
                                                             TaskSlot& slot, std::string_view now,
                                                             TaskChange change) {
  auto written = record_task_changes(runtime, task_id, slot, now, std::span(&change, 1));
  if (!written) return std::unexpected(written.error());
  // Success without an event is an empty optional inside a good result, which keeps it apart from
  // an error.
  if (written->empty()) return std::optional<TaskEvent>();
  return std::optional<TaskEvent>(std::move(written->front()));
}

TaskStoreResult<std::vector<TaskEvent>> record_task_changes(TaskRuntime& runtime, const std::string& task_id,
                                                            TaskSlot& slot, std::string_view now,
                                                            std::span<TaskChange> changes) {
  auto applied = task_store_apply_changes(*runtime.store, task_id, slot.revision, now, changes,
                                          &slot.store_commits_seen);
  // One first attempt plus three rounds gives at most four applications. With the slot at 3 and
  // the row at 5, the first attempt conflicts, the slot takes 5, and a single change is then
  // written as 6.
  for (int round = 0; round < kConflictRounds; ++round) {
    if (applied || !applied.error().is<TaskStoreError::RevisionConflict>()) return applied;
    auto stored = task_store_get_task(*runtime.store, task_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return applied;
    const StoredTask& row = **stored;
    // Only a row that moved ahead can be caught up with; and the changes must
    // still make sense from where the row now stands.
    if (row.revision <= slot.revision) return applied;
    // The changes are all checked against the stored state itself, not against the state an
    // earlier one in the span would lead to.
    for (const auto& change : changes) {
      if (!change_legal_from(row.state, change)) return applied;
    }
    slot.revision = row.revision;
    slot.state = row.state;
    // Combined with "or", so a request already known to the slot is not lost when the row does not
    // show it.
    slot.cancel_requested = slot.cancel_requested || row.cancel_requested;
    applied = task_store_apply_changes(*runtime.store, task_id, slot.revision, now, changes,
                                       &slot.store_commits_seen);
  }
  return applied;
}

void publish_persistence_failed(TaskRuntime& runtime, const std::string& task_id, TaskState state,
                                std::uint64_t revision, const std::string& correlation_id) {
  TaskEvent event;
  event.task_id = task_id;
  event.revision = revision;
  event.kind = TaskEventKind::persistence_failed;
  event.state = state;
  event.payload = task_error_to_json(journal_write_failed_error("corr-" + task_id));
  event.occurred_at = runtime.clock->now_text();
  event.correlation_id = correlation_id;
  broadcast_task_event(runtime, std::move(event));
}

void freeze_task_after_failed_write(TaskRuntime& runtime, const std::string& task_id, TaskSlot& slot) {
  slot.journal_failed = true;
  slot.revision += 1;
  // The slot's revision was raised just before, so a slot at 3 announces its failure at 4.
  publish_persistence_failed(runtime, task_id, slot.state, slot.revision, slot.correlation_id);
}

bool runtime_transition_allowed(TaskState from, TaskState to) {
  // The runtime allows exactly what the journal allows.
  return task_transition_allowed(from, to);
}

bool runtime_completion_allowed(TaskState from, TaskState final_state) {
  using S = TaskState;
  // Checked first, so the running case below can accept without looking at the final state again.
  if (!task_state_is_terminal(final_state)) return false;
  switch (from) {
    case S::queued:
    case S::preparing:
      return final_state == S::cancelled;
    case S::running:
      return true;
    case S::waiting_for_input:
    case S::paused:
      return final_state == S::failed || final_state == S::cancelled;
    case S::succeeded:
    case S::succeeded_with_warnings:
    case S::failed:
    case S::cancelled:
      return false;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state is left out.
  return false;
}

}  // namespace qor::orchestrator
