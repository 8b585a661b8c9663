/*
 * Checks product page extraction against fixture pages and small inline pages. The fixture tests
 * compare complete records, from a full page through one that relies on fallbacks to a bare root.
 * The inline cases pin the two errors, the choice of offer and shop address, and the order in
 * which nested structured-data products are collected.
 */
#include "acquisition/marketplace/product_page.h"

#include <gtest/gtest.h>

#include "acquisition/marketplace/test_fixture_test_util.h"

namespace qor::acquisition::product_page_test {
namespace {

using testing::fixture;
using V = BoothVariation;

// Covers the variation rules side by side: the price "800 JPY" is split, while "¥ 1,500" and
// "1,000 jpy" stay whole with no currency. Two variations without a number are both kept.
TEST(ProductPageTest, FullPageWithStructuredData) {
  auto x = extract_booth_product(fixture("product_full.html"));
  ASSERT_TRUE(x) << display(x.error());
  BoothProductExtraction want{
      .native_id = "5150",
      .category = "3D Models",
      .title = "Fox Ears",
      .shop_name = "Fox Shop",
      .shop_url = "https://fox.market.example.com/",
      .adult = true,
      .likes = "1,234",
      .published_date = "2025/01/02 10:00",
      .price = "1500",
      .price_currency = "JPY",
      .availability = "InStock",
      .images = {"https://img.example/1.png", "https://img.example/2.png", "https://img.example/3.png"},
      .videos = {"https://cdn.example/v1.mp4", "https://cdn.example/v1.webm",
                 "https://WWW.YOUTUBE.COM/embed/abc", "https://player.vimeo.com/video/9"},
      .subproducts = {V{"available", "901", "PC version", "\u00a5 1,500", std::nullopt},
                      V{"sold_out", "902", std::nullopt, "800", "JPY"},
                      V{"available", std::nullopt, "No number", "1,000 jpy", std::nullopt},
                      V{"available", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      .description =
          "Line one line two Terms: https://vn3.org/terms Shop text A Shop text B",
      .missing = {},
  };
  // The single comparisons come first so that a failure names the field. The comparison of whole
  // records at the end also covers the fields not listed, such as price, likes and adult.
  EXPECT_EQ(x->native_id, want.native_id);
  EXPECT_EQ(x->category, want.category);
  EXPECT_EQ(x->title, want.title);
  EXPECT_EQ(x->shop_name, want.shop_name);
  EXPECT_EQ(x->shop_url, want.shop_url);
  EXPECT_EQ(x->images, want.images);
  EXPECT_EQ(x->videos, want.videos);
  EXPECT_EQ(x->subproducts, want.subproducts);
  EXPECT_EQ(x->description, want.description);
  EXPECT_EQ(x->missing, want.missing);
  EXPECT_EQ(*x, want);
}

// Here the title comes from the structured data and the description from shop text alone. The
// empty availability is a found value, so it is absent from the missing list, and shop_url has no
// entry there because it comes from a plain string brand.
TEST(ProductPageTest, AttributesWinAndFallbacksApply) {
  auto x = extract_booth_product(fixture("product_attributes_only.html"));
  ASSERT_TRUE(x);
  BoothProductExtraction want{
      .native_id = "77",
      .category = "Tools",
      .title = "LD name",
      .shop_url = "https://plain-brand.example/",
      .price = "500",
      .availability = "",
      .description = "Only shop text",
      .missing = {"shop_name", "likes", "published_date", "price_currency", "images", "videos",
                  "subproducts"},
  };
  EXPECT_EQ(*x, want);
}

// With nothing but a product id, all twelve names must appear, in the order the extraction steps
// add them. The id "abc" also shows that digits are not demanded.
TEST(ProductPageTest, BareRootMissesEverything) {
  auto x = extract_booth_product(fixture("product_bare.html"));
  ASSERT_TRUE(x);
  BoothProductExtraction want{
      .native_id = "abc",
      .missing = {"category", "title", "shop_name", "likes", "published_date", "single_price",
                  "price_currency", "availability", "images", "videos", "subproducts", "body"},
  };
  EXPECT_EQ(*x, want);
}

TEST(ProductPageTest, Errors) {
  auto no_root = extract_booth_product(fixture("library_rows.html"));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(display(no_root.error()), "no #items product root found");
  // This page has a category, an article and a title, so the absent id is the only thing that can
  // make it fail.
  auto no_id = extract_booth_product(
      "<div id=items data-shop-tracking-product-category=x><article><div class=summary><h2>T</h2>"
      "</div></article></div>");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(display(no_id.error()), "#items carries no data-product-id");
  // the first #items decides, even when a later one has the attribute
  EXPECT_FALSE(extract_booth_product("<p id=items></p><p id=items data-product-id=1></p>"));
}

// Each case is a script body with the four values that depend only on structured data here,
// because the page built around it has no price attribute.
TEST(ProductPageTest, OffersAndStructuredDataRules) {
  struct Case {
    std::string_view ld;
    std::optional<std::string> price, currency, availability, shop_url;
  };
  // In the fifth case two objects stand side by side without an array, which is not valid JSON, so
  // the script is skipped and even the price 2.5 is not found. The sixth wraps a similar pair in
  // an array: the empty brand is passed over and the numeric url becomes "3". In the second, the
  // offer is the string "x", which has no fields, and the object after it is not tried.
  const Case cases[] = {
      // an empty offers array counts as none: the next product is tried
      {R"([{"@type":"Product","offers":[]},{"@type":"Product","offers":{"price":"12.50","priceCurrency":"EUR","availability":"SoldOut"}}])",
       "12.50", "EUR", "SoldOut", std::nullopt},
      // the first array element is the offer whatever its type
      {R"({"@type":"Product","offers":["x",{"price":1}]})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"@type":"Product","offers":{"price":"","priceCurrency":7}})", std::nullopt, "7", std::nullopt, std::nullopt},
      {R"({"@type":"product","offers":{"price":1}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"@type":"Product","brand":"","offers":{"price":2.5}},{"@type":"Product","brand":{"url":3}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"([{"@type":"Product","brand":""},{"@type":"Product","brand":{"url":3}}])",
       std::nullopt, std::nullopt, std::nullopt, "3"},
      {R"({"x":{"@type":"Product","offers":{"price":2.5,"availability":"a/b/c"}}})", "2.5", std::nullopt, "c", std::nullopt},
      // numbers keep the system's JSON number text
      {R"({"@type":"Product","offers":{"price":1500.0,"priceCurrency":1e16}})", "1500.0", "1e16", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The script is placed after the root element, so these cases also rely on the search covering
    // the whole document.
    std::string page = "<div id=items data-product-id=1></div><script type='application/ld+json'>" +
                       std::string(c.ld) + "</script>";
    auto x = extract_booth_product(page);
    ASSERT_TRUE(x);
    // The script body is added to the message because the loop would otherwise not show which case
    // failed.
    EXPECT_EQ(x->price, c.price) << c.ld;
    EXPECT_EQ(x->price_currency, c.currency) << c.ld;
    EXPECT_EQ(x->availability, c.availability) << c.ld;
    EXPECT_EQ(x->shop_url, c.shop_url) << c.ld;
  }
}

TEST(ProductPageTest, CollectProductObjectsOrder) {
  // The values of n number the expected order: 1 comes before 2, which is nested in it, then 3
  // through its type array, then 4 inside an object that is not itself a product.
  auto v = *support::json::parse(
      R"([{"@type":"Product","n":1,"inner":{"@type":"Product","n":2}},{"@type":["A","Product"],"n":3},{"@type":"X","list":[{"@type":"Product","n":4}]}])");
  std::vector<support::json::Value> out;
  collect_product_objects(v, out);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)]["n"], i + 1);
  // An array has no named members, and true is neither a number nor a string, so both give none;
  // -3 is written as its JSON text.
  EXPECT_EQ(json_field_as_text(support::json::Value::array(), "x"), std::nullopt);
  EXPECT_EQ(json_field_as_text(support::json::Value{{"x", true}}, "x"), std::nullopt);
  EXPECT_EQ(json_field_as_text(support::json::Value{{"x", -3}}, "x"), "-3");
}

}  // namespace
}  // namespace qor::acquisition
