/*
 * Gives tests a temporary directory with a store opened inside it, plus helpers to write, read and
 * list files. The constructor makes the directory tree and opens the database; the destructor
 * deletes all of it. store_copy puts the bytes on disk first, then records their digest, size and
 * path in the store, so both describe the same content.
 */
#include "acquisition/warehouse/warehouse_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bdl-store/artifacts.h"
#include "support/digest.h"

namespace qor::acquisition::testing {

WarehouseFixture::WarehouseFixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-warehouse-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in pattern's own buffer, giving each fixture a separate
  // directory.
  dir = ::mkdtemp(pattern.data());
  root = dir / "warehouse";
  staging = dir / "downloads-staging";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(staging);
  auto s = bdl::open_bdl_store_at(qor::support::RootName::named(dir), "bdl.db");
  EXPECT_TRUE(s.has_value());
  store = std::make_shared<bdl::BdlStore>(std::move(*s));
}

WarehouseFixture::~WarehouseFixture() {
  // With an error_code, a failed removal is ignored rather than thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bdl::ArtifactCopy WarehouseFixture::store_copy(const std::string& relative, const std::string& bytes,
                                               const std::string& kind) {
  // Created first because its folder_name is part of the file's path.
  auto item = bdl::create_warehouse_item(*store, bdl::IdSource{}, "Item", kind, "2026-01-02T03:04:05.006Z");
  EXPECT_TRUE(item.has_value());
  const auto path = root / item->folder_name / relative;
  write_file(path, bytes);
  const std::string sha = support::sha256_prefixed(bytes);
  EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, static_cast<std::int64_t>(bytes.size()), std::nullopt,
                                                    std::nullopt, "2026-01-02T03:04:05.006Z"})
                  .has_value());
  auto copy = bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, sha, relative, path.string(),
                                     bdl::ArtifactRole::original, "2026-01-02T03:04:05.006Z");
  EXPECT_TRUE(copy.has_value());
  return *copy;
}

std::vector<std::string> WarehouseFixture::tree(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that can't be opened yields the end iterator, hence an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  }
  // Directory iteration order is unspecified; sorting makes results comparable.
  std::ranges::sort(out);
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes can be read back on
  // return.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qor::acquisition::testing
