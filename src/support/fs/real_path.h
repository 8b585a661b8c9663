#pragma once
// Where a path leads with every symbolic link on it followed (realpath(3)):
// for a root that the user, a frame or the configuration names, whose own
// names are the caller's, and for telling where a name inside a tree leads,
// so that the caller can check it stays inside the tree before opening that
// place below the tree's root with BeneathDir (which follows no link, so a
// link swapped in after the check is refused there, never followed).
// Nothing is opened for I/O and nothing blocks; the name must exist. Costs a
// look at each name on the way and a read of each link met.

#include <expected>
#include <filesystem>

namespace qor::support {

// The absolute path `path` leads to, or the errno (ENOENT for a missing name
// or a broken link, ELOOP for a loop of links, EINVAL for a NUL in the path).
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path);

}  // namespace qor::support
