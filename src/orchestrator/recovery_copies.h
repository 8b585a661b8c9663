#pragma once
// The put-back copies a snapshot restore leaves under `<root>/.qor/recovery`:
// each restore moves the project's scopes there before it copies the
// snapshot back, one folder per restore. A work project of several gigabytes
// would fill the user's disk if every copy stayed, so only the newest few are
// kept, and the older ones are removed once a restore has succeeded. A copy
// that a failed restore could not put back holds the only state of the
// project before it: the newest such copy is never removed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

// How many put-back copies of one project stay after a successful restore.
inline constexpr std::size_t RECOVERY_COPIES_KEPT = 3;

// The empty file a failed restore leaves in its put-back copy when it could
// not move the copy back into the project.
inline constexpr std::string_view RECOVERY_FAILED_MARKER = "restore-failed";

// Removes every folder under `<root>/.qor/recovery` but the `keep` newest
// (by the folder's modification time, which the restore's moves into it set;
// equal times by name) and the newest that holds RECOVERY_FAILED_MARKER, and
// reports one line per removal ("recovery copy
// <name> removed", "recovery copy <name> could not be removed: <error>").
// Entries that are not plain folders are left alone. Every name is resolved
// below the project without following links: a link at `.qor` or
// `.qor/recovery` gives no lines and removes nothing. Never fails: no
// recovery folder gives no lines. Runs on the caller's thread.
//
// How one copy is removed, given the opened recovery folder and the copy's
// name (tests replace it to make a removal fail).
using RecoveryCopyRemoval =
    std::function<std::expected<void, support::BeneathError>(const support::BeneathDir&, std::string_view)>;
std::expected<void, support::BeneathError> remove_recovery_copy(const support::BeneathDir& recovery,
                                                                std::string_view name);
std::vector<std::string> prune_recovery_copies(const support::BeneathDir& project,
                                               std::size_t keep = RECOVERY_COPIES_KEPT,
                                               const RecoveryCopyRemoval& remove = remove_recovery_copy);

// The body of the pruning thread: runs `prune` (prune_recovery_copies with
// its defaults unless a test names another) and answers its lines, or the
// exception it ended with (std::bad_alloc included) as the line
// "recovery copies could not be pruned: <what>", which is also written to
// standard error, since nobody waits on the thread. Never throws.
using RecoveryCopiesPrune = std::function<std::vector<std::string>(const support::BeneathDir&)>;
std::vector<std::string> run_recovery_copies_prune(const support::BeneathDir& project,
                                                   const RecoveryCopiesPrune& prune) noexcept;

// Starts run_recovery_copies_prune for the open project `project` on a
// thread of its own (with a descriptor of its own, so the caller may close
// its), which is never joined, so the restore that calls it is not held up by
// the removal of gigabytes. Call after a successful restore only. A removal
// cut short (the program ends) leaves a folder the next prune removes.
void start_recovery_copies_prune(const support::BeneathDir& project);

}  // namespace qor::orchestrator
