#pragma once
// The face-tracking creator patch: an avatar package's own editor tool,
// reached through a creator menu that the last inspection found in the
// line's imported packages, runs on the owned avatar in an interactive
// editor. The system cannot reproduce what that code does, so the patch is
// reviewed first (plan_face_tracking_patch answers a plan with a digest over
// the line's revision, fingerprints, the menu and the avatar), confirmed by
// the user, and then run as a recorded task with the steps "snapshot"
// (restore point and a version record of kind `face_tracking`),
// "face_tracking" (the user completes the patch in Unity) and "inspect"
// (Unity checks the patched avatar). From then on the line needs manual
// replay (version_records.h).
//
// On failure after the restore point the project is put back and the line's
// Unity-derived state (result, prefabs, fingerprints, revision, fit changes,
// observation time) comes back with it; when the port could not verify that
// the interactive editor's processes ended, nothing is put back and
// `recovery` says so, keeping the restore point for a later rollback.

#include <expected>
#include <string_view>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/port.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

inline constexpr std::string_view FACE_TRACKING_PATCH_WARNING =
    "Creator code runs with Editor privileges. The restore point covers only the work project. Finish on the same "
    "Avatar. Recipe and version replay will require manual reapplication.";

// The review of running the creator menu `menu_id` on the line `run_id`:
// {schemaVersion "0.1", runId, revision, projectFingerprint (the current
// one), unityFingerprint, menu {id, sourceId, scriptPath, menuPath},
// avatarGlobalObjectId, execution "interactive_editor", replay "manual",
// requiresTrustedCodeConfirmation true, warning, planDigest (over all the
// keys before it)}. Changes nothing. Errors: inspect_required (not a
// completed line assembled as selected; or "The owned Avatar identity is
// missing."), project_drift, receipt_invalid (the facts break their
// contract), store_failed (the menus do not read),
// face_tracking_menu_unavailable (no such menu whose script its own source
// imported), and the load's and the port's errors.
std::expected<support::json::Value, AppErrorV1> plan_face_tracking_patch(const WykProductionService& service,
                                                                         std::string_view run_id,
                                                                         std::string_view menu_id);

// The body of the patch task. Before its first step (nothing written):
// confirmation_required (not confirmed; nothing read), project_open, the
// plan's errors, plan_drift "Review the current creator patch again." when
// `plan_digest` is not a fresh review's. A failed put-back is not the
// task's error: `recovery` reports it.
std::expected<void, AppErrorV1> apply_face_tracking_to_line(WykProductionService& service, std::string_view run_id,
                                                            std::string_view menu_id, std::string_view plan_digest,
                                                            bool confirmed, LineTask& task);

// The three recorded steps of a patch on the loaded `line`; on success the
// line is "succeeded" without a confirmed plan. Errors besides the port's
// and the recheck's: receipt_invalid (the session did not record its manual
// replay boundary), the task's cancellation, face_tracking_target_changed
// (the recheck no longer shows the selection on the same avatar with the
// boundary). Reports the restore point and version record it took in
// `trace`; undoes nothing on failure. Saves at each step boundary.
std::expected<void, AppErrorV1> run_face_tracking_patch_steps(WykProductionService& service, ProductionRun& line,
                                                              LineTask& task, const FaceTrackingPatch& patch,
                                                              RestorePointTrace& trace);

}  // namespace qor::orchestrator
