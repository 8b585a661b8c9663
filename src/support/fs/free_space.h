#pragma once
// The free and total space of the file system that holds a folder, as
// statvfs(2) reports it to an unprivileged user. The folder is named by the
// user or the configuration (a target folder, another program's library), so
// links on the way are followed; nothing is opened for I/O and nothing
// blocks beyond the one statvfs call. Costs one system call.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qor::support {

struct FreeSpace {
  std::uint64_t free_bytes = 0;   // available to an unprivileged user (f_bavail)
  std::uint64_t total_bytes = 0;  // the file system's size (f_blocks)
};

// The space of the file system holding `folder`; nothing when it cannot be told
// (a missing folder, an error of the call).
std::optional<FreeSpace> free_space_of(const std::filesystem::path& folder);

}  // namespace qor::support
