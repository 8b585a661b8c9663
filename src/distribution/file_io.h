#pragma once
// File helpers shared by the distribution modules. Failures come back as the
// operating system's message text.
//
// Every change to the installation (a write, a copy, a rename, a removal, a
// new folder) is made through the installation root opened as a folder
// (`support::BeneathDir`): the paths handed in are the safe joins below that
// root, and each name is resolved again below it without following a link,
// so a link planted after the join carries nothing outside the root ("release_path_is_link").
// A file is never opened where it stands for writing: it is written as a new
// file that takes its name by a rename, so a hard link at an installed name
// keeps its bytes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "distribution/error.h"
#include "support/fs/beneath_root.h"
#include "support/fs/owned_fd.h"

namespace qor::dist {

// "<strerror text> (os error N)" for `err`, naming `path` when given.
Error os_error_text(int err, const std::filesystem::path& path = {});

// A facility failure as an error text: "release_path_is_link" when a link was
// met on the way, otherwise the system's text naming `path`.
Error beneath_error_text(const support::BeneathError& error, const std::filesystem::path& path);

// Size limit of the installation's small state documents.
inline constexpr std::size_t kMaxStateDocumentBytes = 65536;

// Reads the whole file `path` below the opened folder `tree` (the
// installation root, or a folder the user names such as an install's input),
// every name resolved without following a link: refused unless a regular
// file by its descriptor (a FIFO, a device or a folder never holds the read),
// at most `limit` bytes. Errors: "release_path_is_link" for a link on the
// way, the open, type or read failure's text, and `too_large` (the system's
// "File too large" when empty) for more than `limit` bytes.
Result<std::string> read_below(const support::BeneathDir& tree, const std::filesystem::path& path,
                               std::size_t limit, const Error& too_large = {});

// Whether an entry exists at `path` (below the opened root), and whether it
// is a symbolic link or lies beyond one (a link on the way counts as a link).
// Missing or unreadable entries, and paths not below the root: missing.
enum class EntryKind { missing, link, other };
EntryKind entry_kind_below(const support::BeneathDir& tree, const std::filesystem::path& path);

// `path` as a name below the opened root; "unsafe_release_path" when it does
// not lie below it by its names alone.
Result<std::string> below(const support::BeneathDir& tree, const std::filesystem::path& path);

// The folder `path` below the root, made with its missing parents.
Result<void> make_folders_below(const support::BeneathDir& tree, const std::filesystem::path& path);

// Starts a new file that takes the name `path` (below the root) at its
// finish(); `mode` is set on its descriptor exactly (not reduced by the
// umask) before it takes the name. The file is flushed before the rename.
Result<support::BeneathNewFile> new_file_below(const support::BeneathDir& tree, const std::filesystem::path& path,
                                               mode_t mode = 0644);

// Ends a new file: flush, close, rename onto its name.
Result<void> finish_below(support::BeneathNewFile& file, const std::filesystem::path& path);

// Replaces `path` below the root with `bytes` (new file, flush, rename).
Result<void> write_file_below(const support::BeneathDir& tree, const std::filesystem::path& path,
                              std::string_view bytes, mode_t mode = 0644);

// Replaces `to` below the root with a copy of the open file `from` (read
// from its current offset to its end).
Result<void> copy_into_below(const support::BeneathDir& tree, int from, const std::filesystem::path& to,
                             mode_t mode = 0644);

// Replaces `to` below the root with a copy of the regular file `from`, also
// below the root (reached without following a link), keeping its permission
// bits.
Result<void> copy_file_below(const support::BeneathDir& tree, const std::filesystem::path& from,
                             const std::filesystem::path& to);

// Opens the file a root name names (a package file the user gives) for
// reading: a regular file, non-blocking, never through a link at its last
// name.
Result<support::OwnedFd> open_named_file(const support::RootName& file);

// Opens the regular file `path` below the root for reading (no link followed
// on the way: "release_path_is_link").
Result<support::OwnedFd> open_below(const support::BeneathDir& tree, const std::filesystem::path& path);

// Removes the one entry `path` below the root (a link as a name); missing is
// success.
Result<void> remove_below(const support::BeneathDir& tree, const std::filesystem::path& path);

// Removes `path` below the root with everything below it, descending only
// through real folders; missing is success.
Result<void> remove_tree_below(const support::BeneathDir& tree, const std::filesystem::path& path);

// Renames `from` onto `to`, both below the root.
Result<void> rename_below(const support::BeneathDir& tree, const std::filesystem::path& from,
                          const std::filesystem::path& to);

}  // namespace qor::dist
