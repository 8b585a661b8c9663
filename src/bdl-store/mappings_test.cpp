// Artifact product mappings and the item/product lookups.

#include "bdl-store/mappings.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl::mappings_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;
using V = std::vector<std::string>;

// Builds a distinct artifact key per letter in the stored hash form: the prefix and 64 copies of
// the letter. Letters from a to f keep it valid hex.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// Maps one pair twice with different details, then tries an unknown product and an unknown
// artifact.
TEST(ArtifactMappings, FirstMappingStaysAndRefusals) {
  auto store = memory_store();
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version) VALUES ('booth:20','20','u','complete','h','t','p')");
  // The artifact has to be registered first, since mapping refuses a hash that local_artifacts
  // does not hold.
  ASSERT_TRUE(register_local_artifact(store, {sha('a'), 1, std::nullopt, std::nullopt, "t"}));
  EXPECT_EQ(map_artifact_to_product(store, sha('a'), "booth:20", "v1", "download_adoption", "t1").value(), false);
  EXPECT_EQ(map_artifact_to_product(store, sha('a'), "booth:20", "v2", "other", "t2").value(), true);
  // Had the second call overwritten the row, this would read v2othert2. All three columns must be
  // non-null here, because joining a null with || gives null in SQLite.
  EXPECT_EQ(query_text(store, "SELECT native_subproduct_id || channel || mapped_at FROM artifact_mappings"),
            "v1download_adoptiont1");

  auto no_product = map_artifact_to_product(store, sha('a'), "booth:9", std::nullopt, std::nullopt, "t");
  ASSERT_FALSE(no_product.has_value());
  EXPECT_EQ(no_product.error().message(), "artifact mapping target booth:9 was never observed by the pipeline");
  // Both ends are unknown here, which pins down that the artifact is checked first.
  auto neither = map_artifact_to_product(store, sha('b'), "booth:9", std::nullopt, std::nullopt, "t");
  ASSERT_FALSE(neither.has_value());
  EXPECT_TRUE(neither.error().is<BdlError::UnknownArtifact>());
  // Neither the repeated mapping nor the two refusals added a row.
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM artifact_mappings"), "1");
}

// Sets up artifact a with product 20 and artifact b with products 100 and 20. Item one holds
// copies of both artifacts, item two only of b.
TEST(ArtifactMappings, LookupsBetweenItemsAndProducts) {
  auto store = memory_store();
  IdSource ids;
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version) VALUES ('booth:20','20','u','complete','h','t','p'), "
          "('booth:100','100','u','complete','h','t','p'), ('booth:5','5','u','complete','h','t','p')");
  for (char c : {'a', 'b'}) ASSERT_TRUE(register_local_artifact(store, {sha(c), 1, std::nullopt, std::nullopt, "t"}));
  ASSERT_TRUE(map_artifact_to_product(store, sha('a'), "booth:20", std::nullopt, std::nullopt, "t"));
  ASSERT_TRUE(map_artifact_to_product(store, sha('b'), "booth:100", std::nullopt, std::nullopt, "t"));
  ASSERT_TRUE(map_artifact_to_product(store, sha('b'), "booth:20", std::nullopt, std::nullopt, "t"));
  auto one = create_warehouse_item(store, ids, "1", "imported_material", "t")->warehouse_item_id;
  auto two = create_warehouse_item(store, ids, "2", "imported_material", "t")->warehouse_item_id;
  ASSERT_TRUE(add_artifact_copy(store, ids, one, sha('a'), "a", "/a", ArtifactRole::original, "t"));
  ASSERT_TRUE(add_artifact_copy(store, ids, one, sha('b'), "b", "/b", ArtifactRole::original, "t"));
  ASSERT_TRUE(add_artifact_copy(store, ids, two, sha('b'), "b", "/b", ArtifactRole::original, "t"));

  // Product 20 is reached through both artifacts in item one but is listed once. The order is that
  // of text, so booth:100 comes before booth:20.
  EXPECT_EQ(list_products_for_warehouse_item(store, one).value(), (V{"booth:100", "booth:20"}));
  EXPECT_EQ(list_products_for_warehouse_item(store, two).value(), (V{"booth:100", "booth:20"}));
  // The test does not rely on the order of the generated ids, so it sorts them to match the
  // ascending result.
  V both = {one, two};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(list_warehouse_items_for_product(store, "booth:20").value(), both);
  EXPECT_EQ(list_warehouse_items_for_product(store, "booth:100").value(), both);
  // A stored product without mappings and an item id that does not exist both give an empty list,
  // not an error.
  EXPECT_TRUE(list_warehouse_items_for_product(store, "booth:5")->empty());
  EXPECT_TRUE(list_products_for_warehouse_item(store, "whi-none")->empty());
}

}  // namespace
}  // namespace qor::bdl
