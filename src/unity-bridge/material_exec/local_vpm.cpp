/*
 * Unpacks Unity packages into a temporary staging project, has the editor build a local VPM
 * package there and stores the result as an artifact. Both public entry points describe their work
 * in a StagingRun and share one staging routine. In it the editor commands form a chain: the
 * inspection gives the first fingerprint, each import expects the latest one and supplies the
 * next, and the package creation expects the last. The warehouse entry stops at the stored
 * artifact, while the plan entry goes on to list its assets, register it, and preview and apply
 * its installation in the target project.
 */
#include "unity-bridge/material_exec/local_vpm.h"

#include <algorithm>
#include <optional>

#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/test_hold.h"
#include "support/utf8.h"
#include "unity-bridge/material_exec/direct_import.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"
#include "unity-bridge/material_identity.h"
#include "unity-bridge/unitypackage_tar.h"
#include "unity-bridge/staging.h"

namespace qor::bridge {

namespace fs = std::filesystem;

// Used when a source package cannot be named, opened, read or unpacked. Trouble with the staging
// project, the identity or the artifact is reported as staging_failed instead.
MaterialFailure archive_invalid_failure(const IoError& error) {
  return MaterialFailure::failed("qor.material.archive_invalid: " + error.message);
}

MaterialFailure staging_failed_failure(const IoError& error) {
  return MaterialFailure::failed("qor.material.staging_failed: " + error.message);
}

// Keeps the code alone; whatever parameters the backend attached are dropped.
MaterialFailure packages_backend_failure(const orchestrator::AppErrorV1& error) {
  return MaterialFailure::failed(error.code);
}

namespace {

// A registration that failed on a file of ours says why after its code
// ("<code>: <reason>"): the reason names that file, which the user must be
// able to find. Every other refusal is its code alone.
MaterialFailure registration_failure(const orchestrator::AppErrorV1& error) {
  if (error.code == "qor.vpm.local_package_register_failed" && error.params) {
    const auto reason = error.params->find("reason");
    if (reason != error.params->end()) {
      // The parameter can hold other types than text. A reason that is not a string gives a null
      // pointer here, and the failure falls back to the code alone.
      if (const auto* text = std::get_if<std::string>(&reason->second))
        return MaterialFailure::failed(error.code + ": " + *text);
    }
  }
  return packages_backend_failure(error);
}

// The walk of collect_package_asset_paths below the open `folder`: real
// folders are entered, a link is listed as an asset name like a file.
std::expected<void, IoError> collect_asset_paths_below(const support::BeneathDir& folder, const std::string& prefix,
                                                       const std::string& package_id, std::vector<std::string>& out) {
  auto entries = folder.list();
  // A failure ends the whole walk, and paths gathered up to then stay in the output list.
  if (!entries) return std::unexpected(io_error_from_errno("read folder", folder.path(), entries.error().error_number));
  for (const support::BeneathEntry& entry : *entries) {
    // The text form is used only for the reported path. The folder below is opened by the entry's
    // own name, so a name that does not convert cleanly can still be entered.
    const std::string name = support::to_utf8_lossy(entry.name);
    // An empty prefix adds no slash: "Runtime" at the top stays "Runtime", and a file a.cs inside
    // it becomes "Runtime/a.cs".
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto below = folder.open_folder(entry.name);
      if (!below) return std::unexpected(io_error_from_errno("open folder", folder.path() / entry.name, below.error().error_number));
      if (auto walked = collect_asset_paths_below(*below, relative, package_id, out); !walked) return walked;
    } else if (!name.ends_with(".meta")) {
      // Unity's .meta files are left out because they accompany assets and are not assets
      // themselves. With package id com.example.coat, the file above is listed as
      // "Packages/com.example.coat/Runtime/a.cs".
      out.push_back("Packages/" + package_id + "/" + relative);
    }
  }
  return {};
}

}  // namespace

// Appends to the list without clearing, sorting or removing duplicates; that is left to the
// caller. A prefix that is not empty is put between the package id and each path.
std::expected<void, IoError> collect_package_asset_paths(const support::BeneathDir& folder, const std::string& prefix,
                                                         const std::string& package_id, std::vector<std::string>& out) {
  return collect_asset_paths_below(folder, prefix, package_id, out);
}

namespace {

// One package of a staging run: its name below the run's source folder.
struct StagingPackage {
  std::string relative;
  std::string sha256;
};

// Everything in which the two entry points differ, so that the staging routine needs no knowledge
// of its caller.
struct StagingRun {
  std::string id_prefix;   // of every command id
  std::string project_id;  // the staging project's bridge identity
  std::string token;
  // Borrowed, so the folder must stay open for as long as the run is used.
  const support::BeneathDir* source = nullptr;  // never null: the folder the identity and the packages are of
  std::string identity_name;
  std::optional<std::string> package_display_name;  // else the identity's
  std::vector<StagingPackage> packages;
  std::vector<BridgePackageDependency> dependencies;
  std::optional<support::RootName> staging_template;
  bool number_by_position = false;  // else by the bridge jobs so far
};

struct StagedPackage {
  LocalPackageIdentity identity;
  LocalVpmArtifact artifact;
};

// The ok flag, not the returned text, tells whether a fingerprint was found. It is false when the
// data is no object, the key is missing or the value is not a string, and also for empty text when
// the caller requires some.
std::string fingerprint_text(const UnityResult& result, bool require_non_empty, bool& ok) {
  ok = false;
  if (!result.data.is_object()) return {};
  auto found = result.data.find("projectFingerprint");
  if (found == result.data.end() || !found->is_string()) return {};
  std::string text = found->get<std::string>();
  ok = !(require_non_empty && text.empty());
  return text;
}

// Where the unpacked packages go, below the staging project.
constexpr std::string_view MATERIAL_IMPORTS_RELATIVE = ".qor/imports";

// The artifact of the staged package folder `package_folder` of `parent`, or
// the existing one of the same id and version when its tree is the same.
std::expected<LocalVpmArtifact, IoError> store_or_reuse_artifact(const support::BeneathDir& parent,
                                                                 const std::string& package_folder,
                                                                 const support::BeneathDir& artifacts,
                                                                 const std::string& package_id) {
  auto made = create_local_vpm_artifact(parent, package_folder, artifacts, package_id, LOCAL_VPM_VERSION);
  // The case is recognised by its exact message, so this text must match the one
  // create_local_vpm_artifact gives. Any other error is returned unchanged.
  if (made || made.error().message != "artifact already exists") return made;
  auto existing = open_local_vpm_artifact(artifacts, package_id, LOCAL_VPM_VERSION);
  auto staged_folder = parent.open_folder(package_folder);
  // When the two trees cannot be compared, the caller gets the first error, that the artifact
  // already exists.
  if (!existing || !staged_folder) return made;
  auto staged = package_tree_digest(*staged_folder);
  // The version is a constant, so staging the same package id again meets the artifact stored
  // earlier. An equal tree digest means equal content, and the stored one serves; a different tree
  // remains an error and the stored artifact is not replaced.
  if (staged && existing->tree_digest == *staged) return existing;
  return made;
}

// The data folder, opened (made when missing) from its name.
std::expected<support::BeneathDir, IoError> open_data_folder(const MaterialPipelineContext& context) {
  if (!context.data_folder) return std::unexpected(IoError{IoErrorKind::invalid_input, 0, "no data folder is configured"});
  auto data = support::open_or_make_root(*context.data_folder);
  if (!data) return std::unexpected(orchestrator::io_error_from(data.error()));
  return std::move(*data);
}

// The staging project disappears when this returns, so whatever must last has to be in the
// artifacts folder by then. Jobs are added to the caller's list as the commands run, also when a
// later step fails.
std::expected<StagedPackage, MaterialFailure> stage_local_vpm_package(const MaterialPipelineContext& context,
                                                                      const StagingRun& run,
                                                                      const support::BeneathDir& artifacts,
                                                                      const CancelFlag& cancel, BridgeJobs& jobs) {
  auto data = open_data_folder(context);
  if (!data) return std::unexpected(staging_failed_failure(data.error()));
  auto staging_root = data->make_folders(MATERIAL_STAGING_FOLDER);
  if (!staging_root) return std::unexpected(staging_failed_failure(orchestrator::io_error_from(staging_root.error())));
  // The registry from the context is used only when no template is given.
  auto created = run.staging_template
                     ? create_staging_project_from_template(*run.staging_template, *staging_root, run.token, run.token)
                     : create_staging_project(*staging_root, run.token, run.token, context.staging_registry);
  if (!created) return std::unexpected(staging_failed_failure(created.error()));
  StagingProject staging = std::move(*created);  // removed on every way out
  // The project is the provider's own; what the editor (or anyone) places
  // inside it is resolved below it.
  const support::BeneathDir& staging_dir = staging.folder();
  const BridgeProject project{run.project_id, staging_dir};

  // Resolved before the first editor run, so a package without a usable identity fails without
  // starting the editor.
  auto identity = resolve_local_package_identity(*data, IDENTITY_DOCUMENT_NAME, *run.source, run.identity_name);
  if (!identity) return std::unexpected(staging_failed_failure(identity.error()));

  auto inspected = run_inspect_project(*context.bridge_runner, project, run.id_prefix + "-stage-inspect", jobs);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  bool ok = false;
  // An inspection may report an empty fingerprint, and it is passed on as the first expectation.
  // After a materialise step, empty text counts as a failure.
  std::string fingerprint = fingerprint_text(*inspected, false, ok);
  if (!ok) return std::unexpected(MaterialFailure::failed("qor.material.bridge_failed"));

  for (std::size_t i = 0; i < run.packages.size(); ++i) {
    const auto& package = run.packages[i];
    // Read once per package, so a cancel during an editor run takes effect only before the next
    // package.
    if (support::cancel_requested(cancel)) return std::unexpected(MaterialFailure::cancelled());
    const std::string command_id =
        run.id_prefix + "-stage-import-" + std::to_string(run.number_by_position ? i : jobs.size());
    // The package is opened once: the drift check and both passes of the
    // unpacking read the one file.
    auto archive = open_package_file(*run.source, package.relative);
    if (!archive) return std::unexpected(archive_invalid_failure(archive.error()));
    auto digest = package_sha256_hex(*archive);
    if (!digest) return std::unexpected(archive_invalid_failure(digest.error()));
    // Compared before anything is unpacked, so a package that differs from its recorded digest
    // leaves nothing in the staging project.
    if (std::string(support::SHA256_PREFIX) + *digest != package.sha256)
      return std::unexpected(MaterialFailure::failed("qor.material.source_drift"));
    // Made and written below the staging project, never through a link
    // planted on the way (at `.qor/imports`, say) while the editor runs.
    const std::string extraction_relative = std::string(MATERIAL_IMPORTS_RELATIVE) + "/" + command_id;
    // The unpacking works with the relative name below the open folder. The editor is a separate
    // process and is given this full path.
    const fs::path extraction = staging.root() / extraction_relative;
    if (auto extracted = import_unitypackage_to_staging(*archive, staging_dir, extraction_relative); !extracted)
      return std::unexpected(archive_invalid_failure(extracted.error()));
    auto manifest = file_digest_below(staging_dir, extraction_relative + "/" + std::string(STAGING_MANIFEST_NAME));
    if (!manifest) return std::unexpected(archive_invalid_failure(manifest.error()));
    BridgeCommand command;
    command.command_id = command_id;
    command.operation = BridgeOperation::materialize_extracted_package;
    command.project_id = run.project_id;
    // Ties the command to the project state left by the step before it. Unlike in a direct import,
    // the extraction folder is not removed after each package, since it goes with the staging
    // project.
    command.expected_project_fingerprint = fingerprint;
    command.payload.source_package_path = support::to_utf8_lossy(extraction.native());
    command.payload.source_package_sha256 = package.sha256;
    command.payload.manifest_sha256 = *manifest;
    auto result = run_material_bridge_op(*context.bridge_runner, project, command, jobs);
    if (!result) return std::unexpected(std::move(result.error()));
    fingerprint = fingerprint_text(*result, true, ok);
    if (!ok)
      return std::unexpected(
          MaterialFailure::failed("qor.material.bridge_failed: stage materialize reported no project fingerprint"));
  }

  BridgeCommand create;
  create.command_id = run.id_prefix + "-stage-vpm";
  create.operation = BridgeOperation::create_local_vpm_package;
  create.project_id = run.project_id;
  // This is the last import's fingerprint, or the inspection's when the run has no packages.
  create.expected_project_fingerprint = fingerprint;
  create.payload.package_dependencies = run.dependencies;
  create.payload.package_id = identity->package_id;
  // A name set by the caller takes precedence over the one stored with the identity.
  create.payload.package_display_name = run.package_display_name.value_or(identity->display_name);
  create.payload.package_version = std::string(LOCAL_VPM_VERSION);
  create.payload.staging_token = run.token;
  if (auto made = run_material_bridge_op(*context.bridge_runner, project, create, jobs); !made)
    return std::unexpected(std::move(made.error()));

  // The created package is read from Packages/<package id> in the staging project and must be
  // stored before that project is removed on return.
  auto artifact = store_or_reuse_artifact(staging_dir, "Packages/" + identity->package_id, artifacts, identity->package_id);
  if (!artifact) return std::unexpected(staging_failed_failure(artifact.error()));
  return StagedPackage{std::move(*identity), std::move(*artifact)};
}

}  // namespace

// The evidence is written only after the installation has been applied. Jobs and asset paths are
// filled on the way, so after a failure they can hold entries although the evidence is untouched.
std::expected<void, MaterialFailure> run_local_vpm_staging_attempt(
    const MaterialPipelineContext& context, const orchestrator::MaterialIntakePlanV01& plan,
    const std::string& staging_token, const support::BeneathDir& source_root, const TargetProject& target,
    const support::BeneathDir& artifacts, const support::RootName& artifact_root, const CancelFlag& cancel,
    BridgeJobs& bridge_jobs, orchestrator::LocalVpmEvidenceV01& evidence, std::vector<std::string>& asset_paths) {
  StagingRun run;
  run.id_prefix = plan.plan_id;
  // Gives the staging project a bridge identity apart from the target's: proj-1 becomes
  // proj-1-staging.
  run.project_id = plan.project_id + "-staging";
  run.token = staging_token;
  run.source = &source_root;
  run.identity_name = plan.source.display_name;
  for (const auto& package : plan.source.packages) run.packages.push_back({package.relative_path, package.sha256});
  for (const auto& dependency : plan.source.declared_dependencies)
    run.dependencies.push_back({dependency.package_id, dependency.version_range});
  run.staging_template = context.staging_template;
  auto staged = stage_local_vpm_package(context, run, artifacts, cancel, bridge_jobs);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const auto& package_id = staged->identity.package_id;

  // The package's folder below the artifacts, by its plain names: the run
  // and the backend open it below the open artifacts folder, no link
  // followed.
  auto below = artifacts.below(staged->artifact.package_root);
  if (!below) return std::unexpected(staging_failed_failure(orchestrator::io_error_from(below.error())));
  {
    auto package_folder = artifacts.open_folder(*below);
    if (!package_folder) return std::unexpected(staging_failed_failure(orchestrator::io_error_from(package_folder.error())));
    if (auto collected = collect_package_asset_paths(*package_folder, "", package_id, asset_paths); !collected)
      return std::unexpected(staging_failed_failure(collected.error()));
  }
  // Sorting first is what lets unique drop every repeat, since it removes only neighbours that are
  // equal. Entries the caller already had in the list are sorted and merged too.
  std::stable_sort(asset_paths.begin(), asset_paths.end());
  asset_paths.erase(std::unique(asset_paths.begin(), asset_paths.end()), asset_paths.end());
  support::test_hold("vpm-package-opened");

  if (support::cancel_requested(cancel)) return std::unexpected(MaterialFailure::cancelled());
  // From the registration on the package is the folder the backend opened:
  // it is installed as opened, whatever its names lead to later in the run.
  // The hold goes when this attempt ends.
  auto registered = context.packages->register_local_package(artifacts, artifact_root, *below);
  if (!registered) return std::unexpected(registration_failure(registered.error()));
  support::test_hold("vpm-package-registered");
  // The backend loads and changes the project below the folder the run
  // holds, never what the project's name leads to by now.
  auto project = open_target_folder(target, [](const support::BeneathError& e) {
    return staging_failed_failure(orchestrator::io_error_from(e));
  });
  if (!project) return std::unexpected(std::move(project.error()));
  // The digest of the previewed change is handed to the apply step, which ties the installation to
  // that preview.
  auto digest = context.packages->preview_install(*project, package_id);
  if (!digest) return std::unexpected(packages_backend_failure(digest.error()));
  // The last point at which a cancel is honoured, together with the check that the project was not
  // replaced. Once the installation has been applied no further cancel is read, so a changed
  // project still gets its evidence.
  if (support::cancel_requested(cancel)) return std::unexpected(MaterialFailure::cancelled());
  if (target_replaced(target)) return std::unexpected(project_replaced_failure());
  auto applied = context.packages->apply_install(*project, package_id, *digest);
  if (!applied) return std::unexpected(packages_backend_failure(applied.error()));
  support::test_hold("vpm-package-installed");

  evidence = orchestrator::LocalVpmEvidenceV01{package_id,
                                               staged->identity.display_name,
                                               std::string(LOCAL_VPM_VERSION),
                                               staged->artifact.manifest_digest,
                                               staged->artifact.tree_digest,
                                               staged->artifact.archive_digest,
                                               std::string(LOCAL_VPM_VERSION),
                                               std::move(*applied)};
  return {};
}

// Works without a plan or a target project: nothing is registered or installed, and the caller
// receives the package id and the stored artifact. The staging token also serves as the prefix of
// the command ids.
std::expected<WarehouseMaterialisation, MaterialFailure> materialize_warehouse_item(
    const MaterialPipelineContext& context, const std::vector<WarehousePackageFile>& packages,
    const std::string& display_name, const support::BeneathDir& item_folder, const support::BeneathDir& artifacts,
    const std::string& staging_token, const CancelFlag& cancel) {
  StagingRun run;
  run.id_prefix = staging_token;
  run.project_id = staging_token + "-staging";
  run.token = staging_token;
  run.source = &item_folder;
  run.identity_name = display_name;
  run.package_display_name = display_name;
  for (const WarehousePackageFile& package : packages) {
    // Every path is turned into a name below the item folder before staging begins, so one that
    // lies outside it fails before a staging project is made.
    auto relative = item_folder.below(package.path);
    if (!relative) return std::unexpected(archive_invalid_failure(orchestrator::io_error_from(relative.error())));
    run.packages.push_back({std::move(*relative), package.sha256});
  }
  // Ids then depend only on the token and the package's place in the list: the second package is
  // always <token>-stage-import-1.
  run.number_by_position = true;
  // The staging routine needs a list to record its jobs in, but this entry point does not report
  // them.
  BridgeJobs dropped;
  auto staged = stage_local_vpm_package(context, run, artifacts, cancel, dropped);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return WarehouseMaterialisation{std::move(staged->identity.package_id), std::move(staged->artifact)};
}

}  // namespace qor::bridge
