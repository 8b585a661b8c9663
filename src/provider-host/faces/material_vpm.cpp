#include "provider-host/faces/material_vpm.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "project-manager/vpm/packages_backend.h"
#include "project-manager/vpm/vpm_errors.h"
#include "project-manager/work_project.h"
#include "support/digest.h"
#include "unity-bridge/material_exec/local_vpm.h"

namespace qor::host {

namespace {

std::vector<pm::vpm::PackageRequestV1> install_request_of(const std::string& package_id) {
  return {pm::vpm::PackageRequestV1{package_id, std::nullopt}};
}

// Moves every entry of `from` that `into` lacks into it, going down into
// folders both hold (links are never followed); the first failure stops.
std::expected<void, std::string> merge_missing_entries(const std::filesystem::path& from,
                                                       const std::filesystem::path& into) {
  std::error_code ec;
  std::filesystem::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& entry : it) {
    const std::filesystem::path target = into / entry.path().filename();
    const auto existing = std::filesystem::symlink_status(target, ec);
    if (!std::filesystem::exists(existing)) {
      std::filesystem::rename(entry.path(), target, ec);
      if (ec) return std::unexpected(ec.message());
      continue;
    }
    if (std::filesystem::is_directory(existing) && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (auto merged = merge_missing_entries(entry.path(), target); !merged) return merged;
    }
  }
  return {};
}

}  // namespace

std::expected<void, orchestrator::AppErrorV1> BackendMaterialVpm::create_project(const std::filesystem::path& parent,
                                                                                 const std::string& name) const {
  const std::filesystem::path place = parent / name;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(place, ec))) {
    auto created = backend_->create_template_project(parent, name, std::nullopt);
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
  }
  const std::filesystem::path scratch =
      parent / (".qor-provision-" + std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directory(scratch, ec);
  if (ec) return std::unexpected(pm::vpm::template_copy_failed_error(ec.message()));
  auto remove_scratch = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  };
  auto created = backend_->create_template_project(scratch, name, std::nullopt);
  if (!created) {
    remove_scratch();
    return std::unexpected(std::move(created.error()));
  }
  // The new project's own `.qor` names the scratch folder: left behind.
  std::filesystem::remove_all(scratch / name / ".qor", ec);
  auto merged = merge_missing_entries(scratch / name, place);
  remove_scratch();
  if (!merged) return std::unexpected(pm::vpm::template_copy_failed_error(merged.error()));
  if (!std::filesystem::exists(std::filesystem::symlink_status(place / ".qor" / "project.json", ec))) {
    if (auto workspace = pm::ensure_project_workspace(pm::WorkProjectMarker{"proj-" + name, place}); !workspace)
      return std::unexpected(pm::vpm::template_copy_failed_error(workspace.error().message));
  }
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1>
BackendMaterialVpm::resolve_project(const std::filesystem::path& project) const {
  auto resolved = backend_->resolve_project(project.string());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->unresolved);
}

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
