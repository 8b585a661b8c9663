#pragma once
// The restore point of an operation that changes a line's work project. Its
// first step protects the project: the port takes a snapshot, which becomes
// the line's restore point, and a version record of the line is taken. When
// a later step fails, the project is put back from that snapshot,
// `recovery` says whether that worked, and the version record is dropped
// once the project is back (a failed put-back keeps it: it describes the
// state before the operation).

#include <expected>
#include <optional>
#include <string>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// What the protected steps reported; each is absent when the steps ended
// before taking it.
struct RestorePointTrace {
  std::optional<std::string> snapshot_id;  // the restore point taken
  std::optional<std::string> revision_id;  // the version record taken
};

// The first step, "snapshot" "Protect the work project": begins it, has
// the port protect the project, makes the snapshot the restore point
// (`snapshotSelection` a copy of the selection, no `snapshotSources`),
// takes a version record of `kind` and saves the line. Reports the snapshot
// and the record in `trace` as soon as each exists.
std::expected<void, AppErrorV1> protect_line_project(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                     RevisionKind kind, RestorePointTrace& trace);

// Without a snapshot in `trace`, does nothing and answers false. Otherwise
// has the port restore it and sets `recovery` to "restored" (dropping the
// version record of `trace`, answering true) or to "restore_failed: " and
// the restore error's code (answering false). Does not save.
bool restore_line_after_failure(WykProductionService& service, ProductionRun& line, const RestorePointTrace& trace);

}  // namespace qor::orchestrator
