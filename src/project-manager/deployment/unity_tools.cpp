/*
 * Supplies the shared parts of a Unity install: pins filled from build-time macros, a signer
 * check, drive-path mapping, size-bounded hashing and path joining. The signer check and the drive
 * map are handed out as callables, so other implementations can take their place. Hashing by path
 * opens the file and passes it to the overload for an open file, which holds the size rules. No
 * state is kept between calls.
 */
#include "project-manager/deployment/unity_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installers/unity_build_settings.h"
#include "support/digest.h"
#include "project-manager/installers/installer_signer.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

UnityPins unity_build_pins() {
  UnityPins p;
  p.cdn_host = QOR_UNITY_CDN_HOST;
  p.china_cdn_host = QOR_UNITY_CHINA_CDN_HOST;
  p.download_host = QOR_UNITY_DOWNLOAD_HOST;
  p.china_download_host = QOR_UNITY_CHINA_DOWNLOAD_HOST;
  p.china_domain = QOR_UNITY_CHINA_DOMAIN;
  p.web_host = QOR_UNITY_WEB_HOST;
  p.mirror_host = QOR_UNITY_MIRROR_HOST;
  p.global_signers = QOR_UNITY_SIGNERS;
  p.china_signers = QOR_UNITY_CHINA_SIGNERS;
  p.cli_sha256 = QOR_UNITY_CLI_SHA256;
  p.editor_md5_global = QOR_UNITY_EDITOR_MD5_GLOBAL;
  p.editor_md5_china = QOR_UNITY_EDITOR_MD5_CHINA;
  p.cli_checksum = QOR_UNITY_CLI_CHECKSUM;
  return p;
}

SignerCheck system_signer_check() {
  return [](const std::filesystem::path& file, std::span<const std::string> names) {
    return check_installer_signer(file, names);
  };
}

// The name resolves only while the descriptor stays open, and only within the process that holds
// it.
std::filesystem::path open_file_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

std::optional<std::filesystem::path> map_drive(std::string_view windows_path,
                                               const std::vector<std::pair<char, std::filesystem::path>>& drives) {
  if (windows_path.starts_with('/')) return std::filesystem::path(windows_path);
  // The shortest accepted form is a bare drive root such as "D:\"; "D:" and "D:Unity" name no
  // absolute place and give none.
  if (windows_path.size() < 3 || windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/')) {
    return std::nullopt;
  }
  char letter = windows_path[0];
  // Only the letter of the path is folded to upper case, so a table entry with a lower-case letter
  // never matches.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  for (const auto& [drive, folder] : drives) {
    if (drive != letter) continue;
    std::string rest(windows_path.substr(3));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    // With D mapped to "/mnt/d", "d:\Unity\2022" becomes "/mnt/d/Unity/2022". A bare root returns
    // the folder itself, because joining an empty rest would add a trailing separator.
    return rest.empty() ? folder : folder / rest;
  }
  return std::nullopt;
}

}  // namespace

HostPath host_path_from(std::vector<std::pair<char, std::filesystem::path>> drives) {
  // The callable owns the drive table, so it stays valid after the caller's vector is gone.
  return [drives = std::move(drives)](std::string_view windows_path) { return map_drive(windows_path, drives); };
}

HostPath system_host_path() { return host_path_from({{'C', std::filesystem::path("/")}}); }

std::optional<std::string> sha256_of_sized_file(const std::filesystem::path& path, std::uint64_t min_size,
                                                std::uint64_t max_size) {
  // An installed tool's file: links followed, but never a FIFO or a device.
  auto file = support::open_foreign_file(path);
  if (!file) return std::nullopt;
  return sha256_of_sized_file(*file, min_size, max_size);
}

std::optional<std::string> sha256_of_sized_file(const support::UntrustedFile& file, std::uint64_t min_size,
                                                std::uint64_t max_size) {
  if (file.size() < min_size || file.size() > max_size) return std::nullopt;
  support::Hasher hasher(support::DigestAlgorithm::sha256);
  constexpr std::size_t kBlock = 65536;
  std::uint64_t total = 0;
  for (;;) {
    const std::string block = file.read_at(total, kBlock);
    if (block.empty()) break;
    total += block.size();
    // Checked before the block is hashed, so a file that grows during the read cannot keep the
    // loop going past the limit.
    if (total > max_size) return std::nullopt;
    hasher.update(block.data(), block.size());
  }
  // An empty block ends the loop whatever its cause, so this comparison is what tells a full read
  // from one cut short.
  if (total != file.size()) return std::nullopt;
  return hasher.finish_hex();
}

std::string root_join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (base.starts_with('/')) {
    if (out.back() != '/') out += '/';
    return out += name;
  }
  // An empty base gets no separator and yields just the name. "D:\Unity" with "Editor/Unity.exe"
  // gives "D:\Unity\Editor\Unity.exe".
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  for (char c : name) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace qor::pm
