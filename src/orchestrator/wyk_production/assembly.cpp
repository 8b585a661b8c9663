#include "orchestrator/wyk_production/assembly.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/lighting_apply.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/sdk_fix.h"
#include "orchestrator/wyk_production/selection_rules.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// The line's Unity view before a rebuild replaced it.
struct PreRebuildState {
  std::vector<PrefabCandidate> prefabs;
  codec::Value result;
  std::string unity_fingerprint;
  std::string project_fingerprint;
};

// The text member `name` of `result.facts`, when there is one.
std::optional<std::string> fact_text(const codec::Value& result, std::string_view name) {
  if (!result.is_object()) return std::nullopt;
  const auto facts = result.find("facts");
  if (facts == result.end() || !facts->is_object()) return std::nullopt;
  const auto member = facts->find(std::string(name));
  if (member == facts->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::expected<void, AppErrorV1> verify_recipe_outcome(const codec::Value& result, const AssemblyRequest& request) {
  const RecipeApplyTarget& target = *request.target;
  std::optional<AssemblySelection> observed;
  if (result.is_object()) {
    const auto facts = result.find("facts");
    if (facts != result.end() && facts->is_object()) {
      const auto member = facts->find("observedSelection");
      if (member != facts->end()) {
        if (auto decoded = codec::decode<AssemblySelection>(*member)) observed = std::move(*decoded);
      }
    }
  }
  if (!observed) return std::unexpected(unverified_recipe_result_error());
  const std::optional<std::string> avatar_id = fact_text(result, "avatarGlobalObjectId");
  const bool identity_holds = avatar_id && !avatar_id->empty() &&
                              (target.new_avatar_key ? *avatar_id != target.avatar_global_object_id
                                                     : *avatar_id == target.avatar_global_object_id);
  if (*observed != request.selection || !identity_holds) {
    return std::unexpected(
        production_error("recipe_result_unverified", "The observed Avatar does not match the reviewed Recipe outcome."));
  }
  return {};
}

// Applied fits after the assembly: the written sources' fits are replaced by
// the request's, and only fits of selected outfits stay.
std::vector<AppliedFit> updated_applied_fits(const ProductionRun& line, const AssemblyRequest& request) {
  std::vector<std::string> written;
  if (request.target) {
    written = request.target->write_source_ids;
  } else {
    for (const OutfitSelection& outfit : request.selection.outfits) written.push_back(outfit.source_id);
  }
  const auto is_written = [&](const AppliedFit& fit) { return std::ranges::find(written, fit.source_id) != written.end(); };
  std::vector<AppliedFit> fits = line.applied_fits;
  std::erase_if(fits, is_written);
  for (const AppliedFit& fit : request.fits) {
    if (is_written(fit)) fits.push_back(fit);
  }
  std::erase_if(fits, [&](const AppliedFit& fit) {
    return std::ranges::none_of(request.selection.outfits,
                                [&](const OutfitSelection& o) { return o.source_id == fit.source_id; });
  });
  return fits;
}

bool is_hex_digest_prefix(std::string_view text) {
  return text.size() >= 16 && std::ranges::all_of(text.substr(0, 16), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The line as it stands, kept once per reviewed digest; an existing copy is
// never rewritten.
std::expected<void, AppErrorV1> write_assembly_record_copy(const WykProductionService& service,
                                                           const ProductionRun& line) {
  const std::string digest = line.confirmed_digest.value_or("");
  // The digest names the file: only a digest-shaped prefix may.
  if (!is_hex_digest_prefix(digest)) {
    return std::unexpected(production_error("store_failed", "The reviewed plan digest cannot name a record."));
  }
  const std::string name = line.run_id + "-" + digest.substr(0, 16) + ".json";
  // Below the data folder no name is followed as a link; the record is a
  // fresh file renamed into place, and one already there is kept.
  auto data = service.open_or_make_data_folder();
  if (!data) return std::unexpected(production_store_failed_io(io_error_from(data.error())));
  auto folder = data->make_folders("records");
  if (!folder) return std::unexpected(production_store_failed_io(io_error_from(folder.error())));
  auto existing = folder->status(name);
  if (!existing) return std::unexpected(production_store_failed_io(io_error_from(existing.error())));
  if (*existing) return {};
  return write_store_document(service.data_root(), "records/" + name, serialize_production_run_pretty(line));
}

std::expected<void, AppErrorV1> run_assembly_steps(WykProductionService& service, ProductionRun& line,
                                                   const AssemblyRequest& request, LineTask& task,
                                                   const std::optional<AssemblySelection>& previous_selection,
                                                   RestorePointTrace& trace) {
  if (auto begun = begin_line_step(service, line, task, "snapshot", "Protect the prepared project"); !begun) {
    return begun;
  }
  auto snapshot = service.port().protect_project(line);
  if (!snapshot) return std::unexpected(snapshot.error());
  trace.replaced = RestorePointTrace::Replaced{line.snapshot_id, line.snapshot_selection, line.snapshot_sources};
  trace.snapshot_id = *snapshot;
  line.snapshot_id = *snapshot;
  line.snapshot_selection = previous_selection;
  line.snapshot_sources.reset();
  // The record describes the line as it was before this assembly.
  line.selection = previous_selection;
  trace.revision_id =
      record_line_revision(service, line, request.rebuild ? RevisionKind::rebuild : RevisionKind::assembly, false);
  line.selection = request.selection;
  if (auto saved = save_line(service, line); !saved) return saved;

  if (request.rebuild) {
    if (auto begun = begin_line_step(service, line, task, "inspect", "Start a fresh work scene for the new base");
        !begun) {
      return begun;
    }
    if (auto reset = service.port().reset_work_scene(line); !reset) return reset;
    if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  }

  if (auto begun =
          begin_line_step(service, line, task, "assembly", "Bind selected materials and create their switches");
      !begun) {
    return begun;
  }
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome;
  {
    LineUnityProgressRelay relay(service, line, task);
    const std::vector<GarmentFit> fits = garment_fits_of(request.fits);
    outcome = request.target ? service.port().assemble_recipe(line, request.selection, fits, *request.target, relay)
                             : service.port().assemble(line, request.selection, fits, relay);
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  if (outcome->editor_version != line.editor.version) {
    return std::unexpected(production_error("editor_drift", "The actual Editor version changed."));
  }
  if (request.target) {
    if (auto verified = verify_recipe_outcome(outcome->facts, request); !verified) return verified;
  }
  line.result = std::move(outcome->facts);
  line.unity_fingerprint = std::move(outcome->project_fingerprint);

  // The fingerprint stage stays registered through the adjustments.
  const FingerprintProgressGuard guard = report_line_progress(service, line, task);
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  line.project_fingerprint = std::move(*fingerprint);
  line.phase = "succeeded";
  line.completed_at = service.now_text_millis();

  if (request.recipe_adjustments) {
    const RecipeAdjustments& adjustments = *request.recipe_adjustments;
    if (!adjustments.lighting.empty()) {
      if (auto begun = begin_line_step(service, line, task, "lighting", "Write the Recipe's recorded lighting values");
          !begun) {
        return begun;
      }
      if (auto written = write_recorded_lighting(service, line, adjustments.lighting, task); !written) return written;
    }
    if (!adjustments.sdk_fixes.empty()) {
      if (auto begun = begin_line_step(service, line, task, "sdk_fix", "Run the Recipe's recorded SDK fixes"); !begun) {
        return begun;
      }
      if (auto fixed = run_sdk_fixes_in_unity(service, line, adjustments.sdk_fixes, task); !fixed) return fixed;
    }
    if (!adjustments.lighting.empty() || !adjustments.sdk_fixes.empty()) {
      if (auto begun = begin_line_step(service, line, task, "inspect", "Recheck the assembled project in Unity");
          !begun) {
        return begun;
      }
      if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
    }
    line.recipe_adjustments.reset();
  }

  close_running_step(service, line, "succeeded");
  line.applied_fits = updated_applied_fits(line, request);
  return write_assembly_record_copy(service, line);
}

}  // namespace

std::vector<GarmentFit> garment_fits_of(const std::vector<AppliedFit>& fits) {
  std::vector<GarmentFit> out;
  out.reserve(fits.size());
  for (const AppliedFit& fit : fits) out.push_back(GarmentFit{fit.source_id, fit.objects});
  return out;
}

std::expected<std::optional<RecipeApplyTarget>, AppErrorV1> existing_avatar_target(
    const ProductionRun& line, const AssemblySelection& selection) {
  const ObservedSelection observed = read_observed_selection(line);
  if (observed.state != ObservedSelection::State::readable) return std::optional<RecipeApplyTarget>();
  const std::optional<std::string> avatar_id = fact_text(line.result, "avatarGlobalObjectId");
  if (!avatar_id || avatar_id->empty()) {
    return std::unexpected(
        production_error("inspect_required", "Reinspect the current Avatar identity before editing."));
  }
  RecipeApplyTarget target{*avatar_id, std::nullopt, {}};
  for (const OutfitSelection& outfit : selection.outfits) {
    if (std::ranges::find(observed.selection->outfits, outfit) == observed.selection->outfits.end()) {
      target.write_source_ids.push_back(outfit.source_id);
    }
  }
  return std::optional(std::move(target));
}

std::expected<void, AppErrorV1> assemble_line(WykProductionService& service, std::string_view run_id,
                                              const AssemblySelection& selection, std::string_view plan_digest,
                                              LineTask& task) {
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  if (auto checked = check_selection_against_line(line, selection); !checked) return checked;
  const std::vector<RecipeFit> no_recipe_fits;
  const std::vector<AppliedFit> fits = service.collect_applied_fits(
      line, selection, line.recipe_adjustments ? line.recipe_adjustments->fits : no_recipe_fits);
  auto digest = line_plan_digest(line, selection, fits);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != plan_digest) {
    return std::unexpected(production_error("plan_drift", "The reviewed plan changed. Review it again."));
  }
  if (auto unchanged = ensure_project_unchanged(service, line); !unchanged) return unchanged;

  AssemblyRequest request;
  request.selection = selection;
  request.fits = fits;
  request.rebuild = observed_avatar_differs(line, selection);
  if (!request.rebuild) {
    auto target = existing_avatar_target(line, selection);
    if (!target) return std::unexpected(target.error());
    request.target = std::move(*target);
  }
  request.recipe_adjustments = line.recipe_adjustments;
  request.plan_digest = std::string(plan_digest);
  return execute_assembly(service, line, request, task);
}

std::expected<void, AppErrorV1> execute_assembly(WykProductionService& service, ProductionRun& line,
                                                 const AssemblyRequest& request, LineTask& task) {
  if (requires_manual_face_tracking_replay(service, line)) return std::unexpected(face_tracking_manual_replay_error());
  auto compared = compare_project_fingerprint(service, line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return std::unexpected(production_error("project_drift", "The project changed before assembly. Reinspect it."));
  }

  line.project_fingerprint = std::move(compared->second);
  line.task_id = task.id();
  line.phase = "assembling";
  line.error.reset();
  line.recovery.reset();
  const std::optional<AssemblySelection> previous_selection = line.selection;
  line.selection = request.selection;
  line.confirmed_digest = request.plan_digest;
  const PreRebuildState before{line.prefabs, line.result, line.unity_fingerprint, line.project_fingerprint};

  RestorePointTrace trace;
  auto outcome = run_assembly_steps(service, line, request, task, previous_selection, trace);
  if (!outcome && restore_line_after_failure(service, line, trace) && request.rebuild) {
    line.prefabs = before.prefabs;
    line.result = before.result;
    line.unity_fingerprint = before.unity_fingerprint;
    line.project_fingerprint = before.project_fingerprint;
  }
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.snapshot_id);
  return finished;
}

}  // namespace qor::orchestrator
