#pragma once
// After an operation that took a restore point has ended, the line's work
// project is pruned down to that one snapshot, and what the port reported is
// kept in `snapshot-prune.json` of the data folder: a best-effort log of the
// last MAX_PRUNE_LOG_ENTRIES diagnostics over all lines, oldest first.

#include <cstddef>
#include <optional>
#include <string>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_PRUNE_LOG_ENTRIES = 50;

// One logged diagnostic.
struct PruneLogEntry {
  std::string at;      // millisecond text of when it was logged
  std::string run_id;  // the line whose project was pruned
  std::string diagnostic;  // as the port returned it
  bool operator==(const PruneLogEntry&) const = default;
};

// Has the port remove every snapshot of the line's project but its restore
// point and appends the port's diagnostics to the log (a missing or damaged
// log is started afresh; the log is replaced by rename without a flush).
// Does nothing for a line without a restore point. Reports nothing: pruning
// never changes the outcome of the operation that calls it.
void prune_line_snapshots(WykProductionService& service, const ProductionRun& line);

// The end of every operation that may take a restore point, after its
// outcome was recorded and the line saved. A success prunes down to the
// line's restore point (prune_line_snapshots). A failure prunes nothing the
// line may still need: not the restore point it found, not a recovery copy.
// Only `taken`, the snapshot the failed operation took itself (absent when
// it took none), goes, and only when the saved line names another restore
// point: the project was then put back or never touched, so that snapshot
// holds nothing the project does not. A failed put-back leaves the line's
// restore point on `taken`, which then stays. The removal runs below the
// project root without following links (a link on the way removes nothing)
// and is logged like a prune's.
void prune_after_operation(WykProductionService& service, const ProductionRun& line, bool succeeded,
                           const std::optional<std::string>& taken);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::PruneLogEntry> {
  using T = qor::orchestrator::PruneLogEntry;
  static constexpr std::string_view name = "PruneLogEntry";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("at", &T::at), required("runId", &T::run_id),
                                            required("diagnostic", &T::diagnostic));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
