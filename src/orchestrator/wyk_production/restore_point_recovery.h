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
  // The line's restore point that the protect step replaced, put back with
  // the project after a failure; absent when no protect step ran.
  struct Replaced {
    std::optional<std::string> snapshot_id;
    std::optional<AssemblySelection> selection;
    std::optional<SourceSnapshot> sources;
  };
  std::optional<Replaced> replaced;
};

// The first step, "snapshot" "Protect the work project": begins it, has
// the port protect the project, makes the snapshot the restore point
// (`snapshotSelection` a copy of the selection, no `snapshotSources`),
// takes a version record of `kind` and saves the line. Reports the snapshot
// and the record in `trace` as soon as each exists.
std::expected<void, AppErrorV1> protect_line_project(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                     RevisionKind kind, RestorePointTrace& trace);

// The one ending of every operation that keeps a restore point, after a
// failed step. With a snapshot in `trace`, has the port restore it and sets
// `recovery` to "restored" (answering true) or to "restore_failed: " and the
// restore error's code (answering false); without one, restores nothing and
// answers false. The version record of `trace` is dropped unless the
// put-back failed. The caller puts back its own fields of the line when
// this answers true. Does not save.
bool restore_line_after_failure(WykProductionService& service, ProductionRun& line, const RestorePointTrace& trace);

}  // namespace qor::orchestrator
