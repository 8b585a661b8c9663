#pragma once
// Renames with the kernel's flags between open folders: a name moved only
// when nothing holds its new name, or two names exchanged in one step. Each
// name is one plain name in its folder (no "/", not "." or ".."), acted on
// through the folder's descriptor (renameat2), so no link is followed: a link
// at either name is moved or exchanged as a name. Costs one system call;
// nothing blocks. Failures are the call's errno (EEXIST when the new name is
// held, ENOENT when a name is missing, EINVAL for a name that is not plain or
// a file system without the flag).

#include <string_view>

#include "support/fs/beneath_root.h"

namespace qor::support {

// Moves `from` of `from_folder` to `to` of `to_folder` when nothing stands at
// `to` (RENAME_NOREPLACE): 0, or the errno.
int rename_no_replace(const BeneathDir& from_folder, std::string_view from, const BeneathDir& to_folder,
                      std::string_view to);

// Exchanges the entries `a` and `b` of `folder` (RENAME_EXCHANGE); both must
// exist: 0, or the errno.
int exchange_names(const BeneathDir& folder, std::string_view a, std::string_view b);
// The same for `a` of `a_folder` and `b` of `b_folder` (one file system).
int exchange_names(const BeneathDir& a_folder, std::string_view a, const BeneathDir& b_folder, std::string_view b);

}  // namespace qor::support
