#pragma once
// Free space on the disk a write goes to, and the room an expansion must
// leave on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qor::platform {

// The bytes the calling user may still write on the file system that holds
// `path` (statvfs: f_bavail blocks of f_frsize bytes); for a path that does
// not exist yet, those of its nearest existing ancestor. Nothing when no
// ancestor can be queried.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// The query as callers take it, so that tests can name a disk's free space.
using DiskSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The files and folders the calling user may still create on the file
// system that holds `path` (statvfs: f_favail), found as for
// available_disk_bytes; the largest value for a file system without a fixed
// number of them (f_files 0, as btrfs reports). Nothing when no ancestor can
// be queried. Taken as a DiskSpaceProbe, so tests can name it too.
std::optional<std::uint64_t> available_disk_inodes(const std::filesystem::path& path);

// What a write of known size leaves free on its disk, beyond its own bytes.
inline constexpr std::uint64_t DISK_HEADROOM_BYTES = std::uint64_t{64} << 20;

// Whether `bytes` more fit on the disk of `path` with DISK_HEADROOM_BYTES
// left free; otherwise the refusal as text ("… bytes do not fit …"), also
// when the free space cannot be queried.
std::expected<void, std::string> check_disk_room(const std::filesystem::path& path, std::uint64_t bytes,
                                                 const DiskSpaceProbe& probe = available_disk_bytes);

}  // namespace qor::platform
