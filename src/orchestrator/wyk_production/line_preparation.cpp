/*
 * Creates, prepares and reinspects production lines. Creation checks its input and writes a first
 * line document; the two task bodies later load that document, change the line in memory step by
 * step and hand the outcome to finish_line_step. A line must therefore be created before it can be
 * prepared, and reinspection needs the sources that preparation stored. Failures travel as
 * std::expected values, so the first error ends the remaining steps. Whether a line still matches
 * its selection decides the phase in which a reinspection ends.
 */
#include "orchestrator/wyk_production/line_preparation.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/selection_rules.h"
#include "support/fs/beneath_root.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

AppErrorV1 sources_invalid_selection() {
  return production_error("sources_invalid", "Select one Avatar package and at least one outfit package.");
}

// Lets a digest be compared with or without its prefix: "sha256:ab12" and "ab12" both give "ab12".
// The result is a view into the caller's text and must not outlive it.
std::string_view bare_sha256(std::string_view text) {
  if (text.size() >= 7 && text.starts_with("sha256:")) text.remove_prefix(7);
  return text;
}

// The recipe's resolved hashes must match what was imported.
std::expected<void, AppErrorV1> check_recipe_source_hashes(const ProductionRun& line) {
  // A recipe source that was not imported at all fails like one with another digest. Only the
  // imported digest loses its prefix, so the expected one has to be stored bare.
  for (const auto& [source_id, expected] : line.recipe_source_hashes) {
    const bool matches = std::ranges::any_of(line.sources, [&](const PreparedSource& s) {
      return s.source_id == source_id && bare_sha256(s.sha256) == expected;
    });
    if (!matches) {
      return std::unexpected(production_error(
          "recipe_material_changed", "A resolved Recipe input changed before import. Restore the required original and retry."));
    }
  }
  return {};
}

// The recipe's pinned packages must be the versions Unity reported.
std::expected<void, AppErrorV1> check_package_pins(const ProductionRun& line) {
  // Stays null when the result is no object or has no packageVersions. Every pin then fails, while
  // a line without pins still passes.
  const codec::Value* versions = nullptr;
  if (line.result.is_object()) {
    const auto found = line.result.find("packageVersions");
    if (found != line.result.end()) versions = &*found;
  }
  for (const auto& [package, pinned] : line.package_pins) {
    bool matches = false;
    if (versions && versions->is_object()) {
      const auto version = versions->find(package);
      matches = version != versions->end() && version->is_string() && version->get_ref<const std::string&>() == pinned;
    }
    if (!matches) {
      return std::unexpected(production_error(
          "recipe_dependency_mismatch", "Recipe requires " + package + " " + pinned + "; the prepared dependency differs."));
    }
  }
  return {};
}

// Changes `line` as it goes and returns at the first failure; recording that outcome is left to
// prepare_line. The order matters: the import needs the work project, and the inspection needs the
// imported materials.
std::expected<void, AppErrorV1> run_preparation_steps(WykProductionService& service, ProductionRun& line,
                                                      LineTask& task) {
  if (auto begun = begin_line_step(service, line, task, "project", "Prepare a managed work project"); !begun) return begun;
  if (auto prepared = service.port().prepare_work_project(line, task.context()); !prepared) return prepared;

  if (auto begun = begin_line_step(service, line, task, "materials", "Import the selected materials"); !begun) return begun;
  auto sources = service.port().import_sources(line, task.context());
  if (!sources) return std::unexpected(sources.error());
  line.sources = std::move(*sources);
  if (!line.recipe_source_hashes.empty()) {
    if (auto checked = check_recipe_source_hashes(line); !checked) return checked;
  }
  // Stores the imported sources before the inspection starts. reinspect_line refuses a line
  // without sources, so this is what makes a later reinspection possible if the inspection is
  // interrupted.
  if (auto saved = save_line(service, line); !saved) return saved;

  if (auto begun = begin_line_step(service, line, task, "inspect", "Identify actual Avatar and outfit prefabs"); !begun) {
    return begun;
  }
  if (auto rechecked = recheck_line_in_unity(service, line, task); !rechecked) return rechecked;
  // Catches a cancellation that came in while Unity was inspecting, before the line is marked
  // ready.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  line.phase = "ready";
  // Only lines made from a recipe carry pins to compare. A selection already on such a line is
  // checked here because the prefabs have just been identified.
  if (line.recipe_id) {
    if (auto pins = check_package_pins(line); !pins) return pins;
    if (line.selection) {
      if (auto checked = check_selection_against_line(line, *line.selection); !checked) return checked;
    }
  }
  return {};
}

}  // namespace

std::expected<void, AppErrorV1> validate_source_choices(const std::vector<SourceChoice>& choices) {
  if (choices.empty() || choices.size() > MAX_SOURCE_CHOICES) return std::unexpected(sources_invalid_selection());
  const auto count_role = [&](SourceRole role) {
    return std::ranges::count_if(choices, [&](const SourceChoice& c) { return c.role == role; });
  };
  // Two avatars are refused even when an "auto" choice is present. With one "auto" the next check
  // is skipped, so a single "auto" passes, while an avatar with only a dependency is refused for
  // lack of an outfit.
  if (count_role(SourceRole::avatar) >= 2) return std::unexpected(sources_invalid_selection());
  if (count_role(SourceRole::auto_) == 0 && (count_role(SourceRole::avatar) != 1 || count_role(SourceRole::outfit) == 0)) {
    return std::unexpected(sources_invalid_selection());
  }
  // Holds views into `choices`, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& choice : choices) {
    if (choice.source_id.empty() || !seen.insert(choice.source_id).second) {
      return std::unexpected(production_error("sources_invalid", "Duplicate or empty source identity."));
    }
  }
  return {};
}

std::expected<void, AppErrorV1> create_line(WykProductionService& service, std::string_view run_id,
                                            const std::vector<SourceChoice>& choices, std::string_view editor_path) {
  if (auto valid = validate_source_choices(choices); !valid) return valid;
  // The id is checked here before it becomes part of the record and project paths below.
  auto path = line_record_path(service, run_id);
  if (!path) return std::unexpected(path.error());
  // Anything at the record's name takes the id.
  if (auto data = service.open_data_folder()) {
    auto there = data->status("runs/" + std::string(run_id) + ".json");
    if (there && there->has_value()) return std::unexpected(production_error("run_exists", "Run already exists."));
  }
  auto inputs = service.port().list_local_inputs();
  if (!inputs) return std::unexpected(inputs.error());
  for (const auto& choice : choices) {
    const bool present = std::ranges::any_of(*inputs, [&](const ProductionSource& s) { return s.source_id == choice.source_id; });
    if (!present) {
      return std::unexpected(production_error("source_missing", "Source " + choice.source_id + " is no longer present."));
    }
  }
  auto editor = service.port().verify_editor(editor_path);
  if (!editor) return std::unexpected(editor.error());

  ProductionRun line;
  line.schema_version = "0.1";
  line.created_at = service.now_text_millis();
  line.revision = 0;
  line.run_id = std::string(run_id);
  line.phase = "preparing";
  line.editor = std::move(*editor);
  // Only names the project folder; the port makes it during preparation. delete_line removes
  // `projects/<runId>` by the same rule, so the two must stay in step.
  line.project_root = support::to_utf8_lossy((service.data_folder() / "projects" / std::string(run_id)).string());
  line.choices = choices;
  line.result = codec::Value();
  return save_line(service, line);
}

std::expected<void, AppErrorV1> prepare_line(WykProductionService& service, std::string_view run_id, LineTask& task) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  line->task_id = task.id();
  // The steps run while the arguments are evaluated, so they have ended before finish_line_step
  // begins. Their error is passed on, not returned early, so that it gets recorded.
  return finish_line_step(service, *line, run_preparation_steps(service, *line, task));
}

std::expected<void, AppErrorV1> reinspect_line(WykProductionService& service, std::string_view run_id, LineTask& task) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // Comes before any change to the line, so a refusal leaves the stored document as it was.
  if (line->sources.empty()) {
    return std::unexpected(production_error(
        "prepare_incomplete", "Preparation did not finish. Start a new preparation with the retained selections."));
  }
  line->task_id = task.id();
  line->error.reset();
  line->phase = "inspecting";
  // Called on the spot so that its early returns end only the lambda; failures still reach
  // finish_line_step below.
  auto outcome = [&]() -> std::expected<void, AppErrorV1> {
    if (auto begun = begin_line_step(service, *line, task, "reinspect", "Reinspect the retained work project"); !begun) {
      return begun;
    }
    if (auto rechecked = recheck_line_in_unity(service, *line, task); !rechecked) return rechecked;
    line->phase = is_assembled_as_selected(*line) ? "succeeded" : "ready";
    // Reached only after a successful recheck; if a step fails, the earlier digest stays on the
    // line.
    line->confirmed_digest.reset();
    return {};
  }();
  return finish_line_step(service, *line, std::move(outcome));
}

bool is_assembled_as_selected(const ProductionRun& line) {
  const bool assembled = line.completed_at.has_value() || std::ranges::any_of(line.steps, [](const ProductionStep& s) {
                           return s.key == "assembly" && s.state == "succeeded";
                         });
  if (!assembled) return false;
  const ObservedSelection observed = read_observed_selection(line);
  // Must come before the two dereferences below, as either selection may be absent.
  if (observed.state != ObservedSelection::State::readable || !line.selection) return false;
  const AssemblySelection& seen = *observed.selection;
  const AssemblySelection& chosen = *line.selection;
  // Equal counts plus the search below make the order of outfits irrelevant: chosen b, c matches
  // seen c, b, but seen b, c, d fails on the count.
  if (seen.avatar_prefab != chosen.avatar_prefab || seen.outfits.size() != chosen.outfits.size()) return false;
  return std::ranges::all_of(chosen.outfits, [&](const OutfitSelection& outfit) {
    return std::ranges::find(seen.outfits, outfit) != seen.outfits.end();
  });
}

}  // namespace qor::orchestrator
