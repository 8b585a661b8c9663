#pragma once
// The packages face: the one interface through which the host's routes and
// the production code reach a VPM backend. Its 34 operations, in slot
// order, are an identifier, capability probes and forwarders to the VPM
// operations; the face adds nothing but the probes, holds no state of its
// own and takes no lock. Destroying a face destroys its backend.
//
// The probes of the backend opened here answer the same on every call: all
// flags true.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/manager_registry.h"
#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_errors.h"
#include "project-manager/vpm/vpm_resolve.h"
#include "project-manager/work_project.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

// The VPM client library's name: the backend identifier and the name the
// start-up notices use.
inline constexpr std::string_view VPM_CLIENT_NAME = "qor-vpm-lib";

template <class T>
using VpmResult = std::expected<T, VpmError>;

class VpmPackagesBackend {
 public:
  virtual ~VpmPackagesBackend() = default;

  // 0: 11 characters naming the client library.
  virtual std::string_view backend_identifier() const = 0;
  // 1: project creation, applying installs, the installed listing, removal
  // preview and removal, and two flags nobody consults.
  virtual std::array<bool, 6> package_operation_flags() const = 0;
  // 2 to 9.
  virtual VpmResult<ChangePreviewV1> preview_changes(const support::RootName& project,
                                                     const std::vector<PackageRequestV1>& requests) const = 0;
  virtual VpmResult<ChangePreviewV1> preview_new_project(const support::RootName& project,
                                                         const std::vector<PackageRequestV1>& requests,
                                                         const std::optional<std::string>& template_name) const = 0;
  virtual VpmResult<support::json::Value> apply_changes(const support::RootName& project,
                                                        const std::vector<PackageRequestV1>& requests,
                                                        const std::string& confirmed_digest) const = 0;
  virtual VpmResult<void> register_local_package(std::string_view path) const = 0;
  // The same for a package folder of ours, `below` (plain names) the root
  // the caller opened as `root` from `root_name` (see
  // vpm_register_local_package_in): later operations reopen it that way,
  // never by a path. The hold keeps the opened folder for the caller's
  // operation. A backend that cannot refuses it.
  virtual VpmResult<HeldPackageFolders::Hold> register_local_package_in(const support::BeneathDir& root,
                                                                        const support::RootName& root_name,
                                                                        std::string_view below) const {
    (void)root;
    (void)root_name;
    (void)below;
    return std::unexpected(local_package_register_failed_error("this backend registers only a named folder"));
  }
  virtual VpmResult<std::vector<InstalledPackageV1>> list_installed_packages(const support::RootName& project) const = 0;
  virtual VpmResult<ChangePreviewV1> preview_removal(const support::RootName& project,
                                                     const std::vector<std::string>& package_ids) const = 0;
  virtual VpmResult<support::json::Value> remove_packages(const support::RootName& project,
                                                          const std::vector<std::string>& package_ids,
                                                          const std::string& confirmed_digest) const = 0;
  virtual VpmResult<std::vector<ManagerProjectEntry>> list_registered_projects() const = 0;
  // 10: repositories can be listed (guards the listing and the package catalog).
  virtual bool can_read_repositories() const = 0;
  // 11: local packages can be registered.
  virtual bool can_register_local_packages() const = 0;
  // 12: adding a remote repository, adding a local one, removing one.
  virtual std::array<bool, 3> repository_edit_flags() const = 0;
  // 13: the repository catalog.
  virtual bool can_read_repository_catalogs() const = 0;
  // 14: enabling, disabling and refreshing a repository.
  virtual std::array<bool, 3> repository_lifecycle_flags() const = 0;
  // 15 to 21.
  virtual VpmResult<void> add_remote_repository(std::string_view url, const std::string& name) const = 0;
  virtual VpmResult<void> add_local_repository(const fs::path& path, const std::string& name) const = 0;
  virtual VpmResult<void> remove_repository(const std::string& repo_id) const = 0;
  virtual VpmResult<void> enable_repository(const std::string& repo_id) const = 0;
  virtual VpmResult<void> disable_repository(const std::string& repo_id) const = 0;
  virtual VpmResult<bool> refresh_repository(const std::string& repo_id) const = 0;
  virtual VpmResult<std::vector<RepoInfoV01>> list_repositories() const = 0;
  // 22: the listing uses repository_states (23) rather than list_repositories (21).
  virtual bool can_read_repository_states() const = 0;
  virtual VpmResult<std::vector<RepoInfoV02>> repository_states() const = 0;
  // 24 to 26: the package catalog, first form; the probe for the second; the second.
  virtual VpmResult<PackageCatalogV01> catalog_v01(const support::RootName& project, const std::string& package_id) const = 0;
  virtual bool can_read_catalog_v02() const = 0;
  virtual VpmResult<PackageCatalogV02> catalog_v02(const support::RootName& project, const std::string& package_id) const = 0;
  // 27.
  virtual VpmResult<RepoCatalogV01> repository_catalog(const std::optional<std::string>& repo_id,
                                                       const std::vector<std::string>& package_ids) const = 0;
  // 28, 29: the installed listing with updates (else list_installed_packages).
  virtual bool can_list_installed_with_updates() const = 0;
  virtual VpmResult<InstalledListingV02> list_installed_with_updates(const support::RootName& project) const = 0;
  // 30 to 33.
  virtual bool can_list_templates() const = 0;
  virtual std::vector<TemplateEntryV01> list_templates() const = 0;
  virtual VpmResult<WorkProjectMarker> create_template_project(const support::RootName& parent, const std::string& name,
                                                               const std::optional<std::string>& template_name) const = 0;
  // The same in a parent folder the caller has open (a scratch folder it
  // made below a named one). A backend that cannot refuses it.
  virtual VpmResult<WorkProjectMarker> create_template_project_in(const support::BeneathDir&, const std::string&,
                                                                  const std::optional<std::string>&) const {
    return std::unexpected(template_copy_failed_error("this backend makes projects only in a named folder"));
  }
  virtual VpmResult<ResolveOutcome> resolve_project(const support::RootName& project) const = 0;

  // Previewing and changing a project the caller holds open (under its
  // project lock): the project is loaded and changed below that folder,
  // never through its name, which a rename above it can give to another
  // folder meanwhile. A backend that cannot refuses each.
  virtual VpmResult<ChangePreviewV1> preview_changes_in(const support::BeneathDir& project,
                                                        const std::vector<PackageRequestV1>& requests) const {
    (void)project;
    (void)requests;
    return std::unexpected(held_project_refused_error());
  }
  virtual VpmResult<support::json::Value> apply_changes_in(const support::BeneathDir& project,
                                                           const std::vector<PackageRequestV1>& requests,
                                                           const std::string& confirmed_digest) const {
    (void)project;
    (void)requests;
    (void)confirmed_digest;
    return std::unexpected(held_project_refused_error());
  }
  // As apply_changes_in, but what it keeps stays marked as not yet named
  // (kept_copies.h) until the caller has stored the answer that names it and
  // says so (kept_copies_named): a kill before that leaves it for the next
  // change of the project to name. For a caller whose answer comes long
  // after the install (a material run's completion).
  virtual VpmResult<support::json::Value> apply_changes_in_naming_later(const support::BeneathDir& project,
                                                                        const std::vector<PackageRequestV1>& requests,
                                                                        const std::string& confirmed_digest) const {
    return apply_changes_in(project, requests, confirmed_digest);
  }
  // The answer naming the kept `folders` (as the apply gave them) is
  // stored: they are named, their markers go.
  virtual void kept_copies_named(const support::BeneathDir& project, const std::vector<std::string>& folders) const {
    (void)project;
    (void)folders;
  }
  virtual VpmResult<ChangePreviewV1> preview_removal_in(const support::BeneathDir& project,
                                                        const std::vector<std::string>& package_ids) const {
    (void)project;
    (void)package_ids;
    return std::unexpected(held_project_refused_error());
  }
  virtual VpmResult<support::json::Value> remove_packages_in(const support::BeneathDir& project,
                                                             const std::vector<std::string>& package_ids,
                                                             const std::string& confirmed_digest) const {
    (void)project;
    (void)package_ids;
    (void)confirmed_digest;
    return std::unexpected(held_project_refused_error());
  }
  virtual VpmResult<ResolveOutcome> resolve_project_in(const support::BeneathDir& project) const {
    (void)project;
    return std::unexpected(held_project_refused_error());
  }

 private:
  static VpmError held_project_refused_error() {
    return apply_failed_error("this backend changes only a named project", "corr-vpm-apply");
  }
};

// A face over a backend opened on `home` (vpm_backend_open: reads and
// creates nothing). Fails only when the backend cannot be opened.
std::expected<std::unique_ptr<VpmPackagesBackend>, VpmError> open_vpm_packages_backend(support::RootName home);

// A face over a backend the caller opened.
std::unique_ptr<VpmPackagesBackend> vpm_packages_backend(VpmBackend backend);

}  // namespace qor::pm::vpm
