#include "project-manager/vpm/install_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "project-manager/vpm/vpm_files.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::pm::vpm {
namespace {

// Adds `value` to `hasher` as 8 bytes, little-endian.
void add_number(support::Hasher& hasher, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
  hasher.update(bytes, sizeof bytes);
}

// Adds `text` as its length and its bytes, so no two sequences of names run
// together alike.
void add_sized_text(support::Hasher& hasher, std::string_view text) {
  add_number(hasher, text.size());
  hasher.update(text);
}

std::uint64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::expected<void, std::string> stamp_below(const support::BeneathDir& folder, const std::string& prefix,
                                             bool without_meta, TreeStamper& stamper) {
  auto entries = folder.list();
  if (!entries) return std::unexpected("reading " + folder.path().string() + ": " + entries.error().message);
  std::sort(entries->begin(), entries->end(),
            [](const support::BeneathEntry& a, const support::BeneathEntry& b) { return a.name < b.name; });
  for (const support::BeneathEntry& entry : *entries) {
    const std::string relative = prefix + entry.name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto inner = folder.open_folder(entry.name);
      if (!inner) return std::unexpected("reading " + (folder.path() / entry.name).string() + ": " + inner.error().message);
      stamper.folder(relative);
      if (auto walked = stamp_below(*inner, relative + "/", without_meta, stamper); !walked) return walked;
    } else if (entry.type == support::BeneathEntryType::regular) {
      if (without_meta && entry.name.ends_with(".meta")) continue;
      auto st = folder.entry_status(entry.name);
      if (!st) return std::unexpected("examining " + (folder.path() / entry.name).string() + ": " + st.error().message);
      // A name that is no longer a regular file is left out, as a copy
      // would leave it out.
      if (S_ISREG(st->st_mode)) stamper.file(relative, *st);
    }
  }
  return {};
}

std::string install_record_name(std::string_view package_id) {
  return std::string(kInstallRecordsFolder) + "/" + support::sha256_hex(package_id) + ".json";
}

}  // namespace

TreeStamper::TreeStamper() { hasher_.update(std::string_view("qor-install-stamp-v1\0", 21)); }

void TreeStamper::folder(std::string_view relative) {
  hasher_.update("d", 1);
  add_sized_text(hasher_, relative);
}

void TreeStamper::file(std::string_view relative, const struct stat& status) {
  hasher_.update("f", 1);
  add_sized_text(hasher_, relative);
  add_number(hasher_, static_cast<std::uint64_t>(status.st_size));
  add_number(hasher_, static_cast<std::uint64_t>(status.st_dev));
  add_number(hasher_, static_cast<std::uint64_t>(status.st_ino));
  add_number(hasher_, nanoseconds(status.st_mtim));
  add_number(hasher_, nanoseconds(status.st_ctim));
}

std::string TreeStamper::finish() { return "sha256:" + hasher_.finish_hex(); }

std::expected<std::string, std::string> tree_stamp(const support::BeneathDir& folder, bool without_meta) {
  TreeStamper stamper;
  if (auto walked = stamp_below(folder, "", without_meta, stamper); !walked) return std::unexpected(walked.error());
  return stamper.finish();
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
                                        support::json::write_pretty(codec::encode(record)) + "\n", 0644,
                                        // A record lost to a crash only makes the copy one not known
                                        // to be ours, which is kept rather than deleted.
                                        false);
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace qor::pm::vpm
