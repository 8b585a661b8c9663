/*
 * Puts one VpmBackend behind the packages face. A call enters through a virtual method, goes with
 * the held backend or its home to a VPM operation, and the result or error comes back as it is,
 * except where a catalog or a created project is narrowed to the type the face promises. Projects
 * are given either by root name or, in the methods ending in _in, as an open folder, and the
 * argument type selects the overload. Applying and removing need the digest of an earlier preview.
 * The two factories at the end are the way to obtain a face.
 */
#include "project-manager/vpm/packages_backend.h"

#include "project-manager/vpm/kept_copies.h"

#include "project-manager/vpm/local_packages.h"
#include "project-manager/vpm/package_listings.h"
#include "project-manager/vpm/project_templates.h"
#include "project-manager/vpm/registered_projects.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/repo_subscriptions.h"
#include "project-manager/vpm/vpm_changes.h"

namespace qor::pm::vpm {

namespace {

// Local to this source file, so callers hold it only through the base class. It also overrides the
// methods for which the base has a refusing default; an override dropped here would still compile
// and would then answer with that refusal.
class BackendFace final : public VpmPackagesBackend {
 public:
  explicit BackendFace(VpmBackend backend) : b_(std::move(backend)) {}

  // The view points at a constant with static storage, so it stays valid after the face is
  // destroyed.
  std::string_view backend_identifier() const override { return VPM_CLIENT_NAME; }
  // Callers read these by position, so the order has to follow the list in the interface.
  std::array<bool, 6> package_operation_flags() const override { return {true, true, true, true, true, true}; }
  VpmResult<ChangePreviewV1> preview_changes(const support::RootName& project,
                                             const std::vector<PackageRequestV1>& requests) const override {
    return vpm_preview_changes(b_, project, requests);
  }
  VpmResult<ChangePreviewV1> preview_new_project(const support::RootName& project, const std::vector<PackageRequestV1>& requests,
                                                 const std::optional<std::string>& template_name) const override {
    return vpm_preview_new_project(b_, project, requests, template_name);
  }
  // The digest has to come from a preview of the same requests on the same project. The order is
  // preview, confirm, apply; a digest that does not match gives qor.vpm.preview_drift.
  VpmResult<support::json::Value> apply_changes(const support::RootName& project, const std::vector<PackageRequestV1>& requests,
                                                const std::string& confirmed_digest) const override {
    return vpm_apply_changes(b_, project, requests, confirmed_digest);
  }
  VpmResult<void> register_local_package(std::string_view path) const override {
    return vpm_register_local_package(b_, path);
  }
  VpmResult<HeldPackageFolders::Hold> register_local_package_in(const support::BeneathDir& root,
                                                                const support::RootName& root_name,
                                                                std::string_view below) const override {
    return vpm_register_local_package_in(b_, root, root_name, below);
  }
  VpmResult<std::vector<InstalledPackageV1>> list_installed_packages(const support::RootName& project) const override {
    return vpm_list_installed_packages(b_, project);
  }
  VpmResult<ChangePreviewV1> preview_removal(const support::RootName& project,
                                             const std::vector<std::string>& package_ids) const override {
    return vpm_preview_removal(b_, project, package_ids);
  }
  // Follows the same pattern as apply_changes, but the digest comes from preview_removal with the
  // same package ids.
  VpmResult<support::json::Value> remove_packages(const support::RootName& project, const std::vector<std::string>& package_ids,
                                                  const std::string& confirmed_digest) const override {
    return vpm_remove_packages(b_, project, package_ids, confirmed_digest);
  }
  VpmResult<std::vector<ManagerProjectEntry>> list_registered_projects() const override {
    return vpm_list_registered_projects(b_);
  }
  // This and the other probes are constants that never look at the backend. A true answer tells
  // the caller it may use the matching operation, so a probe and its operation must change
  // together.
  bool can_read_repositories() const override { return true; }
  bool can_register_local_packages() const override { return true; }
  std::array<bool, 3> repository_edit_flags() const override { return {true, true, true}; }
  bool can_read_repository_catalogs() const override { return true; }
  std::array<bool, 3> repository_lifecycle_flags() const override { return {true, true, true}; }
  VpmResult<void> add_remote_repository(std::string_view url, const std::string& name) const override {
    return vpm_add_remote_repository(b_, url, name);
  }
  VpmResult<void> add_local_repository(const fs::path& path, const std::string& name) const override {
    return vpm_add_local_repository(b_, path, name);
  }
  VpmResult<void> remove_repository(const std::string& repo_id) const override {
    return vpm_remove_repository(b_, repo_id);
  }
  VpmResult<void> enable_repository(const std::string& repo_id) const override {
    return vpm_enable_repository(b_, repo_id);
  }
  // The repository stays registered: repository_states still lists it, with enabled set to false.
  VpmResult<void> disable_repository(const std::string& repo_id) const override {
    return vpm_disable_repository(b_, repo_id);
  }
  // There are three outcomes: an error, true, or false. Testing the result itself only asks
  // whether the call succeeded, so the bool inside must be read separately.
  VpmResult<bool> refresh_repository(const std::string& repo_id) const override {
    return vpm_refresh_repository(b_, repo_id);
  }
  // RepoInfoV01 has no enabled field, so a caller that must tell disabled repositories apart needs
  // repository_states.
  VpmResult<std::vector<RepoInfoV01>> list_repositories() const override { return vpm_list_repositories(b_); }
  bool can_read_repository_states() const override { return true; }
  VpmResult<std::vector<RepoInfoV02>> repository_states() const override { return vpm_repository_states(b_); }
  VpmResult<PackageCatalogV01> catalog_v01(const support::RootName& project, const std::string& package_id) const override {
    // Both catalog forms run this one operation, so they cannot disagree on a package; the first
    // form is cut down from the second and has no field for cache_sourced.
    auto catalog = vpm_catalog(b_, project, package_id);
    // The error is wrapped again because the two results hold different value types and so are
    // different expected types.
    if (!catalog) return std::unexpected(catalog.error());
    return package_catalog_v01(*catalog);
  }
  bool can_read_catalog_v02() const override { return true; }
  VpmResult<PackageCatalogV02> catalog_v02(const support::RootName& project, const std::string& package_id) const override {
    return vpm_catalog(b_, project, package_id);
  }
  // Without a repo_id the request is not tied to one repository; an id that is not known gives
  // qor.vpm.repo_not_found.
  VpmResult<RepoCatalogV01> repository_catalog(const std::optional<std::string>& repo_id,
                                               const std::vector<std::string>& package_ids) const override {
    return vpm_repository_catalog(b_, repo_id, package_ids);
  }
  bool can_list_installed_with_updates() const override { return true; }
  VpmResult<InstalledListingV02> list_installed_with_updates(const support::RootName& project) const override {
    return vpm_list_installed_with_updates(b_, project);
  }
  bool can_list_templates() const override { return true; }
  // Works from the home alone. The return type has no room for an error, so a caller cannot tell a
  // failure from an empty list.
  std::vector<TemplateEntryV01> list_templates() const override { return list_vpm_templates(b_.home); }
  VpmResult<WorkProjectMarker> create_template_project(const support::RootName& parent, const std::string& name,
                                                       const std::optional<std::string>& template_name) const override {
    return vpm_create_project_from_template(b_.home, parent, name, template_name);
  }
  VpmResult<WorkProjectMarker> create_template_project_in(const support::BeneathDir& parent, const std::string& name,
                                                          const std::optional<std::string>& template_name) const override {
    // With an open parent folder the operation returns more than the marker, so the result is
    // unpacked here, unlike in create_template_project.
    auto created = vpm_create_project_from_template(b_.home, parent, name, template_name);
    if (!created) return std::unexpected(std::move(created.error()));
    // The explicit move is needed: a member reached through a local is not moved on return by
    // itself. The rest of the result is destroyed here.
    return std::move(created->marker);
  }
  VpmResult<ResolveOutcome> resolve_project(const support::RootName& project) const override {
    return vpm_resolve_project(b_, project);
  }
  // Calls the same function name as preview_changes; the BeneathDir argument picks the overload
  // that works on the open folder.
  VpmResult<ChangePreviewV1> preview_changes_in(const support::BeneathDir& project,
                                                const std::vector<PackageRequestV1>& requests) const override {
    return vpm_preview_changes(b_, project, requests);
  }
  VpmResult<support::json::Value> apply_changes_in(const support::BeneathDir& project,
                                                   const std::vector<PackageRequestV1>& requests,
                                                   const std::string& confirmed_digest) const override {
    return vpm_apply_changes(b_, project, requests, confirmed_digest);
  }
  VpmResult<support::json::Value> apply_changes_in_naming_later(const support::BeneathDir& project,
                                                                const std::vector<PackageRequestV1>& requests,
                                                                const std::string& confirmed_digest) const override {
    // The final false is the one difference from apply_changes_in and leaves the kept folders
    // marked. The caller then stores its answer and calls kept_copies_named; doing that sooner
    // would drop the markers while a kill could still lose the answer.
    return vpm_apply_changes(b_, project, requests, confirmed_digest, false);
  }
  // Returns nothing, so a failure to clear a marker is not reported. The folder has to be the
  // project the apply ran on, with the folder names as that apply gave them.
  void kept_copies_named(const support::BeneathDir& project, const std::vector<std::string>& folders) const override {
    forget_named_folders(project, folders);
  }
  VpmResult<ChangePreviewV1> preview_removal_in(const support::BeneathDir& project,
                                                const std::vector<std::string>& package_ids) const override {
    return vpm_preview_removal(b_, project, package_ids);
  }
  VpmResult<support::json::Value> remove_packages_in(const support::BeneathDir& project,
                                                     const std::vector<std::string>& package_ids,
                                                     const std::string& confirmed_digest) const override {
    return vpm_remove_packages(b_, project, package_ids, confirmed_digest);
  }
  VpmResult<ResolveOutcome> resolve_project_in(const support::BeneathDir& project) const override {
    return vpm_resolve_project(b_, project);
  }

 private:
  // The face's methods are const, so the operations receive this as a const object.
  VpmBackend b_;  // owned for the face's whole life
};

}  // namespace

// Taken by value, so a caller may move its backend in or pass a copy and go on using its own. The
// returned pointer is never null.
std::unique_ptr<VpmPackagesBackend> vpm_packages_backend(VpmBackend backend) {
  return std::make_unique<BackendFace>(std::move(backend));
}

// Opening does not need the home to exist, so success says nothing about what the home holds.
std::expected<std::unique_ptr<VpmPackagesBackend>, VpmError> open_vpm_packages_backend(support::RootName home) {
  auto backend = vpm_backend_open(std::move(home));
  if (!backend) return std::unexpected(backend.error());
  // Moves the backend out of the local result, so the face becomes its owner.
  return vpm_packages_backend(std::move(*backend));
}

}  // namespace qor::pm::vpm
