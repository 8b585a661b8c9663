#pragma once
// The two shutdown frames, and writing a terminal completion for a stored
// task (used by the start-up recovery and the production routes).

#include <chrono>
#include <functional>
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
// "safe_to_stop", once the tasks that were letting go have (within
// TASKS_LET_GO_BOUND, see wait_for_tasks_to_let_go); else Response with
// "needs_user_choice" listing them; a journal read failure: Response with
// the bare code "qor.provider.persistence_failed".
DispatchOutcome handle_prepare_shutdown(const ProviderHostState& state, std::uint64_t timeout_ms);

// "wait" behaves as prepare_shutdown; "force" with a non-blank
// userDecisionId marks this instance's leases for recovery and answers
// Shutdown with "forced"; anything else is refused with a bare code. A journal
// failure during "force" ends the loop (HostError Store).
DispatchResult handle_continue_shutdown(const ProviderHostState& state, const Value& payload);

// How long the provider's end waits for its tasks to let go of their
// projects (see wait_for_tasks_to_let_go).
inline constexpr std::chrono::seconds TASKS_LET_GO_BOUND{10};

// Whether every task of this process that may hold a project has let it go:
// no material run is left in the production service's "running" map (a run
// leaves it only once its project's lease, lock and marker are given back,
// its row completed and its run marker removed), and no task of the project
// command service (package changes, project copies) still has a worker.
bool tasks_have_let_go(const ProviderHostState& state);

// Waits until tasks_have_let_go, at most `bound`, looking at once and then
// every 25 ms; also ends as soon as `give_up` (when given) says so. The
// provider's end calls it, so that a clean end leaves no lease or marker of
// a task that was about to let go, and no task whose work was done
// unfinished in the journal. A task still at work once the bound has passed
// is left to the next start, as a killed one is.
void wait_for_tasks_to_let_go(const ProviderHostState& state, std::chrono::milliseconds bound,
                              const std::function<bool()>& give_up = {});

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
