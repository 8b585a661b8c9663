#pragma once
// The wyk.production. family: the envelope checks, the shared parameter
// rules, the method table and the line queries; the line commands are in
// line_commands.h.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "provider-host/faces/services.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "support/json/json.h"

namespace qor::host {

// The reply to one request of the family; qor.wyk_production.unavailable
// when `routes` are not production line routes.
support::json::Value handle_wyk_production(const std::shared_ptr<WykProductionRoutes>& routes, std::string_view method,
                                           const support::json::Value& envelope, const RequestIds& ids);

// The release methods (handed over before any check of the family), then
// the checks and the method table; a value or the error the reply carries.
std::expected<support::json::Value, orchestrator::AppErrorV1> dispatch_wyk_production_method(
    ProductionLineRoutes& routes, std::string_view method, const support::json::Value& envelope);

// The text under `key` of `params`, else params_invalid "Missing <key>.".
std::expected<std::string, orchestrator::AppErrorV1> line_text_param(const support::json::Value& params,
                                                                std::string_view key);

// The line as replies show it: the document without assetPaths in sources,
// snapshotSources, appliedFits, observedAt and state in revisions.
support::json::Value encode_run_reply(const orchestrator::ProductionRun& run);

// A copy of `run` whose interrupted work reads as such once no lane entry
// names it and its task has ended (or is unknown).
orchestrator::ProductionRun settle_interrupted_production_run(orchestrator::ProductionRun run,
                                                              const ProductionLineRoutes& routes);

// At the provider's start: ends every line task that the routes' runtime
// restored unfinished (no body runs it any more), the task a line names and
// each one the lane held (read_recorded_lane_entries), cancelled when it was
// queued or preparing, else failed with qor.task.interrupted.
// The line itself then reads as settle_interrupted_production_run shows it.
// A line list that cannot be read, or a task that cannot be ended, is left
// as it is.
void finish_interrupted_line_tasks(const ProductionLineRoutes& routes);

bool contains_nul(std::string_view text);

// True when `params` holds exactly `schemaVersion` (the text "0.1"), every
// non-empty name of `keys`, and `avatarGlobalObjectId` only where
// `optional_avatar` allows it.
bool params_hold_exactly(std::span<const std::string_view> keys, bool optional_avatar,
                         const support::json::Value& params);

}  // namespace qor::host
