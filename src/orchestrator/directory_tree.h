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
#include "support/beneath_root.h"

namespace qor::orchestrator {

// What a folder entry is, as the listing says (a link is never followed).
enum class TreeEntryType { folder, regular, link, other };

struct TreeEntry {
  std::string name;  // the raw bytes of the name
  TreeEntryType type = TreeEntryType::other;
};

// The entries of `folder` in listing order, "." and ".." left out. Failing to
// open the folder or to read an entry is the system's error (kind not_found
// when the folder does not exist).
std::expected<std::vector<TreeEntry>, IoError> list_folder_entries(const std::filesystem::path& folder);

// The folder `relative` below `root`: `root` opened as it stands (the
// caller vouches for it), every name below it resolved without following a
// link (BeneathDir::open_folder's errors: ELOOP for a link on the way).
std::expected<support::BeneathDir, support::BeneathError> open_folder_below(const std::filesystem::path& root,
                                                                             std::string_view relative);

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

// remove_directory_tree of `folder`, whose parent folder the caller vouches
// for and which is opened as it stands; nothing when that parent is missing.
std::expected<void, IoError> remove_directory_tree(const std::filesystem::path& folder);

// Copies the regular file `from` (below `from_dir`) to `to` (below `to_dir`,
// whose folder must exist), replacing a regular file there, with its
// permission bits and modification time. Names on the way are resolved
// without following links; a link on the way or in either place is refused
// (ELOOP), as is a source or target that is not a regular file (EINVAL; a
// FIFO never blocks the copy).
std::expected<void, IoError> copy_file_between(const support::BeneathDir& from_dir, std::string_view from,
                                               const support::BeneathDir& to_dir, std::string_view to);

// Copies the tree below the open folder `source` into the open folder
// `target`: folders by recursion (created below `target` without following
// links), regular files with copy_file_between, while symbolic links, FIFOs,
// sockets and devices are skipped. The first failure ends the copy and is
// returned; what was copied so far stays.
std::expected<void, IoError> copy_tree_between(const support::BeneathDir& source, const support::BeneathDir& target);

}  // namespace qor::orchestrator
