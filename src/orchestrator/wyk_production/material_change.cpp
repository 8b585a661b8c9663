/*
 * Swaps the sources of a stored line and puts them back if the swap fails. `change_line_sources`
 * makes every refusal before the first step, then marks the line as preparing and lets
 * `run_material_change_steps` work on it. The steps stop at the first error without undoing
 * anything; what they replaced is noted in a RestorePointTrace, from which the caller restores.
 * The outcome is recorded only after that, and pruning of snapshots comes last.
 */
#include "orchestrator/wyk_production/material_change.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_preparation.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"

namespace qor::orchestrator {

namespace {

// Phases in which the line is at rest. Others, such as "preparing" or "assembling", count as busy
// and are refused.
bool is_material_change_phase(std::string_view phase) {
  return phase == "ready" || phase == "failed" || phase == "stopped" || phase == "succeeded";
}

// Sorting makes the comparison independent of order. The role is part of the pair, so the same
// source in another role counts as a change.
std::vector<std::pair<std::string, SourceRole>> sorted_choice_pairs(const std::vector<SourceChoice>& choices) {
  std::vector<std::pair<std::string, SourceRole>> pairs;
  for (const SourceChoice& c : choices) pairs.emplace_back(c.source_id, c.role);
  std::ranges::sort(pairs);
  return pairs;
}

// Keeps the outfits of sources still on the line and an avatar prefab the
// recheck still reports as an avatar; nothing left means no selection.
void carry_selection_over(ProductionRun& line) {
  // Needs the new sources and the rechecked prefabs, so it must run after both are in place.
  // Example: with outfits b and c selected and a, b and e imported, only b stays.
  if (!line.selection) return;
  AssemblySelection& selection = *line.selection;
  std::erase_if(selection.outfits, [&](const OutfitSelection& outfit) {
    return std::ranges::none_of(line.sources, [&](const PreparedSource& s) { return s.source_id == outfit.source_id; });
  });
  const bool avatar_seen = std::ranges::any_of(line.prefabs, [&](const PrefabCandidate& p) {
    return p.path == selection.avatar_prefab && p.is_avatar;
  });
  if (!avatar_seen) selection.avatar_prefab.clear();
  if (selection.outfits.empty() && selection.avatar_prefab.empty()) line.selection.reset();
}

std::expected<void, AppErrorV1> run_material_change_steps(WykProductionService& service, ProductionRun& line,
                                                          const std::vector<SourceChoice>& choices, LineTask& task,
                                                          RestorePointTrace& trace) {
  if (auto begun = begin_line_step(service, line, task, "snapshot", "Protect the work project"); !begun) return begun;
  auto snapshot = service.port().protect_project(line);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Has to be read before the assignments below overwrite these fields; a successful restore
  // brings the earlier restore point back from here.
  trace.replaced = RestorePointTrace::Replaced{line.snapshot_id, line.snapshot_selection, line.snapshot_sources};
  trace.snapshot_id = *snapshot;
  line.snapshot_id = *snapshot;
  line.snapshot_selection = line.selection;
  line.snapshot_sources = SourceSnapshot{line.choices, line.sources};
  trace.revision_id = record_line_revision(service, line, RevisionKind::materials, false);
  // Saved before any package is touched, so the stored line already names the restore point when
  // the project starts to change.
  if (auto saved = save_line(service, line); !saved) return saved;

  if (auto begun = begin_line_step(service, line, task, "materials", "Change the line's materials"); !begun) {
    return begun;
  }
  // The port needs both sides: the new choices, already set in `line`, and the sources imported so
  // far.
  const std::vector<PreparedSource> previous = line.sources;
  line.choices = choices;
  auto replaced = service.port().replace_sources(line, previous, task.context());
  if (!replaced) return std::unexpected(replaced.error());
  line.sources = std::move(*replaced);
  if (auto saved = save_line(service, line); !saved) return saved;

  if (auto begun = begin_line_step(service, line, task, "inspect", "Identify actual Avatar and outfit prefabs");
      !begun) {
    return begun;
  }
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  // A cancellation that arrived during the recheck becomes an error here, so the caller restores
  // the project instead of finishing the change.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());

  carry_selection_over(line);
  line.recipe_id.reset();
  line.recipe_source_hashes.clear();
  line.applied_fits.clear();
  line.completed_at.reset();
  line.phase = "ready";
  return {};
}

}  // namespace

std::expected<void, AppErrorV1> change_line_sources(WykProductionService& service, std::string_view run_id,
                                                    const std::vector<SourceChoice>& choices, LineTask& task) {
  if (auto valid = validate_source_choices(choices); !valid) return valid;
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  if (requires_manual_face_tracking_replay(service, line)) return std::unexpected(face_tracking_manual_replay_error());
  // Even a line at rest is refused without prepared sources, as there would be nothing to replace.
  if (line.sources.empty() || !is_material_change_phase(line.phase)) {
    return std::unexpected(
        production_error("inspect_required", "Check the work project again before changing its materials."));
  }
  auto inputs = service.port().list_local_inputs();
  if (!inputs) return std::unexpected(inputs.error());
  // The first absent choice is the one named: for a, zz and yy with only a present, the error
  // names zz.
  for (const SourceChoice& choice : choices) {
    if (std::ranges::none_of(*inputs, [&](const ProductionSource& s) { return s.source_id == choice.source_id; })) {
      return std::unexpected(
          production_error("source_missing", "Source " + choice.source_id + " is no longer present."));
    }
  }
  // Comes after the presence check, so an unchanged set with a vanished source is reported as
  // `source_missing`.
  if (sorted_choice_pairs(choices) == sorted_choice_pairs(line.choices)) {
    return std::unexpected(production_error("sources_unchanged", "Choose a different set of materials for this line."));
  }
  // On success this may also have rewritten an older fingerprint text in `line`.
  if (auto unchanged = ensure_project_unchanged(service, line); !unchanged) return unchanged;

  // Copies, because the steps overwrite both fields of `line`.
  const std::vector<SourceChoice> previous_choices = line.choices;
  const std::vector<PreparedSource> previous_sources = line.sources;
  line.task_id = task.id();
  line.phase = "preparing";
  line.error.reset();
  line.recovery.reset();
  line.confirmed_digest.reset();

  RestorePointTrace trace;
  auto outcome = run_material_change_steps(service, line, choices, task, trace);
  // The old materials return only if the restore reports success. After a failed restore the line
  // keeps the new choices, since the project cannot be assumed to hold the old ones.
  if (!outcome && restore_line_after_failure(service, line, trace)) {
    line.choices = previous_choices;
    line.sources = previous_sources;
  }
  // Runs after the materials are put back, so that the recorded line carries them.
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.snapshot_id);
  return finished;
}

}  // namespace qor::orchestrator
