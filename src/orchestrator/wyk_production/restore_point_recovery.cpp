/*
 * Takes a restore point before an operation changes the project, and undoes the operation when a
 * later step fails. The two functions share a trace: the first fills it in piece by piece, and the
 * second undoes just the pieces it finds there. A failure before the snapshot therefore leaves the
 * project alone.
 */
#include "orchestrator/wyk_production/restore_point_recovery.h"

#include <algorithm>

#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/revisions/version_records.h"

namespace qor::orchestrator {

std::expected<void, AppErrorV1> protect_line_project(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                     RevisionKind kind, RestorePointTrace& trace) {
  if (auto begun = begin_line_step(service, line, task, "snapshot", "Protect the work project"); !begun) return begun;
  auto snapshot = service.port().protect_project(line);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The old restore point has to be copied before the lines below overwrite it, or a failed
  // operation could not give it back.
  trace.replaced = RestorePointTrace::Replaced{line.snapshot_id, line.snapshot_selection, line.snapshot_sources};
  trace.snapshot_id = *snapshot;
  line.snapshot_id = *snapshot;
  line.snapshot_selection = line.selection;
  line.snapshot_sources.reset();
  // The id reaches the trace before the save, so a failing save still lets the recovery drop this
  // record.
  trace.revision_id = record_line_revision(service, line, kind, false);
  return save_line(service, line);
}

bool restore_line_after_failure(WykProductionService& service, ProductionRun& line, const RestorePointTrace& trace) {
  bool restored = false;
  if (trace.snapshot_id) {
    auto put_back = service.port().restore_snapshot(line, *trace.snapshot_id);
    // A failed put-back keeps the version record: it describes the project
    // as it was before the operation, which nothing else does now.
    if (!put_back) {
      line.recovery = "restore_failed: " + put_back.error().code;
      return false;
    }
    line.recovery = "restored";
    restored = true;
    if (trace.replaced) {
      line.snapshot_id = trace.replaced->snapshot_id;
      line.snapshot_selection = trace.replaced->selection;
      line.snapshot_sources = trace.replaced->sources;
    }
  }
  if (trace.revision_id) {
    // The record is looked up by id, not by position, so other entries are kept wherever it stands
    // in the list.
    std::erase_if(line.revisions, [&](const ProductionRevision& r) { return r.id == *trace.revision_id; });
  }
  return restored;
}

}  // namespace qor::orchestrator
