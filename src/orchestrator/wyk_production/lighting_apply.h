#pragma once
// Changing a line's material lighting: applying a reviewed lighting plan as a
// task body (snapshot, version record, write, recheck in Unity, verify; a
// failure restores the project from the snapshot), and writing recorded
// limits back inside a step of the caller (recipe assembly, version
// restore). Both run on the task's thread and change material files only
// through write_lighting_limits.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// Applies the entries of the reviewed plan (`confirmed_digest`) that
// `materials` names, in that order, to line `run_id`. Refusals before any
// change (the line and project untouched): load and plan errors, plan_drift,
// materials_invalid, project_drift. Later failures are recorded on the line
// (its step, phase, error and `recovery`: "restored" or "restore_failed:
// <code>") and returned; when the restore failed the snapshot and the
// lighting version record are kept, so the project can still be put back.
std::expected<void, AppErrorV1> apply_lighting(WykProductionService& service, std::string_view run_id,
                                               std::string_view confirmed_digest,
                                               const std::vector<std::string>& materials, LineTask& task);

// Writes `recorded` (not empty) into the line's material files inside the
// caller's running step, then rechecks the line in Unity and verifies the
// files. Every path and value is checked and every file read before any is
// written: material_invalid "A recorded lighting value is malformed:
// {material}", material_unreadable, material_invalid "{material} must carry
// exactly one _LightMinLimit and one _LightMaxLimit line.". Cancellation is
// observed after the write and after the recheck. Restores nothing itself.
std::expected<void, AppErrorV1> write_recorded_lighting(WykProductionService& service, ProductionRun& line,
                                                        const std::vector<MaterialLighting>& recorded,
                                                        LineTask& task);

}  // namespace qor::orchestrator
