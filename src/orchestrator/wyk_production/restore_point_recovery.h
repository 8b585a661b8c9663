#pragma once
// What an operation that protected a line's work project does when a later
// step fails: the project is put back from the restore point the operation
// took, `recovery` says whether that worked, and the version record the
// operation took is dropped once the project is back (a failed put-back
// keeps it: it describes the state before the operation).

#include <optional>
#include <string>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// What the protected steps reported; each is absent when the steps ended
// before taking it.
struct RestorePointTrace {
  std::optional<std::string> snapshot_id;  // the restore point taken
  std::optional<std::string> revision_id;  // the version record taken
};

// Without a snapshot in `trace`, does nothing and answers false. Otherwise
// has the port restore it and sets `recovery` to "restored" (dropping the
// version record of `trace`, answering true) or to "restore_failed: " and
// the restore error's code (answering false). Does not save.
bool restore_line_after_failure(WykProductionService& service, ProductionRun& line, const RestorePointTrace& trace);

}  // namespace qor::orchestrator
