#pragma once
// Whole-file reads for the observations, which read small settings and
// metadata files of other programs (the Creator Companion's settings, its
// project registry). A file inside a project is no such file: it is read
// below the project's open root (BeneathDir). Such a file is opened as its
// program would (links followed), but never blocking and only when it is a
// regular file: a FIFO or a device there fails the read at once.

#include <cstddef>
#include <expected>
#include <string>

namespace qor::orchestrator {

// The most an observed file may hold (settings and version files hold a few
// KiB, a project registry a few MiB).
inline constexpr std::size_t kObservedFileLimit = std::size_t{64} << 20;

// The file's bytes, or the errno of the failed open or read: ENOENT or
// ENOTDIR for a missing file, EINVAL for a FIFO, a device or a socket,
// EISDIR for a folder, EFBIG past `limit`.
std::expected<std::string, int> read_file_bytes(const std::string& path, std::size_t limit = kObservedFileLimit);

}  // namespace qor::orchestrator
