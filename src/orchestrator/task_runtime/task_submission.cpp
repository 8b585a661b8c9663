#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_runtime/task_submission_named.h"

#include "orchestrator/task_store/command_idempotency.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace qor::orchestrator {

namespace {

using support::json::Value;

// Longest a waiting worker sleeps before it checks for cancellation again.
constexpr std::chrono::milliseconds kLaneWaitBound{200};

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

bool read_warning(TaskRuntime& runtime, const std::string& task_id) {
  auto tasks = runtime.tasks.lock();
  auto it = tasks->find(task_id);
  return it != tasks->end() && it->second.warning;
}

// The body of a task's worker thread.
void run_task_worker(TaskRuntimeHandle runtime, std::string task_id, TaskBody body, TaskLaneHandle lane,
                     std::shared_ptr<std::condition_variable> wake) {
  TaskContext context{task_id, runtime};
  bool holds_place = false;
  if (lane) {
    for (;;) {
      // Asked before the lane's lock is taken: the check takes the tasks lock.
      const bool stop = is_task_cancel_requested(context);
      auto turn = lane->take_turn(task_id, stop, *wake, kLaneWaitBound);
      if (!turn) {
        complete_task(context, TaskState::cancelled, std::nullopt, std::nullopt);
        return;  // the body is dropped unrun
      }
      if (*turn == TaskLane::Turn::admitted) {
        holds_place = true;
        context.lane_place = lane.get();
        break;
      }
    }
  }

  auto run = [&] {
    for (TaskState step : {TaskState::preparing, TaskState::running}) {
      if (auto moved = transition_task(context, step); !moved) {
        // Recorded only where the completion table allows it.
        complete_task(context, TaskState::failed, moved.error(), std::nullopt);
        return;
      }
    }
    TaskBodyResult outcome = body(context);
    body = nullptr;
    if (!outcome) {
      if (outcome.error().category == TaskErrorCategory::cancelled)
        complete_task(context, TaskState::cancelled, std::nullopt, std::nullopt);
      else
        complete_task(context, TaskState::failed, std::move(outcome.error()), std::nullopt);
    } else if (!*outcome) {
      complete_task(context, TaskState::cancelled, std::nullopt, std::nullopt);
    } else {
      const TaskState final_state =
          read_warning(*runtime, task_id) ? TaskState::succeeded_with_warnings : TaskState::succeeded;
      if (context.result_text)
        complete_task_with_text(context, final_state, std::move(*context.result_text));
      else
        complete_task(context, final_state, std::nullopt, std::move(**outcome));
    }
  };
  run();
  // The completion is recorded before the place is given up (complete_task
  // gives it up before it publishes the event), so the next task of the lane
  // never starts beside an unfinished one. Given up here as well for a
  // completion the journal did not take.
  if (holds_place) lane->release(task_id);
}

}  // namespace

TaskBodyResult task_result_as_text(TaskContext& context, std::string text) {
  context.result_text = std::move(text);
  return std::optional<Value>(Value());
}

bool is_transient_journal_failure(const TaskStoreError& error) {
  if (!error.is<TaskStoreError::Database>()) return false;
  const int primary = error.as<TaskStoreError::Database>().error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

// Every submission; `chosen_id`, when given, is the new task's id in place
// of one from the runtime's id source.
std::expected<TaskReceipt, TaskAppError> submit_task_as(const TaskRuntimeHandle& runtime,
                                                        std::optional<std::string> chosen_id, TaskSpec spec,
                                                        std::optional<CommandIdempotency> idempotency,
                                                        std::optional<TaskBinding> binding) {
  if (!runtime->journal_healthy.load()) return std::unexpected(journal_recovery_required_error());
  const std::string task_id = chosen_id ? *chosen_id : runtime->ids.next_task_id();
  const std::string correlation_id = spec.correlation_id ? *spec.correlation_id : "corr-" + task_id;
  TaskReceipt receipt;
  receipt.schema_version = 1;
  receipt.task_id = task_id;
  receipt.accepted_revision = 1;
  receipt.initial_state = TaskState::queued;
  const std::string now = runtime->clock->now_text();
  const NewTask new_task{task_id, correlation_id, now};
  // An empty key cannot name a command (the journal refuses to keep a
  // receipt for it): such a submission is accepted as one without a key.
  if (idempotency && idempotency->idempotency_key.empty()) idempotency.reset();

  // A journal failure that is not mere contention leaves the journal in doubt:
  // later submissions are refused until the process restarts. A chosen id
  // that a task of the journal already holds is the submitter's mistake, not
  // a sign of a failing journal.
  auto journal_failure = [&](const TaskStoreError& error) {
    if (chosen_id) {
      auto existing = task_store_get_task(*runtime->store, task_id);
      if (existing && *existing) return std::unexpected(id_collision_error(task_id));
    }
    if (!is_transient_journal_failure(error)) runtime->journal_healthy.store(false);
    return std::unexpected(journal_write_failed_error("corr-" + task_id));
  };

  std::shared_ptr<std::condition_variable> wake;
  {
    auto tasks = runtime->tasks.lock();
    if (idempotency) {
      auto accepted = task_store_accept_idempotent_command(
          *runtime->store, idempotency->command_kind, idempotency->idempotency_key,
          idempotency->request_fingerprint, new_task, task_receipt_to_json(receipt));
      if (!accepted) {
        if (accepted.error().is<TaskStoreError::IdempotencyConflict>())
          return std::unexpected(idempotency_conflict_error(correlation_id));
        return journal_failure(accepted.error());
      }
      if (auto* replayed = std::get_if<CommandAcceptance::Replayed>(&accepted->value)) {
        auto stored = task_receipt_from_json(replayed->response);
        if (!stored) return std::unexpected(invalid_receipt_error(correlation_id));
        return *stored;
      }
    } else {
      if (tasks->contains(task_id)) return std::unexpected(id_collision_error(task_id));
      if (auto inserted = task_store_insert_task(*runtime->store, new_task); !inserted)
        return journal_failure(inserted.error());
    }
    TaskSlot slot;
    slot.correlation_id = correlation_id;
    slot.revision = 1;
    slot.state = TaskState::queued;
    tasks->insert_or_assign(task_id, std::move(slot));
    if (binding) wake = binding->lane->enqueue(LaneTicket{task_id, binding->key, binding->exclusive});
  }

  TaskEvent accepted;
  accepted.task_id = task_id;
  accepted.revision = 1;
  accepted.kind = TaskEventKind::accepted;
  accepted.state = TaskState::queued;
  accepted.occurred_at = now;
  accepted.correlation_id = correlation_id;
  accepted.payload = Value(nullptr);
  broadcast_task_event(*runtime, std::move(accepted));

  try {
    std::thread(run_task_worker, runtime, task_id, std::move(spec.body),
                binding ? binding->lane : TaskLaneHandle{}, std::move(wake))
        .detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return receipt;
}

}  // namespace

std::expected<TaskReceipt, TaskAppError> submit_task(const TaskRuntimeHandle& runtime, TaskSpec spec,
                                                     std::optional<CommandIdempotency> idempotency,
                                                     std::optional<TaskBinding> binding) {
  return submit_task_as(runtime, std::nullopt, std::move(spec), std::move(idempotency), std::move(binding));
}

std::expected<TaskReceipt, TaskAppError> submit_named_task_idempotent(const TaskRuntimeHandle& runtime,
                                                                      std::string task_id, TaskSpec spec,
                                                                      CommandIdempotency idempotency) {
  return submit_task_as(runtime, std::move(task_id), std::move(spec), std::move(idempotency), std::nullopt);
}

}  // namespace qor::orchestrator
