/*
 * Declares a double that a test configures through public fields and then hands to code expecting
 * a FakePackages. Its const overrides read those fields, and calls() afterwards tells which
 * operations ran and in what order. The constructor fills in usable defaults, so a test overrides
 * single fields instead of building a whole script.
 */
#pragma once
// Test-only: a packages face whose answers the test sets. Every operation
// the package routes and jobs call answers its field, or `fail` when that is
// set; each call is recorded as "<operation> <arguments>".

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider-host/host/host_test_util.h"

namespace qor::host::testing {

struct ScriptedPackages : FakePackages {
  std::optional<pm::vpm::VpmError> fail;  // every operation below answers it
  pm::vpm::ChangePreviewV1 install_preview;
  pm::vpm::ChangePreviewV1 removal_preview;
  support::json::Value applied;  // apply_changes' answer
  support::json::Value removed;  // remove_packages' answer
  // Lets a preview succeed while the act that follows it is refused, a sequence `fail` alone
  // cannot script.
  std::optional<pm::vpm::VpmError> act_fail;  // apply_changes and remove_packages only
  // Answers repository_states whole and list_repositories in a reduced form.
  std::vector<pm::vpm::RepoInfoV02> repos;
  // Answers list_installed_with_updates whole and list_installed_packages in a reduced form.
  std::vector<pm::vpm::InstalledPackageV02> installed;
  std::vector<pm::vpm::TemplateEntryV01> template_list;
  pm::WorkProjectMarker created{"proj-New", "/work/New"};
  // What refresh_repository reports on success.
  bool cache_updated = true;

  ScriptedPackages();
  // The log so far, in the order the calls were recorded.
  std::vector<std::string> calls() const;

  R<pm::vpm::ChangePreviewV1> preview_changes(const support::RootName& p, const Requests& r) const override;
  R<support::json::Value> apply_changes(const support::RootName& p, const Requests& r,
                                        const std::string& d) const override;
  R<void> register_local_package(std::string_view path) const override;
  R<std::vector<pm::vpm::InstalledPackageV1>> list_installed_packages(const support::RootName& p) const override;
  R<pm::vpm::ChangePreviewV1> preview_removal(const support::RootName& p, const Ids& ids) const override;
  R<support::json::Value> remove_packages(const support::RootName& p, const Ids& ids,
                                          const std::string& d) const override;
  R<void> add_remote_repository(std::string_view url, const std::string& name) const override;
  R<void> add_local_repository(const std::filesystem::path& path, const std::string& name) const override;
  R<void> remove_repository(const std::string& id) const override;
  R<void> enable_repository(const std::string& id) const override;
  R<void> disable_repository(const std::string& id) const override;
  R<bool> refresh_repository(const std::string& id) const override;
  R<std::vector<pm::vpm::RepoInfoV01>> list_repositories() const override;
  R<std::vector<pm::vpm::RepoInfoV02>> repository_states() const override;
  R<pm::vpm::PackageCatalogV01> catalog_v01(const support::RootName& p, const std::string& id) const override;
  R<pm::vpm::PackageCatalogV02> catalog_v02(const support::RootName& p, const std::string& id) const override;
  R<pm::vpm::RepoCatalogV01> repository_catalog(const Name& repo, const Ids& ids) const override;
  R<pm::vpm::InstalledListingV02> list_installed_with_updates(const support::RootName& p) const override;
  // Answers its list even while `fail` is set.
  std::vector<pm::vpm::TemplateEntryV01> list_templates() const override;
  R<pm::WorkProjectMarker> create_template_project(const support::RootName& parent, const std::string& name,
                                                   const Name& template_name) const override;

 private:
  void record(std::string call) const;
  // Guards calls_ and nothing else; the answer fields above rely on the test not changing them
  // during a call.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace qor::host::testing
