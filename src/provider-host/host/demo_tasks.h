#pragma once
// Demonstration tasks: tasks with no work behind them ("demo-" ids) that the
// host loop moves one state further on every input line — queued, preparing,
// running — and completes as cancelled once a cancellation was requested.

#include <vector>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// One step for every demonstration task, in journal list order; returns the
// events of the transitions made. The first failure is returned at once
// (transitions made before it stay written; their events are dropped).
orchestrator::TaskStoreResult<std::vector<orchestrator::TaskEvent>> advance_demo_tasks(
    const ProviderHostState& state);

}  // namespace qor::host
