#pragma once
// What the installer put into a project: one record per package id in the
// project's `.qor/installed-packages/`, written by the installer right after
// it put a package's folder in place. It says which folder that was (device
// and inode: a folder moved, restored from a snapshot or made anew by
// someone else is another folder) and two stamps of the trees involved:
//  - sourceStamp: the local package folder the copy was made from, each
//    file as the copy opened it (so a later plan tells whether that folder
//    changed since, without looking at the project's copy); empty for an
//    archive;
//  - copyStamp: the copy as it was put there, without the .meta files,
//    which the editor writes and rewrites beside the files of a package on
//    its own (so a later install tells whether the copy is still what was
//    put there, or holds a change of the user's).
// A stamp is the SHA-256 of every folder's and regular file's relative name
// in byte order with, for a file, what any change of it changes: its size,
// inode, modification and status-change times. Nothing is read of a file's
// bytes, so a stamp costs one status call a file; a file rewritten with the
// same bytes counts as changed, which only ever keeps a copy or installs a
// package again, never deletes anything.
//
// A record is a claim the installer made, read back: it is trusted only for
// the folder it names and only as far as its stamps say; a missing or
// unreadable record, or one of another folder, means the copy is not known
// to be ours.
//
// File form: {"schemaVersion": 1, "packageId", "version", "device", "inode",
// "sourceStamp", "copyStamp"}, pretty-printed with a final line feed, named
// by the SHA-256 of the package id in hex with ".json", written through a
// fresh file and a rename below the open project. Unknown keys are skipped
// on reading.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/codec/codec.h"
#include "support/digest.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kInstallRecordsFolder = ".qor/installed-packages";

struct InstallRecord {
  std::uint32_t schema_version = 1;
  std::string package_id;
  std::string version;
  std::uint64_t device = 0;  // the installed folder's
  std::uint64_t inode = 0;
  std::string source_stamp;
  std::string copy_stamp;
};

// Builds a stamp entry by entry, for a walk that visits the entries anyway
// (a copy): each folder's entries in byte order of their names, a folder's
// own entries right after it, links and special files left out.
class TreeStamper {
 public:
  TreeStamper();
  void folder(std::string_view relative);
  void file(std::string_view relative, const struct stat& status);
  // "sha256:" and 64 hex digits.
  std::string finish();

 private:
  support::Hasher hasher_;
};

// The stamp of the tree `folder` (see above), "sha256:" and 64 hex digits;
// without the .meta files when `without_meta`. Folders are entered through
// their descriptors, no link followed; links and special files are left
// out, as a copy leaves them out. The error text names what could not be
// listed or examined.
std::expected<std::string, std::string> tree_stamp(const support::BeneathDir& folder, bool without_meta);

// The record of `package_id` in the open `project`; none when there is none,
// or it cannot be read, does not decode or is of another package id.
std::optional<InstallRecord> read_install_record(const support::BeneathDir& project, std::string_view package_id);

// Whether `record` describes the open folder `folder` (device and inode).
bool record_is_of(const InstallRecord& record, const support::BeneathDir& folder);

// Writes `record` below the open `project`, making `.qor/installed-packages`
// when missing (never through a link), without waiting for the disk. The
// error text names the failing call.
std::expected<void, std::string> write_install_record(const support::BeneathDir& project, const InstallRecord& record);

}  // namespace qor::pm::vpm

template <>
struct qor::codec::Record<qor::pm::vpm::InstallRecord> {
  using T = qor::pm::vpm::InstallRecord;
  static constexpr std::string_view name = "InstallRecord";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        defaulted("schemaVersion", &T::schema_version, u32), required("packageId", &T::package_id),
        required("version", &T::version), required("device", &T::device, u64), required("inode", &T::inode, u64),
        required("sourceStamp", &T::source_stamp), required("copyStamp", &T::copy_stamp));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
