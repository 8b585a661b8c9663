#pragma once
// Rollback of a line's work project to its restore point, reviewed first:
// plan_rollback answers with a plan that carries a digest over the line's
// restore point and the project's current fingerprint; rollback_line, a task
// body, must carry that digest. The rollback protects the current state
// first (the new restore point), so a rollback can itself be rolled back.
//
// Steps recorded on the line: "protect_current", "restore", "reinspect".
// When a step fails after the restore changed the project, the state before
// the rollback is put back: the project from the new snapshot, and the
// line's selection, materials (`choices`, `sources`) and `result` (null);
// `recovery` says whether that worked. A restore that failed and left the
// project measuring as it was protected (refused, or undone by itself) needs
// no put-back. The version record of kind `restore` taken first is dropped
// again unless putting back failed.
//
// A failed rollback keeps the reviewed restore point and prunes nothing, so
// it can be tried again and no snapshot is lost; only when the project
// could not be put back does the restore point become the new snapshot, the
// state to bring back. Snapshots other than the restore point are pruned
// after a successful run only.

#include <expected>
#include <string_view>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// True when `line` stopped in phase "assembling" after taking its restore
// point: it has one and a step, and its last step is a running "sdk_fix",
// "face_tracking" or "assembly", or walking back from the last step a
// "face_tracking" step comes before any "snapshot" step.
bool is_interrupted_restore_point_work(const ProductionRun& line);

// {schemaVersion "0.1", runId, planDigest, snapshotId, projectRoot,
// currentChanged, preserveCurrent true}. Changes nothing. Errors:
// inspect_required (a busy line that is not interrupted restore-point
// work), snapshot_missing, and those of the load and the fingerprint.
std::expected<support::json::Value, AppErrorV1> plan_rollback(const WykProductionService& service,
                                                              std::string_view run_id);

// The rollback command's body. plan_drift when `plan_digest` is not a fresh
// review's (nothing written) or the project changed before it was
// protected; project_drift when it changed while protected. A failed
// put-back is not the command's error: `recovery` reports it.
std::expected<void, AppErrorV1> rollback_line(WykProductionService& service, std::string_view run_id,
                                              std::string_view plan_digest, LineTask& task);

}  // namespace qor::orchestrator
