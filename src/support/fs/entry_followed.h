#pragma once
// Opening one entry of an open folder the way other programs open it: a
// symbolic link at that one name is followed to wherever it leads, for
// copies that take a link's content by design (an import copy takes what
// the links of the user's project lead to). The folder itself is the one
// the caller opened, so nothing on the way to it is resolved again. What is
// refused is what could hold or mislead the caller: the open never blocks
// (O_NONBLOCK | O_NOCTTY, so a FIFO or a terminal does not hold it) and the
// result must be a regular file by fstat (a folder is EISDIR, a FIFO, a
// device or a socket EINVAL, both of kind not_regular). Costs one openat and
// one fstat on the caller's thread.

#include <string_view>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::support {

// The regular file the entry `name` (one plain name) of `folder` is or leads
// to, open for reading. Errors are UntrustedReadError's kinds (never `link`).
std::expected<UntrustedFile, UntrustedReadError> open_entry_followed(const BeneathDir& folder, std::string_view name);

// The folder the entry `name` (one plain name) of `folder` is or leads to,
// opened as another program finds it in its own tree: a link at that one
// name is followed, the open never blocks, and what it leads to must be a
// folder (ENOTDIR otherwise, ENOENT for a missing name or a broken link,
// EINVAL for a name that is not plain). Below the folder returned, names are
// again resolved without following a link. One openat.
std::expected<BeneathDir, BeneathError> open_folder_followed(const BeneathDir& folder, std::string_view name);

}  // namespace qor::support
