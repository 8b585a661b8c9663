#include "acquisition/marketplace/library_observation.h"

#include <gtest/gtest.h>

namespace qor::acquisition::library_observation_test {
namespace {

const std::string kHash = "sha256:" + std::string(64, 'a');

// Price, brand and downloadables are set on the item although the builder reads none of them:
// price "100" must still leave price_amount absent and "price" in the missing fields.
TEST(LibraryObservationTest, AllFieldsOfARowItem) {
  LibraryItem item{.native_id = "42",
                   .downloadables = {{"7", "file.zip"}},
                   .title = "Hat",
                   .brand = "B",
                   .shop_name = "Shop",
                   .shop_url = "https://s.market.example.com/",
                   .variant_name = "PC",
                   .category = "Clothes",
                   .price = "100",
                   .item_url = "/ja/items/42",
                   .thumbnail_url = "https://img/42.png"};
  auto o = build_library_item_observation(item, kHash, "2026-01-02T03:04:05Z", "run-1", "gifts");
  EXPECT_EQ(o.product_id, "booth:42");
  EXPECT_EQ(o.native_product_id, "42");
  EXPECT_EQ(o.library_type, "gifts");
  EXPECT_EQ(o.variant_name, "PC");
  // The leading slash is stripped before joining, so "/ja/items/42" becomes root + "/" +
  // "ja/items/42" with a single slash between them.
  EXPECT_EQ(o.source_url, "https://market.example.com/ja/items/42");
  EXPECT_EQ(o.final_url, std::nullopt);
  EXPECT_EQ(o.status, bdl::ProductStatus::complete);
  EXPECT_EQ(o.source_locale, "ja");
  EXPECT_EQ(o.source_category, "Clothes");
  EXPECT_EQ(o.title, "Hat");
  EXPECT_EQ(o.description, std::nullopt);
  EXPECT_EQ(o.age_restriction, std::nullopt);
  EXPECT_FALSE(o.adult);
  EXPECT_EQ(o.availability, std::nullopt);
  EXPECT_EQ(o.price_amount, std::nullopt);
  EXPECT_EQ(o.price_currency, std::nullopt);
  EXPECT_EQ(o.shop_name, "Shop");
  EXPECT_EQ(o.shop_url, "https://s.market.example.com/");
  EXPECT_EQ(o.image_urls, std::vector<std::string>{"https://img/42.png"});
  EXPECT_TRUE(o.video_urls.empty());
  EXPECT_TRUE(o.subproducts.empty());
  EXPECT_EQ(o.source_published_at, std::nullopt);
  EXPECT_EQ(o.content_hash, kHash);
  EXPECT_EQ(o.observed_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(o.run_id, "run-1");
  EXPECT_EQ(o.processor_version, "catalog-sync/0.1");
  // the shop name is listed even though the item carries one
  EXPECT_EQ(o.missing_fields,
            (std::vector<std::string>{"price", "availability", "adult_badge", "shop_name"}));
}

TEST(LibraryObservationTest, SourceAddressAndLanguage) {
  struct Case {
    std::optional<std::string> item_url;
    std::string source;
    std::optional<std::string> locale;
  };
  const Case cases[] = {
      {std::nullopt, "https://market.example.com/en/items/123", "en"},
      {"https://market.example.com/zh-tw/items/123", "https://market.example.com/zh-tw/items/123", "zh-tw"},
      {"https://shop.market.example.com/items/123", "https://shop.market.example.com/items/123", std::nullopt},
      {"http://x/ko/a/en/b", "http://x/ko/a/en/b", "en"},
      {"/ja/items/7", "https://market.example.com/ja/items/7", "ja"},
      {"//items/7", "https://market.example.com/items/7", std::nullopt},
      {"items/7", "https://market.example.com/items/7", std::nullopt},
      {"HTTPS://x/en/items/7", "https://market.example.com/HTTPS://x/en/items/7", "en"},
      {"/zh-cn", "https://market.example.com/zh-cn", std::nullopt},
  };
  for (const auto& c : cases) {
    // The id 123 reaches the source address only in the case without an item_url, where the
    // builder makes "/en/items/123" itself.
    LibraryItem item{.native_id = "123", .item_url = c.item_url};
    auto o = build_library_item_observation(item, kHash, "t", std::nullopt, std::nullopt);
    EXPECT_EQ(o.source_url, c.source) << c.item_url.value_or("(none)");
    EXPECT_EQ(o.source_locale, c.locale) << c.source;
  }
}

TEST(LibraryObservationTest, MissingTitleAndImages) {
  auto o = build_library_item_observation(LibraryItem{.native_id = "1"}, kHash, "t", std::nullopt,
                                          std::nullopt);
  // The vectors compare in order, so "title" and "images" must follow the four names that are
  // listed for every item.
  EXPECT_EQ(o.missing_fields, (std::vector<std::string>{"price", "availability", "adult_badge",
                                                        "shop_name", "title", "images"}));
  EXPECT_TRUE(o.image_urls.empty());
  // Absent arguments stay absent and do not turn into empty strings.
  EXPECT_EQ(o.library_type, std::nullopt);
  EXPECT_EQ(o.run_id, std::nullopt);
}

}  // namespace
}  // namespace qor::acquisition
