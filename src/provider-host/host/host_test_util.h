#pragma once
// Test helpers for route tests: a fresh host state over a real task journal
// in a temporary folder, fakes of the optional services, and the compact text
// of a route's answer.

#include <memory>
#include <string>

#include "project-manager/vpm/packages_backend.h"
#include "provider-host/host/dispatch.h"
#include "tests/support/temp_dir.h"
#include <filesystem>

namespace qor::host::testing {

// A fresh folder under the system temporary folder, removed with its contents.
using TempFolder = test_support::TempDir;

struct HostFixture {
  TempFolder dir;
  ProviderHostState state;
  HostFixture();
};

// Inserts a task and moves it through `states` (the last may be terminal).
void add_task(orchestrator::SqliteTaskStore& store, const std::string& id, const std::string& correlation_id,
              std::initializer_list<orchestrator::TaskState> states);

// A request payload of contract "0.1" with ids "r"/"c", method "m", the
// given kind and params: for route checks that look only at those.
Value envelope(std::string_view kind, Value params);

// Reads the next line (without its line feed) from `fd`; "<end>" at end of
// input, "<timeout>" when nothing completes a line within 10 seconds.
std::string next_line(int fd);

// "R:<compact payload>" for a Response, "E:<event frame id> <compact event>
// | <compact response>" for ResponseAndEvent; other outcomes as "?".
std::string outcome_text(const DispatchOutcome& outcome);

struct FakeEnvironment : EnvironmentService {
  Snapshot capture_environment_snapshot() const override;
};
struct FakeLibrary : LibraryService {
  std::optional<bool> queries = true;
  mutable std::vector<std::string> cancelled;
  std::optional<bool> dependency_queries_available() const override { return queries; }
  void cancel_library_download_task(const std::string& id) const override { cancelled.push_back(id); }
};
struct FakeProbe : ProjectIdentityProbe {
  bool available = true;
  bool is_available() const override { return available; }
  orchestrator::ProjectDraftDocumentV01 probe_project_identity(const support::RequestText&) const override { return {}; }
};
// A packages face whose probes the test sets; its operations answer
// qor.vpm.backend_unavailable ("fake backend") unless a test overrides them.
struct FakePackages : PackagesFace {
  bool read = true, reg = true, catalogs = true, templates = true;
  bool states = true, catalog_v2 = true, installed_updates = true;
  std::array<bool, 6> ops{true, true, true, true, true, true};
  std::array<bool, 3> edit{true, true, true}, lifecycle{true, true, true};
  template <class T>
  using R = pm::vpm::VpmResult<T>;
  using Requests = std::vector<pm::vpm::PackageRequestV1>;
  using Ids = std::vector<std::string>;
  using Name = std::optional<std::string>;
  static pm::vpm::VpmError none() { return pm::vpm::backend_init_error("fake backend"); }
  std::string_view backend_identifier() const override { return "fake-vpm-00"; }
  std::array<bool, 6> package_operation_flags() const override { return ops; }
  R<pm::vpm::ChangePreviewV1> preview_changes(const support::RootName&, const Requests&) const override { return std::unexpected(none()); }
  R<pm::vpm::ChangePreviewV1> preview_new_project(const support::RootName&, const Requests&, const Name&) const override {
    return std::unexpected(none());
  }
  R<support::json::Value> apply_changes(const support::RootName&, const Requests&, const std::string&) const override {
    return std::unexpected(none());
  }
  R<void> register_local_package(std::string_view) const override { return std::unexpected(none()); }
  R<pm::vpm::HeldPackageFolders::Hold> register_local_package_in(const support::BeneathDir&, const support::RootName&,
                                                                 std::string_view) const override {
    return std::unexpected(none());
  }
  R<std::vector<pm::vpm::InstalledPackageV1>> list_installed_packages(const support::RootName&) const override {
    return std::unexpected(none());
  }
  R<pm::vpm::ChangePreviewV1> preview_removal(const support::RootName&, const Ids&) const override { return std::unexpected(none()); }
  R<support::json::Value> remove_packages(const support::RootName&, const Ids&, const std::string&) const override {
    return std::unexpected(none());
  }
  R<std::vector<pm::ManagerProjectEntry>> list_registered_projects() const override { return std::unexpected(none()); }
  bool can_read_repositories() const override { return read; }
  bool can_register_local_packages() const override { return reg; }
  std::array<bool, 3> repository_edit_flags() const override { return edit; }
  bool can_read_repository_catalogs() const override { return catalogs; }
  std::array<bool, 3> repository_lifecycle_flags() const override { return lifecycle; }
  R<void> add_remote_repository(std::string_view, const std::string&) const override { return std::unexpected(none()); }
  R<void> add_local_repository(const std::filesystem::path&, const std::string&) const override { return std::unexpected(none()); }
  R<void> remove_repository(const std::string&) const override { return std::unexpected(none()); }
  R<void> enable_repository(const std::string&) const override { return std::unexpected(none()); }
  R<void> disable_repository(const std::string&) const override { return std::unexpected(none()); }
  R<bool> refresh_repository(const std::string&) const override { return std::unexpected(none()); }
  R<std::vector<pm::vpm::RepoInfoV01>> list_repositories() const override { return std::unexpected(none()); }
  bool can_read_repository_states() const override { return states; }
  R<std::vector<pm::vpm::RepoInfoV02>> repository_states() const override { return std::unexpected(none()); }
  R<pm::vpm::PackageCatalogV01> catalog_v01(const support::RootName&, const std::string&) const override {
    return std::unexpected(none());
  }
  bool can_read_catalog_v02() const override { return catalog_v2; }
  R<pm::vpm::PackageCatalogV02> catalog_v02(const support::RootName&, const std::string&) const override {
    return std::unexpected(none());
  }
  R<pm::vpm::RepoCatalogV01> repository_catalog(const Name&, const Ids&) const override { return std::unexpected(none()); }
  bool can_list_installed_with_updates() const override { return installed_updates; }
  R<pm::vpm::InstalledListingV02> list_installed_with_updates(const support::RootName&) const override {
    return std::unexpected(none());
  }
  bool can_list_templates() const override { return templates; }
  std::vector<pm::vpm::TemplateEntryV01> list_templates() const override { return {}; }
  R<pm::WorkProjectMarker> create_template_project(const support::RootName&, const std::string&, const Name&) const override {
    return std::unexpected(none());
  }
  R<pm::vpm::ResolveOutcome> resolve_project(const support::RootName&) const override { return std::unexpected(none()); }
};
struct FakeProjectCommands : ProjectCommandService {};
struct FakeWykProduction : WykProductionRoutes {};

}  // namespace qor::host::testing
