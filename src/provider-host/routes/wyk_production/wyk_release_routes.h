#pragma once
// The release methods of the wyk.production. family: bakeTurntable and
// upload (lane tasks over the line's release work), releaseState and
// turntableFrame (answered at once). They check their own envelope and
// parameters; the family offers every request here before its own checks.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "support/json/json.h"

namespace qor::host {

// What a release task needs.
struct ReleaseTask {
  std::string method;       // "wyk.production.upload" or "wyk.production.bakeTurntable"
  std::string run_id;
  std::string avatar_name;  // empty for a bake
  std::shared_ptr<ProductionLineRoutes> routes;
};

using ReleaseReply = std::expected<support::json::Value, orchestrator::AppErrorV1>;

// Nothing when `method` is none of the four release methods (the family
// goes on with its own); else the reply value or the refusal. A command
// answers {schemaVersion, operation, runId, task}.
std::optional<ReleaseReply> release_routes_handle(ProductionLineRoutes& routes, std::string_view method,
                                                  const support::json::Value& envelope);

// The body of a release task: the upload or the bake, then {schemaVersion,
// operation "wyk.production", runId}; nothing when cancellation was asked
// for while the work still succeeded.
orchestrator::TaskBodyResult run_release_task(ReleaseTask task, orchestrator::TaskContext& context);

}  // namespace qor::host
