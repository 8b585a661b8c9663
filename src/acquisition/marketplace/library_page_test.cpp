/*
 * Checks the page reader against one fixture page per layout and against short inline snippets for
 * edge cases. The fixture tests compare whole LibraryItem values, so a field left out of an
 * expected item must come back absent or empty, and items and files must appear in the same order.
 * The snippets are mostly fragments, which the HTML parser wraps in html and body elements by
 * itself.
 */
#include "acquisition/marketplace/library_page.h"

#include <gtest/gtest.h>

#include "acquisition/marketplace/test_fixture_test_util.h"

namespace qor::acquisition::library_page_test {
namespace {

using testing::fixture;
using D = LibraryDownloadable;

// No expected item lists files, a shop or a variant, so the comparison also proves that the card
// reader leaves those unset.
TEST(LibraryPageTest, CardLayout) {
  auto page = parse_library_page(fixture("library_cards.html"));
  ASSERT_TRUE(page);
  std::vector<LibraryItem> want = {
      {.native_id = "101", .title = "Fluffy Ears", .brand = "Studio A", .category = "3D Models",
       .price = "1,500", .item_url = "https://market.example.com/ja/items/101",
       .thumbnail_url = "https://img.example/101.png"},
      // name of spaces only, data-origin present but empty
      {.native_id = "102"},
      // empty src ends the thumbnail search before data-lazy
      {.native_id = "103", .title = "Lazy", .item_url = "/items/103?from=lib"},
      {.native_id = "104", .thumbnail_url = "https://img.example/104.png"},
  };
  EXPECT_EQ(page->items, want);
  // The trailing space is expected: the next-page address is passed on as written, while the row
  // reader trims item addresses.
  EXPECT_EQ(page->next_page_href, "?page=2 ");
}

// File 77 appears twice for product 201 because ids are made unique per header row, and the lists
// of both rows are then joined. The bracket cases cover nesting ("a (b)"), an empty pair, a name
// that is all brackets, and a ")" without its partner. Product 0123 keeps its leading zero because
// ids stay text.
TEST(LibraryPageTest, RowLayout) {
  auto page = parse_library_page(fixture("library_rows.html"));
  ASSERT_TRUE(page);
  std::vector<LibraryItem> want = {
      {.native_id = "201",
       // both blocks after the first row, then the second row of the same product
       .downloadables = {D{"77", "base_v1.zip"}, D{"78", "Grandparent label"}, D{"77", "second copy"}},
       .title = "Avatar Base (Quest)", .shop_name = "Cool Shop",
       .shop_url = "https://cool-shop.market.example.com/", .variant_name = "PC",
       .item_url = "https://market.example.com/en/items/201",
       .thumbnail_url = "https://img.example/201.png"},
      // the shop link's first text node is white space: no shop name
      {.native_id = "202", .downloadables = {D{"80", "base_v1.zip"}}, .title = "Name",
       .shop_url = "https://other-shop.market.example.com/", .variant_name = "a (b)",
       .item_url = "/items/202"},
      {.native_id = "5", .title = "not a shop link",
       .shop_url = "https://other-shop.market.example.com/",
       .item_url = "https://market.example.com/items/5"},
      {.native_id = "0123", .title = "Name ()", .item_url = "/items/0123"},
      {.native_id = "204", .title = "(Only)", .item_url = "/items/204",
       .thumbnail_url = "https://img.example/204.png"},
      {.native_id = "205", .title = "Name )", .item_url = "/items/205"},
      {.native_id = "206", .title = "Filled later", .variant_name = "Blue", .item_url = "/items/206"},
  };
  // The size must match before the loop, which indexes the page by the expected count. Comparing
  // item by item lets a failure print its position.
  ASSERT_EQ(page->items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(page->items[i], want[i]) << i;
  EXPECT_EQ(page->next_page_href, std::nullopt);
}

// No ancestor of the button holds a ".text-14", so the search climbs through p, div, body and
// html, stops at the document and returns an empty name. The file is still listed.
TEST(LibraryPageTest, FileLabelSearchReachesTheRootOrGivesEmpty) {
  auto page = parse_library_page(
      R"(<div class="border-b"><a href="/items/1">A</a></div>
         <div><p><a class="js-download-button" data-href="/downloadables/9"></a></p></div>)");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].downloadables, (std::vector<D>{D{"9", ""}}));
}

TEST(LibraryPageTest, PageKind) {
  struct Case {
    std::string_view html;
    bool library;
    std::optional<std::string> next;
  };
  // An empty next address counts as absent, so the second case is no library page until the third
  // adds a nav-item marker. A product page root is not a marker either.
  const Case cases[] = {
      {"<a rel='next' href='/library?page=3'>next</a>", true, "/library?page=3"},
      {"<a rel='next' href=''>next</a>", false, std::nullopt},
      {"<a rel='next' href=''>next</a><a class='nav-item'>x</a>", true, std::nullopt},
      {"<div class='pager'></div>", true, std::nullopt},
      {"<ul class='market-items'></ul>", true, std::nullopt},
      // Class names compare case-sensitively, except in quirks mode (no doctype).
      {"<!DOCTYPE html><a class='NAV-ITEM'>x</a>", false, std::nullopt},
      {"<a class='NAV-ITEM'>x</a>", true, std::nullopt},
      {"<div id='items' data-product-id='5'></div>", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = parse_library_page(c.html);
    EXPECT_EQ(page.has_value(), c.library) << c.html;
    // Without this check, reading the page in the cases that expect none would dereference an
    // empty optional.
    if (page) {
      EXPECT_TRUE(page->items.empty());
      EXPECT_EQ(page->next_page_href, c.next) << c.html;
    }
  }
}

// An empty data-product-id is enough, as only its presence is tested, but the id and the attribute
// must sit on the same element.
TEST(LibraryPageTest, ProductPageTest) {
  EXPECT_TRUE(is_product_page("<div><section id=items data-product-id=''></section></div>"));
  EXPECT_FALSE(is_product_page("<section id=items></section><p data-product-id=1></p>"));
  EXPECT_FALSE(is_product_page(fixture("library_rows.html")));
}

TEST(LibraryPageTest, Helpers) {
  struct Case { std::string_view href; std::optional<std::string> want; };
  // Only the first "/items/" is considered: the 9 in the query is ignored, and
  // "/items/abc/items/5" gives nothing despite the later 5. The 30-digit id would overflow a
  // 64-bit integer, so it must stay text.
  const Case cases[] = {
      {"/items/0123", "0123"}, {"https://x/ja/items/42?x=/items/9", "42"},
      {"/items/abc/items/5", std::nullopt}, {"/items/", std::nullopt}, {"/item/5", std::nullopt},
      {"/items/123456789012345678901234567890x", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_id_from_href(c.href), c.want) << c.href;
  // This is the well-known SHA-256 test value for "abc", with the prefix added.
  EXPECT_EQ(page_sha256("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qor::acquisition
