#pragma once
// Files of other programs that we only read: Unity Hub's and Steam's
// settings, the Creator Companion's home, /proc and /etc. Those programs keep
// their files where they like (a link to another disk is theirs to make), so
// names are resolved as those programs resolve them: links are followed. What
// this reader refuses is what could hold or swamp the caller:
// - nothing blocks: files are opened O_NONBLOCK | O_NOCTTY, so a FIFO or a
//   terminal at the name never holds the open, and they must be regular files
//   by fstat (a FIFO, a device such as /dev/zero, a socket or a folder is
//   refused before any byte is read);
// - every read stops at the caller's limit, one byte past it telling a file
//   of exactly `limit` bytes from a longer one (/proc files, which report a
//   size of 0, are read to their end within the limit);
// - every listing stops at the caller's count of entries.
// Nothing here writes. Trees we act in (projects, the data folder, the
// warehouse) are meant to be read through BeneathDir, which follows no link;
// a caller that still names a file inside a tree by its whole path and
// reads or examines it through these calls gets the system's resolution of
// that path, every link on the way followed. Every call runs on the caller's thread and costs
// one open (or stat) and the reads of at most `limit` bytes.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::support {

// The regular file `path`, opened as described above (links followed).
// Errors are UntrustedReadError's kinds: not_found, not_regular, io (never
// `link`: a link is followed).
std::expected<UntrustedFile, UntrustedReadError> open_foreign_file(const std::filesystem::path& path);

// The whole of the regular file `path`, at most `limit` bytes (too_large past it).
std::expected<std::string, UntrustedReadError> read_foreign_file(const std::filesystem::path& path,
                                                                 std::size_t limit);

// What `path` is, links followed (stat(2)); nothing when it does not exist
// (ENOENT, ENOTDIR on the way); other failures are io.
std::expected<std::optional<struct stat>, UntrustedReadError> foreign_status(const std::filesystem::path& path);

// What `path` itself is, a link reported as one (lstat(2)); nothing when missing.
std::expected<std::optional<struct stat>, UntrustedReadError> foreign_link_status(const std::filesystem::path& path);

// The target text of the link `path` (readlink(2)), such as /proc/<pid>/exe.
std::expected<std::string, UntrustedReadError> read_foreign_link(const std::filesystem::path& path);

// The entries of the folder `path` (links on the way followed), "." and ".."
// left out, in listing order, each typed without following a link at the
// entry itself. More than `max_entries` entries is too_large: the caller
// gets no partial listing it could take for the whole.
std::expected<std::vector<BeneathEntry>, UntrustedReadError> list_foreign_folder(const std::filesystem::path& path,
                                                                                 std::size_t max_entries);

// The file system that holds `path`, or its nearest existing ancestor when
// `path` is yet to be made (statvfs(2), links followed); nothing when no
// ancestor answers. For free-space checks before a write: the figures are
// the kernel's, read without opening anything.
std::optional<struct statvfs> foreign_file_system(const std::filesystem::path& path);

// /dev/null, open for reading and writing (O_CLOEXEC): what a child's
// standard stream is tied to when the caller wants none. -1 on failure.
OwnedFd open_null_device();

}  // namespace qor::support
