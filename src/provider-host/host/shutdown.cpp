/*
 * Decides when the host may stop. A prepare request polls for unfinished work until there is none
 * or the time is up, and answers with a Shutdown outcome or with a list of what blocks. A continue
 * request either waits again or forces the stop after marking this instance's leases. Work is
 * looked for in the task runtimes, the production line's running set and the leases in the task
 * journal. complete_task_by_id stands apart: it finishes one stored task by its id.
 */
#include "provider-host/host/shutdown.h"

#include <chrono>
#include <thread>

#include "orchestrator/task_store/project_leases.h"
#include "provider-host/host/event_forwarding.h"
#include "support/codec/codec.h"
#include "support/test_hold.h"
#include "support/text.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;
using oc::TaskState;

namespace {

bool is_blocking(TaskState s) { return !oc::task_state_is_terminal(s); }

Value shutdown_reply(std::string_view outcome) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["outcome"] = outcome;
  return v;
}

}  // namespace

// The first failed read of the journal ends the search with an error instead of a partial list. An
// empty array therefore means that nothing blocking was found, not that the search broke off.
std::expected<Value, HostError> collect_blocking_tasks(const ProviderHostState& state) {
  Value tasks = Value::array();
  auto add = [&](const std::string& id, std::uint64_t revision, TaskState task_state) {
    Value t = Value::object();
    t["taskId"] = id;
    t["revision"] = revision;
    t["state"] = std::string(oc::task_state_word(task_state));
    tasks.push_back(std::move(t));
  };
  // Reads a stored task and adds it when it is unfinished; a missing task is
  // skipped.
  auto add_stored = [&](const std::string& task_id) -> std::expected<void, HostError> {
    auto task = oc::task_store_get_task(*state.task_store, task_id);
    if (!task) return std::unexpected(HostError{HostError::Store{task.error().message()}});
    // The state comes from the journal, so a production run still in the running set but already
    // complete there adds nothing.
    if (*task && is_blocking((*task)->state)) add((*task)->task_id, (*task)->revision, (*task)->state);
    return {};
  };

  // Work running in any task runtime of this process keeps it from stopping;
  // tasks restored unfinished or frozen after a failed write have no worker.
  for (const auto& runtime : host_task_runtimes(state)) {
    for (const auto& snap : oc::list_tasks(*runtime)) {
      // A task already asked to stop is not counted here; tasks_have_let_go applies the same test.
      if (is_blocking(snap.state) && !snap.stop_requested) add(snap.task_id, snap.revision, snap.state);
    }
  }
  if (state.production) {
    // Held through the loop, store reads included, so the set cannot change while it is walked.
    auto running = state.production->running.lock();
    for (const auto& [task_id, flag] : *running) {
      if (auto r = add_stored(task_id); !r) return std::unexpected(r.error());
    }
  }
  auto leases = oc::list_leased_projects(*state.task_store);
  if (!leases) return std::unexpected(HostError{HostError::Store{leases.error().message()}});
  for (const auto& lease : *leases) {
    // Leases of other instances, and those already set aside for recovery, do not hold this
    // process back.
    if (lease.owner_instance_id != state.provider_instance_id || lease.recovery_required) continue;
    if (auto r = add_stored(lease.task_id); !r) return std::unexpected(r.error());
  }
  return tasks;
}

bool tasks_have_let_go(const ProviderHostState& state) {
  // An entry in the running set is enough to say no, whatever its stored state. The lock is
  // released at the end of this condition, so it is not held while a caller sleeps between polls.
  if (state.production && !state.production->running.lock()->empty()) return false;
  if (state.project_commands) {
    if (const auto runtime = state.project_commands->task_runtime()) {
      for (const auto& snap : oc::list_tasks(*runtime)) {
        if (is_blocking(snap.state) && !snap.stop_requested) return false;
      }
    }
  }
  return true;
}

void wait_for_tasks_to_let_go(const ProviderHostState& state, std::chrono::milliseconds bound,
                              const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  while (!tasks_have_let_go(state)) {
    // The deadline is looked at between sleeps, so the wait can overrun: with a bound of 60 ms the
    // checks fall at about 0, 25, 50 and 75 ms, and it returns at 75. An empty give_up is allowed.
    if ((give_up && give_up()) || Clock::now() >= deadline) return;
    support::test_hold("tasks-letting-go");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// 5000 gives 5000, while a missing field, -1, 2.5 or the text "5000" gives 0, which
// handle_prepare_shutdown turns into 1 ms.
std::uint64_t read_timeout_ms(const Value& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("timeoutMs");
  if (it == payload.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

DispatchOutcome handle_prepare_shutdown(const ProviderHostState& state, std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto timeout = std::chrono::milliseconds(timeout_ms == 0 ? 1 : timeout_ms);
  for (;;) {
    auto blocking = collect_blocking_tasks(state);
    // An unreadable journal is answered here as an ordinary response, where
    // handle_continue_shutdown returns a HostError.
    if (!blocking) return DispatchOutcome{DispatchOutcome::Response{bare_code("qor.provider.persistence_failed")}};
    if (blocking->empty()) {
      // A run whose row is complete may still be removing its marker: the
      // stop comes once it has let go.
      wait_for_tasks_to_let_go(state, TASKS_LET_GO_BOUND);
      Value reply = shutdown_reply("safe_to_stop");
      reply["blockingTasks"] = Value::array();
      return DispatchOutcome{DispatchOutcome::Shutdown{std::move(reply)}};
    }
    const auto elapsed = Clock::now() - start;
    // Tested after the search, so even the shortest timeout gets one full look.
    if (elapsed >= timeout) {
      Value reply = shutdown_reply("needs_user_choice");
      reply["blockingTasks"] = std::move(*blocking);
      return DispatchOutcome{DispatchOutcome::Response{std::move(reply)}};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed);
    // Sleeps no longer than the time left: at 50 of 60 ms it waits 10, not 25.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(25)));
  }
}

DispatchResult handle_continue_shutdown(const ProviderHostState& state, const Value& payload) {
  const Value* decision = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("decision");
    if (it != payload.end()) decision = &*it;
  }
  // is_string comes first because get_ref throws on another type. Waiting again starts a new
  // period with this payload's timeout; time already spent is not counted.
  if (decision && decision->is_string() && decision->get_ref<const std::string&>() == "wait") {
    return handle_prepare_shutdown(state, read_timeout_ms(payload));
  }
  if (!decision || !decision->is_string() || decision->get_ref<const std::string&>() != "force") {
    return DispatchOutcome{DispatchOutcome::Response{bare_code("qor.provider.invalid_shutdown_decision")}};
  }
  std::string user_decision;
  // A decision was found, so payload is an object here. A missing or non-string id leaves the text
  // empty for the blank test below.
  if (auto it = payload.find("userDecisionId"); it != payload.end() && it->is_string()) {
    user_decision = it->get<std::string>();
  }
  if (support::is_blank(user_decision)) {
    return DispatchOutcome{DispatchOutcome::Response{bare_code("qor.provider.force_requires_user_decision")}};
  }
  // Listed before the leases are marked: collect_blocking_tasks skips leases with
  // recovery_required set, so the other order could leave interrupted tasks out of the reply.
  auto blocking = collect_blocking_tasks(state);
  if (!blocking) return std::unexpected(blocking.error());
  auto marked = oc::mark_own_leases_for_recovery(*state.task_store, state.provider_instance_id,
                                                 support::utc_now_text_millis());
  // A journal moved under the provider is written no more: nothing can be
  // marked, and the answer is still owed.
  const bool journal_moved = !marked && marked.error().is<oc::TaskStoreError::Database>() &&
                             marked.error().as<oc::TaskStoreError::Database>().error.code == SQLITE_READONLY_DBMOVED;
  if (!marked && !journal_moved) return std::unexpected(HostError{HostError::Store{marked.error().message()}});
  Value reply = shutdown_reply("forced");
  reply["userDecisionId"] = user_decision;
  reply["interruptedTasks"] = std::move(*blocking);
  return DispatchOutcome{DispatchOutcome::Shutdown{std::move(reply)}};
}

oc::TaskStoreResult<std::optional<oc::TaskEvent>> complete_task_by_id(oc::SqliteTaskStore& store,
                                                                      std::string_view task_id,
                                                                      const TaskCompletion& completion) {
  auto task = oc::task_store_get_task(store, task_id);
  if (!task) return std::unexpected(task.error());
  // The read worked but found no row, which is reported apart from a failed read.
  if (!*task) return std::unexpected(oc::TaskStoreError(oc::TaskStoreError::UnknownTask{std::string(task_id)}));
  const oc::TaskChange change{oc::TaskChange::Completed{completion.error, completion.result, completion.state}};
  // The revision just read goes with the change, so a caller needs to know only the id.
  return oc::task_store_apply_change(store, task_id, (*task)->revision, support::utc_now_text_millis(), change);
}

}  // namespace qor::host
