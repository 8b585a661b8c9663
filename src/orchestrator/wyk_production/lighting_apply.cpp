/*
 * Writes brightness limits into the material files of a line's work project and has Unity recheck
 * the result. apply_lighting rebuilds the plan, compares its digest with the confirmed one and
 * picks the named entries; only then does run_lighting_steps take a snapshot, write, recheck and
 * verify. The line and a RestorePointTrace are passed by reference through these steps, so that
 * after a failure the caller can undo however much was done. write_recorded_lighting shares the
 * write and verify helpers but takes no snapshot, which leaves undoing to its caller.
 */
#include "orchestrator/wyk_production/lighting_apply.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>

#include "orchestrator/production_docs/lighting_value.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/lighting_files.h"
#include "orchestrator/wyk_production/lighting_plan.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"

namespace qor::orchestrator {

namespace {

// Turns a pending cancellation into an error, so that it leaves through the same early returns as
// a failure and gets the same restore. Each call asks the task once; tests that cancel at the nth
// question depend on the number and order of these calls.
std::expected<void, AppErrorV1> cancelled_if_requested(LineTask& task) {
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  return {};
}

// Copies the plan's entries in the order of `materials`, not in plan order. One bad name refuses
// the whole request, so there is never a partial selection.
std::expected<std::vector<LightingEntry>, AppErrorV1> select_lighting_entries(
    const LightingPlan& plan, const std::vector<std::string>& materials) {
  std::vector<LightingEntry> selection;
  std::set<std::string> named;
  for (const std::string& material : materials) {
    // insert reports false for a name already in the set: with A.mat given twice, the second round
    // stops here.
    if (!named.insert(material).second) {
      return std::unexpected(production_error("materials_invalid", "Name each material once."));
    }
    const auto entry = std::find_if(plan.entries.begin(), plan.entries.end(),
                                    [&](const LightingEntry& e) { return e.material == material; });
    if (entry == plan.entries.end()) {
      return std::unexpected(
          production_error("materials_invalid", fmt::format("{} is not a reviewed lighting entry.", material)));
    }
    selection.push_back(*entry);
  }
  // Reached with an empty selection only when `materials` itself was empty, since each name either
  // adds an entry or returns.
  if (selection.empty()) {
    return std::unexpected(production_error("materials_invalid", "Choose at least one reviewed material."));
  }
  return selection;
}

// The line's work project, opened below the data folder when `entries` name
// files in it; nothing is opened for none.
std::expected<std::optional<support::BeneathDir>, AppErrorV1> open_project_for(const WykProductionService& service,
                                                                               const ProductionRun& line,
                                                                               bool needed) {
  // An empty optional is a success here and means that there is nothing to open; a project that
  // cannot be opened is the error case.
  if (!needed) return std::optional<support::BeneathDir>();
  auto project = open_material_project(service.data_root(), line.project_root);
  if (!project) return std::unexpected(project.error());
  return std::optional<support::BeneathDir>(std::move(*project));
}

std::expected<void, AppErrorV1> write_entries(const std::optional<support::BeneathDir>& project,
                                              const std::vector<LightingEntry>& entries) {
  // Without a project there are no entries either, so doing nothing counts as success.
  // verify_entries follows the same rule.
  return project ? write_lighting_limits(*project, entries) : std::expected<void, AppErrorV1>();
}

std::expected<void, AppErrorV1> verify_entries(const std::optional<support::BeneathDir>& project,
                                               const std::vector<LightingEntry>& entries) {
  return project ? verify_lighting_limits(*project, entries) : std::expected<void, AppErrorV1>();
}

// An error return leaves the current step open and the phase at "assembling"; the caller restores
// the project and closes the step. Material files are touched only after the snapshot exists and
// the line has been saved.
std::expected<void, AppErrorV1> run_lighting_steps(WykProductionService& service, ProductionRun& line,
                                                   LineTask& task, const std::vector<LightingEntry>& selection,
                                                   const std::string& remembered_phase, RestorePointTrace& trace) {
  if (auto begun = begin_line_step(service, line, task, "snapshot", "Protect the work project"); !begun) {
    return begun;
  }
  auto snapshot = service.port().protect_project(line);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The old restore point must be copied before the assignments below overwrite it on the line.
  // After a successful restore the line points to it again.
  trace.replaced = RestorePointTrace::Replaced{line.snapshot_id, line.snapshot_selection, line.snapshot_sources};
  trace.snapshot_id = *snapshot;
  line.snapshot_id = *snapshot;
  line.snapshot_selection = line.selection;
  line.snapshot_sources.reset();
  // The trace keeps the id of this version record, because a change that is rolled back must not
  // leave its record in the line's history.
  trace.revision_id = record_line_revision(service, line, RevisionKind::lighting, false);
  // Saved before the first write, so the stored line already names the snapshot if the work ends
  // abruptly halfway through.
  if (auto saved = save_line(service, line); !saved) return saved;
  if (auto begun = begin_line_step(service, line, task, "lighting", "Align lilToon brightness limits"); !begun) {
    return begun;
  }
  auto project = open_project_for(service, line, !selection.empty());
  if (!project) return std::unexpected(project.error());
  if (auto written = write_entries(*project, selection); !written) return written;
  // The files have changed by now, so a cancellation here must go through the restore. Asking
  // before the recheck spares a Unity run whose result would be thrown away.
  if (auto stop = cancelled_if_requested(task); !stop) return stop;
  if (auto begun = begin_line_step(service, line, task, "inspect", "Recheck the work project in Unity"); !begun) {
    return begun;
  }
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  if (auto stop = cancelled_if_requested(task); !stop) return stop;
  // Comes after the Unity run on purpose: the limits are compared with the files as Unity left
  // them, not merely as they were written.
  if (auto verified = verify_entries(*project, selection); !verified) return verified;
  // The earlier phase, such as "succeeded", comes back only when everything has passed.
  line.phase = remembered_phase;
  line.confirmed_digest.reset();
  return {};
}

}  // namespace

std::expected<void, AppErrorV1> apply_lighting(WykProductionService& service, std::string_view run_id,
                                               std::string_view confirmed_digest,
                                               const std::vector<std::string>& materials, LineTask& task) {
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  // The plan is built afresh from the stored line, so the digest comparison notices anything that
  // changed the plan since it was reviewed. Digests are compared as exact text; other letter case
  // counts as drift.
  auto built = build_lighting_plan(service, line);
  if (!built) return std::unexpected(built.error());
  if (confirmed_digest != built->second) {
    return std::unexpected(production_error("plan_drift", "The reviewed lighting plan changed. Review it again."));
  }
  auto selection = select_lighting_entries(built->first, materials);
  if (!selection) return std::unexpected(selection.error());
  // The last refusal without effects. Until here `line` is only a local copy and nothing has been
  // saved.
  if (auto unchanged = ensure_project_unchanged(service, line); !unchanged) return unchanged;

  // Must be read before the phase is overwritten two lines below.
  const std::string remembered_phase = line.phase;
  line.task_id = task.id();
  line.phase = "assembling";
  line.error.reset();
  line.recovery.reset();
  // The steps may replace these values during the recheck, and the trace covers only the restore
  // point and version record, so they are kept separately.
  const auto kept_prefabs = line.prefabs;
  const auto kept_result = line.result;
  const auto kept_unity_fingerprint = line.unity_fingerprint;
  const auto kept_project_fingerprint = line.project_fingerprint;

  RestorePointTrace trace;
  std::expected<void, AppErrorV1> outcome = run_lighting_steps(service, line, task, *selection, remembered_phase, trace);
  // The restore runs only after a failure. The kept values return only if it succeeded, because
  // only then is the project again in the state they describe; otherwise the line keeps what the
  // steps left.
  if (!outcome && restore_line_after_failure(service, line, trace)) {
    line.prefabs = kept_prefabs;
    line.result = kept_result;
    line.unity_fingerprint = kept_unity_fingerprint;
    line.project_fingerprint = kept_project_fingerprint;
  }
  // Has to follow the restore, so that the line being closed already carries the values put back.
  // The outcome is moved from here and must not be read afterwards.
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.snapshot_id);
  return finished;
}

std::expected<void, AppErrorV1> write_recorded_lighting(WykProductionService& service, ProductionRun& line,
                                                        const std::vector<MaterialLighting>& recorded,
                                                        LineTask& task) {
  auto opened = open_project_for(service, line, !recorded.empty());
  if (!opened) return std::unexpected(opened.error());
  const std::optional<support::BeneathDir>& project = *opened;
  std::vector<LightingEntry> entries;
  entries.reserve(recorded.size());
  // Gathers all entries before the first write, so a malformed value or unreadable file in the
  // last item leaves the earlier materials untouched. Dereferencing `project` in the loop relies
  // on it being opened whenever `recorded` has items.
  for (const MaterialLighting& item : recorded) {
    if (!is_valid_material_path(item.material) || !is_valid_lighting_value(item.min) ||
        !is_valid_lighting_value(item.max)) {
      return std::unexpected(production_error(
          "material_invalid", fmt::format("A recorded lighting value is malformed: {}", item.material)));
    }
    auto file = resolve_material_file(*project, item.material);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_material_bytes(*project, *file, item.material);
    if (!bytes) return std::unexpected(bytes.error());
    const auto min = read_mat_property(*bytes, LIGHT_MIN_KEY);
    const auto max = read_mat_property(*bytes, LIGHT_MAX_KEY);
    if (!min || !max) {
      return std::unexpected(production_error(
          "material_invalid",
          fmt::format("{} must carry exactly one _LightMinLimit and one _LightMaxLimit line.", item.material)));
    }
    // The first pair holds the limits now in the file, the second those to write: a file at (0, 1)
    // with recorded values 0.05 and 1 gives (0, 1) and (0.05, 1).
    entries.push_back(LightingEntry{item.material, "", LightingLimits{*min, *max}, LightingLimits{item.min, item.max}});
  }
  if (auto written = write_entries(project, entries); !written) return written;
  if (auto stop = cancelled_if_requested(task); !stop) return stop;
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  if (auto stop = cancelled_if_requested(task); !stop) return stop;
  return verify_entries(project, entries);
}

}  // namespace qor::orchestrator
