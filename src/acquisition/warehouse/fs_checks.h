#pragma once
// The file-system checks every warehouse writer makes: canonical paths
// (realpath), containment by whole path components, what a path is without
// following links, and the read and copy steps that never follow a link or
// block on a pipe. A "link" here is anything lstat calls neither a regular
// file nor a folder (symbolic links, pipes, sockets, devices). Nothing here
// changes the file system: writers create, rename and remove below an opened
// root through support/beneath_root.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fs/beneath_root.h"
#include "support/fs/owned_fd.h"

namespace qor::acquisition {

namespace fs = std::filesystem;

// The canonical absolute form of an existing path, every link resolved.
std::expected<fs::path, std::error_code> canonical_path(const fs::path& path);

// True when `inner` equals `root` or lies below it, compared by whole
// components; both are expected canonical.
bool path_within(const fs::path& inner, const fs::path& root);
// path_within, but `root` itself does not count.
bool path_strictly_within(const fs::path& inner, const fs::path& root);

enum class NodeKind { missing, file, folder, link };

// Opens a regular file of another tree the user named (an import's source)
// for reading, links followed as that tree's owner made them; a pipe or
// device is refused (EINVAL) without blocking. The descriptor blocks.
std::expected<support::OwnedFd, std::error_code> open_regular_for_read(const fs::path& path);

// Trees we act in (the warehouse, its staging folder) are reached from their
// open root: a stored path of one of their files (a copy's stored path, a
// staged download) is turned into a name below the root, and every name of
// it is then resolved without following a link (ELOOP for one on the way or
// at the name).

// `stored` (its text up to a NUL, as the system would see it) relative to
// `root`, when it lies below the root's path as named or as resolved;
// EINVAL otherwise. Nothing below the root is looked at.
std::expected<std::string, support::BeneathError> stored_below(const support::BeneathDir& root, const fs::path& stored);

// What `relative` below `root` is; a link at the name is `link`, one on the
// way ELOOP.
std::expected<NodeKind, std::error_code> node_kind_below(const support::BeneathDir& root, std::string_view relative);

// The size of the regular file `relative` below `root` (EISDIR for a folder,
// ELOOP for a link, ENOENT when missing).
std::expected<std::uint64_t, std::error_code> file_size_below(const support::BeneathDir& root,
                                                              std::string_view relative);

// Opens the regular file `relative` below `root` for reading, no link
// followed, never blocking on a FIFO; the descriptor blocks.
std::expected<support::OwnedFd, std::error_code> open_regular_below(const support::BeneathDir& root,
                                                                    std::string_view relative);

// Reads up to `size` bytes, retrying on EINTR; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);
// Copies `in` to `out` with support::copy_file_bytes and flushes `out` to
// disk; returns the bytes copied.
std::expected<std::uint64_t, std::error_code> copy_stream(int in, int out);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string lossy_text(const fs::path& path);

// Nanoseconds since 1970 by the system clock; 0 before 1970.
std::uint64_t nanos_now();
// nanos_now() in lowercase hexadecimal, zero-padded to `width` digits.
std::string nanos_hex(int width);

// $TMPDIR when set and not empty, else /tmp.
fs::path system_temp_folder();

// The text an I/O error shows ("No such file or directory (os error 2)").
std::string io_error_text(const std::error_code& ec);

}  // namespace qor::acquisition
