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

namespace qor::support {

// The absolute path with no link, "." or ".." that `path` leads to, or the
// errno of the failing step (ENOENT when a name on the way is missing,
// ENOTDIR when one is not a folder, ELOOP for a link cycle, EINVAL for a
// NUL in the path).
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path);

}  // namespace qor::support
