#include "provider-host/faces/material_vpm.h"

#include <vector>

#include "project-manager/vpm/packages_backend.h"
#include "support/digest.h"
#include "unity-bridge/material_exec/local_vpm.h"

namespace qor::host {

namespace {

std::vector<pm::vpm::PackageRequestV1> install_request_of(const std::string& package_id) {
  return {pm::vpm::PackageRequestV1{package_id, std::nullopt}};
}

}  // namespace

std::expected<void, orchestrator::AppErrorV1> BackendMaterialVpm::register_local_package(
    const std::filesystem::path& package_root) const {
  return backend_->register_local_package(package_root.string());
}

std::expected<std::string, orchestrator::AppErrorV1> BackendMaterialVpm::preview_install(
    const std::filesystem::path& project, const std::string& package_id) const {
  auto preview = backend_->preview_changes(project, install_request_of(package_id));
  if (!preview) return std::unexpected(std::move(preview.error()));
  return std::move(preview->digest);
}

std::expected<void, orchestrator::AppErrorV1> BackendMaterialVpm::apply_install(const std::filesystem::path& project,
                                                                                const std::string& package_id,
                                                                                const std::string& digest) const {
  auto applied = backend_->apply_changes(project, install_request_of(package_id), digest);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

std::expected<std::string, AppErrorV1> MaterialFingerprintProbe::project_fingerprint(
    const ProjectFingerprintRequest& request) {
  const bridge::TargetProject project{request.project_path, request.project_path};
  return bridge::staging_project_fingerprint(*context_, project, correlation_id_);
}

std::expected<acquisition::MaterializedPackage, acquisition::MaterialFailure>
MaterialVpmGeneration::materialize_warehouse_item(const std::vector<std::pair<std::string, std::string>>& sources,
                                                  const std::string& display_name,
                                                  const std::filesystem::path& entry_folder,
                                                  const std::filesystem::path& publish_folder, const std::string&,
                                                  support::CancelFlag cancel) {
  std::vector<bridge::WarehousePackageFile> packages;
  for (const auto& [path, digest] : sources) packages.push_back({path, digest});
  const std::string token = "warehouse-" + support::sha256_hex(publish_folder.string()).substr(0, 16);
  auto made = bridge::materialize_warehouse_item(*context_, packages, display_name, entry_folder, publish_folder,
                                                 token, cancel);
  if (!made)
    return std::unexpected(acquisition::MaterialFailure{
        made.error().text, made.error().kind == bridge::MaterialFailureKind::cancelled});
  return acquisition::MaterializedPackage{made->package_id, made->artifact.archive_path, made->artifact.archive_digest};
}

}  // namespace qor::host
