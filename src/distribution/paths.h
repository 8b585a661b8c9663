#pragma once
// Release-relative paths ("/"-separated, named by release documents or by the
// installation itself) and their safe join below a root.

#include <filesystem>
#include <string_view>

#include "distribution/error.h"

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

// Joins `relative` below `root`, refusing to walk through a symbolic link.
// Errors: "unsafe_release_path" (the path rule fails), "release_root_is_link"
// (the root itself is a link), "release_path_is_link" (an existing element of
// the joined path, the last one included, is a link). Missing elements are
// not errors; the root's ancestors are not examined.
Result<std::filesystem::path> join_release_path(const std::filesystem::path& root,
                                                std::string_view relative);

}  // namespace qor::dist
