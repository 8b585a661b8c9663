#pragma once
// Whole folder trees of a project: copying them (for snapshots and restores)
// and removing them (snapshot pruning, deleting a production line's work
// project). Symbolic links are never followed: a copy skips them, a removal
// removes the link itself. Errors are I/O error values whose message holds
// the system's words; every function runs on the caller's thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

// A plain recursive removal of the entry `name` of the open folder `parent`
// and everything below it, never descending through a link (one in its
// place is removed as a name); nothing when it does not exist. The first
// failure is returned.
std::expected<void, IoError> remove_tree_recursively(const support::BeneathDir& parent, std::string_view name);

// The recursive removal remove_directory_tree relies on. Tests put one in its
// place that fails as the system does for a folder without write permission,
// which the super-user running the tests would otherwise never see.
using RecursiveRemoval = std::function<std::expected<void, IoError>(const support::BeneathDir&, std::string_view)>;

// Removes the entry `name` of the open folder `parent` with everything below
// it. When the first removal fails and the entry is still there, every folder
// from it down (never through a link) gets its owner's read, write and
// search permission back, since a folder without them is what blocks a
// removal here, and the removal runs once more; its result is returned. The
// walk goes by descriptors from `parent` and changes permissions with
// fchmodat(AT_SYMLINK_NOFOLLOW) on the folder holding each name, so a name
// swapped for a link meanwhile is never followed. A failure to open or list
// a folder during that walk is returned; a failure to change a folder's
// permission is not.
std::expected<void, IoError> remove_directory_tree(const support::BeneathDir& parent, std::string_view name,
                                                   const RecursiveRemoval& remove = remove_tree_recursively);

// Copies the regular file `from` (below `from_dir`) to `to` (below `to_dir`,
// whose folder must exist), replacing a regular file there, with its
// permission bits and modification time. Names on the way are resolved
// without following links; a link on the way or in either place is refused
// (ELOOP), as is a source or target that is not a regular file (EINVAL; a
// FIFO never blocks the copy).
std::expected<void, IoError> copy_file_between(const support::BeneathDir& from_dir, std::string_view from,
                                               const support::BeneathDir& to_dir, std::string_view to);

// Copies the tree below the open folder `source` into the open folder
// `target`, which may hold entries already: folders by recursion (created
// below `target` without following links), regular files with
// copy_file_between, while symbolic links, FIFOs, sockets and devices are
// skipped. The first failure ends the copy and is returned; what was copied
// so far stays.
std::expected<void, IoError> copy_tree_between(const support::BeneathDir& source, const support::BeneathDir& target);

// Which regular files a copy into a new folder takes, asked with each file's
// path below the copied folder (the bytes of its names, "/" between them);
// empty: every one.
using TreeCopyFilter = std::function<bool(std::string_view relative)>;

// Copies the tree below the open folder `source` into `target`, a folder the
// caller has just made itself (BeneathDir::make_new_folder) and that nobody
// else writes into: each folder and file is created exclusively under its
// final name in its open parent (make_new_folder, create_new), so none of
// the temporary file and rename of copy_file_between is needed, and an entry
// found standing there after all is the error EEXIST, never written
// through. The source is walked as open folders, one open per folder;
// regular files that `keep` takes are copied with their permission bits and
// modification time, every folder is recreated, and links, FIFOs, sockets
// and devices are skipped. The first failure ends the copy and is returned;
// what was copied so far stays.
std::expected<void, IoError> copy_tree_into_new(const support::BeneathDir& source, const support::BeneathDir& target,
                                                const TreeCopyFilter& keep = {});

// Copies the regular file `from` (below `from_dir`) to the new name `to` in
// the open folder `to_dir`, created exclusively (EEXIST when anything stands
// there), with its permission bits and modification time. For folders made
// fresh by the caller, as copy_tree_into_new.
std::expected<void, IoError> copy_file_into_new(const support::BeneathDir& from_dir, std::string_view from,
                                                const support::BeneathDir& to_dir, std::string_view to);

}  // namespace qor::orchestrator
