/*
 * Backs each package operation with a log entry and a canned answer, so a test can check what was
 * asked without a real package manager. An override first builds its log line and appends it
 * through record(), then gives up with the scripted error if one is set, and otherwise returns a
 * field or a fixed value. Logging comes before the failure check, so refused calls show up in
 * calls() as well. The mutex covers the log alone; the answer fields are read without it, so they
 * have to be set before another thread starts calling.
 */
#include "provider-host/routes/projects/packages_test_util.h"

namespace qor::host::testing {

namespace vpm = pm::vpm;
using support::json::Value;

namespace {

// Joins with commas and no spaces: {"com.a", "com.b"} gives "com.a,com.b" and an empty list gives
// an empty text. The separator depends on whether anything has been written yet, not on the
// position in the list.
std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::string join(const std::vector<vpm::PackageRequestV1>& requests) {
  std::string out;
  for (const auto& r : requests) out += (out.empty() ? "" : ",") + r.package_id + "@" + r.version.value_or("*");
  return out;
}

}  // namespace

// The defaults tell one story about com.a, so a test changes just the fields it cares about. The
// two previews carry different digests, which lets a test see from the log which preview a later
// act was confirmed with.
ScriptedPackages::ScriptedPackages() {
  install_preview.items = {{vpm::ChangeKind::install, "com.a", "1.0.0", "requested"}};
  install_preview.digest = "d-install";
  removal_preview.items = {{vpm::ChangeKind::remove, "com.a", "1.0.0", "requested"}};
  removal_preview.digest = "d-remove";
  applied = support::json::parse(R"({"applied":[{"kind":"install","packageId":"com.a"}]})").value();
  removed = support::json::parse(R"({"removed":[{"kind":"remove","packageId":"com.a"}]})").value();
  repos = {{"com.r", "R", "https://www.qor.test/r.json", std::nullopt, true, false}};
  installed = {{"com.a", "1.0.0", {"com.b"}, "1.1.0", true}};
  template_list = {{"Avatar", "Avatar"}, {"World", "World"}};
}

// Const because the overrides that call it are const; the log and its mutex are mutable for that
// reason.
void ScriptedPackages::record(std::string call) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> ScriptedPackages::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// A macro because it has to return from the method that uses it. The error is copied, not moved,
// so it answers every later call too until the test resets the field.
#define QOR_SCRIPTED_FAIL \
  if (fail) return std::unexpected(*fail)

// The project and requests reach the log alone; the preview is the same whatever was asked.
FakePackages::R<vpm::ChangePreviewV1> ScriptedPackages::preview_changes(const support::RootName& p,
                                                                        const Requests& r) const {
  record("preview_changes " + p.string() + " " + join(r));
  QOR_SCRIPTED_FAIL;
  return install_preview;
}
// The digest ends the log line and is not compared with install_preview.digest, so a test that
// cares about it checks calls().
FakePackages::R<Value> ScriptedPackages::apply_changes(const support::RootName& p, const Requests& r,
                                                       const std::string& d) const {
  record("apply_changes " + p.string() + " " + join(r) + " " + d);
  QOR_SCRIPTED_FAIL;
  // Comes after the general failure, so when both are set the caller sees `fail`.
  if (act_fail) return std::unexpected(*act_fail);
  return applied;
}
FakePackages::R<void> ScriptedPackages::register_local_package(std::string_view path) const {
  record("register_local_package " + std::string(path));
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<std::vector<vpm::InstalledPackageV1>> ScriptedPackages::list_installed_packages(
    const support::RootName& p) const {
  record("list_installed_packages " + p.string());
  QOR_SCRIPTED_FAIL;
  std::vector<vpm::InstalledPackageV1> out;
  // Narrows each entry to the three values of the older listing, so one `installed` field feeds
  // both listings and they cannot disagree.
  for (const auto& i : installed) out.push_back({i.package_id, i.version, i.dependencies});
  return out;
}
FakePackages::R<vpm::ChangePreviewV1> ScriptedPackages::preview_removal(const support::RootName& p,
                                                                        const Ids& ids) const {
  record("preview_removal " + p.string() + " " + join(ids));
  QOR_SCRIPTED_FAIL;
  return removal_preview;
}
FakePackages::R<Value> ScriptedPackages::remove_packages(const support::RootName& p, const Ids& ids,
                                                         const std::string& d) const {
  // With the default script, removing com.a logs "remove_packages <project> com.a d-remove".
  record("remove_packages " + p.string() + " " + join(ids) + " " + d);
  QOR_SCRIPTED_FAIL;
  if (act_fail) return std::unexpected(*act_fail);
  return removed;
}
FakePackages::R<void> ScriptedPackages::add_remote_repository(std::string_view url, const std::string& name) const {
  record("add_remote_repository " + std::string(url) + " " + name);
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<void> ScriptedPackages::add_local_repository(const std::filesystem::path& path,
                                                             const std::string& name) const {
  record("add_local_repository " + path.string() + " " + name);
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<void> ScriptedPackages::remove_repository(const std::string& id) const {
  record("remove_repository " + id);
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<void> ScriptedPackages::enable_repository(const std::string& id) const {
  record("enable_repository " + id);
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<void> ScriptedPackages::disable_repository(const std::string& id) const {
  record("disable_repository " + id);
  QOR_SCRIPTED_FAIL;
  return {};
}
FakePackages::R<bool> ScriptedPackages::refresh_repository(const std::string& id) const {
  record("refresh_repository " + id);
  QOR_SCRIPTED_FAIL;
  // False is a successful answer here, distinct from a scripted failure.
  return cache_updated;
}
FakePackages::R<std::vector<vpm::RepoInfoV01>> ScriptedPackages::list_repositories() const {
  record("list_repositories");
  QOR_SCRIPTED_FAIL;
  std::vector<vpm::RepoInfoV01> out;
  // Copies five values by position, so their order has to follow the member order of RepoInfoV01.
  for (const auto& r : repos) out.push_back({r.repo_id, r.name, r.url, r.local_path, r.cached});
  return out;
}
FakePackages::R<std::vector<vpm::RepoInfoV02>> ScriptedPackages::repository_states() const {
  record("repository_states");
  QOR_SCRIPTED_FAIL;
  return repos;
}
FakePackages::R<vpm::PackageCatalogV01> ScriptedPackages::catalog_v01(const support::RootName& p,
                                                                      const std::string& id) const {
  record("catalog_v01 " + p.string() + " " + id);
  QOR_SCRIPTED_FAIL;
  // Echoes the project and the package id, so a caller's answer can be matched to its request; the
  // rest is fixed.
  return vpm::PackageCatalogV01{p.string(), id, std::nullopt, vpm::PackageSource::repo, true, false,
                                {{"1.0.0", false, true}}};
}
FakePackages::R<vpm::PackageCatalogV02> ScriptedPackages::catalog_v02(const support::RootName& p,
                                                                      const std::string& id) const {
  record("catalog_v02 " + p.string() + " " + id);
  QOR_SCRIPTED_FAIL;
  return vpm::PackageCatalogV02{p.string(), id, "A", vpm::PackageSource::local, true, std::nullopt,
                                {{"1.0.0", false, std::nullopt}}, true};
}
FakePackages::R<vpm::RepoCatalogV01> ScriptedPackages::repository_catalog(const Name& repo, const Ids& ids) const {
  // A missing repository is logged as "<all>", which keeps it distinct from a named one. The
  // answer lists com.r in either case.
  record("repository_catalog " + repo.value_or("<all>") + " " + join(ids));
  QOR_SCRIPTED_FAIL;
  return vpm::RepoCatalogV01{{{"com.r", "R", true, {{"com.a", "A", std::nullopt, "1.0.0", 2}}}}, true};
}
FakePackages::R<vpm::InstalledListingV02> ScriptedPackages::list_installed_with_updates(
    const support::RootName& p) const {
  record("list_installed_with_updates " + p.string());
  QOR_SCRIPTED_FAIL;
  return vpm::InstalledListingV02{installed, true};
}
// The return type has no room for an error, so this one skips the failure check.
std::vector<vpm::TemplateEntryV01> ScriptedPackages::list_templates() const {
  record("list_templates");
  return template_list;
}
FakePackages::R<pm::WorkProjectMarker> ScriptedPackages::create_template_project(const support::RootName& parent,
                                                                                 const std::string& name,
                                                                                 const Name& template_name) const {
  // A missing template name is logged as "<default>"; the answer is `created`, whatever name was
  // asked for.
  record("create_template_project " + parent.string() + " " + name + " " + template_name.value_or("<default>"));
  QOR_SCRIPTED_FAIL;
  return created;
}

#undef QOR_SCRIPTED_FAIL

}  // namespace qor::host::testing
