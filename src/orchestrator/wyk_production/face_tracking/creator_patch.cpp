/*
 * Reviews a creator menu against the stored line, then runs it as a recorded task. Applying
 * repeats the whole review and goes on only if the fresh digest equals the one the caller passed,
 * so the patch uses the avatar id of a plan made just now. The steps change `line` in place and
 * undo nothing; `apply_face_tracking_to_line` keeps a copy from before and decides, from the error
 * code and the restore point in `trace`, whether to put the project back. Finishing and pruning
 * follow on success and failure alike.
 */
#include "orchestrator/wyk_production/face_tracking/creator_patch.h"

#include <optional>
#include <string>
#include <utility>

#include "orchestrator/production_docs/face_tracking_facts.h"
#include "orchestrator/production_docs/selection_helpers.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/face_tracking/facts_contract.h"
#include "orchestrator/wyk_production/line_preparation.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/result_facts.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"

namespace qor::orchestrator {

namespace {

// The port's code for an interactive session whose processes may still run:
// putting the project back under them could be undone by them.
constexpr std::string_view CLEANUP_UNVERIFIED_CODE = "qor.wyk_production.process_cleanup_unverified";

// A missing member and one that is not a boolean both read as false, so only an explicit true
// counts as the boundary.
bool has_manual_replay_boundary(const codec::Value& result) {
  const codec::Value* marked = find_result_member(result, {"facts", "faceTracking", "manualReplayRequired"});
  return marked && marked->is_boolean() && marked->get<bool>();
}

// The owned avatar's global object id of a Unity result, none unless a
// non-empty text.
std::optional<std::string> owned_avatar_id(const codec::Value& result) {
  const codec::Value* id = find_result_member(result, {"facts", "avatarGlobalObjectId"});
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

// The line's Unity-derived state that a put-back project goes with.
void put_back_unity_state(ProductionRun& line, const ProductionRun& before) {
  // Copies only what describes the project. Phase, task id, error, recovery and steps stay as the
  // failed run left them, so the line still shows the attempt.
  line.result = before.result;
  line.prefabs = before.prefabs;
  line.project_fingerprint = before.project_fingerprint;
  line.unity_fingerprint = before.unity_fingerprint;
  line.revision = before.revision;
  line.fit_changes = before.fit_changes;
  line.observed_at = before.observed_at;
}

}  // namespace

// The first failing check decides the error: the line's phase and assembly, then the project's
// fingerprint, the facts' contract, the menu and last the avatar.
std::expected<support::json::Value, AppErrorV1> plan_face_tracking_patch(const WykProductionService& service,
                                                                         std::string_view run_id,
                                                                         std::string_view menu_id) {
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  if (line.phase != "succeeded" || !is_assembled_as_selected(line)) {
    return std::unexpected(
        production_error("inspect_required", "Inspect a completed line before adding face tracking."));
  }
  if (auto unchanged = ensure_project_unchanged(service, line); !unchanged) return std::unexpected(unchanged.error());
  const codec::Value* facts = find_result_member(line.result, {"facts", "faceTracking"});
  // A missing member is passed on as a null value, which the parser refuses with
  // `receipt_invalid`. That is why `*facts` can be dereferenced further down without another
  // check.
  if (auto valid = parse_face_tracking_facts(facts ? *facts : codec::Value()); !valid) {
    return std::unexpected(valid.error());
  }
  const codec::Value* listed = find_result_member(*facts, {"patchMenus"});
  auto menus = read_face_tracking_menus(listed ? *listed : codec::Value());
  if (!menus) return std::unexpected(production_store_failed_json(menus.error()));
  // None both for an unknown id and for a menu whose script is not among the assets of the source
  // it names; another source having imported the script does not help.
  const std::optional<FaceTrackingMenu> menu = find_face_tracking_candidate(*menus, menu_id, line.sources);
  if (!menu) {
    return std::unexpected(production_error("face_tracking_menu_unavailable",
                                            "Select an unambiguous imported menu from the latest inspection."));
  }
  const std::optional<std::string> avatar = owned_avatar_id(line.result);
  if (!avatar) return std::unexpected(production_error("inspect_required", "The owned Avatar identity is missing."));

  // The digest covers all keys set before it, so adding, renaming or changing one here turns
  // reviews already handed out into `plan_drift`.
  support::json::Value plan = support::json::Value::object();
  plan["schemaVersion"] = "0.1";
  plan["runId"] = line.run_id;
  plan["revision"] = line.revision;
  plan["projectFingerprint"] = line.project_fingerprint;
  plan["unityFingerprint"] = line.unity_fingerprint;
  plan["menu"] = codec::encode(*menu);
  plan["avatarGlobalObjectId"] = *avatar;
  plan["execution"] = "interactive_editor";
  plan["replay"] = "manual";
  plan["requiresTrustedCodeConfirmation"] = true;
  plan["warning"] = std::string(FACE_TRACKING_PATCH_WARNING);
  // Must be taken before `planDigest` is set. To recompute it from a finished plan, remove that
  // key first.
  std::string digest = plan_digest_of(plan);
  plan["planDigest"] = std::move(digest);
  return plan;
}

std::expected<void, AppErrorV1> apply_face_tracking_to_line(WykProductionService& service, std::string_view run_id,
                                                            std::string_view menu_id, std::string_view plan_digest,
                                                            bool confirmed, LineTask& task) {
  if (!confirmed) {
    return std::unexpected(production_error("confirmation_required",
                                            "The player must confirm this creator code and its replay limits."));
  }
  // Comes before the plan, so an open project is reported as `project_open` even when the digest
  // is stale as well.
  if (auto closed = ensure_line_project_closed(service, run_id); !closed) return closed;
  auto plan = plan_face_tracking_patch(service, run_id, menu_id);
  if (!plan) return std::unexpected(plan.error());
  if ((*plan)["planDigest"].get_ref<const std::string&>() != plan_digest) {
    return std::unexpected(production_error("plan_drift", "Review the current creator patch again."));
  }
  // This avatar id is also what the last step compares the rechecked avatar with.
  const FaceTrackingPatch patch{std::string(menu_id), (*plan)["avatarGlobalObjectId"].get<std::string>(), true};

  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  // Has to be copied before `*loaded` is moved from and before the fields below change.
  const ProductionRun before = *loaded;
  ProductionRun line = std::move(*loaded);
  // Changed in memory only: the stored line still says "succeeded" when the first step starts.
  line.task_id = task.id();
  line.phase = "assembling";
  line.error.reset();
  line.recovery.reset();

  RestorePointTrace trace;
  auto outcome = run_face_tracking_patch_steps(service, line, task, patch, trace);
  // Without a restore point, as when protecting the project failed, there is nothing to put back
  // and `recovery` stays empty.
  if (!outcome && trace.snapshot_id) {
    if (outcome.error().code == CLEANUP_UNVERIFIED_CODE) {
      line.recovery = "restore_failed: " + std::string(CLEANUP_UNVERIFIED_CODE);
    } else if (restore_line_after_failure(service, line, trace)) {
      // Runs only when the restore worked. After a failed restore the line keeps the state last
      // observed, because the project may still hold the patch.
      put_back_unity_state(line, before);
    }
  }
  // Recovery and Unity state are settled before this call, so the finished line carries them.
  // `outcome` is moved from here; use `finished` afterwards.
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.snapshot_id);
  return finished;
}

std::expected<void, AppErrorV1> run_face_tracking_patch_steps(WykProductionService& service, ProductionRun& line,
                                                              LineTask& task, const FaceTrackingPatch& patch,
                                                              RestorePointTrace& trace) {
  // Goes first so that `trace` already names the restore point when creator code starts to change
  // the project.
  if (auto taken = protect_line_project(service, line, task, RevisionKind::face_tracking, trace); !taken) {
    return taken;
  }

  if (auto begun = begin_line_step(service, line, task, "face_tracking", "Complete the creator patch in Unity");
      !begun) {
    return begun;
  }
  // Declared outside the block because the inner scope exists only to end the relay before the
  // next step begins.
  std::expected<UnityExchangeOutcome, AppErrorV1> session;
  {
    LineUnityProgressRelay relay(service, line, task);
    session = service.port().apply_face_tracking_patch(line, patch, relay);
  }
  if (!session) return std::unexpected(session.error());
  // Checked on the session's own facts first, so a session without the boundary fails in its own
  // step and is never rechecked. The same test is repeated below on what the recheck reports.
  if (!has_manual_replay_boundary(session->facts)) {
    return std::unexpected(
        production_error("receipt_invalid", "The creator session did not record its manual replay boundary."));
  }

  if (auto begun = begin_line_step(service, line, task, "inspect", "Check the patched Avatar"); !begun) return begun;
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  // Catches a cancel that arrives during the recheck while the patch can still be undone; after
  // this point the line becomes "succeeded".
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  // The recheck has refreshed `line.result`. A missing avatar id compares unequal to the planned
  // one, so it fails here just like a different avatar.
  if (!is_assembled_as_selected(line) || owned_avatar_id(line.result) != patch.avatar_global_object_id ||
      !has_manual_replay_boundary(line.result)) {
    return std::unexpected(production_error("face_tracking_target_changed",
                                            "The patch did not retain the owned Avatar and its outfits."));
  }
  line.phase = "succeeded";
  line.confirmed_digest.reset();
  return {};
}

}  // namespace qor::orchestrator
