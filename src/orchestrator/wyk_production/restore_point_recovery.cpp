#include "orchestrator/wyk_production/restore_point_recovery.h"

#include <algorithm>

namespace qor::orchestrator {

bool restore_line_after_failure(WykProductionService& service, ProductionRun& line, const RestorePointTrace& trace) {
  if (!trace.snapshot_id) return false;
  if (auto restored = service.port().restore_snapshot(line, *trace.snapshot_id); !restored) {
    line.recovery = "restore_failed: " + restored.error().code;
    return false;
  }
  line.recovery = "restored";
  if (trace.revision_id) {
    std::erase_if(line.revisions, [&](const ProductionRevision& r) { return r.id == *trace.revision_id; });
  }
  return true;
}

}  // namespace qor::orchestrator
