/*
 * Checks that marketplace records survive encoding and decoding, and that their encoded text keeps
 * its exact form. Records for the round trips come from running the real page readers over fixture
 * pages, so full and sparse records are both covered. The wire form test builds its records by
 * hand and compares whole strings.
 */
#include "acquisition/marketplace/marketplace_codec.h"

#include <gtest/gtest.h>

#include "acquisition/marketplace/test_fixture_test_util.h"

namespace qor::acquisition::marketplace_codec_test {
namespace {

using testing::fixture;

// Takes a record through both routes, JSON text and the in-memory value, since each has its own
// pair of codec calls. A failed ASSERT leaves only this helper, so the caller goes on to its next
// record.
template <class T>
void expect_round_trip(const T& v) {
  auto text = codec::encode_text(v);
  auto back = codec::decode_text<T>(text);
  ASSERT_TRUE(back) << back.error().message << "\n" << text;
  EXPECT_EQ(*back, v);
  auto from_value = codec::decode<T>(codec::encode(v));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, v);
}

TEST(MarketplaceCodecTest, RecordsRoundTrip) {
  expect_round_trip(*parse_library_page(fixture("library_rows.html")));
  expect_round_trip(*parse_library_page(fixture("library_cards.html")));
  expect_round_trip(*extract_booth_product(fixture("product_full.html")));
  expect_round_trip(*extract_booth_product(fixture("product_bare.html")));
  expect_round_trip(*read_search_page("q", fixture("search_cards.html")));
  auto links = find_terms_links(fixture("product_terms.html"));
  ASSERT_TRUE(links);
  for (const auto& s : *links) expect_round_trip(s);
}

TEST(MarketplaceCodecTest, WireForms) {
  LibraryPage page{{LibraryItem{.native_id = "1", .downloadables = {{"5", "a.zip"}}, .title = "T"}},
                   std::nullopt};
  // The whole string is compared, so this fixes key order and the nulls as well as the values: an
  // item with only a title set still writes the other eight optional keys.
  EXPECT_EQ(codec::encode_text(page),
            R"({"items":[{"native_id":"1","downloadables":[{"downloadable_id":"5","name":"a.zip"}],)"
            R"("title":"T","brand":null,"shop_name":null,"shop_url":null,"variant_name":null,)"
            R"("category":null,"price":null,"item_url":null,"thumbnail_url":null}],"next_page_href":null})");
  TermsSource s{"docs:D", "docs", "https://docs.google.com/document/d/D/edit", "D"};
  EXPECT_EQ(codec::encode_text(s),
            R"({"source_id":"docs:D","source_kind":"docs","source_url":"https://docs.google.com/document/d/D/edit","google_file_id":"D"})");
}

}  // namespace
}  // namespace qor::acquisition
