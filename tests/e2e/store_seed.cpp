/*
 * Fills a provider's data folder through the bdl store functions themselves, so the rows are in
 * place without a request having been sent. Both functions open bdl.db under data/bdl and hold the
 * store only for the call. The entry seeding works in a fixed order: tree, item, package file,
 * digest, artifact, copy, because later steps use the folder name, id or digest that earlier ones
 * produced. Failed steps are reported through gtest.
 */
#include "store_seed.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::e2e {

void seed_product_7(const std::filesystem::path& data, const std::vector<bdl::DownloadableObservation>& files) {
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(data / "bdl"), "bdl.db");
  // ASSERT returns from this function only, which has to be void for that; the calling test
  // carries on.
  ASSERT_TRUE(store.has_value());
  bdl::ProductObservation o;
  o.product_id = "booth:7";
  o.native_product_id = "7";
  o.source_url = "https://market.example.com/en/items/7";
  o.status = bdl::ProductStatus::complete;
  o.title = "Item 7";
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "2026-01-02T03:04:05.006Z";
  o.processor_version = "catalog-1";
  EXPECT_TRUE(bdl::upsert_product_observation(*store, o).has_value());
  EXPECT_TRUE(
      bdl::upsert_product_downloadables(*store, "booth:7", files, "2026-01-02T03:04:05.006Z", std::nullopt, std::nullopt)
          .has_value());
}

std::string seed_generate_vpm_entry(const std::filesystem::path& data, const std::filesystem::path& warehouse,
                                    const std::filesystem::path& scratch, const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& assets) {
  namespace fs = std::filesystem;
  const fs::path tree = scratch / ("tree-" + name);
  int n = 0;
  for (const auto& [pathname, content] : assets) {
    // Each asset gets a directory of its own, holding its target path in "pathname" and its bytes
    // in "asset": the second asset lands in g1/pathname and g1/asset.
    const std::string guid = "g" + std::to_string(n++);
    test_support::write_file(tree / guid / "pathname", pathname);
    test_support::write_file(tree / guid / "asset", content);
  }
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(data / "bdl"), "bdl.db");
  EXPECT_TRUE(store.has_value());
  // EXPECT only records the failure, so this return keeps the empty result from being dereferenced
  // below.
  if (!store) return "";
  auto item = bdl::create_warehouse_item(*store, bdl::IdSource{}, name, "imported_material", "2026-01-02T03:04:05.006Z");
  EXPECT_TRUE(item.has_value());
  if (!item) return "";
  EXPECT_TRUE(bdl::set_item_artifact_mode(*store, item->warehouse_item_id, bdl::ArtifactMode::generate_vpm));
  // The store supplies folder_name, so the item has to exist before its package can be placed.
  const fs::path original = warehouse / item->folder_name / (name + ".unitypackage");
  fs::create_directories(original.parent_path());
  EXPECT_EQ(std::system(("tar czf '" + original.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  // The digest is taken from the finished archive: tar stores modification times, so equal assets
  // can still pack to different bytes.
  const std::string sha = support::sha256_prefixed(test_support::read_file(original));
  EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, static_cast<std::int64_t>(fs::file_size(original)),
                                                    std::nullopt, std::nullopt, "2026-01-02T03:04:05.006Z"}));
  EXPECT_TRUE(bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, sha, name + ".unitypackage",
                                     original.string(), bdl::ArtifactRole::original, "2026-01-02T03:04:05.006Z"));
  return item->warehouse_item_id;
}

}  // namespace qor::e2e
