/*
 * Reads the demo tasks still to advance from the task store, writes one state change for each that
 * has a step due and gathers the resulting events, with a shared flag that skips the read once a
 * listing has come back empty.
 */
#include "provider-host/host/demo_tasks.h"

#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;
using oc::TaskState;

oc::TaskStoreResult<std::vector<oc::TaskEvent>> advance_demo_tasks(const ProviderHostState& state) {
  // Only the demo tasks with a step left are read, and only while one may
  // have one: this runs before every request line.
  if (!state.demo_steps_pending->load()) return std::vector<oc::TaskEvent>{};
  auto tasks = oc::task_store_list_tasks_to_advance(*state.task_store, "demo-");
  if (!tasks) return std::unexpected(tasks.error());
  if (tasks->empty()) state.demo_steps_pending->store(false);
  std::vector<oc::TaskEvent> events;
  for (const auto& task : *tasks) {
    std::optional<oc::TaskChange> change;
    if (task.state == TaskState::queued) {
      change.emplace(oc::TaskChange{oc::TaskChange::StateChanged{support::json::Value::object(), TaskState::preparing}});
    } else if (task.state == TaskState::preparing) {
      change.emplace(oc::TaskChange{oc::TaskChange::StateChanged{support::json::Value::object(), TaskState::running}});
    } else if (task.state == TaskState::running && task.cancel_requested) {
      change.emplace(oc::TaskChange{oc::TaskChange::Completed{std::nullopt, std::nullopt, TaskState::cancelled}});
    } else {
      // A running task without a cancellation request stays as it is.
      continue;
    }
    // The revision read with the listing goes along with the change; when the store answers with
    // no event, the task adds nothing to the result.
    auto event = oc::task_store_apply_change(*state.task_store, task.task_id, task.revision,
                                             support::utc_now_text_millis(), *change);
    if (!event) return std::unexpected(event.error());
    if (*event) events.push_back(std::move(**event));
  }
  return events;
}

}  // namespace qor::host
