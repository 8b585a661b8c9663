#pragma once
// What a named file itself is, with the times stat(2) lacks (its birth time
// where the file system keeps one): statx(2) of a whole path, the last name
// not followed when it is a link (a link is reported as one). For callers
// that hold a file only by its recorded path and compare what stands there
// now with what they recorded; opening the file is then a separate step
// through UntrustedFile or BeneathDir. Nothing is opened, nothing blocks;
// one system call.

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace qor::support {

// statx of `path` (AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME);
// nothing when the call fails (errno is then left as it set it).
std::optional<struct statx> link_statx(const std::filesystem::path& path);

}  // namespace qor::support
