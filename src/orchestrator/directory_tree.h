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

// A plain recursive removal of `folder` and everything below it, never
// descending through a link (one in its place is removed as a name);
// nothing when it does not exist. The first failure is returned.
std::expected<void, IoError> remove_tree_recursively(const std::filesystem::path& folder);

// The recursive removal remove_directory_tree relies on. Tests put one in its
// place that fails as the system does for a folder without write permission,
// which the super-user running the tests would otherwise never see.
using RecursiveRemoval = std::function<std::expected<void, IoError>(const std::filesystem::path&)>;

// Removes `folder` with everything below it. When the first removal fails
// and the folder is still there, every folder below it (never through a
// link) gets its owner's read, write and search permission back, since a
// folder without them is what blocks a removal here, and the removal runs
// once more; its result is returned. A failure to list a folder during that
// walk is returned; a failure to change a folder's permission is not.
std::expected<void, IoError> remove_directory_tree(const std::filesystem::path& folder,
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
// `target`: folders by recursion (created below `target` without following
// links), regular files with copy_file_between, while symbolic links, FIFOs,
// sockets and devices are skipped. The first failure ends the copy and is
// returned; what was copied so far stays.
std::expected<void, IoError> copy_tree_between(const support::BeneathDir& source, const support::BeneathDir& target);

// Path forms of the two above for folders the caller vouches for: `source`'s
// and `target`'s parent folder are opened as they stand; below them nothing
// is followed. copy_directory_tree creates `target` with its parents.
std::expected<void, IoError> copy_file_keeping_times(const std::filesystem::path& source,
                                                     const std::filesystem::path& target);
std::expected<void, IoError> copy_directory_tree(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// Writes `bytes` to `path` in place (no temporary name), creating the file or
// truncating the one there; a link in its place is refused (ELOOP).
std::expected<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qor::orchestrator
