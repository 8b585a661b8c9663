/*
 * Turns one statvfs answer into the bytes or inodes the calling user may still take, and refuses a
 * write that would eat into the headroom. A failed query travels up as nullopt and ends as a
 * refusal.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include "support/fs/foreign_files.h"

#include <cerrno>
#include <limits>

namespace qor::platform {

namespace {

// statvfs of `path`, or of its nearest existing ancestor.
std::optional<struct statvfs> file_system_of(const std::filesystem::path& path) {
  return support::foreign_file_system(path);
}

}  // namespace

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  const auto st = file_system_of(path);
  if (!st) return std::nullopt;
  // Both factors are 64 bits wide before multiplying: 2,000,000 blocks of 4096 bytes give
  // 8,192,000,000, which 32 bits could not hold.
  return std::uint64_t{st->f_bavail} * std::uint64_t{st->f_frsize};
}

std::optional<std::uint64_t> available_disk_inodes(const std::filesystem::path& path) {
  const auto st = file_system_of(path);
  if (!st) return std::nullopt;
  if (st->f_files == 0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t{st->f_favail};
}

std::expected<void, std::string> check_disk_room(const std::filesystem::path& path, std::uint64_t bytes,
                                                 const DiskSpaceProbe& probe) {
  // Probed once, so test and message share one figure: of 70,000,000 free, 67,108,864 stay
  // reserved and at most 2,891,136 pass.
  const auto available = probe(path);
  if (!available) return std::unexpected("the free space of the disk cannot be read");
  // Compared without the sum, which could wrap.
  if (*available < DISK_HEADROOM_BYTES || *available - DISK_HEADROOM_BYTES < bytes) {
    return std::unexpected(std::to_string(bytes) + " bytes do not fit in the " + std::to_string(*available) +
                           " bytes free on the disk less " + std::to_string(DISK_HEADROOM_BYTES) + " kept free");
  }
  return {};
}

}  // namespace qor::platform
