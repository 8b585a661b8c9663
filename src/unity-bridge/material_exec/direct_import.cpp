#include "unity-bridge/material_exec/direct_import.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "support/digest.h"
#include "support/utf8.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"

namespace qor::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view IMPORT_FOLDER = ".qor/imports";

// Removes every entry of the import folder, keeping the folder; failures are
// ignored. Nothing is followed: a linked import folder is left alone, and a
// link in it is removed as a name.
void clear_import_folder(const support::BeneathDir& root) {
  auto folder = root.open_folder(IMPORT_FOLDER);
  if (!folder) return;
  auto entries = folder->list();
  if (!entries) return;
  for (const support::BeneathEntry& entry : *entries) (void)folder->remove_tree(entry.name);
}

std::string import_path_text(const fs::path& path) { return support::to_utf8_lossy(path.native()); }

}  // namespace

fs::path material_import_folder(const fs::path& project_root) { return project_root / ".qor" / "imports"; }

void remove_staged_imports(const support::BeneathDir& root, std::vector<std::string>& cleanup) {
  for (const auto& folder : cleanup) (void)root.remove_tree(folder);
  cleanup.clear();
}

std::expected<void, MaterialFailure> import_packages_directly(const BridgeCommandRunner& runner,
                                                              const orchestrator::MaterialIntakePlanV01& plan,
                                                              const support::RootName& source_folder,
                                                              const TargetProject& target, const CancelFlag& cancel,
                                                              const std::string& retry_suffix,
                                                              DirectImportState& state) {
  const fs::path imports = material_import_folder(target.root.path());
  // The held project's own folder: what is cleared, extracted and handed to
  // the editor is below it, and every editor run is checked against it.
  auto root = open_target_folder(target, [](const support::BeneathError& e) {
    return MaterialFailure::failed("qor.material.archive_invalid: " + e.message);
  });
  if (!root) return std::unexpected(std::move(root.error()));
  // The packages are read below the folder the user named, no name on the
  // way followed as a link.
  auto source = support::BeneathDir::open_root(source_folder);
  if (!source)
    return std::unexpected(MaterialFailure::failed("qor.material.archive_invalid: " + source.error().message));
  const BridgeProject project = target_bridge_project(target, *root);
  clear_import_folder(*root);
  std::vector<std::string> cleanup;
  auto fail = [&](MaterialFailure failure) {
    remove_staged_imports(*root, cleanup);
    return std::unexpected(std::move(failure));
  };
  for (const auto& package : plan.source.packages) {
    if (support::cancel_requested(cancel)) return fail(MaterialFailure::cancelled());
    if (target_replaced(target)) return fail(project_replaced_failure());
    const std::string command_id =
        plan.plan_id + retry_suffix + "-import-" + std::to_string(state.bridge_jobs.size());
    const fs::path package_file = source_folder.path() / package.relative_path;
    // The package is opened once, without waiting on what stands at its
    // name, and the digest and both passes read that one file: a FIFO or a
    // file swapped in meanwhile is never read, let alone waited on.
    auto archive = open_package_file(*source, package.relative_path);
    if (!archive)
      return fail(MaterialFailure::failed("qor.material.archive_invalid: " + archive.error().message));
    // The package's digest is read beside the check pass, which writes
    // nothing; both are settled, the digest first, before anything is
    // extracted.
    // Without a thread to spare, the digest is read first, on this one.
    const auto digest_of = [&archive] { return package_sha256_hex(*archive); };
    std::future<decltype(digest_of())> digesting;
    try {
      digesting = std::async(std::launch::async, digest_of);
    } catch (const std::system_error&) {
      digesting = std::async(std::launch::deferred, digest_of);
    }
    auto checked = check_unitypackage_for_staging(*archive);
    auto digest = digesting.get();
    if (!digest) return fail(MaterialFailure::failed("qor.material.archive_invalid: " + digest.error().message));
    if (std::string(support::SHA256_PREFIX) + *digest != package.sha256)
      return fail(MaterialFailure::failed("qor.material.source_drift"));
    const fs::path extraction = imports / command_id;
    const std::string extraction_relative = std::string(IMPORT_FOLDER) + "/" + command_id;
    auto assets = checked ? extract_checked_unitypackage(*archive, std::move(*checked), *root, extraction_relative)
                          : std::expected<std::vector<std::string>, IoError>(std::unexpected(checked.error()));
    if (!assets)
      return fail(MaterialFailure::failed("qor.material.archive_invalid: " + import_path_text(package_file) + ": " +
                                          assets.error().message));
    cleanup.push_back(extraction_relative);
    state.asset_paths.insert(state.asset_paths.end(), assets->begin(), assets->end());
    auto manifest = file_digest_below(*root, extraction_relative + "/" + std::string(STAGING_MANIFEST_NAME));
    if (!manifest) return fail(MaterialFailure::failed("qor.material.archive_invalid: " + manifest.error().message));

    BridgeCommand command;
    command.schema_version = 1;
    command.command_id = command_id;
    command.operation = BridgeOperation::materialize_extracted_package;
    command.project_id = target.project_id;
    command.dry_run = false;
    command.expected_project_fingerprint = state.expected_fingerprint;
    command.payload.source_package_path = import_path_text(extraction);
    command.payload.source_package_sha256 = package.sha256;
    command.payload.manifest_sha256 = *manifest;
    auto result = run_material_bridge_op(runner, project, command, state.bridge_jobs);
    if (!result) return fail(std::move(result.error()));

    (void)root->remove_tree(extraction_relative);
    cleanup.pop_back();

    const auto& data = result->data;
    auto found = data.is_object() ? data.find("projectFingerprint") : data.end();
    if (!data.is_object() || found == data.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
      return fail(MaterialFailure::failed("qor.material.bridge_failed: materialize reported no project fingerprint"));
    state.expected_fingerprint = found->get<std::string>();
    state.final_fingerprint = state.expected_fingerprint;
  }
  std::stable_sort(state.asset_paths.begin(), state.asset_paths.end());
  state.asset_paths.erase(std::unique(state.asset_paths.begin(), state.asset_paths.end()), state.asset_paths.end());
  return {};
}

}  // namespace qor::bridge
