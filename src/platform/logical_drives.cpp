/*
 * Turns the text of a mounts table into a drive bit mask. The reader fetches the text and passes
 * it to the mask function, which parses every line up front and then walks the result twice, first
 * for the root and then for the devices. No state outlives a call.
 */
#include "platform/logical_drives.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file_lock.h"
#include "support/fs/foreign_files.h"

namespace qor::platform {

namespace {

// /proc/self/mounts of a machine with thousands of mounts stays well below this.
constexpr std::size_t MOUNT_TABLE_LIMIT = std::size_t{16} << 20;

struct Mount {
  std::string source;
  std::string target;
};

std::vector<Mount> parse_mounts(std::string_view text) {
  std::vector<Mount> mounts;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Mount m;
    // A line with fewer than two words, such as a blank one, is dropped.
    if (words >> m.source >> m.target) mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace

std::uint32_t drive_mask_from_mounts(std::string_view text) {
  const auto mounts = parse_mounts(text);
  std::uint32_t mask = 0;
  std::string root_source;
  // Needs its own pass: a device may be listed before the root, and the next loop must already
  // know which source to skip.
  for (const auto& m : mounts) {
    if (m.target == "/") {
      mask |= 1u << 2;
      root_source = m.source;
    }
  }
  std::vector<std::string> devices;
  unsigned next = 3;  // D
  for (const auto& m : mounts) {
    // Bit 25 is Z, the last letter.
    if (next > 25) break;
    if (!m.source.starts_with("/dev/") || m.source == root_source) continue;
    if (std::find(devices.begin(), devices.end(), m.source) != devices.end()) continue;
    devices.push_back(m.source);
    mask |= 1u << next++;
  }
  return mask;
}

std::expected<std::uint32_t, std::string> read_logical_drive_mask(const std::filesystem::path& path) {
  // The kernel's mount table, read as a file of another program: bounded,
  // never blocking.
  auto text = support::read_foreign_file(path, MOUNT_TABLE_LIMIT);
  if (!text) return std::unexpected(os_error_text(text.error().error_number != 0 ? text.error().error_number : EIO));
  const std::uint32_t mask = drive_mask_from_mounts(*text);
  if (mask == 0) return std::unexpected(std::string("no drive is mounted"));
  return mask;
}

}  // namespace qor::platform
