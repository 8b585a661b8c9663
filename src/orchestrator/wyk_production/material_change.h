#pragma once
// Material change: the source choices of an existing line are replaced as a
// recorded, undoable task with the steps "snapshot" (restore point and a
// version record of kind `materials`), "materials" (the port swaps the
// imported packages) and "inspect" (Unity looks again). On success the line
// is "ready" with the new materials, a pruned selection and no recipe
// binding, applied fits, completion or confirmed plan: it must be planned
// and assembled again. On failure after the restore point the project is
// restored and the previous `choices` and `sources` come back (`recovery`
// "restored"), or `recovery` says why not ("restore_failed: <code>").

#include <expected>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// The body of the material change of the line `run_id`. Before its first
// step (nothing written): sources_invalid, face_tracking_manual_replay,
// inspect_required (no prepared sources or a busy line), source_missing,
// sources_unchanged (the same source and role pairs in any order),
// project_drift, and the load's and the port's errors.
std::expected<void, AppErrorV1> change_line_sources(WykProductionService& service, std::string_view run_id,
                                                    const std::vector<SourceChoice>& choices, LineTask& task);

}  // namespace qor::orchestrator
