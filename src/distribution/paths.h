#pragma once
// Release-relative paths ("/"-separated, named by release documents or by the
// installation itself) and their safe join below a root.

#include <filesystem>
#include <string_view>

#include "distribution/error.h"
#include "support/fs/beneath_root.h"

namespace qor::dist {

// Maximum length of a release-relative path in UTF-8 bytes.
inline constexpr std::size_t kMaxReleasePathBytes = 240;

// True when `text` is a release-relative path that no file system can read in
// a surprising way: 1 to 240 bytes; none of NUL " * : < > ? \ |; every
// "/"-separated segment non-empty, not "." or "..", not ending in a space or
// ".", free of C0/C1 control characters, and with a stem (text before the
// first ".") that is no device name (CON PRN AUX NUL COM1-9 LPT1-9, ASCII
// case ignored). Other non-ASCII characters are allowed.
bool is_valid_release_path(std::string_view text);

// Joins `relative` below `root`, a folder at or below the opened
// installation root `tree` (its path, as tree.path() or a join below it),
// refusing to walk through a symbolic link. Every name is looked at below
// the opened root, never by its whole path. Errors: "unsafe_release_path"
// (the path rule fails, or `root` does not lie below the tree),
// "release_root_is_link" (`root` is a link or lies beyond one below the
// tree), "release_path_is_link" (an existing element of the joined path, the
// last one included, is a link). Missing elements are not errors. The joined
// path is for the calls of file_io.h, which resolve it below the tree again.
Result<std::filesystem::path> join_release_path(const support::BeneathDir& tree, const std::filesystem::path& root,
                                                std::string_view relative);

}  // namespace qor::dist
