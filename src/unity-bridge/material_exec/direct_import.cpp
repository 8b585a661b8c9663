#include "unity-bridge/material_exec/direct_import.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>

#include "support/digest.h"
#include "support/utf8.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"

namespace qor::bridge {

namespace fs = std::filesystem;

namespace {

// Removes every entry of `folder`, keeping the folder; failures are ignored.
void clear_import_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    std::error_code remove_ec;
    // symlink_status: a link is removed as itself, never followed.
    if (fs::is_directory(fs::symlink_status(entry, remove_ec))) fs::remove_all(entry, remove_ec);
    else fs::remove(entry, remove_ec);
  }
}

std::string import_path_text(const fs::path& path) { return support::to_utf8_lossy(path.native()); }

}  // namespace

fs::path material_import_folder(const fs::path& project_root) { return project_root / ".qor" / "imports"; }

void remove_staged_imports(std::vector<fs::path>& cleanup) {
  for (const auto& folder : cleanup) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  cleanup.clear();
}

std::expected<void, MaterialFailure> import_packages_directly(const BridgeCommandRunner& runner,
                                                              const orchestrator::MaterialIntakePlanV01& plan,
                                                              const fs::path& source_folder,
                                                              const TargetProject& target, const CancelFlag& cancel,
                                                              const std::string& retry_suffix,
                                                              DirectImportState& state) {
  const fs::path imports = material_import_folder(target.root);
  clear_import_folder(imports);
  std::vector<fs::path> cleanup;
  auto fail = [&](MaterialFailure failure) {
    remove_staged_imports(cleanup);
    return std::unexpected(std::move(failure));
  };
  for (const auto& package : plan.source.packages) {
    if (support::cancel_requested(cancel)) return fail(MaterialFailure::cancelled());
    const std::string command_id =
        plan.plan_id + retry_suffix + "-import-" + std::to_string(state.bridge_jobs.size());
    const fs::path package_file = source_folder / package.relative_path;
    // The package's digest is taken on a helper thread while the staging
    // check pass reads the same file. Nothing is written before it matches
    // the plan, and its failure is reported before any failure of the
    // archive, as when the two ran one after the other.
    auto digest = std::async(std::launch::async | std::launch::deferred,
                             [&package_file] { return support::sha256_file_prefixed(package_file); });
    std::optional<std::optional<MaterialFailure>> digest_verdict;
    const auto digest_failure = [&]() -> const std::optional<MaterialFailure>& {
      if (!digest_verdict) {
        const auto taken = digest.get();
        if (!taken)
          digest_verdict.emplace(MaterialFailure::failed("qor.material.archive_invalid: " + taken.error().message));
        else if (*taken != package.sha256)
          digest_verdict.emplace(MaterialFailure::failed("qor.material.source_drift"));
        else
          digest_verdict.emplace(std::nullopt);
      }
      return *digest_verdict;
    };
    const fs::path extraction = imports / command_id;
    auto assets = import_unitypackage_to_staging(package_file, extraction, platform::available_disk_bytes,
                                                 [&]() -> std::expected<void, IoError> {
                                                   if (digest_failure())
                                                     return std::unexpected(IoError{IoErrorKind::other, 0, "digest"});
                                                   return {};
                                                 });
    if (const auto& refused = digest_failure()) return fail(*refused);
    if (!assets)
      return fail(MaterialFailure::failed("qor.material.archive_invalid: " + import_path_text(package_file) + ": " +
                                          assets.error().message));
    cleanup.push_back(extraction);
    state.asset_paths.insert(state.asset_paths.end(), assets->begin(), assets->end());
    auto manifest = support::sha256_file_prefixed(extraction / "manifest.sha256");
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
    auto result = run_material_bridge_op(runner, target, command, state.bridge_jobs);
    if (!result) return fail(std::move(result.error()));

    std::error_code ec;
    fs::remove_all(extraction, ec);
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
