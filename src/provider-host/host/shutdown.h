#pragma once
// The two shutdown frames, and writing a terminal completion for a stored
// task (used by the start-up recovery and the production routes).

#include <optional>

#include "provider-host/host/dispatch.h"

namespace qor::host {

// The tasks that keep the provider from stopping, as {taskId, revision,
// state} objects, in this order and without removing duplicates: the
// unfinished tasks with a worker in each task runtime of the host (library,
// project commands, environment; by task id within one runtime); the
// unfinished stored tasks of the production service's "running" map; the
// unfinished stored task of each project mutation lease owned by this
// instance and not marked for recovery (in lease order). A journal read
// failure is a HostError Store.
std::expected<Value, HostError> collect_blocking_tasks(const ProviderHostState& state);

// Waits up to `timeout_ms` (0 counts as 1) for the blocking tasks to end,
// checking at once and then at least every 25 ms. None left: Shutdown with
// "safe_to_stop"; else Response with "needs_user_choice" listing them; a
// journal read failure: Response with the bare code
// "qor.provider.persistence_failed".
DispatchOutcome handle_prepare_shutdown(const ProviderHostState& state, std::uint64_t timeout_ms);

// "wait" behaves as prepare_shutdown; "force" with a non-blank
// userDecisionId marks this instance's leases for recovery and answers
// Shutdown with "forced"; anything else is refused with a bare code. A journal
// failure during "force" ends the loop (HostError Store).
DispatchResult handle_continue_shutdown(const ProviderHostState& state, const Value& payload);

// timeoutMs when it is an unsigned integer, else 0.
std::uint64_t read_timeout_ms(const Value& payload);

struct TaskCompletion {
  orchestrator::TaskState state = orchestrator::TaskState::failed;  // terminal
  std::optional<AppErrorV1> error;
  std::optional<Value> result;
};

// Reads the task and writes the completion at its current revision; returns
// the completion event. A missing task: UnknownTask with its id.
orchestrator::TaskStoreResult<std::optional<orchestrator::TaskEvent>> complete_task_by_id(
    orchestrator::SqliteTaskStore& store, std::string_view task_id, const TaskCompletion& completion);

}  // namespace qor::host
