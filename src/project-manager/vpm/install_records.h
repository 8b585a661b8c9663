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
// A stamp is the SHA-256 of every entry of the tree in byte order of the
// names, a folder's entries right after it, the tree's own folder first:
// for each its relative name, its kind and what any change of it changes:
//  - a folder: its mode, device and inode;
//  - a regular file: its mode, size, device, inode, modification and
//    status-change times;
//  - a link: its target text, device and inode (never followed);
//  - any other entry (a FIFO, a socket, a device): its mode, device number,
//    device and inode.
// Nothing is read of a file's bytes, so a stamp costs one status call an
// entry; a file rewritten with the same bytes counts as changed, which only
// ever keeps a copy or compares contents, never deletes anything. The copy
// and every later check take their stamps through the one walk below
// (walk_package_tree), so what the copy wrote down and what a check finds
// agree entry for entry.
//
// contentDigest: what the copy put there, by content: the SHA-256 over each
// folder's and regular file's relative name with, for a file, its bytes
// (package_content_digest gives the same for a folder a copy would be made
// from). A local package is installed again only when its folder's content
// differs from this, whatever the project's copy holds by then.
//
// A record is a claim the installer made, read back: it is trusted only for
// the folder it names and only as far as its stamps say; a missing or
// unreadable record, or one of another folder, means the copy is not known
// to be ours.
//
// File form: {"schemaVersion": 1, "packageId", "version", "device", "inode",
// "sourceStamp", "copyStamp", "contentDigest"} (a record without
// "contentDigest" was written by an older build: its copy's content is not
// known), pretty-printed with a final line feed, named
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
  std::string content_digest;  // empty: not known
};

// Builds a stamp entry by entry (see above), in the order the walk below
// visits them.
class TreeStamper {
 public:
  TreeStamper();
  // One entry of the tree at `relative` ("" for the tree's own folder), as
  // `status` describes it; `link_target` for a link.
  void entry(std::string_view relative, const struct stat& status, std::string_view link_target = {});
  // "sha256:" and 64 hex digits.
  std::string finish();

 private:
  support::Hasher hasher_;
};

// Builds a content digest (see above): folders and regular files only.
class ContentHasher {
 public:
  ContentHasher();
  void folder(std::string_view relative);
  // Starts the file at `relative` of `size` bytes; its bytes follow through
  // bytes().
  void file(std::string_view relative, std::uint64_t size);
  void bytes(const void* data, std::size_t size);
  std::string finish();

 private:
  support::Hasher hasher_;
};

// What a walk of a package tree meets, each entry judged without following
// a link.
struct TreeEntry {
  std::string_view relative;  // from the tree's top, "/" separated; "" for the top itself
  std::string_view name;      // the last name; "" for the top
  const struct stat* status;  // never null
  std::string_view link_target;  // a link's
  int file = -1;  // a regular file, opened for reading when the walk was asked to (else -1)
};

// What a walk does beside stamping: each hook may fail the walk with a text.
class TreeWalkHooks {
 public:
  virtual ~TreeWalkHooks() = default;
  // Whether regular files are opened for reading (the descriptor the hooks
  // get and the status stamped are then the open file's).
  virtual bool opens_files() const { return false; }
  // A folder below the top: entered after this, left by leave().
  virtual std::expected<void, std::string> folder(const TreeEntry&) { return {}; }
  virtual void leave() {}
  virtual std::expected<void, std::string> file(const TreeEntry&) { return {}; }
  // A link or another entry that is neither folder nor regular file.
  virtual std::expected<void, std::string> other(const TreeEntry&) { return {}; }
};

// Walks the tree `top` in stamp order, folders entered through their
// descriptors, no link followed, stamping every entry into `stamper` (when
// not null; regular .meta files left out when `without_meta`) and calling
// `hooks`. A regular file the walk was to open that turns out to be a FIFO
// or a device is taken as what it is. The error text names what could not
// be listed or examined, or is a hook's.
std::expected<void, std::string> walk_package_tree(const support::BeneathDir& top, TreeStamper* stamper,
                                                   bool without_meta, TreeWalkHooks& hooks);

// The stamp of the tree `folder` (see above), "sha256:" and 64 hex digits;
// without the .meta files when `without_meta`.
std::expected<std::string, std::string> tree_stamp(const support::BeneathDir& folder, bool without_meta);

// The content digest of the tree `folder`: what a copy of it holds (its
// folders and regular files), by content.
std::expected<std::string, std::string> package_content_digest(const support::BeneathDir& folder);

// The record of `package_id` in the open `project`; none when there is none,
// or it cannot be read, does not decode or is of another package id.
std::optional<InstallRecord> read_install_record(const support::BeneathDir& project, std::string_view package_id);

// Whether `record` describes the open folder `folder` (device and inode).
bool record_is_of(const InstallRecord& record, const support::BeneathDir& folder);

// Removes the record of `package_id` from the open `project`, if any.
void remove_install_record(const support::BeneathDir& project, std::string_view package_id);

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
        required("sourceStamp", &T::source_stamp), required("copyStamp", &T::copy_stamp),
        defaulted("contentDigest", &T::content_digest));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
