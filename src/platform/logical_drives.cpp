#include "platform/logical_drives.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/file_lock.h"

namespace qor::platform {

namespace {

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
    if (words >> m.source >> m.target) mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace

std::uint32_t drive_mask_from_mounts(std::string_view text) {
  const auto mounts = parse_mounts(text);
  std::uint32_t mask = 0;
  std::string root_source;
  for (const auto& m : mounts) {
    if (m.target == "/") {
      mask |= 1u << 2;
      root_source = m.source;
    }
  }
  std::vector<std::string> devices;
  unsigned next = 3;  // D
  for (const auto& m : mounts) {
    if (next > 25) break;
    if (!m.source.starts_with("/dev/") || m.source == root_source) continue;
    if (std::find(devices.begin(), devices.end(), m.source) != devices.end()) continue;
    devices.push_back(m.source);
    mask |= 1u << next++;
  }
  return mask;
}

std::expected<std::uint32_t, std::string> read_logical_drive_mask(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno != 0 ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
  const std::uint32_t mask = drive_mask_from_mounts(text.str());
  if (mask == 0) return std::unexpected(std::string("no drive is mounted"));
  return mask;
}

}  // namespace qor::platform
