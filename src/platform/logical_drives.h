#pragma once
// Drive letters for this host, from its mounts table: the root file system
// is drive C, and each further block device that is mounted (a source under
// /dev/ other than the root's own) takes the next letter from D, in the
// order of the table, up to Z. A device mounted twice counts once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::platform {

// The drive bit mask (bit 0 is A) of a mounts table in the /proc/self/mounts
// layout ("<source> <target> <type> <options> <dump> <pass>" per line);
// 0 when nothing qualifies.
std::uint32_t drive_mask_from_mounts(std::string_view mounts);

// The drive mask of the mounts table at `path`. Fails with the operating
// system's text ("… (os error N)") when the table cannot be read, and with
// "no drive is mounted" when the mask is 0.
std::expected<std::uint32_t, std::string> read_logical_drive_mask(
    const std::filesystem::path& path = "/proc/self/mounts");

}  // namespace qor::platform
