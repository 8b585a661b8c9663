#pragma once
// The installation root: opening (and, for install, creating) an owned root,
// its lock files and the check that a tree about to be deleted holds no link.

#include <filesystem>
#include <memory>
#include <string_view>

#include "distribution/error.h"
#include "distribution/signature.h"
#include "platform/file_lock.h"
#include "support/fs/beneath_root.h"

namespace qor::dist {

inline constexpr std::string_view kOperationLock = "operation.lock";
inline constexpr std::string_view kRunningLock = "running.lock";

// The opened installation; owned by the dispatcher for one command,
// borrowed by every operation.
struct InstallLayout {
  std::filesystem::path root;  // absolute, the root name's path (lexically normal, links not resolved)
  Bytes32 trust_key{};         // verifies the stored release envelopes
  // The root opened as a folder (its path `root`): every change below the
  // root is made through it, never by a path. Never null once opened.
  std::shared_ptr<const support::BeneathDir> tree;
};

// The layout of the folder `root` opened as it stands (no checks, no marker):
// for callers that vouch for the root themselves, such as tests.
Result<InstallLayout> layout_of_folder(const support::RootName& root, const Bytes32& trust_key);

// open_layout with the key built into the program.
Result<InstallLayout> open_install_root(const support::RootName& root, bool create);

// Opens an owned root. Errors, in order: "invalid_install_root" (not
// absolute, or the file-system root itself), "install_root_is_link" (the
// root or an ancestor is a symbolic link), the marker's read failure,
// "invalid_install_marker" (unreadable marker, or schema/product differ),
// "unowned_install_root" (no marker and `create` false, or no marker and the
// root holds anything). With `create`, a missing or empty root is created
// with its parents and gets a new marker, written atomically. The marker is
// read as a regular file below the opened root (a link or a FIFO in its
// place is refused with the system's text, never followed or waited on).
Result<InstallLayout> open_layout(const support::RootName& root, bool create, const Bytes32& trust_key);

// An exclusive lock on one of the root's lock files, held until destroyed,
// and the same lock held on the installation root itself (a claim on the
// lock's own byte of the opened root folder): a file moved over the lock
// file's name, or the name taken away, gives a second taker the name but not
// the root, as long as it opens the same root.
struct FileLock {
  platform::NameLock name;
  platform::HeldLock root;
};

// Takes `name` ("operation.lock" or "running.lock") under the root without
// waiting. Errors: the safe join's code, the open failure's text, or
// "installation_busy" when the lock is not granted at once (nothing stays
// open then). The lock file is created (empty, below the opened root) when
// missing and never truncated or written.
// Locks are open-file-description locks, so a second taker in the same
// process is kept out too; the system drops them when the holder exits.
Result<FileLock> lock_file(const InstallLayout& layout, std::string_view name);

// Succeeds when `path` (below the opened root `tree`) and, for a folder,
// everything below it holds no symbolic link ("owned_tree_is_link"), a link
// on the way to `path` included; every name is looked at below the root,
// each folder listed through its own opened descriptor. Read failures carry
// their text.
Result<void> check_owned_tree(const support::BeneathDir& tree, const std::filesystem::path& path);

}  // namespace qor::dist
