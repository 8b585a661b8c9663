#include "store_seed.h"

#include <gtest/gtest.h>

#include "bdl-store/store.h"

namespace qor::e2e {

void seed_product_7(const std::filesystem::path& data, const std::vector<bdl::DownloadableObservation>& files) {
  auto store = bdl::open_bdl_store_file((data / "bdl" / "bdl.db").string());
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

}  // namespace qor::e2e
