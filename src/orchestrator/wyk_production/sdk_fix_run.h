#pragma once
// Running SDK fix texts in Unity inside a step the caller has begun: the
// shared tail of the SDK fix command, of a recipe's recorded fixes in the
// assembly, and of a version restore's fixes.

#include <expected>
#include <string>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// Has the port run `fixes` in order for the line's current step, then takes
// the outcome's prefabs, result and Unity fingerprint, appends each text of
// `result.facts.sdkFixesApplied` (a list of texts; anything else counts as
// empty) to `sdkFixesApplied` unless already there, records the project
// fingerprint and raises `revision`. Errors (the line unchanged unless
// said): the port's; the cancellation error when the task was cancelled
// meanwhile; editor_drift "The actual Editor version changed."; the
// fingerprint's (line updated up to it); revision_invalid "Run revision
// exhausted.". Does not save.
std::expected<void, AppErrorV1> run_sdk_fixes_in_unity(WykProductionService& service, ProductionRun& line,
                                                       const std::vector<std::string>& fixes, LineTask& task);

}  // namespace qor::orchestrator
