/*
 * Turns a line's chosen inputs into files of its work project in two phases that share the state
 * held by one SourceImport object. The first phase goes through the choices in order: each is
 * packaged, hashed, staged below the project and checked, which fills the copy plan and the
 * package evidence. The second phase runs once over all inputs: it decides the known packages,
 * checks the held-back legacy entries, looks for path collisions, installs, removes replaced files
 * and copies last. The order matters, because a legacy entry can be judged only with the evidence
 * of every input, and a refusal should come before Assets/ changes. Errors travel up as values,
 * and the first one ends the import.
 */
#include "provider-host/wyk_production_adapter/source_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "orchestrator/directory_tree.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/wyk_production/line_progress.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/asset_identity.h"
#include "provider-host/wyk_production_adapter/asset_paths.h"
#include "provider-host/wyk_production_adapter/known_packages.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/package_cache.h"
#include "provider-host/wyk_production_adapter/replaced_sources.h"
#include "provider-host/wyk_production_adapter/vpm_environment.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "support/digest.h"
#include "support/test_hold.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "unity-bridge/production_job_staging.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// The detail for a line without steps. import_progress copies the last step with back(), which is
// undefined on an empty vector, so run() refuses such a line before it can report anything.
constexpr std::string_view kNoStep = "materials are imported inside their step";
constexpr std::string_view kReservedFolder = "Selected source uses the reserved WYK work-scene directory Assets/QOR.";

// An entry under a known package's legacy paths, checked only once the
// package's install decision is known.
struct DeferredLegacyEntry {
  // The entry's own folder in the staging area, kept so that its identity can still be checked
  // after all inputs are unpacked.
  fs::path folder;
  std::string asset_path;  // letter case as in the package
  // The index into known_packages(), the same number that keys legacy_ and decisions_.
  std::size_t position = 0;
  // The index into prepared_ of the source that brought the entry, so that a kept entry is listed
  // under the right source.
  std::size_t source_index = 0;
};

// `name` in the open folder `folder` is a regular file (a link is not).
bool is_regular_import_file(const support::BeneathDir& folder, std::string_view name) {
  // A status error and a missing name both give false, so the caller skips such a folder rather
  // than failing on it.
  const auto st = folder.status(name);
  return st && *st && S_ISREG((*st)->st_mode);
}

// Expects a lower-cased path. The slash in the second test keeps neighbours usable:
// "assets/qor/x.png" is reserved, "assets/qorx/a.png" is not.
bool is_reserved_asset_path(std::string_view lowered) {
  return lowered == "assets/qor" || lowered.starts_with("assets/qor/");
}

// The shader GUID a legacy shader's metadata names: the first "guid:" line,
// trimmed and lower-cased, when it is 32 hexadecimal digits.
std::optional<std::string> legacy_shader_guid(std::string_view meta) {
  const auto values = metadata_guid_values(meta);
  // Only the first value counts: when it is no valid GUID, a valid one further down is not looked
  // at. The caller records either failure as an unreadable shader.
  if (values.empty()) return std::nullopt;
  std::string guid = support::to_ascii_lowercase(values[0]);
  if (!is_asset_guid(guid)) return std::nullopt;
  return guid;
}

// The version text the line's last bridge answer found installed for `id`.
std::optional<std::string> installed_package_version(const orch::ProductionRun& line, const std::string& id) {
  // The stored answer is free-form JSON, so each level's type is tested before it is read. A
  // missing answer, a missing package and a version that is no string all read as "not installed".
  const auto& result = line.result;
  if (!result.is_object()) return std::nullopt;
  const auto versions = result.find("packageVersions");
  if (versions == result.end() || !versions->is_object()) return std::nullopt;
  const auto version = versions->find(id);
  if (version == versions->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// One call of the import: the line, where it writes, and what it gathers.
class SourceImport {
 public:
  // Keeps references to nearly all its arguments, so the object must not outlive the call that
  // made it.
  SourceImport(bdl::BdlStore& store, const ProductionTrees& trees, const orch::ProductionRun& line,
               const SourceImportHooks& hooks, const std::vector<orch::PreparedSource>* replaced,
               const pm::vpm::VpmHttpLimits& limits)
      : store_(store), trees_(trees), line_(line), root_(line.project_root), hooks_(hooks),
        replaced_(replaced), limits_(limits) {}

  // Good for one call per object: the plan, the evidence and the prepared sources pile up in
  // members that are not reset, and the result is moved out at the end.
  std::expected<std::vector<orch::PreparedSource>, orch::AppErrorV1> run() {
    if (line_.steps.empty()) return std::unexpected(host_wyk_production_error_text("import_failed", kNoStep));
    // The work project is opened once, below the data folder, and every
    // read and write of the import resolves below it without following a
    // link: the staged packages in its .qor/imports, the files it replaces.
    auto project = open_work_project(trees_.data_folder, root_, true);
    if (!project) return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(project.error())));
    project_.emplace(std::move(*project));
    {
      // The block bounds the lock. It has to be released before the installs further down, which
      // take their own.
      auto held = lock_vpm_environment();
      // A home that cannot be opened is no error here; the candidates are then built without one.
      auto home = open_vpm_environment_home(trees_.data_folder);
      candidates_ = legacy_install_candidates(
          table_, home ? std::optional<pm::vpm::VpmHome>(std::move(*home)) : std::optional<pm::vpm::VpmHome>());
    }
    auto inputs = list_local_inputs(store_, trees_.warehouse);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    // The library is listed once, so all choices are looked up in the same listing.
    const auto by_id = map_local_inputs_by_key(std::move(*inputs));

    for (std::size_t n = 0; n < line_.choices.size(); ++n) {
      // Polled before the lookup, so a cancelled import reports the cancellation even when the
      // source is missing too. Without a hook the import cannot be cancelled.
      if (hooks_.check_cancelled)
        if (auto going = hooks_.check_cancelled(); !going) return std::unexpected(std::move(going.error()));
      const orch::SourceChoice& choice = line_.choices[n];
      const auto input = by_id.find(choice.source_id);
      if (input == by_id.end())
        return std::unexpected(host_wyk_production_error_text("source_missing", wyk_detail::SOURCE_MISSING));
      // Reported before the work on the input starts, so the name shown is that of the item in
      // progress.
      report(input->second.item_name);
      if (auto imported = import_input(n, choice, input->second); !imported)
        return std::unexpected(std::move(imported.error()));
    }

    // Must wait for the whole loop: a material in the last input can bear on a legacy copy that
    // came with the first.
    decide_known_packages();
    for (const DeferredLegacyEntry& entry : deferred_) {
      // A dropped entry reaches neither the copy plan nor its source's asset paths. Every position
      // looked up here has a decision, because note_legacy_entry recorded it in legacy_ before the
      // entry was held back.
      if (decisions_[entry.position].legacy_copy_found) continue;
      if (auto checked = check_asset_identity(*project_, entry.folder, entry.asset_path, state_,
                                              prepared_[entry.source_index].asset_paths, table_);
          !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    // Sorted again because kept legacy entries were appended after import_input had sorted the
    // list.
    for (auto& source : prepared_) std::ranges::sort(source.asset_paths);

    std::vector<std::string> destinations;
    destinations.reserve(state_.copy_plan.size());
    for (const auto& [destination, unused] : state_.copy_plan) destinations.push_back(destination);
    // Checked once the kept legacy entries have joined the plan, and before the installs, removals
    // and copies, so that a collision between two inputs is found while the project's assets are
    // still as they were.
    if (auto apart = check_windows_path_collisions(destinations); !apart) return std::unexpected(std::move(apart.error()));

    for (const auto& [position, decision] : decisions_) {
      if (!decision.install) continue;
      const KnownPackage& package = table_[position];
      report(package.display_name);
      if (auto installed = install_known_package(trees_.data_folder, line_, package, decision.version, limits_); !installed)
        return std::unexpected(std::move(installed.error()));
    }

    if (replaced_ != nullptr) {
      // Holds every planned destination, so a file that both the old and the new sources bring
      // stays in place and copy_planned_files can compare it instead of writing it again.
      const std::set<std::string> keep(destinations.begin(), destinations.end());
      if (auto removed = remove_replaced_sources(*project_, *replaced_, keep); !removed)
        return std::unexpected(std::move(removed.error()));
    }
    if (auto copied = copy_planned_files(); !copied) return std::unexpected(std::move(copied.error()));
    // A member is not moved implicitly on return, so the move is spelled out. prepared_ is not
    // used afterwards.
    return std::move(prepared_);
  }

 private:
  void report(std::string_view text) {
    if (hooks_.report_progress) hooks_.report_progress(import_progress(line_, text));
  }

  // Packages, proves, stages and checks the n-th chosen input.
  std::expected<void, orch::AppErrorV1> import_input(std::size_t n, const orch::SourceChoice& choice,
                                                     const orch::ProductionSource& input) {
    auto package = materialize_source_package(trees_, input);
    if (!package) return std::unexpected(std::move(package.error()));
    // The hash and the staging both name the package inside this one opened folder.
    auto package_folder = open_package_folder(trees_, *package);
    if (!package_folder)
      return std::unexpected(production_error_with_text("source_unreadable", package_folder.error().message));
    auto sha256 = support::sha256_file_hex(*package_folder, package->filename().string());
    if (!sha256) return std::unexpected(production_error_with_text("source_unreadable", sha256.error().message));
    // Only a source with a recorded hash is compared; one without an entry passes. The comparison
    // comes before staging, so a changed input leaves no staging folder.
    if (const auto wanted = line_.recipe_source_hashes.find(choice.source_id);
        wanted != line_.recipe_source_hashes.end() && wanted->second != *sha256) {
      return std::unexpected(host_wyk_production_error(
          "recipe_material_changed",
          input.name + " changed after Recipe resolution. Restore the required original before retrying."));
    }
    const std::string staging_id = import_staging_id(line_, n, replaced_ != nullptr);
    if (auto staged = bridge::stage_production_imports(*package_folder, package->filename().string(), *project_,
                                                       staging_id, *sha256);
        !staged)
      return std::unexpected(source_invalid_from_message(std::move(staged.error())));
    support::test_hold("production-import-staged");

    // The index this source will have once it is pushed below. Held-back entries store it before
    // the source is in prepared_, which works because a failure in between ends the whole import.
    const std::size_t source_index = prepared_.size();
    orch::PreparedSource prepared{choice.source_id, choice.role, input.name, input.item_name, *sha256, {}};
    // deferred_ is shared by all inputs, so its growth is what counts, not its size. With 2
    // entries held back earlier and still 2 after this input, an empty path list means the input
    // brought nothing; with 3 it held a legacy copy and is accepted.
    const std::size_t deferred_before = deferred_.size();
    if (auto checked = check_staged_assets(bridge::production_import_folder(root_, staging_id), source_index,
                                           prepared.asset_paths);
        !checked) {
      return checked;
    }
    if (prepared.asset_paths.empty() && deferred_.size() == deferred_before) {
      return std::unexpected(
          host_wyk_production_error("source_invalid", input.name + " contains no supported Assets/ inputs."));
    }
    std::ranges::sort(prepared.asset_paths);
    prepared_.push_back(std::move(prepared));
    return {};
  }

  // Every asset folder of one unpacked package: its path checked, then
  // either its identity checked and planned, or held back as part of a
  // known package's legacy copy.
  std::expected<void, orch::AppErrorV1> check_staged_assets(const fs::path& staging, std::size_t source_index,
                                                            std::vector<std::string>& asset_paths) {
    // A staging path that is not below the project root gets a made-up ELOOP error, so it takes
    // the same way out as a folder that could not be opened.
    const auto relative = support::relative_below(root_, staging);
    auto staged = relative ? project_->open_folder(*relative)
                           : std::unexpected(support::BeneathError{ELOOP, "list folder " + staging.string() + ": " +
                                                                                  std::strerror(ELOOP)});
    if (!staged) return std::unexpected(production_error_from_io("source_invalid", orch::io_error_from(staged.error())));
    auto entries = staged->list();
    if (!entries) return std::unexpected(production_error_from_io("source_invalid", orch::io_error_from(entries.error())));
    for (const support::BeneathEntry& entry : *entries) {
      // Plain files in the staging folder, such as its manifest.sha256, are not assets.
      if (entry.type != support::BeneathEntryType::folder) continue;
      const fs::path folder = staging / entry.name;
      auto asset = staged->open_folder(entry.name);
      // A folder without a regular "pathname" file is skipped, not refused. If that holds for all
      // of them, import_input finds nothing gathered and refuses the input.
      if (!asset || !is_regular_import_file(*asset, "pathname")) continue;
      auto text = read_staged_text(*project_, folder / "pathname");
      if (!text) return std::unexpected(production_error_with_text("source_invalid", text.error()));
      // Normalised before any check, so that all checks see the path that will be written: "
      // Assets/Extra/e.png \n" loses its blanks here, and "Assets\Tex\a.png" becomes
      // "Assets/Tex/a.png" on the next line.
      std::string asset_path(support::trim_white_space(*text));
      std::ranges::replace(asset_path, '\\', '/');
      const std::string lowered = support::to_ascii_lowercase(asset_path);
      // The work-scene folder is refused in any letter case before the path
      // rule, which accepts only "Assets/" as written.
      if (is_reserved_asset_path(lowered))
        return std::unexpected(host_wyk_production_error_text("asset_conflict", kReservedFolder));
      if (!is_safe_asset_path(asset_path)) {
        return std::unexpected(
            host_wyk_production_error("source_invalid", "Only Assets/ package paths are supported: " + asset_path));
      }
      // Matched on the lowered path, so "Assets/LILTOON/..." belongs to the same package as
      // "Assets/lilToon/...". The destination keeps the case of asset_path.
      const auto owner = legacy_path_owner(candidates_, lowered);
      if (!owner) {
        if (auto checked = check_asset_identity(*project_, folder, asset_path, state_, asset_paths, table_); !checked)
          return checked;
        continue;
      }
      note_legacy_entry(folder, lowered, *owner);
      deferred_.push_back({folder, std::move(asset_path), *owner, source_index});
    }
    return {};
  }

  void note_legacy_entry(const fs::path& folder, std::string_view lowered, std::size_t position) {
    // Creates the record on first use. Any file below a legacy path marks the copy as present,
    // while only shaders give evidence of its version.
    LegacyEvidence& evidence = legacy_[position];
    evidence.present = true;
    if (!lowered.ends_with(".shader")) return;
    auto meta = read_staged_text(*project_, folder / "asset.meta");
    const auto guid = meta ? legacy_shader_guid(*meta) : std::nullopt;
    if (guid) {
      evidence.shader_guids.insert(*guid);
    } else {
      // A shader whose metadata is missing or names no valid GUID does not fail the import. The
      // mark stays set, even if other shaders are readable, and is weighed in the decision.
      evidence.unreadable = true;
    }
  }

  void decide_known_packages() {
    // The union of both kinds of evidence: a package can be known from materials alone, from a
    // legacy copy alone or from both, and is decided once either way.
    std::set<std::size_t> positions;
    for (const auto& [position, unused] : state_.material_evidence) positions.insert(position);
    for (const auto& [position, unused] : legacy_) positions.insert(position);
    std::set<std::string> seen;
    // At this point the GUIDs come from entries that were not held back; the identity check of the
    // others runs after the decisions.
    for (const auto& [guid, unused] : state_.seen_guids) seen.insert(guid);
    for (const std::size_t position : positions) {
      const auto material = state_.material_evidence.find(position);
      const auto legacy = legacy_.find(position);
      const KnownPackage& package = table_[position];
      decisions_[position] = decide_known_package(
          table_, position, material == state_.material_evidence.end() ? std::set<std::string>{} : material->second,
          legacy == legacy_.end() ? LegacyEvidence{} : legacy->second, seen,
          installed_package_version(line_, package.id), line_.package_pins.contains(package.id));
    }
  }

  std::expected<void, orch::AppErrorV1> copy_planned_files() {
    // Names below the project are resolved without following links: a link
    // planted on the way to a destination is refused, never written through.
    const support::BeneathDir* root = &*project_;
    // Stops at the first failure and leaves the files copied before it in place.
    for (const auto& [destination, source] : state_.copy_plan) {
      const fs::path target = root_ / destination;
      auto there = root->status(destination);
      if (!there) return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(there.error())));
      // Present means any kind of entry, not just a file. A first import refuses it without
      // looking at the content.
      if (there->has_value()) {
        if (replaced_ == nullptr) {
          return std::unexpected(
              host_wyk_production_error("asset_conflict", "Work project already contains " + destination + "."));
        }
        // Hashes the file in place first, so a link or FIFO there ends as import_failed. Equal
        // content is skipped, which keeps the file's modification time.
        auto current = sha256_below(*root, target);
        if (!current) return std::unexpected(production_error_with_text("import_failed", current.error()));
        auto planned = sha256_below(*root, source);
        if (!planned) return std::unexpected(production_error_with_text("source_invalid", planned.error()));
        if (*current == *planned) continue;
      }
      // Cuts the parent folder off the destination: in "Assets/Tex/a.png" the last slash is at 10,
      // which leaves "Assets/Tex".
      const std::size_t slash = destination.rfind('/');
      if (slash != std::string::npos)
        if (auto made = root->make_folders(std::string_view(destination).substr(0, slash)); !made)
          return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(made.error())));
      const auto from_folder = support::relative_below(root_, source.parent_path());
      auto from = from_folder ? root->open_folder(*from_folder)
                              : std::unexpected(support::BeneathError{ELOOP, "open " + source.string() + ": " +
                                                                                 std::strerror(ELOOP)});
      if (!from) return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(from.error())));
      if (auto copied = orch::copy_file_between(*from, source.filename().string(), *root, destination); !copied)
        return std::unexpected(production_error_from_io("import_failed", std::move(copied.error())));
    }
    return {};
  }

  bdl::BdlStore& store_;
  const ProductionTrees& trees_;
  const orch::ProductionRun& line_;
  // Used to build and shorten paths; files are opened through project_.
  const fs::path root_;
  const SourceImportHooks& hooks_;
  const std::vector<orch::PreparedSource>* replaced_;  // null for a first import
  const pm::vpm::VpmHttpLimits& limits_;
  // A position anywhere in this class is an index into this table.
  const std::vector<KnownPackage>& table_ = known_packages();

  std::optional<support::BeneathDir> project_;             // the work project, opened once by run()
  std::vector<LegacyScanCandidate> candidates_;            // built once, under the VPM lock
  AssetImportState state_;                                  // copy plan, seen GUIDs, material evidence
  std::map<std::size_t, LegacyEvidence> legacy_;            // by known-package position
  std::vector<DeferredLegacyEntry> deferred_;               // in the order met
  std::map<std::size_t, KnownPackageDecision> decisions_;   // by known-package position
  std::vector<orch::PreparedSource> prepared_;              // one per choice imported so far
};

}  // namespace

// The revision keeps the staging folders of a replacement apart from those of the first import:
// with revision 7, input 0 goes to "line-1-r7-0" while "line-1-0" stays as it was.
std::string import_staging_id(const orch::ProductionRun& line, std::size_t n, bool replacing) {
  if (replacing) return line.run_id + "-r" + std::to_string(line.revision) + "-" + std::to_string(n);
  return line.run_id + "-" + std::to_string(n);
}

support::json::Value import_progress(const orch::ProductionRun& line, std::string_view text) {
  // A copy, so that the line's own step keeps its name.
  orch::ProductionStep step = line.steps.back();
  step.name = std::string(text);
  return orch::build_line_progress(line.run_id, step);
}

SourceImportHooks task_import_hooks(orch::TaskContext& task) {
  return {[&task]() -> std::expected<void, orch::AppErrorV1> { return orch::check_task_cancelled(task, "wyk-production"); },
          [&task](support::json::Value event) { orch::report_task_progress(task, std::move(event)); }};
}

std::expected<std::vector<orch::PreparedSource>, orch::AppErrorV1> import_local_sources(
    bdl::BdlStore& store, const ProductionTrees& trees, const orch::ProductionRun& line, const SourceImportHooks& hooks,
    const std::vector<orch::PreparedSource>* replaced, const pm::vpm::VpmHttpLimits& limits) {
  return SourceImport(store, trees, line, hooks, replaced, limits).run();
}

}  // namespace qor::host
