/*
 * Reviews and carries out the return of a line to one of its version records. The review loads the
 * line, checks that the recorded packages are still available, reads the project's fingerprint and
 * condenses all this into a digest. The restore repeats that review, goes on only if its digest
 * equals the one handed in, and then runs protect, materials or fresh scene, assembly, lighting,
 * SDK fixes and a last inspection. A context carries the line's earlier values through these
 * steps, so that a failure can give them back.
 */
#include "orchestrator/wyk_production/revisions/version_restore.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "orchestrator/wyk_production/assembly.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/lighting_apply.h"
#include "orchestrator/wyk_production/line_preparation.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/sdk_fix.h"
#include "orchestrator/wyk_production/selection_rules.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"
#include "support/digest.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

constexpr std::string_view kEditedWarning =
    "The project changed in Unity since the last check. Restoring this version replaces those edits.";

// "restoring" is not among these phases, so a line whose restore was interrupted cannot be
// reviewed for another until it has been inspected again.
bool is_restorable_phase(std::string_view phase) {
  return phase == "ready" || phase == "failed" || phase == "stopped" || phase == "succeeded" || phase == "cancelled";
}

// Sorting makes the comparison blind to order: choices a, b and b, a count as equal. Repeated
// entries are kept, so a, a, b differs from a, b.
std::vector<std::string> sorted_choice_texts(const std::vector<SourceChoice>& choices) {
  std::vector<std::string> texts;
  for (const SourceChoice& c : choices) {
    texts.push_back(c.source_id + ":" + codec::encode(c.role).get<std::string>());
  }
  std::ranges::sort(texts);
  return texts;
}

// The pointer refers into the line's own list and turns invalid when a record is inserted there,
// so a caller that adds records has to copy first.
const ProductionRevision* find_revision(const ProductionRun& line, std::string_view revision_id) {
  const auto found = std::ranges::find(line.revisions, revision_id, &ProductionRevision::id);
  return found == line.revisions.end() ? nullptr : &*found;
}

AppErrorV1 revision_missing_error() {
  return production_error("revision_missing",
                          "This version record is no longer retained. Review the line's current versions.");
}

// An absent text becomes JSON null, so the key is still present in the reply.
Value optional_text_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Shows the four steps in the order in which the restore runs them, with the skipped ones included
// and marked.
Value review_steps(const RestoreDelta& delta) {
  Value steps = Value::array();
  Value materials = Value::object();
  materials["key"] = "materials";
  materials["skipped"] = !delta.materials_changed;
  steps.push_back(std::move(materials));
  Value assembly = Value::object();
  assembly["key"] = "assembly";
  // The step is skipped only when neither the selection changes nor a fresh scene is needed. A
  // record without outfits can still ask for a rebuild, and is then shown as not skipped.
  assembly["skipped"] = delta.selection_changed ? false : !delta.rebuild;
  assembly["rebuild"] = delta.rebuild;
  steps.push_back(std::move(assembly));
  Value lighting = Value::object();
  lighting["key"] = "lighting";
  lighting["skipped"] = delta.lighting.empty();
  lighting["materials"] = codec::encode(delta.lighting);
  steps.push_back(std::move(lighting));
  Value sdk_fix = Value::object();
  sdk_fix["key"] = "sdk_fix";
  sdk_fix["skipped"] = delta.sdk_fixes.empty();
  sdk_fix["fixes"] = codec::encode(delta.sdk_fixes);
  steps.push_back(std::move(sdk_fix));
  return steps;
}

// What the restore keeps aside before it changes the line, and what its
// steps did to the project.
struct RestoreContext {
  ProductionRevision record;  // a copy of the record being restored
  // Compared a second time in the first step, after the line has been loaded again.
  std::string reviewed_digest;
  RestoreDelta delta;
  // Read before the phase becomes "restoring"; it decides the final phase when only lighting or
  // fixes were written.
  std::string phase_before;
  // Also becomes the selection of the new restore point, since that snapshot shows the project as
  // it was under it.
  std::optional<AssemblySelection> selection_before;
  // Merged into the final list of applied fixes after a successful restore.
  std::vector<std::string> sdk_fixes_before;
  std::vector<AppliedFit> applied_fits_before;
  std::vector<SourceChoice> choices_before;
  // Handed to the port as the packages to be replaced, and stored with the new restore point.
  std::vector<PreparedSource> sources_before;
  std::string current_fingerprint;  // the project's, from the review this restore began with
  std::optional<std::string> restore_point;  // taken by the first step
  RestorePointTrace::Replaced found;          // the line's restore point that step replaced
  // Set before any step may touch the project, so that a failure inside the
  // call that touches it still puts the project back.
  bool changed = false;
};

// Names the step in the error. Cancellation and plan drift are returned without it, so callers
// still see those errors in their own form.
std::unexpected<AppErrorV1> failed_in(std::string_view step, const AppErrorV1& error) {
  return std::unexpected(restore_step_error(step, error));
}

// Needs a recorded selection. The plan marks the selection as changed only when the record has one
// with outfits, and this function is called only in that case.
std::expected<void, AppErrorV1> assemble_recorded_selection(WykProductionService& service, ProductionRun& line,
                                                            LineTask& task, RestoreContext& context) {
  const AssemblySelection target = *context.record.state.selection;
  // The line itself is in phase "restoring" at this point, so the check gets a copy marked
  // "ready". The copy is dropped afterwards and the line keeps its phase.
  ProductionRun checked = line;
  checked.phase = "ready";
  if (auto valid = check_selection_against_line(checked, target); !valid) return failed_in("assembly", valid.error());
  // Doubles as the switch between the two ways to assemble: empty means assembling into the fresh
  // scene, filled means writing to the avatar already there.
  std::optional<RecipeApplyTarget> write_target;
  if (!context.delta.rebuild) {
    // Looked up before the step begins, so a missing avatar is reported before Unity is asked to
    // do anything.
    auto existing = existing_avatar_target(line, target);
    if (!existing) return failed_in("assembly", existing.error());
    write_target = std::move(*existing);
  }
  if (auto begun = begin_line_step(service, line, task, "assembly", "Assemble the recorded selection"); !begun) {
    return begun;
  }
  std::vector<AppliedFit> fits;
  // Passes on only fits whose outfit is in the recorded selection; a fit for any other package
  // would have no garment to act on.
  for (const AppliedFit& fit : context.record.state.fits) {
    if (std::ranges::any_of(target.outfits, [&](const OutfitSelection& o) { return o.source_id == fit.source_id; })) {
      fits.push_back(fit);
    }
  }
  context.changed = true;
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome;
  {
    // The relay lives only in this block, so it has ended before the outcome is judged and the
    // line is changed further down.
    LineUnityProgressRelay relay(service, line, task);
    const std::vector<GarmentFit> garment_fits = garment_fits_of(fits);
    outcome = write_target ? service.port().assemble_recipe(line, target, garment_fits, *write_target, relay)
                           : service.port().assemble(line, target, garment_fits, relay);
  }
  if (!outcome) return failed_in("assembly", outcome.error());
  // A cancel that arrived during the Unity call is honoured here, before its outcome is stored.
  // The change mark is already set, so the project is put back.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  // Facts from another Editor version are refused before they can replace the line's result.
  if (outcome->editor_version != line.editor.version) {
    return failed_in("assembly", production_error("editor_drift", "The actual Editor version changed."));
  }
  line.result = std::move(outcome->facts);
  line.unity_fingerprint = std::move(outcome->project_fingerprint);
  {
    const FingerprintProgressGuard guard = report_line_progress(service, line, task);
    // Read after the assembly, so the stored fingerprint describes the project with the new
    // selection in it. The guard above reports progress only while this read runs.
    auto fingerprint = service.port().project_fingerprint(line.project_root);
    if (!fingerprint) return failed_in("assembly", fingerprint.error());
    line.project_fingerprint = std::move(*fingerprint);
  }
  line.completed_at = service.now_text_millis();
  return {};
}

// Runs the steps in a fixed order and stops at the first error, leaving the undoing to the caller.
// Each step that is not needed is passed over, but the protection at the start and the inspection
// at the end always belong to it. The recorded selection, fits and fixes are written to the line
// only after the last check.
std::expected<void, AppErrorV1> run_restore_steps(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                  RestoreContext& context) {
  const ProductionRevision& record = context.record;
  const RestoreDelta& delta = context.delta;

  if (auto begun = begin_line_step(service, line, task, "protect_current",
                                   "Protect the current project before restoring");
      !begun) {
    return begun;
  }
  // The review just taken read the project: a second full pass here would
  // only see the same tree, so its fingerprint is checked against the line
  // as it is now.
  auto digest = restore_plan_digest(line, record, context.current_fingerprint);
  if (!digest) return std::unexpected(digest.error());
  // The phase and the task are not part of the digest, so marking the line as restoring does not
  // count as drift. Another fingerprint, line revision or recorded state does.
  if (*digest != context.reviewed_digest) {
    return std::unexpected(production_error("plan_drift", "The project changed before restoration. Review it again."));
  }
  auto snapshot = service.port().protect_project(line);
  if (!snapshot) return std::unexpected(snapshot.error());
  context.restore_point = *snapshot;
  // Has to be read before the next three lines overwrite these fields, or the earlier restore
  // point would be lost.
  context.found = {line.snapshot_id, line.snapshot_selection, line.snapshot_sources};
  line.snapshot_id = *snapshot;
  line.snapshot_selection = context.selection_before;
  // The packages and roles are kept as well, because the materials step may replace them and the
  // snapshot belongs to the earlier ones.
  line.snapshot_sources = SourceSnapshot{context.choices_before, context.sources_before};

  if (delta.materials_changed) {
    if (auto begun = begin_line_step(service, line, task, "materials", "Change the line's materials"); !begun) {
      return begun;
    }
    // The recorded choices are checked before they enter the line, so invalid ones stop the step
    // with the project untouched.
    if (auto valid = validate_source_choices(record.state.choices); !valid) return failed_in("materials", valid.error());
    line.choices = record.state.choices;
    // The port may have removed packages before it fails.
    context.changed = true;
    // The line already carries the recorded choices here, so the earlier packages are passed
    // separately.
    auto replaced = service.port().replace_sources(line, context.sources_before, task.context());
    if (!replaced) return failed_in("materials", replaced.error());
    line.sources = std::move(*replaced);
    // The new package list is saved before Unity is asked to inspect it, so the stored line
    // already names the packages now in the project.
    if (auto saved = save_line(service, line); !saved) return saved;
    if (auto begun = begin_line_step(service, line, task, "inspect", "Identify actual Avatar and outfit prefabs");
        !begun) {
      return begun;
    }
    // The prefabs known so far belong to the earlier packages. The assembly below checks the
    // selection against the line, so the line has to be inspected again first.
    if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) {
      return failed_in("inspect", rechecked.error());
    }
  }

  // The plan sets this only when the materials stay the same, so this block and the one above
  // never both run. Each ends with an inspection that the assembly relies on.
  if (delta.rebuild) {
    if (auto begun = begin_line_step(service, line, task, "inspect", "Start a fresh work scene for the recorded version");
        !begun) {
      return begun;
    }
    context.changed = true;
    if (auto reset = service.port().reset_work_scene(line); !reset) return failed_in("inspect", reset.error());
    if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) {
      return failed_in("inspect", rechecked.error());
    }
  }

  // Runs before lighting and fixes, so that these are applied to the assembled avatar and not to a
  // scene that is about to change.
  if (delta.selection_changed) {
    if (auto assembled = assemble_recorded_selection(service, line, task, context); !assembled) return assembled;
  }

  // The list holds every recorded lighting value, not just those that differ, so a record with
  // lighting always writes it back.
  if (!delta.lighting.empty()) {
    if (auto begun = begin_line_step(service, line, task, "lighting", "Write back the recorded lighting values");
        !begun) {
      return begun;
    }
    context.changed = true;
    if (auto written = write_recorded_lighting(service, line, delta.lighting, task); !written) {
      return failed_in("lighting", written.error());
    }
  }

  // Only fixes that the line has not yet had are run; the plan has already left out the others.
  if (!delta.sdk_fixes.empty()) {
    if (auto begun = begin_line_step(service, line, task, "sdk_fix", "Run the recorded SDK fixes"); !begun) {
      return begun;
    }
    context.changed = true;
    if (auto fixed = run_sdk_fixes_in_unity(service, line, delta.sdk_fixes, task); !fixed) {
      return failed_in("sdk_fix", fixed.error());
    }
  }

  // Runs even when every step before it was skipped, so a restore never succeeds without a fresh
  // look at the project.
  if (auto begun = begin_line_step(service, line, task, "reinspect", "Verify the restored project in Unity"); !begun) {
    return begun;
  }
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) {
    return failed_in("reinspect", rechecked.error());
  }
  // This is the last point at which a cancel is honoured. Nothing below can fail, so the line
  // takes over the recorded values as a whole.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());

  line.selection = record.state.selection;
  line.applied_fits = record.state.fits;
  line.sdk_fixes_applied = record.state.sdk_fixes;
  // Fixes that were listed before the restore stay listed after the recorded ones. With a and b
  // before and b and c recorded, the list becomes b, c, a.
  for (const std::string& fix : context.sdk_fixes_before) {
    if (std::ranges::find(line.sdk_fixes_applied, fix) == line.sdk_fixes_applied.end()) {
      line.sdk_fixes_applied.push_back(fix);
    }
  }
  // New materials or a fresh scene without an assembly leave no finished avatar, so the earlier
  // completion time no longer applies. An assembly has set its own.
  if ((delta.materials_changed || delta.rebuild) && !delta.selection_changed) line.completed_at.reset();
  // An assembled selection ends as "succeeded", and changed materials or an empty scene as "ready"
  // for a new assembly. If neither happened the earlier phase returns, except that "failed",
  // "stopped" and "cancelled" become "ready".
  if (delta.selection_changed) {
    line.phase = "succeeded";
  } else if (delta.materials_changed || delta.rebuild) {
    line.phase = "ready";
  } else {
    line.phase =
        context.phase_before == "succeeded" || context.phase_before == "ready" ? context.phase_before : "ready";
  }
  return {};
}

}  // namespace

// Compares a record with the line and the selection Unity last reported, and answers which steps a
// restore needs. It changes nothing, and the restore computes it again from the reloaded line.
RestoreDelta plan_restore_delta(const ProductionRun& line, const ProductionRevision& record) {
  const RevisionState& state = record.state;
  RestoreDelta delta;
  delta.lighting = state.lighting;
  for (const std::string& fix : state.sdk_fixes) {
    // Takes only the missing fixes, in recorded order: with a and b recorded and a already
    // applied, just b is left to run.
    if (std::ranges::find(line.sdk_fixes_applied, fix) == line.sdk_fixes_applied.end()) delta.sdk_fixes.push_back(fix);
  }
  // A record without choices, such as one for an older line, says nothing about materials, so they
  // count as unchanged.
  if (!state.choices.empty()) {
    delta.materials_changed = sorted_choice_texts(state.choices) != sorted_choice_texts(line.choices);
  }
  // A selection without outfits is treated like no selection: there is nothing to assemble from
  // it.
  const bool recorded_outfits = state.selection && !state.selection->outfits.empty();
  if (recorded_outfits) {
    // Changed materials force a new assembly even when the selections are equal, since the outfits
    // then come from replaced packages.
    delta.selection_changed = delta.materials_changed || !line.selection ||
                              line.selection->avatar_prefab != state.selection->avatar_prefab ||
                              line.selection->outfits != state.selection->outfits;
  }
  // Rebuild stays false when materials change or when the observed selection cannot be read.
  if (!delta.materials_changed) {
    const ObservedSelection observed = read_observed_selection(line);
    if (observed.state == ObservedSelection::State::readable) {
      if (!recorded_outfits) {
        // The record has nothing to assemble, so outfits seen in the scene can only be removed by
        // starting a fresh one. An avatar without outfits may stay.
        delta.rebuild = !observed.selection->outfits.empty();
      } else if (!delta.selection_changed) {
        delta.rebuild = false;
      } else if (observed.selection->avatar_prefab != state.selection->avatar_prefab) {
        // Another avatar prefab cannot be reached by changing outfits on the present one.
        delta.rebuild = true;
      } else {
        // The avatar may stay if the outfits on it pass the check against the recorded ones; any
        // error from that check means starting over.
        delta.rebuild = !check_kept_outfits(*observed.selection, *state.selection).has_value();
      }
    }
  }
  return delta;
}

// Ties a review to the line revision, the project folder and its fingerprint, and the record. If
// any of these changes, a digest from an earlier review no longer matches.
std::expected<std::string, AppErrorV1> restore_plan_digest(const ProductionRun& line, const ProductionRevision& record,
                                                           std::string_view current_fingerprint) {
  Value input = Value::object();
  input["operation"] = "restore_revision";
  input["runId"] = line.run_id;
  input["revision"] = line.revision;
  input["projectRoot"] = line.project_root;
  input["currentFingerprint"] = std::string(current_fingerprint);
  input["revisionId"] = record.id;
  // The whole recorded state enters as one hash, so a change to any part of it, such as a single
  // fit, changes the digest. The summary and the time taken are left out.
  input["state"] = support::sha256_hex(serialize_json_value_compact(codec::encode(record.state)));
  return plan_digest_of(input);
}

// Goes through all packages before answering, so one message names every missing or changed one. A
// failing lookup ends the check at once with its own error.
std::expected<void, AppErrorV1> check_revision_sources(const WykProductionService& service,
                                                       const std::vector<RevisionSource>& sources) {
  std::vector<std::string> notes;
  for (const RevisionSource& source : sources) {
    auto sha256 = service.port().source_sha256(source.source_id);
    if (!sha256) return std::unexpected(sha256.error());
    // Two levels are told apart here: an error above means the library could not be asked, an
    // empty answer means it has no such package.
    if (!*sha256) {
      notes.push_back(source.name + " is no longer in the library");
    } else if (**sha256 != source.sha256) {
      notes.push_back(source.name + " changed in the library");
    }
  }
  if (notes.empty()) return {};
  std::string detail = "This version's original packages are unavailable: ";
  // Joins the notes with commas: two of them read "Avatar.unitypackage is no longer in the
  // library, Coat.unitypackage changed in the library".
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += notes[i];
  }
  detail += ". Supply these exact original packages in the library, then retry.";
  return std::unexpected(production_error("revision_source_missing", std::move(detail)));
}

// A comparison that fails counts as edited, so a caller never takes an unreadable project for an
// unchanged one.
bool project_edited_in_unity(const WykProductionService& service, const ProductionRun& line) {
  auto compared = compare_project_fingerprint(service, line);
  return !compared || !compared->first;
}

namespace {

// A restore review and the current fingerprint it was taken at.
struct RestoreReview {
  Value reply;
  // Kept beside the reply so that the restore can check its digest again without reading the
  // project a second time.
  std::string current_fingerprint;
};

// Makes every check that can refuse a restore and changes neither the line nor the project. The
// checks on the phase, the record, the packages and the patches come before the fingerprint
// comparison, so a refused restore does not wait for the project to be read.
std::expected<RestoreReview, AppErrorV1> review_revision_restore(const WykProductionService& service,
                                                                std::string_view run_id,
                                                                std::string_view revision_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (!is_restorable_phase(line->phase)) {
    return std::unexpected(
        production_error("inspect_required", "Reinspect interrupted work before reviewing a restore."));
  }
  const ProductionRevision* record = find_revision(*line, revision_id);
  if (!record) return std::unexpected(revision_missing_error());
  if (auto available = check_revision_sources(service, record->state.sources); !available) {
    return std::unexpected(available.error());
  }
  // Two cases are refused: a patch in the present project, which could not be reproduced after the
  // change, and below it one in the recorded version, which a replay could not bring back.
  if (requires_manual_face_tracking_replay(service, *line)) return std::unexpected(face_tracking_manual_replay_error());
  if (record->state.face_tracking_manual) {
    return std::unexpected(production_error("face_tracking_manual_replay",
                                            "This version contains an opaque creator patch and requires manual replay."));
  }
  // One comparison answers both questions: whether the project was edited
  // and which current fingerprint the digest takes.
  auto compared = compare_project_fingerprint(service, *line);
  // Here a failed comparison is an error and not just a sign of edits, because the digest needs
  // the fingerprint.
  if (!compared) return std::unexpected(compared.error());
  const bool edited = !compared->first;
  const RestoreDelta delta = plan_restore_delta(*line, *record);
  auto digest = restore_plan_digest(*line, *record, compared->second);
  if (!digest) return std::unexpected(digest.error());

  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["runId"] = line->run_id;
  reply["revisionId"] = record->id;
  reply["planDigest"] = std::move(*digest);
  reply["before"] = codec::encode(record->before);
  reply["takenAt"] = record->taken_at;
  reply["summary"] = codec::encode(record->summary);
  reply["editedInUnity"] = edited;
  // Fits without an id or a name are listed too, with null in that place.
  Value fits = Value::array();
  for (const AppliedFit& fit : record->state.fits) {
    Value entry = Value::object();
    entry["sourceId"] = fit.source_id;
    entry["fitId"] = optional_text_value(fit.fit_id);
    entry["name"] = optional_text_value(fit.name);
    fits.push_back(std::move(entry));
  }
  reply["fits"] = std::move(fits);
  // Null when the project is unedited, so the key is present in both cases.
  reply["warning"] = edited ? Value(std::string(kEditedWarning)) : Value();
  reply["steps"] = review_steps(delta);
  return RestoreReview{std::move(reply), std::move(compared->second)};
}

}  // namespace

// Gives out only the reply; the fingerprint is needed only by a restore that follows directly.
std::expected<Value, AppErrorV1> plan_revision_restore(const WykProductionService& service, std::string_view run_id,
                                                       std::string_view revision_id) {
  auto review = review_revision_restore(service, run_id, revision_id);
  if (!review) return std::unexpected(review.error());
  return std::move(review->reply);
}

// Starts from a review of its own and does not rely on the earlier one. Up to the point where the
// line is marked as restoring, a refusal returns directly and leaves the line as stored; after it,
// every outcome goes through the common ending below.
std::expected<void, AppErrorV1> restore_revision(WykProductionService& service, std::string_view run_id,
                                                 std::string_view revision_id, std::string_view plan_digest,
                                                 LineTask& task) {
  auto review = review_revision_restore(service, run_id, revision_id);
  if (!review) return std::unexpected(review.error());
  const Value& reviewed = review->reply["planDigest"];
  // The caller's digest must equal the one just computed, so a restore runs only on the state that
  // was reviewed.
  if (!reviewed.is_string() || reviewed.get_ref<const std::string&>() != plan_digest) {
    return std::unexpected(
        production_error("plan_drift", "The project or version record changed. Review the restore again."));
  }
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  const ProductionRevision* found = find_revision(line, revision_id);
  // Another writer dropped the record after the review.
  if (!found) return std::unexpected(revision_missing_error());
  RestoreContext context;
  // A copy is needed: recording the present state below inserts at the front of the same list,
  // which invalidates the pointer and, with 50 records held, may drop this very record.
  context.record = *found;
  // Asked again for the record as it was just loaded, which may differ from the one the review
  // saw.
  if (auto available = check_revision_sources(service, context.record.state.sources); !available) {
    return std::unexpected(available.error());
  }
  context.reviewed_digest = std::string(plan_digest);
  context.current_fingerprint = std::move(review->current_fingerprint);
  // Worked out while the line still has its earlier values, as are the copies below; the steps
  // overwrite several of them.
  context.delta = plan_restore_delta(line, context.record);
  context.phase_before = line.phase;
  context.selection_before = line.selection;
  context.sdk_fixes_before = line.sdk_fixes_applied;
  context.applied_fits_before = line.applied_fits;
  context.choices_before = line.choices;
  context.sources_before = line.sources;
  const Value& edited = review->reply["editedInUnity"];
  const bool edited_in_unity = edited.is_boolean() && edited.get<bool>();

  line.task_id = task.id();
  line.phase = "restoring";
  line.error.reset();
  line.recovery.reset();
  line.confirmed_digest.reset();
  // Records the state being left, so this restore can itself be undone by restoring that record.
  // The copies in the context have to be complete by now.
  const std::string revision_taken = record_line_revision(service, line, RevisionKind::restore, edited_in_unity);

  auto outcome = run_restore_steps(service, line, task, context);
  if (!outcome) {
    // The snapshot is passed on only if a step may have touched the project. Otherwise nothing is
    // restored, and the record taken for this attempt is simply dropped.
    const RestorePointTrace put_back{context.changed ? context.restore_point : std::nullopt, revision_taken,
                                     context.found};
    const bool restored = restore_line_after_failure(service, line, put_back);
    // With the project as it was found (put back, or never touched), the
    // restore point is the one found too; only a failed put-back leaves it
    // on the snapshot this restore took, the one way back then.
    if (context.restore_point && !context.changed && !restored) {
      line.snapshot_id = context.found.snapshot_id;
      line.snapshot_selection = context.found.selection;
      line.snapshot_sources = context.found.sources;
    }
    if (context.changed) {
      line.choices = context.choices_before;
      line.sources = context.sources_before;
      line.selection = context.selection_before;
      line.applied_fits = context.applied_fits_before;
      // The facts may come from an inspection halfway through the steps, so they are cleared and
      // not kept as a description of the project.
      line.result = Value();
    }
  }
  // Used for success and failure alike. The outcome is moved in, so only the answer in `finished`
  // may be read from here on.
  auto finished = finish_line_step(service, line, std::move(outcome));
  // Comes after the line is finished, so pruning works with the restore point the line ended up
  // with, and is told whether the operation succeeded.
  prune_after_operation(service, line, finished.has_value(), context.restore_point);
  return finished;
}

}  // namespace qor::orchestrator
