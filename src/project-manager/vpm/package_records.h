/*
 * Plain value types that the codec turns into JSON objects, with the specialisations that let it
 * do so. The VPM operations fill a record, the packages face returns it by value, and the codec
 * reads its member table from Record and an enum's words from Words. Where two records differ only
 * in their version suffix, the later one repeats the fields of the earlier and adds its own at the
 * end, so the older output stays as it was.
 */
#pragma once
// The records in which the packages face describes repositories, installed
// packages, catalogs, templates and change previews. Every key of a record
// is always written, in the order declared here; a value the record does
// not have is written as null. Encoding cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/codec/codec.h"

namespace qor::pm::vpm {

// Stays an aggregate despite the defaulted comparison, so it is filled by position; reordering
// fields silently changes what such initialisers mean.
struct RepoInfoV01 {
  std::optional<std::string> repo_id;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  bool cached = false;
  bool operator==(const RepoInfoV01&) const = default;
};

struct RepoInfoV02 {
  std::optional<std::string> repo_id;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  bool cached = false;
  // Starts as true, unlike cached, so a record filled without stating it reads as enabled.
  bool enabled = true;
  bool operator==(const RepoInfoV02&) const = default;
};

struct InstalledPackageV1 {
  std::string package_id;
  std::string version;
  std::vector<std::string> dependencies;
};

struct InstalledPackageV02 {
  std::string package_id;
  std::string version;
  std::vector<std::string> dependencies;
  std::optional<std::string> latest_version;
  // Three states: true, false, or null for no answer. Null and false are written differently, so
  // do not fold one into the other.
  std::optional<bool> update_available;
};

struct InstalledListingV02 {
  std::vector<InstalledPackageV02> packages;
  bool cache_sourced = false;
};

struct CatalogVersionV01 {
  std::string version;
  bool yanked = false;
  std::optional<bool> compatible;
};

// The enumerators stand in the same order as Words<PackageSource>::names: repo is 0 and "repo"
// comes first, local is 1 and "local" second. Keep both in step.
enum class PackageSource : std::uint8_t { repo, local };

struct PackageCatalogV01 {
  std::string project_path;
  std::string package_id;
  std::optional<std::string> display_name;
  PackageSource source = PackageSource::repo;
  bool installed = false;
  std::optional<bool> update_available;
  std::vector<CatalogVersionV01> versions;
};

struct PackageCatalogV02 {
  std::string project_path;
  std::string package_id;
  std::optional<std::string> display_name;
  PackageSource source = PackageSource::repo;
  bool installed = false;
  std::optional<bool> update_available;
  std::vector<CatalogVersionV01> versions;
  bool cache_sourced = false;
};

struct RepoCatalogPackageV01 {
  std::string package_id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> latest_version;
  std::uint64_t version_count = 0;
};

struct RepoCatalogRepoV01 {
  std::optional<std::string> repo_id;
  std::optional<std::string> name;
  bool cached = false;
  std::vector<RepoCatalogPackageV01> packages;
};

struct RepoCatalogV01 {
  std::vector<RepoCatalogRepoV01> repos;
  bool cache_sourced = false;
};

struct TemplateEntryV01 {
  std::string id;
  std::string name;
};

enum class ChangeKind : std::uint8_t { install, remove };

struct ChangeItemV1 {
  ChangeKind kind = ChangeKind::install;
  std::string package_id;
  std::optional<std::string> version;
  std::optional<std::string> reason;
};

struct ChangePreviewV1 {
  std::vector<ChangeItemV1> items;
  std::vector<std::string> conflicts;
  std::vector<std::string> remove_legacy_files;
  std::vector<std::string> remove_legacy_folders;
  bool destructive = false;
  // Passed back as confirmed_digest when the change is applied or removed; a digest that does not
  // match is refused with qor.vpm.preview_drift.
  std::string digest;
};

struct PackageRequestV1 {
  std::string package_id;
  std::optional<std::string> version;
};

}  // namespace qor::pm::vpm

namespace qor::codec {

template <>
struct Words<pm::vpm::PackageSource> {
  static constexpr std::string_view names[] = {"repo", "local"};
};
template <>
struct Words<pm::vpm::ChangeKind> {
  static constexpr std::string_view names[] = {"install", "remove"};
};

// Stringises the bare type name, so RepoInfoV01 is named "RepoInfoV01" without its namespace.
// members() is only declared here; each listed type needs one definition of it.
#define QOR_VPM_RECORD(T)                        \
  template <>                                    \
  struct Record<pm::vpm::T> {                    \
    static constexpr std::string_view name = #T; \
    static const Members<pm::vpm::T>& members(); \
  };
QOR_VPM_RECORD(RepoInfoV01)
QOR_VPM_RECORD(RepoInfoV02)
QOR_VPM_RECORD(InstalledPackageV1)
QOR_VPM_RECORD(InstalledPackageV02)
QOR_VPM_RECORD(InstalledListingV02)
QOR_VPM_RECORD(CatalogVersionV01)
QOR_VPM_RECORD(PackageCatalogV01)
QOR_VPM_RECORD(PackageCatalogV02)
QOR_VPM_RECORD(RepoCatalogPackageV01)
QOR_VPM_RECORD(RepoCatalogRepoV01)
QOR_VPM_RECORD(RepoCatalogV01)
QOR_VPM_RECORD(TemplateEntryV01)
QOR_VPM_RECORD(ChangeItemV1)
QOR_VPM_RECORD(ChangePreviewV1)
QOR_VPM_RECORD(PackageRequestV1)
#undef QOR_VPM_RECORD

}  // namespace qor::codec
