#pragma once
// Version records of a production line: before an operation changes the
// work project it takes a record of the line's replayable state (packages
// and roles, selection, lighting limits, SDK fixes, package versions, fits)
// with a display summary. Records live in the line's `revisions`, newest
// first, at most MAX_LINE_REVISIONS, ids unique within the list.
//
// Nothing here fails or saves: callers save the line with their next step.
// Pure except record_line_revision (clock, lighting read) and
// requires_manual_face_tracking_replay (one file-existence check).

#include <cstddef>
#include <string>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"
#include "support/time.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_LINE_REVISIONS = 50;

// "rev-" + nanoseconds since 1970 at `now` (0 before 1970), followed by as
// many "_" as make it differ from every id in `line.revisions`.
std::string new_revision_id(const ProductionRun& line, support::SystemTime now);

// Takes a record of `line`'s current state before an operation of `kind`:
// inserts it first in `line.revisions`, drops records past the 50th and
// returns its id. Reads the lighting through the service once; any read that
// fails leaves that part empty. Does not save.
std::string record_line_revision(const WykProductionService& service, ProductionRun& line, RevisionKind kind,
                                 bool edited_in_unity);

// The display summary of `state` taken from `line`: avatar name (the
// `avatarName` fact when a non-empty text, else the prefab's display name)
// and outfit names when the state has a selection, the sources' item names,
// the number of lighting entries and the SDK fixes.
RevisionSummary summarize_revision(const ProductionRun& line, const RevisionState& state);

// The display name of `prefab_path`: the name of the first observed prefab
// of `line` with exactly that path, else the last "/" component without its
// trailing ".prefab" suffixes.
std::string prefab_display_name(const ProductionRun& line, std::string_view prefab_path);

// The record that stands for the restore point of an older line that has one
// (`snapshotId`) but no version records: "rev-legacy-<snapshotId>", before
// `assembly`, taken at the line's `createdAt`, its state from the snapshot's
// sources and selection.
ProductionRevision legacy_revision_record(const ProductionRun& line);

// True when the line carries a completed face-tracking creator patch: the
// facts say `faceTracking.manualReplayRequired` is true, or the project holds
// ProjectSettings/QOR.FaceTracking.json (looked at in the line's work
// project below the data folder; a failure to look counts as absent).
bool requires_manual_face_tracking_replay(const WykProductionService& service, const ProductionRun& line);

// face_tracking_manual_replay with its sentence.
AppErrorV1 face_tracking_manual_replay_error();

}  // namespace qor::orchestrator
