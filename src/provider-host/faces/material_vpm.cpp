#include "provider-host/faces/material_vpm.h"
#include "provider-host/host/roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "project-manager/vpm/packages_backend.h"
#include "project-manager/vpm/vpm_errors.h"
#include "project-manager/work_project.h"
#include "provider-host/host/roots.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "unity-bridge/material_exec/local_vpm.h"
#include "support/fs/foreign_files.h"
#include "support/fs/rename_flags.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace {

std::vector<pm::vpm::PackageRequestV1> install_request_of(const std::string& package_id) {
  return {pm::vpm::PackageRequestV1{package_id, std::nullopt}};
}

// Moves the entry `name` of the folder `from` into the folder `into` under
// the same name, unless `into` holds that name by then (EEXIST): both are
// open folders, so no link on the way to either is followed.
std::expected<bool, std::string> move_entry_if_absent(const support::BeneathDir& from,
                                                      const support::BeneathDir& into, const std::string& name) {
  const int error = support::rename_no_replace(from, name, into, name);
  if (error == 0) return true;
  if (error == EEXIST) return false;
  return std::unexpected("rename " + (into.path() / name).string() + ": " + std::strerror(error));
}

// Moves every entry of `from` that `into` lacks into it, going down into
// folders both hold; every name is taken on the folders' descriptors, so a
// link on either side is never followed, and an entry of the user's that
// appears meanwhile wins. The first failure stops.
std::expected<void, std::string> merge_missing_entries(const support::BeneathDir& from,
                                                       const support::BeneathDir& into) {
  auto entries = from.list();
  if (!entries) return std::unexpected(entries.error().message);
  for (const support::BeneathEntry& entry : *entries) {
    auto existing = into.status(entry.name);
    if (!existing) return std::unexpected(existing.error().message);
    if (!*existing) {
      auto moved = move_entry_if_absent(from, into, entry.name);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) continue;
      existing = into.status(entry.name);
      if (!existing) return std::unexpected(existing.error().message);
    }
    if (!*existing || !S_ISDIR((*existing)->st_mode) || entry.type != support::BeneathEntryType::folder) continue;
    auto inner_from = from.open_folder(entry.name);
    if (!inner_from) return std::unexpected(inner_from.error().message);
    auto inner_into = into.open_folder(entry.name);
    if (!inner_into) return std::unexpected(inner_into.error().message);
    if (auto merged = merge_missing_entries(*inner_from, *inner_into); !merged) return merged;
  }
  return {};
}

}  // namespace

std::expected<void, orchestrator::AppErrorV1> BackendMaterialVpm::create_project(const support::RootName& parent,
                                                                                 const std::string& name,
                                                                                 const support::BeneathDir* into_held) const {
  const std::filesystem::path place = parent.path() / name;
  // The request names the project `place`; the folder it names it in is
  // opened as that name's root, and the place is looked at below it as a
  // name: a link there is no project.
  auto beside = support::BeneathDir::open_root(parent);
  const auto there = beside ? beside->status(name)
                            : std::expected<std::optional<struct stat>, support::BeneathError>(
                                  std::unexpected(beside.error()));
  if (into_held == nullptr && (!there || !*there || !S_ISDIR((*there)->st_mode))) {
    auto created = backend_->create_template_project(parent, name,
                                                     std::nullopt);
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
  }
  auto failed = [](const std::string& reason) { return std::unexpected(pm::vpm::template_copy_failed_error(reason)); };
  // The place is a project root others write to: every name below it is
  // taken without following links, the scratch project beside it likewise.
  // A folder the caller holds is filled as it holds it, whatever the name
  // leads to by now.
  if (!beside) return failed(beside.error().message);
  auto into = into_held != nullptr ? into_held->reopen() : beside->open_folder(name);
  if (!into) return failed(into.error().message);
  // The scratch folder as made, open: the project is made in it as opened,
  // never through its path.
  auto scratch = beside->make_unique_folder(".qor-provision-", 0755);
  if (!scratch) return failed(scratch.error().message);
  const std::string scratch_name = scratch->name;
  auto remove_scratch = [&] { (void)beside->remove_tree(scratch_name); };
  auto created = backend_->create_template_project_in(scratch->folder, name, std::nullopt);
  if (!created) {
    remove_scratch();
    return std::unexpected(std::move(created.error()));
  }
  const auto fill = [&]() -> std::expected<void, std::string> {
    const support::BeneathDir& from = scratch->folder;
    // The new project's own `.qor` names the scratch folder: left behind.
    if (auto dropped = from.remove_tree(name + "/.qor"); !dropped) return std::unexpected(dropped.error().message);
    auto made = from.open_folder(name);
    if (!made) return std::unexpected(made.error().message);
    return merge_missing_entries(*made, *into);
  };
  auto merged = fill();
  remove_scratch();
  if (!merged) return failed(merged.error());
  // The marker's folders are made here first, so that a linked `.qor` is
  // refused before the marker is written.
  for (const char* folder : {".qor/bridge", ".qor/snapshots"})
    if (auto made = into->make_folders(folder); !made) return failed(made.error().message);
  auto marker = into->status(".qor/project.json");
  if (!marker) return failed(marker.error().message);
  if (!*marker) {
    if (auto workspace = pm::ensure_project_workspace(*into, pm::WorkProjectMarker{"proj-" + name, place}); !workspace)
      return failed(workspace.error().message);
  }
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1>
BackendMaterialVpm::resolve_project(const support::BeneathDir& project) const {
  auto resolved = backend_->resolve_project_in(project);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->unresolved);
}

std::expected<bridge::MaterialVpm::RegistrationHold, orchestrator::AppErrorV1> BackendMaterialVpm::register_local_package(
    const support::BeneathDir& artifacts, const support::RootName& artifact_root, const std::string& below) const {
  auto held = backend_->register_local_package_in(artifacts, artifact_root, below);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(*held);
}

std::expected<std::string, orchestrator::AppErrorV1> BackendMaterialVpm::preview_install(
    const support::BeneathDir& project, const std::string& package_id) const {
  auto preview = backend_->preview_changes_in(project, install_request_of(package_id));
  if (!preview) return std::unexpected(std::move(preview.error()));
  return std::move(preview->digest);
}

std::expected<bridge::MaterialVpm::KeptCopies, orchestrator::AppErrorV1> BackendMaterialVpm::apply_install(
    const support::BeneathDir& project, const std::string& package_id, const std::string& digest) const {
  auto applied = backend_->apply_changes_in_naming_later(project, install_request_of(package_id), digest);
  if (!applied) return std::unexpected(std::move(applied.error()));
  KeptCopies kept;
  if (auto it = applied->find("keptCopies"); it != applied->end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("packageId");
      const auto legacy = entry.find("legacyPath");
      const auto folder = entry.find("folder");
      if (folder == entry.end() || !folder->is_string()) continue;
      if (id != entry.end() && id->is_string()) {
        kept.push_back({id->get<std::string>(), folder->get<std::string>(), std::nullopt});
      } else if (legacy != entry.end() && legacy->is_string()) {
        kept.push_back({std::string(), folder->get<std::string>(), legacy->get<std::string>()});
      }
    }
  }
  return kept;
}

void BackendMaterialVpm::kept_copies_named(const support::BeneathDir& project, const KeptCopies& kept) const {
  std::vector<std::string> folders;
  for (const auto& k : kept) folders.push_back(k.folder);
  backend_->kept_copies_named(project, folders);
}

std::expected<std::string, AppErrorV1> MaterialFingerprintProbe::project_fingerprint(
    const ProjectFingerprintRequest& request) {
  // The editor looks at the project's path only while it names the folder
  // the guard has open, whose lease the inspection is made for.
  const bridge::TargetProject project{request.project_path.text(), provider_host::root_named_by_record(request.project_path),
                                      request.held};
  return bridge::staging_project_fingerprint(*context_, project, correlation_id_);
}

std::expected<acquisition::MaterializedPackage, acquisition::MaterialFailure>
MaterialVpmGeneration::materialize_warehouse_item(const std::vector<std::pair<std::string, std::string>>& sources,
                                                  const std::string& display_name,
                                                  const support::BeneathDir& entry_folder,
                                                  const support::BeneathDir& publish_folder, const std::string&,
                                                  support::CancelFlag cancel) {
  std::vector<bridge::WarehousePackageFile> packages;
  for (const auto& [path, digest] : sources) packages.push_back({path, digest});
  const std::string token = "warehouse-" + support::sha256_hex(publish_folder.path().string()).substr(0, 16);
  auto made = bridge::materialize_warehouse_item(*context_, packages, display_name, entry_folder, publish_folder, token,
                                                 cancel);
  if (!made)
    return std::unexpected(acquisition::MaterialFailure{
        made.error().text, made.error().kind == bridge::MaterialFailureKind::cancelled});
  return acquisition::MaterializedPackage{made->package_id, made->artifact.archive_path, made->artifact.archive_digest};
}

}  // namespace qor::host
