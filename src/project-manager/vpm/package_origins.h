#pragma once
// How the package folders of ours are reopened. In a VPM home of ours every
// registered package folder is one the provider made below a tree it acts
// in (a material run's artifact folder); the settings store only the
// folder's absolute path (userPackageFolders), which is kept as it is for
// the client that reads the settings. Beside the settings, in the home's
// folder `qor-package-origins`, one record per package id says how each
// folder registered with that id was first opened: the root as the request
// that named it gave it, the plain names below that root, the version its
// manifest had, and what identified the root and the folder then (device
// and inode). A later operation (after a restart too) reopens the folder
// that way: the root as named, every name below it resolved without
// following a link, and the root and the folder reached must be the ones
// registered, or the folder is not offered. The stored path itself is never
// opened, and a registered path no record knows is not offered.
//
// One folder per version: registering a folder with a version its package
// id already has from another folder replaces that registration, so the
// latest build of a package is the one offered. An operation that starts
// from some package ids reads the records of those ids alone.
//
// File form: {"schemaVersion": 1, "packageId", "origins": [{"folder",
// "root", "below", "version", "rootDevice", "rootInode", "device",
// "inode"}]} in registration order, pretty-printed with a final line feed,
// written through write_file_atomic below the home, named by the SHA-256 of
// the package id in hex with ".json". Unknown keys are skipped on reading.
//
// Callers hold lock_vpm_home across a load and its save.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/vpm/vpm_files.h"
#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kPackageOriginsFolder = "qor-package-origins";

// What identifies a folder while it exists: its device and inode.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
FolderIdentity identity_of(const struct stat& status);

// One registered folder of ours.
struct PackageOrigin {
  std::string folder;   // the path the settings store
  std::string root;     // the root as its request named it
  std::string below;    // the plain names below the root, "/" separated
  std::string version;  // the version its manifest had
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const PackageOrigin&) const = default;
};

struct PackageOriginsDocument {
  std::uint32_t schema_version = 1;
  std::string package_id;
  std::vector<PackageOrigin> origins;  // in registration order
};

// A folder of ours as it is reopened: the root as named, the names below,
// and what identified both when it was registered.
struct OurPackageFolder {
  std::string stored;      // the path the settings store
  std::string package_id;  // the id and version it was registered with
  std::string version;
  support::RootName root;
  std::string below;
  FolderIdentity root_identity;
  FolderIdentity identity;
  // The root as named, then `below` with no link followed (ELOOP for a link
  // anywhere below the root); ESTALE when the root or the folder reached is
  // not the one registered.
  std::expected<support::BeneathDir, support::BeneathError> open() const;
  // The root as named, ESTALE when it is not the registered root (to open
  // several folders of one root at once).
  std::expected<support::BeneathDir, support::BeneathError> open_root() const;
  // `below` in `root` (opened by open_root), ESTALE when the folder reached
  // is not the one registered.
  std::expected<support::BeneathDir, support::BeneathError> open_in(const support::BeneathDir& root) const;
};

// The folders registered with one package id, in registration order; each
// shared with the collections that offer it.
using PackageOrigins = std::vector<std::shared_ptr<const OurPackageFolder>>;

// The folders of `home` registered with `package_id`: empty when it has no
// record; the error text for one that cannot be read or decoded. What is
// decoded from a record is kept (process-wide, by the home's path and the
// id) with the file's status, and a file found in the same state is not
// read again.
std::expected<std::shared_ptr<const PackageOrigins>, std::string> load_package_origins(const VpmHome& home,
                                                                                       std::string_view package_id);

// Every folder of `home` registered with any package id (the records in
// the order the folder lists them; one that cannot be read is left out).
PackageOrigins load_every_package_origin(const VpmHome& home);

// Records `origin` of `package_id`, replacing the record of the same folder
// and the record of another folder with the same version; a record that
// already says the same leaves the file as it is. A record there that cannot
// be read (damaged, not a file) is moved aside to
// "<its name>.unreadable-<ms>", said on standard error, and a new record is
// written: it never fails the registrations that follow. The error text
// names the failing call and the file.
std::expected<void, std::string> save_package_origin(const VpmHome& home, std::string_view package_id,
                                                     const PackageOrigin& origin);

}  // namespace qor::pm::vpm

template <>
struct qor::codec::Record<qor::pm::vpm::PackageOrigin> {
  using T = qor::pm::vpm::PackageOrigin;
  static constexpr std::string_view name = "PackageOrigin";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("folder", &T::folder), required("root", &T::root), required("below", &T::below),
        required("version", &T::version), required("rootDevice", &T::root_device, u64),
        required("rootInode", &T::root_inode, u64), required("device", &T::device, u64),
        required("inode", &T::inode, u64));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::pm::vpm::PackageOriginsDocument> {
  using T = qor::pm::vpm::PackageOriginsDocument;
  static constexpr std::string_view name = "PackageOriginsDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(defaulted("schemaVersion", &T::schema_version, u32),
                                            required("packageId", &T::package_id), defaulted("origins", &T::origins));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
