/*
 * Binds the JSON keys of the package records to the C++ fields that hold them, one table per
 * record type. Each members() builds its table on the first call, keeps it in a function-local
 * static and returns a reference to it, so later calls share one immutable table and
 * initialisation is thread-safe. An entry pairs a key with a pointer to member and marks it
 * required or optional. The keys are spelled out as strings, so renaming a C++ field leaves the
 * JSON as it was, while editing a string changes the format. Record types that differ by version
 * have separate tables, and a key added to one does not reach the other.
 */
#include "project-manager/vpm/package_records.h"

namespace qor::codec {

using namespace pm::vpm;

// Being a member of an explicit specialization, this is defined without "template <>"; a further
// record type needs its Record specialization declared before its table can be defined here.
const Members<RepoInfoV01>& Record<RepoInfoV01>::members() {
  // The codec:: qualifier is needed: inside this function a plain "members" would find Record's
  // own members() before the namespace's function template.
  static const auto m = codec::members<RepoInfoV01>(
      optional("repoId", &RepoInfoV01::repo_id), optional("name", &RepoInfoV01::name),
      optional("url", &RepoInfoV01::url), optional("localPath", &RepoInfoV01::local_path),
      required("cached", &RepoInfoV01::cached));
  return m;
}

// Differs from the V01 table by "enabled", which is required, so an object written with the V01
// keys alone lacks a key this table demands.
const Members<RepoInfoV02>& Record<RepoInfoV02>::members() {
  static const auto m = codec::members<RepoInfoV02>(
      optional("repoId", &RepoInfoV02::repo_id), optional("name", &RepoInfoV02::name),
      optional("url", &RepoInfoV02::url), optional("localPath", &RepoInfoV02::local_path),
      required("cached", &RepoInfoV02::cached), required("enabled", &RepoInfoV02::enabled));
  return m;
}

const Members<InstalledPackageV1>& Record<InstalledPackageV1>::members() {
  static const auto m = codec::members<InstalledPackageV1>(
      required("packageId", &InstalledPackageV1::package_id), required("version", &InstalledPackageV1::version),
      required("dependencies", &InstalledPackageV1::dependencies));
  return m;
}

// The two keys added to those of InstalledPackageV1 are optional, so an object with just the three
// V1 keys still has all that is required here.
const Members<InstalledPackageV02>& Record<InstalledPackageV02>::members() {
  static const auto m = codec::members<InstalledPackageV02>(
      required("packageId", &InstalledPackageV02::package_id), required("version", &InstalledPackageV02::version),
      required("dependencies", &InstalledPackageV02::dependencies),
      optional("latestVersion", &InstalledPackageV02::latest_version),
      optional("updateAvailable", &InstalledPackageV02::update_available));
  return m;
}

const Members<InstalledListingV02>& Record<InstalledListingV02>::members() {
  static const auto m = codec::members<InstalledListingV02>(
      required("packages", &InstalledListingV02::packages),
      required("cacheSourced", &InstalledListingV02::cache_sourced));
  return m;
}

// "compatible" may be left out, which keeps an unstated answer apart from a stated false; "yanked"
// has to be given either way.
const Members<CatalogVersionV01>& Record<CatalogVersionV01>::members() {
  static const auto m = codec::members<CatalogVersionV01>(
      required("version", &CatalogVersionV01::version), required("yanked", &CatalogVersionV01::yanked),
      optional("compatible", &CatalogVersionV01::compatible));
  return m;
}

const Members<PackageCatalogV01>& Record<PackageCatalogV01>::members() {
  static const auto m = codec::members<PackageCatalogV01>(
      required("projectPath", &PackageCatalogV01::project_path), required("packageId", &PackageCatalogV01::package_id),
      optional("displayName", &PackageCatalogV01::display_name), required("source", &PackageCatalogV01::source),
      required("installed", &PackageCatalogV01::installed),
      optional("updateAvailable", &PackageCatalogV01::update_available),
      required("versions", &PackageCatalogV01::versions));
  return m;
}

// Repeats the V01 entries and adds the required "cacheSourced". The tables are not derived from
// each other, so a key meant for both has to be entered in both.
const Members<PackageCatalogV02>& Record<PackageCatalogV02>::members() {
  static const auto m = codec::members<PackageCatalogV02>(
      required("projectPath", &PackageCatalogV02::project_path), required("packageId", &PackageCatalogV02::package_id),
      optional("displayName", &PackageCatalogV02::display_name), required("source", &PackageCatalogV02::source),
      required("installed", &PackageCatalogV02::installed),
      optional("updateAvailable", &PackageCatalogV02::update_available),
      required("versions", &PackageCatalogV02::versions), required("cacheSourced", &PackageCatalogV02::cache_sourced));
  return m;
}

// A package can be listed without "latestVersion", but its "versionCount" has to be present, even
// when it is zero.
const Members<RepoCatalogPackageV01>& Record<RepoCatalogPackageV01>::members() {
  static const auto m = codec::members<RepoCatalogPackageV01>(
      required("packageId", &RepoCatalogPackageV01::package_id),
      optional("displayName", &RepoCatalogPackageV01::display_name),
      optional("description", &RepoCatalogPackageV01::description),
      optional("latestVersion", &RepoCatalogPackageV01::latest_version),
      required("versionCount", &RepoCatalogPackageV01::version_count, u64));
  // Returned by reference, which stays valid after the call because the table has static storage.
  return m;
}

// "repoId" and "name" are both optional, so a repository may carry neither; code that reads this
// record cannot rely on having a label or key for it.
const Members<RepoCatalogRepoV01>& Record<RepoCatalogRepoV01>::members() {
  static const auto m = codec::members<RepoCatalogRepoV01>(
      optional("repoId", &RepoCatalogRepoV01::repo_id), optional("name", &RepoCatalogRepoV01::name),
      required("cached", &RepoCatalogRepoV01::cached), required("packages", &RepoCatalogRepoV01::packages));
  return m;
}

const Members<RepoCatalogV01>& Record<RepoCatalogV01>::members() {
  static const auto m = codec::members<RepoCatalogV01>(required("repos", &RepoCatalogV01::repos),
                                                       required("cacheSourced", &RepoCatalogV01::cache_sourced));
  return m;
}

const Members<TemplateEntryV01>& Record<TemplateEntryV01>::members() {
  static const auto m = codec::members<TemplateEntryV01>(required("id", &TemplateEntryV01::id),
                                                         required("name", &TemplateEntryV01::name));
  return m;
}

// "version" and "reason" are optional independently of "kind": the table ties neither to a
// particular kind, so an item with both or with neither fits it too. Whatever fills the record
// decides which belong.
const Members<ChangeItemV1>& Record<ChangeItemV1>::members() {
  static const auto m = codec::members<ChangeItemV1>(
      required("kind", &ChangeItemV1::kind), required("packageId", &ChangeItemV1::package_id),
      optional("version", &ChangeItemV1::version), optional("reason", &ChangeItemV1::reason));
  return m;
}

// The lists are required like the rest, so a preview without conflicts or legacy paths still
// carries those keys. Files and folders stay in separate lists, as they do in the planner's
// PendingChanges.
const Members<ChangePreviewV1>& Record<ChangePreviewV1>::members() {
  static const auto m = codec::members<ChangePreviewV1>(
      required("items", &ChangePreviewV1::items), required("conflicts", &ChangePreviewV1::conflicts),
      required("removeLegacyFiles", &ChangePreviewV1::remove_legacy_files),
      required("removeLegacyFolders", &ChangePreviewV1::remove_legacy_folders),
      required("destructive", &ChangePreviewV1::destructive), required("digest", &ChangePreviewV1::digest));
  return m;
}

// An id alone is a complete request; the version is an addition to it.
const Members<PackageRequestV1>& Record<PackageRequestV1>::members() {
  static const auto m = codec::members<PackageRequestV1>(required("packageId", &PackageRequestV1::package_id),
                                                         optional("version", &PackageRequestV1::version));
  return m;
}

}  // namespace qor::codec
