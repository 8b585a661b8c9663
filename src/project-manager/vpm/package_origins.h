#pragma once
// How the package folders of ours are reopened. In a VPM home of ours every
// registered package folder is one the provider made below a tree it acts
// in (a material run's artifact folder); the settings store only the
// folder's absolute path (userPackageFolders), which is kept as it is for
// the client that reads the settings. Beside the settings, in the home,
// `qor-package-origins.json` records for each stored path how the folder
// was first opened: the root as the request that named it gave it, and the
// plain names below that root. A later operation (after a restart too)
// reopens the folder that way: the root as named, every name below it
// resolved without following a link. The stored path itself is never
// opened, and a registered path the record does not know is not offered.
//
// File form: {"schemaVersion": 1, "origins": [{"folder", "root", "below"}]},
// pretty-printed with a final line feed, written through write_file_atomic
// below the home. Unknown keys are skipped on reading.
//
// Callers hold lock_vpm_home across a load and its save.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/vpm/vpm_files.h"
#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kPackageOriginsFile = "qor-package-origins.json";

// One registered folder of ours.
struct PackageOrigin {
  std::string folder;  // the path the settings store
  std::string root;    // the root as its request named it
  std::string below;   // the plain names below the root, "/" separated
  bool operator==(const PackageOrigin&) const = default;
};

struct PackageOriginsDocument {
  std::uint32_t schema_version = 1;
  std::vector<PackageOrigin> origins;  // in registration order
};

// A folder of ours as it is reopened: the root as named, and the names below.
struct OurPackageFolder {
  support::RootName root;
  std::string below;
  // The root as named, then `below` with no link followed (ELOOP for a link
  // anywhere below the root).
  std::expected<support::BeneathDir, support::BeneathError> open() const;
  // The root as named (to open several folders of one root at once).
  std::expected<support::BeneathDir, support::BeneathError> open_root() const;
};

// By stored path; each folder shared with the collections that offer it.
using PackageOrigins = std::map<std::string, std::shared_ptr<const OurPackageFolder>, std::less<>>;

// The origins of `home` by stored path: empty when the file is missing; the
// error text for one that cannot be read or decoded. The origins decoded
// from a file are kept (process-wide, by the home's path) with the file's
// status, and a file found in the same state is not read again.
std::expected<std::shared_ptr<const PackageOrigins>, std::string> load_package_origins(const VpmHome& home);

// Records `origin` (replacing the record of the same folder; an equal record
// leaves the file as it is). The error text names the failing call.
std::expected<void, std::string> save_package_origin(const VpmHome& home, const PackageOrigin& origin);

}  // namespace qor::pm::vpm

template <>
struct qor::codec::Record<qor::pm::vpm::PackageOrigin> {
  using T = qor::pm::vpm::PackageOrigin;
  static constexpr std::string_view name = "PackageOrigin";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("folder", &T::folder), required("root", &T::root),
                                            required("below", &T::below));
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
                                            defaulted("origins", &T::origins));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
