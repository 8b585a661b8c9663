/*
 * Builds gzip-compressed tar archives in memory with libarchive, so tests need no package files on
 * disk. One helper writes a single entry; the builder calls it for each asset's records and then
 * for the extra entries, all on one writer. The writer fills a caller-owned buffer and byte count,
 * which have to outlive its close.
 */
#include "provider-host/wyk_production_adapter/unitypackage_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace qor::host::testing {

namespace {

// Null `content` makes a folder entry; a non-null pointer makes a regular file, even when the
// string is empty. ASSERT_EQ leaves only this function, so after a failure the test is marked
// failed but the caller goes on to the next entry.
void add_tar_entry(archive* a, const std::string& name, const std::string* content) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), content ? AE_IFREG : AE_IFDIR);
  archive_entry_set_perm(entry.get(), content ? 0644 : 0755);
  archive_entry_set_size(entry.get(), content ? static_cast<la_int64_t>(content->size()) : 0);
  ASSERT_EQ(archive_write_header(a, entry.get()), ARCHIVE_OK) << name << ": " << archive_error_string(a);
  if (content && !content->empty()) {
    ASSERT_EQ(archive_write_data(a, content->data(), content->size()), static_cast<la_ssize_t>(content->size()));
  }
}

}  // namespace

std::string test_guid(unsigned n) {
  // 24 + 8 digits and the terminating null: n = 1 gives 000000000000000000abcdef00000001.
  char text[33];
  std::snprintf(text, sizeof text, "%024x%08x", 0xabcdefu, n);
  return text;
}

std::string unitypackage_bytes(const std::vector<PackageAsset>& assets,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string bytes(std::size_t{1} << 20, '\0');
  std::size_t used = 0;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
  EXPECT_EQ(archive_write_add_filter_gzip(a.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_open_memory(a.get(), bytes.data(), bytes.size(), &used), ARCHIVE_OK);
  for (const PackageAsset& asset : assets) {
    add_tar_entry(a.get(), asset.guid + "/", nullptr);
    add_tar_entry(a.get(), asset.guid + "/pathname", &asset.pathname);
    const std::string meta = asset.meta.value_or("fileFormatVersion: 2\nguid: " + asset.guid + "\n");
    add_tar_entry(a.get(), asset.guid + "/asset.meta", &meta);
    if (asset.content) add_tar_entry(a.get(), asset.guid + "/asset", &*asset.content);
  }
  for (const auto& [name, content] : extra)
    add_tar_entry(a.get(), name, name.ends_with('/') ? nullptr : &content);
  // Closing flushes the compressed tail and the archive end, so `used` is final only from here and
  // the resize has to follow.
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  bytes.resize(used);
  return bytes;
}

}  // namespace qor::host::testing
