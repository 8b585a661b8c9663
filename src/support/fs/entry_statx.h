#pragma once
// What one entry of an open folder itself is, with the times stat(2) lacks
// (its birth time where the file system keeps one): statx(2) of one name
// relative to the folder's descriptor, the name not followed when it is a
// link (a link is reported as one). For callers that hold a file of a tree
// by its folder and compare what stands at its name now with what they
// recorded. Nothing is opened, nothing blocks; one system call.

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "support/fs/beneath_root.h"

namespace qor::support {

// statx of the entry `name` (one plain name: "", "/", "." and ".." are
// refused) of `folder` (AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS |
// STATX_BTIME); nothing when the name is refused or the call fails.
std::optional<struct statx> entry_statx(const BeneathDir& folder, std::string_view name);

}  // namespace qor::support
