#pragma once
// The real form of a path the user names: a folder or a file of the user's
// (a local repository, a project to import) whose own names are the user's
// to choose, links among them. Resolved as realpath(3) resolves it: every
// link on the way followed, "." and ".." taken out, the result absolute.
// Nothing is opened for I/O, so nothing blocks on a FIFO; the cost is one
// lstat (and readlink) per name. Trees we act in are never resolved this
// way: their names below the root go through BeneathDir, which follows no
// link.

#include <expected>
#include <filesystem>

#include "support/fs/beneath_root.h"

namespace qor::support {

// The absolute path with no link, "." or ".." that `path` leads to, or the
// errno of the failing step (ENOENT when a name on the way is missing,
// ENOTDIR when one is not a folder, ELOOP for a link cycle, EINVAL for a
// NUL in the path).
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path);

// The absolute path with no link, "." or ".." that the system gives the open
// folder `folder` now, whatever the name it was opened by leads to by now
// (a link repointed, another folder renamed into its place): the path of
// the folder itself, checked to lead back to it (its device and inode), or
// ENOENT when no path does (the folder was removed) and the errno of a
// failing step.
std::expected<std::filesystem::path, int> real_path_of(const BeneathDir& folder);

}  // namespace qor::support
