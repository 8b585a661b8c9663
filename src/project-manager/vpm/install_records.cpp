#include "project-manager/vpm/install_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "project-manager/vpm/vpm_files.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::pm::vpm {
namespace {

// Adds `text` to `hasher` as its length (64-bit little-endian) and bytes, so
// no two sequences of names run together alike.
void add_sized_text(support::Hasher& hasher, std::string_view text) {
  unsigned char size[8];
  for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(text.size()) >> (8 * i)) & 0xff);
  hasher.update(size, sizeof size);
  hasher.update(text);
}

// The SHA-256 of the open file `fd`, raw.
std::expected<std::string, int> install_file_sha256(int fd) {
  support::Hasher hasher;
  constexpr std::size_t kChunk = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return hasher.finish_bytes();
    hasher.update(buffer.get(), static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> install_digest_below(const support::BeneathDir& folder, const std::string& prefix,
                                              support::Hasher& source, support::Hasher& content) {
  auto entries = folder.list();
  if (!entries) return std::unexpected("reading " + folder.path().string() + ": " + entries.error().message);
  std::sort(entries->begin(), entries->end(),
            [](const support::BeneathEntry& a, const support::BeneathEntry& b) { return a.name < b.name; });
  for (const support::BeneathEntry& entry : *entries) {
    const std::string relative = prefix + entry.name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto inner = folder.open_folder(entry.name);
      if (!inner) return std::unexpected("reading " + (folder.path() / entry.name).string() + ": " + inner.error().message);
      for (support::Hasher* h : {&source, &content}) {
        h->update("d", 1);
        add_sized_text(*h, relative);
      }
      if (auto walked = install_digest_below(*inner, relative + "/", source, content); !walked) return walked;
    } else if (entry.type == support::BeneathEntryType::regular) {
      auto in = folder.open_for_reading(entry.name);
      if (!in) {
        if (in.error().error_number == EINVAL) continue;  // a FIFO or a device swapped in: a copy leaves it out
        return std::unexpected("reading " + (folder.path() / entry.name).string() + ": " +
                               std::strerror(in.error().error_number));
      }
      auto bytes = install_file_sha256(in->get());
      if (!bytes) return std::unexpected("reading " + (folder.path() / entry.name).string() + ": " + std::strerror(bytes.error()));
      const bool editors_own = entry.name.ends_with(".meta");
      for (support::Hasher* h : {&source, &content}) {
        if (h == &content && editors_own) continue;
        h->update("f", 1);
        add_sized_text(*h, relative);
        h->update(*bytes);
      }
    }
  }
  return {};
}

std::string install_record_name(std::string_view package_id) {
  return std::string(kInstallRecordsFolder) + "/" + support::sha256_hex(package_id) + ".json";
}

}  // namespace

std::expected<TreeDigests, std::string> package_folder_digests(const support::BeneathDir& folder) {
  support::Hasher source;
  support::Hasher content;
  static constexpr std::string_view kHead("qor-install-tree-v1\0", 20);
  source.update(kHead);
  content.update(kHead);
  if (auto walked = install_digest_below(folder, "", source, content); !walked) return std::unexpected(walked.error());
  return TreeDigests{"sha256:" + source.finish_hex(), "sha256:" + content.finish_hex()};
}

std::optional<InstallRecord> read_install_record(const support::BeneathDir& project, std::string_view package_id) {
  auto text = read_project_file(project, install_record_name(package_id), 64 * 1024);
  if (!text) return std::nullopt;
  auto record = codec::decode_text<InstallRecord>(*text);
  if (!record || record->schema_version != 1 || record->package_id != package_id) return std::nullopt;
  return std::move(*record);
}

bool record_is_of(const InstallRecord& record, const support::BeneathDir& folder) {
  struct stat status {};
  if (::fstat(folder.fd(), &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == record.device &&
         static_cast<std::uint64_t>(status.st_ino) == record.inode;
}

std::expected<void, std::string> write_install_record(const support::BeneathDir& project, const InstallRecord& record) {
  auto folder = project.make_folders(kInstallRecordsFolder);
  if (!folder) return std::unexpected(folder.error().message);
  if (auto written = project.write_file(install_record_name(record.package_id),
                                        support::json::write_pretty(codec::encode(record)) + "\n");
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace qor::pm::vpm
