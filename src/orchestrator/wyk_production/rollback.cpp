/*
 * Rolls a project back to a restore point the user has reviewed. plan_rollback ties a digest to
 * the restore point and the project as it measures now; rollback_line builds that plan again and
 * goes on only when the digests match. The steps then run on an in-memory copy of the line, and a
 * trace tells the failure path how far they got. Copies of the reviewed and the previous state are
 * taken before the steps overwrite the line, because both success and failure need them
 * afterwards.
 */
#include "orchestrator/wyk_production/rollback.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"

namespace qor::orchestrator {

namespace {

AppErrorV1 no_restore_point_error() {
  return production_error("snapshot_missing", "This project has no retained restore point.");
}

// Other phases are refused by the review unless the interrupted-work check lets them through. A
// line still in "restoring", for example, gets inspect_required, since that check accepts
// "assembling" alone.
bool is_rollback_phase(std::string_view phase) {
  return phase == "ready" || phase == "failed" || phase == "stopped" || phase == "succeeded" || phase == "cancelled";
}

// What the rollback steps did, for the handling of their failure.
struct RollbackTrace {
  // Set as soon as protecting succeeds, so that a later failure has a snapshot to put back; empty
  // means the rollback stopped before it had one.
  std::optional<std::string> current_snapshot;  // N: the state before the rollback
  std::string protected_fingerprint;             // the project's fingerprint when N was taken
  bool restore_started = false;
  bool restore_done = false;                     // the reviewed point is in the project
};

// Returns at the first failure and leaves the line half changed: by then the restore point,
// choices and sources may already be new. The caller repairs those fields with the help of
// `trace`, which is filled in along the way.
std::expected<void, AppErrorV1> run_rollback_steps(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                   std::string_view plan_digest, const std::string& reviewed_snapshot,
                                                   const std::optional<SourceSnapshot>& reviewed_sources,
                                                   const std::optional<AssemblySelection>& selection_before,
                                                   RollbackTrace& trace) {
  if (auto begun = begin_line_step(service, line, task, "protect_current",
                                   "Protect the current project before restoring");
      !begun) {
    return begun;
  }
  std::string protected_fingerprint;
  {
    // The guard lives to the end of this block, so it covers the measuring alone; the fingerprint
    // is declared outside to outlive it.
    auto guard = report_line_progress(service, line, task);
    auto fingerprint = service.port().project_fingerprint(line.project_root);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    protected_fingerprint = std::move(*fingerprint);
  }
  // Has to run while the line still names the reviewed restore point. The digest covers that
  // point, so after the assignments below it would no longer match the plan even for an unchanged
  // project.
  auto digest = restore_point_digest(line, protected_fingerprint);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != plan_digest) {
    return std::unexpected(production_error("plan_drift", "The project changed before restoration. Review it again."));
  }
  auto current = service.port().protect_project(line);
  if (!current) return std::unexpected(current.error());
  trace.current_snapshot = *current;
  trace.protected_fingerprint = protected_fingerprint;
  // Copied now because the restore replaces both lists further down.
  const SourceSnapshot materials_before{line.choices, line.sources};
  line.snapshot_id = *current;
  line.snapshot_selection = selection_before;
  // A reviewed point without materials leaves the line's materials alone, so the new point records
  // none either and rolling back to it will not touch them.
  line.snapshot_sources = reviewed_sources ? std::optional(materials_before) : std::nullopt;

  if (auto begun = begin_line_step(service, line, task, "restore", "Restore the reviewed project state"); !begun) {
    return begun;
  }
  {
    auto guard = report_line_progress(service, line, task);
    auto fingerprint = service.port().project_fingerprint(line.project_root);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // Compares fingerprints instead of digests, since the line now names the new restore point. An
    // edit made while the snapshot was taken may be missing from it, and restoring over that edit
    // could lose it.
    if (*fingerprint != protected_fingerprint) {
      return std::unexpected(
          production_error("project_drift", "The project changed while protecting it. Review the restore again."));
    }
  }
  // Set before the call, so that a restore failing part way still counts as one that may have
  // changed the project.
  trace.restore_started = true;
  if (auto restored = service.port().restore_snapshot(line, reviewed_snapshot); !restored) return restored;
  trace.restore_done = true;
  // The materials change before the recheck, which is handed the line; the selection follows in
  // rollback_line once the steps have succeeded.
  if (reviewed_sources) {
    line.choices = reviewed_sources->choices;
    line.sources = reviewed_sources->sources;
  }

  if (auto begun = begin_line_step(service, line, task, "reinspect", "Verify the restored project in Unity"); !begun) {
    return begun;
  }
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  // A cancel that arrives during the recheck becomes a failure here. The restore is done by then,
  // so the caller puts the project back.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  return {};
}

// Whether the project must be put back after a failure: once the restore
// began, unless it failed and the project still measures as it did when it
// was protected (a restore refused, or one that undid its own steps).
bool project_needs_put_back(WykProductionService& service, const ProductionRun& line, const RollbackTrace& trace) {
  if (!trace.restore_started) return false;
  if (trace.restore_done) return true;
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  // A fingerprint that cannot be read counts as changed: an unneeded put-back is preferred to
  // leaving a half-restored project.
  return !fingerprint || *fingerprint != trace.protected_fingerprint;
}

}  // namespace

bool is_interrupted_restore_point_work(const ProductionRun& line) {
  if (line.phase != "assembling" || !line.snapshot_id || line.steps.empty()) return false;
  const ProductionStep& last = line.steps.back();
  if (last.state == "running" && (last.key == "sdk_fix" || last.key == "face_tracking" || last.key == "assembly")) {
    return true;
  }
  // The newest "face_tracking" or "snapshot" step decides, whatever its state, and other keys are
  // passed over. With face_tracking followed by inspect, the walk skips inspect and answers true;
  // a later snapshot step would make it false.
  for (auto step = line.steps.rbegin(); step != line.steps.rend(); ++step) {
    if (step->key == "face_tracking") return true;
    if (step->key == "snapshot") return false;
  }
  return false;
}

std::expected<support::json::Value, AppErrorV1> plan_rollback(const WykProductionService& service,
                                                              std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (!is_rollback_phase(line->phase) && !is_interrupted_restore_point_work(*line)) {
    return std::unexpected(
        production_error("inspect_required", "Reinspect interrupted work before reviewing a restore."));
  }
  // Must come before the plan is filled, which dereferences the id.
  if (!line->snapshot_id) return std::unexpected(no_restore_point_error());
  auto compared = compare_project_fingerprint(service, *line);
  if (!compared) return std::unexpected(compared.error());
  auto digest = restore_point_digest(*line, compared->second);
  if (!digest) return std::unexpected(digest.error());
  support::json::Value plan = support::json::Value::object();
  plan["schemaVersion"] = "0.1";
  plan["runId"] = line->run_id;
  plan["planDigest"] = *digest;
  plan["snapshotId"] = *line->snapshot_id;
  plan["projectRoot"] = line->project_root;
  // `first` tells whether the project still matches the line's recorded fingerprint, `second` is
  // the current one. A changed project is reported, not refused, and its digest is valid for the
  // state just measured.
  plan["currentChanged"] = !compared->first;
  plan["preserveCurrent"] = true;
  return plan;
}

std::expected<void, AppErrorV1> rollback_line(WykProductionService& service, std::string_view run_id,
                                              std::string_view plan_digest, LineTask& task) {
  // Reviewing again applies the same refusals as the first review, and they come before the digest
  // comparison. Nothing has been changed when either one fails.
  auto plan = plan_rollback(service, run_id);
  if (!plan) return std::unexpected(plan.error());
  if ((*plan)["planDigest"].get_ref<const std::string&>() != plan_digest) {
    return std::unexpected(
        production_error("plan_drift", "The project or restore point changed. Review the restore again."));
  }
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  if (is_interrupted_restore_point_work(line)) {
    // There is a last step to close, because the interrupted-work check answers false for a line
    // without steps.
    line.steps.back().state = "interrupted";
    line.steps.back().ended_at = service.now_text_millis();
  }
  if (!line.snapshot_id) return std::unexpected(no_restore_point_error());
  // These are copies because the steps overwrite the line's fields. A reference to the line's own
  // id would name the new snapshot by the time the restore reads it.
  const std::string reviewed_snapshot = *line.snapshot_id;
  const std::optional<AssemblySelection> reviewed_selection = line.snapshot_selection;
  const std::optional<AssemblySelection> selection_before = line.selection;
  const std::optional<SourceSnapshot> reviewed_sources = line.snapshot_sources;
  const std::vector<SourceChoice> choices_before = line.choices;
  const std::vector<PreparedSource> sources_before = line.sources;

  line.task_id = task.id();
  line.phase = "restoring";
  line.error.reset();
  line.recovery.reset();
  line.confirmed_digest.reset();
  auto compared = compare_project_fingerprint(service, line);
  // A comparison that fails is recorded as an edit, since the project cannot be shown to match.
  const bool edited_in_unity = !compared || !compared->first;
  const std::string revision_id = record_line_revision(service, line, RevisionKind::restore, edited_in_unity);

  RollbackTrace trace;
  auto outcome = run_rollback_steps(service, line, task, plan_digest, reviewed_snapshot, reviewed_sources,
                                    selection_before, trace);
  if (outcome) {
    line.selection = reviewed_selection;
    line.phase = "ready";
    line.completed_at.reset();
  } else {
    // The state before the rollback comes back whole: project, selection
    // and the materials that went with it.
    const bool put_back = project_needs_put_back(service, line, trace);
    // Without a put-back no snapshot is passed on, even if one was taken, so the project is left
    // as it is.
    const RestorePointTrace recovery{put_back ? trace.current_snapshot : std::nullopt, revision_id};
    const bool restored = restore_line_after_failure(service, line, recovery);
    if (put_back) {
      // Runs even when putting the project back failed, so the line then describes the state its
      // restore point holds.
      line.selection = selection_before;
      line.choices = choices_before;
      line.sources = sources_before;
      line.result = support::json::Value();
    }
    // With the project as it was, the reviewed restore point stays, so the
    // rollback can be tried again. Only when the project could not be put
    // back does the restore point name the state before the rollback, which
    // is then the one to bring back.
    if (!put_back || restored) {
      line.snapshot_id = reviewed_snapshot;
      line.snapshot_selection = reviewed_selection;
      line.snapshot_sources = reviewed_sources;
    }
  }
  // The line's fields must be settled before this call closes the step. `outcome` is moved from
  // here, so the code below reads `finished`.
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.current_snapshot);
  return finished;
}

}  // namespace qor::orchestrator
