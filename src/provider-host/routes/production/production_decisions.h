#pragma once
// The two production decisions: confirming a reviewed plan
// (production.confirmPlan) and recovering from a failed or cancelled
// material run (production.recover, "continue" or "rollback"). Everything is
// checked inside the request on the host loop's thread; the command is then
// admitted idempotently, its cancel flag goes into the production service's
// "running" map under the new task id, and the material task starts on a
// detached thread of its own. The reply is the new task's snapshot.
//
// Risk gate: a plan that needs a risk decision is started only for
// "snapshot_and_continue" or "continue"; "cancel" and "not_required" are
// refused as invalid parameters and nothing starts. Recovery passes
// "not_required" and is not gated here.

#include <expected>
#include <functional>
#include <string>

#include "provider-host/host/host_state.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/routes/production/material_plan_task.h"

namespace qor::host {

// The finished reply of a decision, or the error the family answers.
std::expected<Value, RouteErrorSpec> handle_production_decision(const ProviderHostState& state,
                                                                const Value& envelope, const RequestIds& ids,
                                                                const std::string& command_id, bool is_recover);

// The body of a material task's thread: run_material_plan_task(input). An
// exception it lets out (an allocation failure, say) does not end the
// provider: the task, unless already ended, ends failed with the internal
// error "qor.production.stage_failed" and the result that its run's marker
// gives (settle_interrupted_material_run), its event is queued on
// "completed events", and its "running" entry is removed.
void run_material_task_thread(MaterialTaskInput input);

// Starts `input` on a thread of its own, detached. False when no thread
// could be started; `input` is then dropped.
using MaterialTaskStarter = std::function<bool(MaterialTaskInput input)>;

// The starter the decisions use: a detached std::thread running
// run_material_plan_task. Tests replace it to see a thread that cannot
// start, and put it back after.
MaterialTaskStarter& material_task_starter();

}  // namespace qor::host
