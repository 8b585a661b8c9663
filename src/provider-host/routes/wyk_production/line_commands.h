#pragma once
// The line commands of the wyk.production. family: admission (checks, the
// new line for the prepare commands, the lane task) and the task body that
// runs the one production operation of each command.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/run_sources.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "support/json/json.h"

namespace qor::host {

// What a line task needs; fields a command does not use stay empty.
struct ProductionLineCommand {
  std::string method;
  std::string run_id;
  std::string plan_digest;
  std::vector<std::string> fixes;
  std::vector<std::string> materials;
  std::vector<orchestrator::SourceChoice> sources;
  std::optional<orchestrator::AssemblySelection> selection;
  std::optional<std::string> menu_id;
  std::optional<std::string> recipe_id;
  orchestrator::RecipeApplyChoice choice = orchestrator::RecipeApplyChoice::recipe_wins;
  std::optional<std::string> avatar_global_object_id;
  std::optional<std::string> revision_id;
  std::shared_ptr<ProductionLineRoutes> routes;
};

// The task body: the command's operation, then {schemaVersion, operation,
// runId} (open: its result), nothing when cancellation was asked for.
orchestrator::TaskBodyResult run_production_line_command(ProductionLineCommand command,
                                                         orchestrator::TaskContext& task);

// Admits one command (setCapacity answers at once); the reply value
// {schemaVersion, operation, runId, taskId} or the refusal.
std::expected<support::json::Value, orchestrator::AppErrorV1> admit_line_command(
    ProductionLineRoutes& routes, std::string_view method, const support::json::Value& params,
    const support::json::Value& envelope);

// An SDK fix name is empty, longer than 600 characters or holds a NUL.
bool has_invalid_sdk_fix_name(const std::vector<std::string>& fixes);

}  // namespace qor::host
