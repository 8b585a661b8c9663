/*
 * Carries out an approved material plan on a Unity project and leaves a build record of the
 * attempt. execute_material_plan first looks for an earlier success to answer with, then checks
 * the source, takes a snapshot, lets run_material_changes provision, import and validate, and
 * restores the snapshot when that fails. The steps share one MaterialRunWork, through which the
 * expected fingerprint, the asset paths and the bridge evidence travel from step to step and into
 * the record. The order matters: a failure before the snapshot has nothing to undo, one during the
 * changes is rolled back before the record is written.
 */
#include "unity-bridge/material_exec/plan_execution.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_identity.h"
#include "orchestrator/project_snapshot.h"
#include "orchestrator/recovery_copies.h"
#include "support/folder_identity.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/path_rules.h"
#include "support/test_hold.h"
#include "support/utf8.h"
#include "unity-bridge/material_exec/direct_import.h"
#include "unity-bridge/material_exec/local_vpm.h"
#include "unity-bridge/material_identity.h"
#include "unity-bridge/material_intake.h"
#include "unity-bridge/roots.h"

namespace qor::bridge {

namespace fs = std::filesystem;
using orchestrator::MaterialIntakeStepKind;

namespace {

// Failure texts built from this code keep it at the front, because material_message_key recognises
// a provisioning failure by the start of the text.
constexpr std::string_view kProvisionFailed = "qor.material.provision_failed";

bool plan_holds_step(const orchestrator::MaterialIntakePlanV01& plan, MaterialIntakeStepKind kind) {
  for (const auto& step : plan.steps)
    if (step.kind == kind) return true;
  return false;
}

// Anything at all at `relative` below the project, a link included.
bool plan_exec_entry_present(const std::optional<support::BeneathDir>& project, std::string_view relative) {
  // A project that could not be opened counts as holding nothing. The status has two layers: the
  // lookup can fail, and a lookup that works can find no entry; both read as absent here.
  if (!project) return false;
  auto st = project->status(relative);
  return st && st->has_value();
}

// A parameter as the failure text shows it: a text as it stands, anything
// else as its JSON form.
std::string plan_exec_param_text(const orchestrator::ParamValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  // std::get throws when the variant holds something other than the type it names, so a further
  // alternative in ParamValue needs a branch of its own before this line.
  return support::json::write_f64(std::get<double>(value));
}

// With `replay` set, record_id names an earlier run that succeeded and nothing is left to do.
// Otherwise it is the id this run will write its record under.
struct MaterialAttempt {
  std::uint32_t number = 1;
  std::string record_id;
  bool replay = false;
};

// A record answers for the new run only if it succeeded with the same plan, project and source. A
// failed or cancelled run of the same plan does not match, so the search goes on to the next
// number and the plan is tried again.
bool replays_record(const orchestrator::BuildRecordV01& record, const ApprovedMaterialPlan& approved,
                    const TargetProject& target) {
  const auto& plan = approved.plan;
  return record.plan_hash == plan.plan_hash && record.project_id == target.project_id &&
         record.source.source_fingerprint == plan.source.source_fingerprint &&
         record.source.risk_fingerprint == plan.source.risk_fingerprint &&
         record.status == orchestrator::BuildStatus::succeeded;
}

// The first id without a readable record (or a replayable one). An id whose
// snapshot folder exists belongs to a run that never wrote its record: its
// snapshot would be refused, so it is passed over. Ends: every id passed
// over has a file or folder of its own.
MaterialAttempt find_material_attempt(const MaterialPipelineContext& context, const ApprovedMaterialPlan& approved,
                                      const TargetProject& target) {
  // A held target is looked at in the held folder, whatever its name leads
  // to by now.
  std::optional<support::BeneathDir> project;
  if (target.held != nullptr) {
    // A reopen that fails leaves `project` empty; the search then goes by the records alone.
    if (auto own = target.held->reopen()) project = std::move(*own);
  } else if (auto opened = support::BeneathDir::open_root(target.root)) {
    project = std::move(*opened);
  }
  // Say attempt 1 has a record that failed and attempt 2 left only its snapshot folder. At 1 the
  // record is read but does not replay, at 2 there is no record but the folder is present, and at
  // 3 neither is found, so the run becomes attempt 3.
  for (std::uint32_t n = 1;; ++n) {
    std::string id = material_build_record_id(approved.plan.plan_id, n);
    auto record = orchestrator::read_build_record_v01(context.records, id);
    if (!record) {
      if (plan_exec_entry_present(project, ".qor/snapshots/" + id + "-recovery")) continue;
      return {n, std::move(id), false};
    }
    if (replays_record(*record, approved, target)) return {n, std::move(id), true};
  }
}

// The project name the backend is asked for: the root's last component.
std::string provision_project_name(const fs::path& root) {
  // "/work/Avatar" gives "Avatar". A path that ends in a slash has an empty last component, and
  // "." and ".." name no folder of their own, so these get the fixed name.
  const std::string last = root.filename().string();
  if (last.empty() || last == "." || last == "..") return "QOR-Project";
  return support::to_utf8_lossy(last);
}

// Makes the target a Unity project when it is not one yet; the fingerprint
// of the new project becomes the one the import expects.
std::expected<void, MaterialFailure> provision_material_target(const MaterialPipelineContext& context,
                                                               const orchestrator::MaterialIntakePlanV01& plan,
                                                               const TargetProject& target, const CancelFlag& cancel,
                                                               DirectImportState& state) {
  // Checked before anything is made: the version file test below looks inside a held folder and
  // would not notice that the target's name now leads elsewhere.
  if (target_replaced(target)) return std::unexpected(project_replaced_failure());
  // An existing project is left as it is and counts as provisioned. The expected fingerprint is
  // not touched, so a direct import still has to learn it if the plan gave none the editor
  // understands.
  if (target.held != nullptr ? project_has_version_file(*target.held) : project_has_version_file(target.root))
    return {};
  const fs::path root = support::without_trailing_dots(target.root.path());
  // The root directory alone has no relative part, and so no folder above it in which a project
  // could be made.
  if (!root.has_relative_path())
    return std::unexpected(MaterialFailure::failed(std::string(kProvisionFailed) + ": target has no parent directory"));
  const fs::path parent = root.parent_path();
  // The target's folder is the one the user named: the folder that holds it
  // is made as a root.
  const support::RootName holding = root_holding_named_root(target.root);
  // A single relative name such as "Avatar" has an empty parent path; there is then no folder to
  // make first.
  if (!parent.empty()) {
    if (auto made = support::open_or_make_root(holding); !made)
      return std::unexpected(MaterialFailure::failed(std::string(kProvisionFailed) + ": " +
                                                     std::generic_category().message(made.error().error_number)));
  }
  if (auto created = context.packages->create_project(holding, provision_project_name(root), target.held); !created) {
    std::string text = std::string(kProvisionFailed) + ": " + created.error().code;
    // The backend's reason, when it gives one, goes behind its code, so the text reads as
    // provisioning code, backend code, reason, each parted by ": ".
    if (created.error().params) {
      if (auto reason = created.error().params->find("reason"); reason != created.error().params->end())
        text += ": " + plan_exec_param_text(reason->second);
    }
    return std::unexpected(MaterialFailure::failed(std::move(text)));
  }
  // The new project is not removed here. The cancelled failure goes back to execute_material_plan,
  // which restores the snapshot taken before provisioning began.
  if (support::cancel_requested(cancel)) return std::unexpected(MaterialFailure::cancelled());
  // Opened after the creation, so that the dependencies are resolved in the folder that was just
  // filled; for a held target this also checks again that its name still leads there.
  auto project = open_target_folder(target, [](const support::BeneathError& e) {
    return MaterialFailure::failed(std::string(kProvisionFailed) + ": " + e.message);
  });
  if (!project) return std::unexpected(std::move(project.error()));
  auto resolved = context.packages->resolve_project(*project);
  if (!resolved) return std::unexpected(provision_backend_failure(resolved.error()));
  // Of the entries that did not resolve only the first is reported, its package id before its
  // reason.
  if (!resolved->empty()) {
    const auto& [first, second] = resolved->front();
    return std::unexpected(MaterialFailure::failed(std::string(kProvisionFailed) + ": " + first + ": " + second));
  }
  // The inspection comes after the resolve because resolving can change the project: a fingerprint
  // taken earlier could already be out of date when the import carries it.
  auto inspected = run_target_inspect(*context.bridge_runner, target, plan.plan_id + "-provision-inspect",
                                       state.bridge_jobs);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  auto fingerprint = result_project_fingerprint(*inspected);
  if (!fingerprint)
    return std::unexpected(
        MaterialFailure::failed(std::string(kProvisionFailed) + ": provisioned project reported no fingerprint"));
  // Replaces whatever the plan gave, since that described the folder before it became this
  // project. A direct import that finds a value here does not ask the editor again.
  state.expected_fingerprint = std::move(*fingerprint);
  return {};
}

// What the run gathers from the snapshot on, for its record.
struct MaterialRunWork {
  // Filled through references while the steps run, so bridge evidence gathered before a failure
  // outlives the error return and still reaches the record.
  DirectImportState state;
  // Stays unset for a direct import, and also when the staging attempt fails.
  std::optional<orchestrator::LocalVpmEvidenceV01> local_vpm;
  std::optional<orchestrator::BuildValidationEvidenceV01> validation;
};

// Provision, bring the material in, validate: everything the snapshot covers.
// The editor's own fingerprint of an existing target, which its first
// mutating command must carry. A plan that holds the project tree's
// fingerprint ("sha256:…", as the production routes plan) is first checked
// against the tree as it is now: a project changed since the review fails
// with "qor.material.project_drift".
std::expected<void, MaterialFailure> learn_editor_fingerprint(const MaterialPipelineContext& context,
                                                              const orchestrator::MaterialIntakePlanV01& plan,
                                                              const TargetProject& target,
                                                              const std::string& retry_suffix, DirectImportState& state) {
  // Only a plan with a tree fingerprint can be compared with the files on disk; for another plan
  // the check is skipped and the editor is simply asked.
  if (plan.project_fingerprint.starts_with("sha256:")) {
    auto project = open_target_folder(target, [](const support::BeneathError& error) {
      const int e = error.error_number;
      // A project folder that is gone is a plain drift with no detail. Other open errors keep
      // their message, because there the folder may be unchanged but out of reach.
      if (e == ENOENT || e == ENOTDIR) return MaterialFailure::failed("qor.material.project_drift");
      return MaterialFailure::failed("qor.material.project_drift: " + error.message);
    });
    if (!project) return std::unexpected(std::move(project.error()));
    // The comparison has a meaning only if the plan's fingerprint was taken over these same three
    // folders, so the list cannot be changed on this side alone.
    auto now = orchestrator::project_tree_fingerprint_v1(*project, {"Assets", "Packages", "ProjectSettings"});
    if (!now) return std::unexpected(MaterialFailure::failed("qor.material.project_drift: " + now.error().message));
    // A tree without a fingerprint becomes the empty text, which cannot equal one that starts with
    // "sha256:", so it counts as drift.
    if (now->value_or("") != plan.project_fingerprint)
      return std::unexpected(MaterialFailure::failed("qor.material.project_drift"));
  }
  // The tree is compared before this editor run, so files the run itself writes are not taken for
  // drift. For plan "p1" the command id is "p1-inspect" on the first attempt and "p1-inspect-r2"
  // on the second.
  auto inspected =
      run_target_inspect(*context.bridge_runner, target, plan.plan_id + "-inspect" + retry_suffix, state.bridge_jobs);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  auto fingerprint = result_project_fingerprint(*inspected);
  if (!fingerprint) return std::unexpected(MaterialFailure::failed("qor.material.bridge_failed: project reported no fingerprint"));
  state.expected_fingerprint = std::move(*fingerprint);
  return {};
}

// Must run with the snapshot already taken: an error returned from here makes the caller restore
// it. Finished steps are added to `out` as they complete, so after a failure the list still shows
// how far the run got.
std::expected<void, MaterialFailure> run_material_changes(const MaterialPipelineContext& context,
                                                          const ApprovedMaterialPlan& approved,
                                                          const support::RootName& source_folder,
                                                          const TargetProject& target,
                                                          const support::RootName& artifact_root,
                                                          const CancelFlag& cancel, const std::string& retry_suffix,
                                                          MaterialRunWork& work, MaterialExecution& out) {
  const auto& plan = approved.plan;
  auto& steps = out.completed_steps;
  if (plan_holds_step(plan, MaterialIntakeStepKind::provision_project)) {
    if (auto provisioned = provision_material_target(context, plan, target, cancel, work.state); !provisioned)
      return provisioned;
    // Listed as done also when the target already was a project and nothing had to be made.
    steps.push_back(MaterialIntakeStepKind::provision_project);
  }
  if (plan.mode == orchestrator::MaterialEntryMode::local_reusable_vpm) {
    orchestrator::LocalVpmEvidenceV01 evidence;
    // The source must already exist, while the artifact folder is made when it is missing. Each
    // has its own failure, so the error tells which of the two could not be reached.
    auto source = support::BeneathDir::open_root(source_folder);
    if (!source) return std::unexpected(archive_invalid_failure(orchestrator::io_error_from(source.error())));
    auto artifacts = support::open_or_make_root(artifact_root);
    if (!artifacts) return std::unexpected(staging_failed_failure(orchestrator::io_error_from(artifacts.error())));
    // The attempt also fills the asset paths, which the validation further down asks the editor to
    // load.
    auto made = run_local_vpm_staging_attempt(context, plan, approved.correlation_id, *source, target, *artifacts,
                                              artifact_root, cancel, work.state.bridge_jobs, evidence, work.state.asset_paths);
    if (!made) return made;
    work.local_vpm = std::move(evidence);
    // The staging attempt covers all four steps in one call, so they are listed together once it
    // has succeeded; if it fails part way, none of them appears.
    for (auto kind : {MaterialIntakeStepKind::import_unity_packages, MaterialIntakeStepKind::create_local_vpm_package,
                      MaterialIntakeStepKind::preview_vpm_install, MaterialIntakeStepKind::apply_vpm_install})
      steps.push_back(kind);
  } else {
    // Empty means that neither the plan nor the provisioning gave a fingerprint the editor can
    // compare. It has to be filled before the import, whose first changing command carries it.
    if (work.state.expected_fingerprint.empty()) {
      if (auto learned = learn_editor_fingerprint(context, plan, target, retry_suffix, work.state); !learned)
        return learned;
      support::test_hold("material-fingerprint-learned");
    }
    auto imported =
        import_packages_directly(*context.bridge_runner, plan, source_folder, target, cancel, retry_suffix, work.state);
    if (!imported) return imported;
    steps.push_back(MaterialIntakeStepKind::import_unity_packages);
  }
  // The last look at the cancel flag in this function. A request seen here still undoes the
  // import, because the failure leads the caller to the restore.
  if (support::cancel_requested(cancel)) return std::unexpected(MaterialFailure::cancelled());
  auto validated = validate_minimum_structure(*context.bridge_runner, target, work.state.asset_paths,
                                              plan.plan_id + "-validate", work.state.bridge_jobs);
  if (!validated) return std::unexpected(std::move(validated.error()));
  work.validation = std::move(*validated);
  steps.push_back(MaterialIntakeStepKind::validate_minimum_structure);
  return {};
}

// The record of this run's attempt as far as it is known before the run
// starts: everything but the outcome, the times it ends and its evidence.
orchestrator::BuildRecordV01 material_record_head(const MaterialPipelineContext& context,
                                                  const ApprovedMaterialPlan& approved, const TargetProject& target,
                                                  const std::string& record_id, const std::string& started_at,
                                                  const std::optional<std::string>& project_identity) {
  const auto& plan = approved.plan;
  // Built twice in a run with the same arguments, for the journal's marker and for the final
  // record, so an interrupted run and a finished one carry the same ids, source and start time.
  orchestrator::BuildRecordV01 record;
  record.schema_version = "0.1";
  record.record_id = record_id;
  record.task_id = approved.correlation_id;
  record.correlation_id = approved.correlation_id;
  record.plan_id = plan.plan_id;
  record.plan_hash = plan.plan_hash;
  record.mode = plan.mode;
  record.started_at = started_at;
  record.source = plan.source;
  record.risk_choice = approved.risk_choice;
  record.project_id = target.project_id;
  // The identity of the folder the run holds, as the run began: what the
  // project's name or a link leads to by the end is no part of it.
  record.project_identity = project_identity;
  // This is the fingerprint the plan was approved with, not the one the editor reported. For a
  // "sha256:" plan it is the tree's fingerprint.
  record.initial_project_fingerprint = plan.project_fingerprint;
  record.unity_editor_version = context.editor_version;
  return record;
}

orchestrator::BuildStatus build_status_of(MaterialRunStatus status) {
  switch (status) {
    case MaterialRunStatus::succeeded: return orchestrator::BuildStatus::succeeded;
    case MaterialRunStatus::cancelled: return orchestrator::BuildStatus::cancelled;
    case MaterialRunStatus::failed: return orchestrator::BuildStatus::failed;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status is not handled.
  return orchestrator::BuildStatus::failed;
}

}  // namespace

// These words end up in stored records as the last part of result_code, so changing one changes
// what later readers of the records find.
std::string_view material_run_status_word(MaterialRunStatus status) {
  switch (status) {
    case MaterialRunStatus::succeeded: return "succeeded";
    case MaterialRunStatus::cancelled: return "cancelled";
    case MaterialRunStatus::failed: return "failed";
  }
  return "failed";
}

std::string_view rollback_outcome_word(RollbackOutcome outcome) {
  switch (outcome) {
    case RollbackOutcome::not_needed: return "not_needed";
    case RollbackOutcome::restored: return "restored";
    case RollbackOutcome::failed: return "failed";
  }
  return "failed";
}

// What is not listed here is not in the snapshot, and so is not brought back by a restore. A step
// that starts to change another place in the project needs that place added.
std::vector<std::string> snapshot_scopes(const ApprovedMaterialPlan& approved) {
  std::vector<std::string> scopes = {"Assets", "Packages", "ProjectSettings", "vpm-manifest.json"};
  if (approved.risk_choice == orchestrator::RiskChoice::snapshot_and_continue) scopes.emplace_back("UserSettings");
  return scopes;
}

// Plan "p1" gives "material-p1" for attempt 1 and "material-p1-attempt2" for attempt 2. The search
// for earlier attempts builds its ids here too, so with another form it would no longer find the
// records already stored.
std::string material_build_record_id(std::string_view plan_id, std::uint32_t attempt) {
  std::string id = "material-" + std::string(plan_id);
  if (attempt > 1) id += "-attempt" + std::to_string(attempt);
  return id;
}

std::expected<void, orchestrator::AppErrorV1> check_source_drift(const support::RootName& source_folder,
                                                                 const orchestrator::SourceFolderInspectionV01& planned,
                                                                 std::string_view correlation_id,
                                                                 std::vector<std::uint64_t>* package_data_bytes) {
  // The folder is inspected afresh, and the package sizes come out of the same look as the
  // fingerprints, so the disk check that follows measures the source that was just compared.
  auto inspected = inspect_material_source(source_folder, correlation_id, package_data_bytes);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  // Either fingerprint alone is enough for drift: the risks the user accepted must be the same as
  // well as the content.
  if (inspected->source_fingerprint == planned.source_fingerprint &&
      inspected->risk_fingerprint == planned.risk_fingerprint)
    return {};
  auto error = orchestrator::app_error_new("qor.material.source_drift", orchestrator::ErrorCategory::conflict,
                                           "errors.material.sourceDrift", correlation_id);
  error.recoverable = true;
  return std::unexpected(std::move(error));
}

std::expected<void, std::string> check_import_room(const fs::path& source_folder,
                                                   const orchestrator::SourceFolderInspectionV01& planned,
                                                   const std::vector<std::uint64_t>& package_data_bytes,
                                                   const TargetProject& target, const platform::DiskSpaceProbe& disk) {
  // Measured where the packages will be extracted, which can be on a different disk from the
  // source folder.
  const fs::path imports = material_import_folder(target.root.path());
  // Sizes and packages are paired by position, so this relies on check_source_drift having found
  // the planned source again. The loop ends with the shorter list, which keeps both indexes in
  // range.
  for (std::size_t i = 0; i < planned.packages.size() && i < package_data_bytes.size(); ++i) {
    if (auto room = platform::check_disk_room(imports, package_data_bytes[i], disk); !room) {
      return std::unexpected("qor.material.archive_invalid: " +
                             support::to_utf8_lossy((source_folder / planned.packages[i].relative_path).native()) +
                             ": archive does not fit on the project's disk: " + room.error());
    }
  }
  return {};
}

std::expected<orchestrator::BuildValidationEvidenceV01, MaterialFailure> validate_minimum_structure(
    const BridgeCommandRunner& runner, const TargetProject& target, const std::vector<std::string>& expected_asset_paths,
    std::string command_id, BridgeJobs& bridge_jobs) {
  BridgeCommand command;
  command.schema_version = 1;
  command.command_id = std::move(command_id);
  command.operation = BridgeOperation::validate_asset_paths;
  command.project_id = target.project_id;
  command.dry_run = true;
  command.payload.expected_asset_paths = expected_asset_paths;
  // A failed or rejected result comes back as an error here, with its evidence already in
  // bridge_jobs. What remains to be judged below is a result the editor called a success.
  auto result = run_target_bridge_op(runner, target, command, bridge_jobs);
  if (!result) return std::unexpected(std::move(result.error()));
  // A success can still carry diagnostics of error severity, and the first of them fails the
  // validation. Milder ones pass and are listed by code in the evidence.
  for (const auto& diagnostic : result->diagnostics) {
    if (diagnostic.severity == orchestrator::DiagnosticSeverity::error)
      return std::unexpected(MaterialFailure::failed("qor.material.bridge_failed: " + diagnostic.code));
  }
  orchestrator::BuildValidationEvidenceV01 evidence;
  // Turns true only once an array is found, and false again at the first entry that is not text.
  // An empty array is usable, whereas a list holding "Assets/A.prefab" and 7 is not; the path
  // already copied from it is dropped with the evidence.
  bool usable = false;
  if (result->data.is_object()) {
    auto loaded = result->data.find("loadedAssetPaths");
    if (loaded != result->data.end() && loaded->is_array()) {
      usable = true;
      for (const auto& path : *loaded) {
        if (!path.is_string()) {
          usable = false;
          break;
        }
        evidence.expected_assets_loaded.push_back(path.get<std::string>());
      }
    }
  }
  if (!usable)
    return std::unexpected(MaterialFailure::failed(
        "qor.material.bridge_failed: validate success carries no usable loadedAssetPaths evidence"));
  evidence.level = "minimum_structure";
  evidence.unity_validated = true;
  for (const auto& diagnostic : result->diagnostics) evidence.diagnostic_codes.push_back(diagnostic.code);
  return evidence;
}

// Gives nothing when the data is no object, the key is missing or its value is not text. An empty
// text is returned as an answer. Each caller adds its own failure text, as the meaning of a
// missing fingerprint depends on the step.
std::optional<std::string> result_project_fingerprint(const UnityResult& result) {
  if (!result.data.is_object()) return std::nullopt;
  auto found = result.data.find("projectFingerprint");
  if (found == result.data.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Keeps the backend's code only; its parameters are left out.
MaterialFailure provision_backend_failure(const orchestrator::AppErrorV1& error) {
  return MaterialFailure::failed(std::string(kProvisionFailed) + ": " + error.code);
}

std::string_view material_message_key(const std::optional<std::string>& error_code) {
  // Compares the start of the text because details may follow the code:
  // "qor.material.provision_failed: target has no parent directory" still gets the provisioning
  // key. With no code at all the general key is used.
  if (error_code && error_code->size() >= kProvisionFailed.size() &&
      std::string_view(*error_code).substr(0, kProvisionFailed.size()) == kProvisionFailed)
    return "errors.material.provisionFailed";
  return "errors.material.executionFailed";
}

MaterialExecution execute_material_plan(const MaterialPipelineContext& context, const ApprovedMaterialPlan& approved,
                                        const support::RootName& source_folder, const TargetProject& target,
                                        const support::RootName& artifact_root, const CancelFlag& cancel,
                                        const MaterialRunJournal& journal) {
  const auto& plan = approved.plan;
  MaterialExecution out;
  out.plan_id = plan.plan_id;
  out.correlation_id = approved.correlation_id;
  support::test_hold("material-run-started");

  // Comes before the source is looked at, so a plan that already succeeded is answered from its
  // record even if the source folder has since changed or gone.
  const MaterialAttempt attempt = find_material_attempt(context, approved, target);
  if (attempt.replay) {
    out.build_record_id = attempt.record_id;
    out.replayed = true;
    out.status = MaterialRunStatus::succeeded;
    return out;
  }
  // Added to command ids so that those of a retry differ from the first attempt's: attempt 1 adds
  // nothing, attempt 3 adds "-r3".
  const std::string retry_suffix = attempt.number == 1 ? "" : "-r" + std::to_string(attempt.number);
  // find_material_attempt looks for a folder with this same ending to pass over attempts that have
  // a snapshot but no record, so the two must be changed together.
  const std::string snapshot_id = attempt.record_id + "-recovery";
  const std::string started_at = context.clock();

  // Before the snapshot exists a failure ends the run with nothing to undo
  // and no record.
  auto end_early = [&](MaterialRunStatus status, std::string code) {
    // The steps completed so far stay in the result, while build_record_id is left unset, as no
    // record exists.
    out.status = status;
    out.error_code = std::move(code);
    return out;
  };
  if (support::cancel_requested(cancel)) return end_early(MaterialRunStatus::cancelled, "qor.material.cancelled");
  std::vector<std::uint64_t> package_data_bytes;
  if (auto checked = check_source_drift(source_folder, plan.source, approved.correlation_id, &package_data_bytes);
      !checked)
    return end_early(MaterialRunStatus::failed, checked.error().code);
  // A direct import extracts below the project: one that cannot fit there
  // is refused before the snapshot, so the project is never touched.
  if (plan.mode != orchestrator::MaterialEntryMode::local_reusable_vpm) {
    // Has to follow the drift check, which fills package_data_bytes.
    if (auto room = check_import_room(source_folder.path(), plan.source, package_data_bytes, target, context.disk_space); !room)
      return end_early(MaterialRunStatus::failed, std::move(room.error()));
  }
  out.completed_steps.push_back(MaterialIntakeStepKind::verify_source);
  if (support::cancel_requested(cancel)) return end_early(MaterialRunStatus::cancelled, "qor.material.cancelled");
  // The folder every step from the snapshot on acts in; a held project
  // whose name leads elsewhere by now ends the run before anything is
  // written.
  auto project = open_target_folder(target, [](const support::BeneathError& e) {
    return MaterialFailure::failed("qor.material.snapshot_failed: " + e.message);
  });
  if (!project) return end_early(MaterialRunStatus::failed, std::move(project.error().text));
  // Taken once, from the folder itself: the snapshot, its restore and the
  // record all name the project the run holds, wherever a link repointed or
  // a rename moves its name meanwhile.
  auto held_identity = orchestrator::held_project_identity(*project);
  if (!held_identity)
    return end_early(MaterialRunStatus::failed, "qor.material.snapshot_failed: " + held_identity.error().text());
  const std::optional<std::string> identity = std::move(*held_identity);
  // The marker is handed over before the snapshot is made, so a run that is killed later has
  // already left word of its snapshot and its attempt. Its record is filled in as failed and
  // interrupted, the outcome that holds if the run never gets to write its own.
  if (journal) {
    // For plan "p1" on attempt 2 the import prefix is "p1-r2-import-".
    MaterialRunMarker marker{support::to_utf8_lossy(target.root.path().native()), plan.plan_id + retry_suffix + "-import-",
                             material_record_head(context, approved, target, attempt.record_id, started_at, identity)};
    // The folder's identity is an extra: when it cannot be read, the marker goes out without it
    // and the run continues.
    if (auto folder = support::folder_identity(*project)) marker.project_folder = MaterialRunFolder{folder->device, folder->inode};
    marker.record.status = orchestrator::BuildStatus::failed;
    marker.record.snapshot = orchestrator::BuildSnapshotEvidenceV01{snapshot_id, true, false, std::nullopt};
    marker.record.result_code = "qor.task.interrupted";
    // A marker that could not be kept ends the run while there is still no snapshot and no change
    // to the project.
    if (auto kept = journal(marker); !kept)
      return end_early(MaterialRunStatus::failed, "qor.material.record_failed: " + kept.error());
  }
  // A snapshot that fails ends the run without a record. If it leaves its folder behind, the next
  // search passes over this attempt's number.
  auto snapshot = orchestrator::create_project_snapshot(*project, snapshot_id, snapshot_scopes(approved), identity);
  if (!snapshot)
    return end_early(MaterialRunStatus::failed, "qor.material.snapshot_failed: " + snapshot.error().message);
  out.completed_steps.push_back(MaterialIntakeStepKind::create_snapshot);

  MaterialRunWork work;
  // The editor compares its own fingerprint ("v1:…") with the expectation;
  // any other plan fingerprint is learned from the editor before the first
  // import (learn_editor_fingerprint).
  if (plan.project_fingerprint.starts_with("v1:")) work.state.expected_fingerprint = plan.project_fingerprint;
  orchestrator::BuildSnapshotEvidenceV01 snapshot_evidence{snapshot_id, true, false, std::nullopt};
  auto changed =
      run_material_changes(context, approved, source_folder, target, artifact_root, cancel, retry_suffix, work, out);
  if (changed) {
    out.status = MaterialRunStatus::succeeded;
  } else {
    snapshot_evidence.restore_attempted = true;
    // Works through the folder opened before the snapshot and with the identity taken then, so it
    // acts on the same project even if its name has moved meanwhile.
    auto restored = orchestrator::restore_project_snapshot(
        *project, orchestrator::SnapshotRef{snapshot->snapshot_id, snapshot->directory, identity});
    snapshot_evidence.restore_succeeded = restored.has_value();
    if (restored) {
      // The prune of recovery copies is started only after a restore that worked.
      orchestrator::start_recovery_copies_prune(*project);
      out.rollback = RollbackOutcome::restored;
      // The kind decides, not the text. An editor run stopped on request is reported with kind
      // failed, so it ends as failed; a cancel request seen between steps ends as cancelled.
      out.status = changed.error().kind == MaterialFailureKind::cancelled ? MaterialRunStatus::cancelled
                                                                          : MaterialRunStatus::failed;
      out.error_code = std::move(changed.error().text);
    } else {
      // The earlier failure is dropped: a project left half restored is what
      // the user must hear about.
      out.rollback = RollbackOutcome::failed;
      out.status = MaterialRunStatus::failed;
      out.error_code = "qor.material.rollback_failed: restore failed: " + restored.error().message;
    }
  }

  orchestrator::BuildRecordV01 record =
      material_record_head(context, approved, target, attempt.record_id, started_at, identity);
  record.status = build_status_of(out.status);
  record.completed_at = context.clock();
  // Set for a direct import only; in the local package mode the field stays unset.
  if (plan.mode != orchestrator::MaterialEntryMode::local_reusable_vpm)
    record.final_project_fingerprint = work.state.final_fingerprint;
  record.snapshot = snapshot_evidence;
  record.bridge_jobs = std::move(work.state.bridge_jobs);
  // Copied before the next line moves the evidence into the record, after which it could no longer
  // be read from `work`.
  if (work.local_vpm) out.kept_copies = work.local_vpm->kept_copies;
  record.local_vpm = std::move(work.local_vpm);
  record.validation = std::move(work.validation);
  // Holds only the general outcome, such as "qor.material.failed". The exact failure text goes to
  // the caller in error_code.
  record.result_code = "qor.material." + std::string(material_run_status_word(out.status));
  // Without a stored record the run is reported as failed, whatever its outcome was, and this text
  // replaces an earlier one. The early return also skips kept_copies_named, so the kept copies
  // stay marked for the next change of the project to name.
  if (auto written = orchestrator::write_build_record_v01(context.records, record); !written) {
    out.status = MaterialRunStatus::failed;
    out.error_code = "qor.material.record_failed: " + written.error().message;
    return out;
  }
  out.completed_steps.push_back(MaterialIntakeStepKind::write_build_record);
  // Set only now, so an id in the result means that the record can be read.
  out.build_record_id = attempt.record_id;
  // The record names the copies the install kept: from now on they are named.
  if (!out.kept_copies.empty()) context.packages->kept_copies_named(*project, out.kept_copies);
  return out;
}

}  // namespace qor::bridge

namespace qor::codec {

// The quoted names are the stored form of the marker, so renaming one would make markers written
// before unreadable. The folder is optional to match the run, which leaves it out when the
// identity cannot be read. The table is built on the first call and lives as long as the process.
const Members<bridge::MaterialRunMarker>& Record<bridge::MaterialRunMarker>::members() {
  static const auto m = codec::members<T>(required("projectRoot", &T::project_root),
                                          required("importPrefix", &T::import_prefix),
                                          required("record", &T::record),
                                          optional("projectFolder", &T::project_folder, omit_when_none));
  return m;
}

// Both numbers are required because only the pair identifies a folder: an inode number is unique
// within its device, not across devices.
const Members<bridge::MaterialRunFolder>& Record<bridge::MaterialRunFolder>::members() {
  static const auto m =
      codec::members<T>(required("device", &T::device, u64), required("inode", &T::inode, u64));
  return m;
}

}  // namespace qor::codec
