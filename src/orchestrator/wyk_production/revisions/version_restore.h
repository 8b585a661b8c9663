#pragma once
// Bringing a line's work project back to one of its version records,
// reviewed first: plan_revision_restore says what a restore of the record
// would do (which of materials, assembly, lighting and SDK fixes it replays),
// warns when the project was edited in Unity since the last check, and
// carries a digest; restore_revision, a task body, runs only with that
// digest.
//
// The restore takes a version record of kind `restore`, protects the current
// project under a new restore point ("protect_current"), replays what
// differs ("materials" with an "inspect", a fresh work scene "inspect",
// "assembly", "lighting", "sdk_fix") and verifies in Unity ("reinspect").
// A failure once the project may have been touched puts it back from the new
// restore point, and the line's choices, sources, selection and applied fits
// come back with `result` null; `recovery` says "restored" or
// "restore_failed: <code>". The record of kind `restore` is dropped unless
// putting back failed. Snapshots other than the restore point are pruned
// after every run.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// What a restore of a record must do on a line; computed, never stored.
struct RestoreDelta {
  std::vector<MaterialLighting> lighting;  // the record's lighting limits, all of them, in order
  std::vector<std::string> sdk_fixes;      // the record's fixes the line has not applied, in order
  bool materials_changed = false;          // packages or roles differ
  bool selection_changed = false;          // the recorded selection must be assembled
  bool rebuild = false;                    // the work scene must start fresh first
  bool operator==(const RestoreDelta&) const = default;
};

// The delta of restoring `record` on `line`. Pure.
RestoreDelta plan_restore_delta(const ProductionRun& line, const ProductionRevision& record);

// 64 lowercase hex digits of SHA-256 over the compact restore digest input:
// {operation "restore_revision", runId, revision, projectRoot,
// currentFingerprint, revisionId, state (SHA-256 hex of the record state's
// compact text)}.
std::expected<std::string, AppErrorV1> restore_plan_digest(const ProductionRun& line, const ProductionRevision& record,
                                                           std::string_view current_fingerprint);

// Succeeds when the library still holds every source with its recorded
// SHA-256; else revision_source_missing naming each one ("<name> is no
// longer in the library", "<name> changed in the library"). Port errors are
// returned unchanged.
std::expected<void, AppErrorV1> check_revision_sources(const WykProductionService& service,
                                                       const std::vector<RevisionSource>& sources);

// True when the work project differs from the line's recorded fingerprint,
// or the two cannot be compared.
bool project_edited_in_unity(const WykProductionService& service, const ProductionRun& line);

// The review of restoring record `revision_id` of line `run_id`:
// {schemaVersion "0.1", runId, revisionId, planDigest, before, takenAt,
// summary, editedInUnity, fits [{sourceId, fitId, name}], warning (text or
// null), steps [materials, assembly, lighting, sdk_fix]}. Changes nothing.
// Errors: the load's, inspect_required (a busy line), revision_missing,
// revision_source_missing, face_tracking_manual_replay (the line's or the
// record's sentence), the fingerprint's port error.
std::expected<support::json::Value, AppErrorV1> plan_revision_restore(const WykProductionService& service,
                                                                      std::string_view run_id,
                                                                      std::string_view revision_id);

// The restore command's body. Refusals that write nothing: the review's
// errors, plan_drift "The project or version record changed. Review the
// restore again.", and those of the reload and the second source check.
// Later failures are recorded on the line and returned: errors inside the
// replay steps carry "The restore's <step> step failed: …"; plan_drift "The
// project changed before restoration. Review it again." when the project
// changed before it was protected. A failed put-back is not the command's
// error: `recovery` reports it.
std::expected<void, AppErrorV1> restore_revision(WykProductionService& service, std::string_view run_id,
                                                 std::string_view revision_id, std::string_view plan_digest,
                                                 LineTask& task);

}  // namespace qor::orchestrator
