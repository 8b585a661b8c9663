/*
 * Runs description-link recording and the reverse link index against a store opened by
 * CatalogFixture. The first test covers how an href turns into a product id. The later ones store
 * products, record a small page or write observations and rows directly, then read the store back
 * to compare observations, link rows and terms. Products have to be stored before a page that
 * describes them is recorded, and each test builds its own fixture, so nothing carries over
 * between them.
 */
#include "acquisition/catalog/description_dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "acquisition/catalog/catalog_test_util.h"
#include "bdl-store/dependencies.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/products.h"
#include "bdl-store/terms.h"

namespace qor::acquisition::description_dependencies_test {
namespace {

using testing::CatalogFixture;

// Shaped like a real content hash, a prefix and 64 hex digits, without hashing any page. The two
// constants differ so that a test can stand for two versions of one page.
const std::string HASH1 = "sha256:" + std::string(64, '1');
const std::string HASH2 = "sha256:" + std::string(64, '2');

// Stores the minimum product a description can belong to: native id 1 becomes booth:1. The
// function returns void because ASSERT_TRUE leaves it with a plain return, which ends the helper
// but not the calling test.
void store_product(bdl::BdlStore& store, const std::string& native) {
  bdl::ProductObservation o;
  o.product_id = "booth:" + native;
  o.native_product_id = native;
  o.source_url = "https://market.example.com/en/items/" + native;
  o.content_hash = HASH1;
  o.observed_at = "2026-01-01T00:00:00.000Z";
  o.processor_version = "test";
  ASSERT_TRUE(bdl::upsert_product_observation(store, o).has_value());
}

// The description is inserted unescaped, so a test can pass anchors as markup. The page's product
// id stays 1, which matches the booth:1 that the recording tests pass in.
std::string product_page(const std::string& description) {
  return "<html><body><div id='items' data-product-id='1'><article><div "
         "class='js-market-item-detail-description description'>" +
         description + "</div></article></div></body></html>";
}

// Numbers are normalised, so 007 gives booth:7, and they must lie from 1 to 18446744073709551615,
// the largest unsigned 64-bit value; one more is refused. The host may be written in capitals but
// the scheme may not, and a port, a user part or a longer host name is refused. Surrounding
// whitespace, trailing slashes, a query and a fragment are tolerated, while a further path segment
// is not.
TEST(ProductIdFromLink, MarketplaceItemAddresses) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/items/5", "booth:5"},
      {"https://shop.market.example.com/zh-tw/items/12/?x=1#frag", "booth:12"},
      {"http://market.example.com/ja/items/3", "booth:3"},
      {"//market.example.com/items/4", "booth:4"},
      {"  https://market.example.com/en/items/007\n", "booth:7"},
      {"https://MARKET.example.com/items/5", "booth:5"},
      {"/items/5//", "booth:5"},
      {"/items/18446744073709551615", "booth:18446744073709551615"},
      {"https://market.example.com:443/items/5", std::nullopt},
      {"HTTPS://market.example.com/items/5", std::nullopt},
      {"https://user@market.example.com/items/5", std::nullopt},
      {"https://evilmarket.example.com/items/5", std::nullopt},
      {"https://market.example.com.evil.test/items/5", std::nullopt},
      {"https://market.example.com", std::nullopt},
      {"ftp://market.example.com/items/5", std::nullopt},
      {"items/5", std::nullopt},
      {"//items/5", std::nullopt},
      {"/items/0", std::nullopt},
      {"/items/18446744073709551616", std::nullopt},
      {"/items/5/reviews", std::nullopt},
      {"/items/5a", std::nullopt},
      {"/items/", std::nullopt},
      {"/fr/items/5", std::nullopt},
      {"/en/shop/items/5", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [href, id] : cases) EXPECT_EQ(product_id_from_link(href), id) << href;
}

TEST(DescriptionDependencies, LinksBecomeObservationsRowAndTerms) {
  CatalogFixture f;
  // Products 1 and 2 are stored while 3, 4 and 6 are not, so one page yields both resolved and
  // unresolved links.
  store_product(*f.bdl, "1");
  store_product(*f.bdl, "2");
  // The eight anchors leave four observations. The link to booth:1 itself drops out, the two links
  // to item 2 merge under the one that has text, the two to item 4 merge under the first text, and
  // the drive link goes to the terms.
  const std::string page = product_page(
      "<a href='/items/1'>this product</a>"
      "<a href='https://market.example.com/items/2'><img src='x.png'></a>"
      "<a href=' https://market.example.com/items/2 '>lilToon</a>"
      "<a href='/en/items/3'>Avatar base</a>"
      "<a href='/items/4'>軽量シェーダー</a><a href='/items/4'>again</a>"
      "<a href='/items/6'>POIYOMI toon</a>"
      "<a href='https://drive.google.com/file/d/abc/view'>terms</a>");
  ASSERT_TRUE(record_description_dependencies(*f.bdl, page, "booth:1", HASH1, "2026-05-01T10:00:00Z"));

  auto observations = bdl::list_product_dependency_observations(*f.bdl, "booth:1");
  ASSERT_TRUE(observations);
  ASSERT_EQ(observations->size(), 4u);
  const auto& first = (*observations)[0];
  EXPECT_EQ(first.dep_kind, "shader");
  EXPECT_EQ(first.dep_name, "lilToon");
  // The quote keeps the href as written, with its spaces, although the target was resolved from
  // the same address without them.
  EXPECT_EQ(first.raw_quote, " https://market.example.com/items/2 ");
  EXPECT_EQ(first.resolved_ref_product_id, "booth:2");
  ASSERT_TRUE(first.resolution_evidence);
  EXPECT_EQ(*first.resolution_evidence,
            (std::vector<bdl::DependencyResolutionEvidence>{
                {"lilToon", " https://market.example.com/items/2 ", "description_link", std::nullopt}}));
  EXPECT_FALSE(first.confirmed_by_human);
  EXPECT_EQ(first.source_span, "description_link");
  EXPECT_EQ(first.extraction_method, "link");
  EXPECT_EQ(first.extracted_by, DESCRIPTION_LINKS_PROCESSOR);
  EXPECT_EQ(first.processor_version, DESCRIPTION_LINKS_PROCESSOR);
  EXPECT_EQ(first.observed_at, "2026-05-01T10:00:00Z");
  EXPECT_EQ(first.content_hash, HASH1);
  // Both the Japanese text and the capitalised POIYOMI are classed as shaders; a name without such
  // a word becomes other.
  const std::pair<std::string, std::string> rest[] = {
      {"other", "Avatar base"}, {"shader", "軽量シェーダー"}, {"shader", "POIYOMI toon"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = (*observations)[i + 1];
    EXPECT_EQ(std::pair(o.dep_kind, o.dep_name), rest[i]);
    EXPECT_EQ(o.resolved_ref_product_id, std::nullopt);
    // An unresolved link may carry no evidence list or an empty one; either form is accepted.
    EXPECT_TRUE(!o.resolution_evidence || o.resolution_evidence->empty());
  }
  auto rows = bdl::list_description_links(*f.bdl);
  ASSERT_TRUE(rows);
  // The row names each target once, stored or not, and leaves out the product itself.
  EXPECT_EQ(rows->at("booth:1"), (std::vector<std::string>{"booth:2", "booth:3", "booth:4", "booth:6"}));
  auto terms = bdl::get_product_terms(*f.bdl, "booth:1");
  ASSERT_TRUE(terms);
  EXPECT_TRUE(std::any_of(terms->sources.begin(), terms->sources.end(),
                          [](const auto& s) { return s.source_id == "drive:abc"; }));

  // A second run adds a second, identical set and keeps one row.
  ASSERT_TRUE(record_description_dependencies(*f.bdl, page, "booth:1", HASH1, "2026-05-01T10:00:00Z"));
  // Observations accumulate, 4 + 4 = 8, whereas the link row is keyed by product and is replaced.
  EXPECT_EQ(bdl::list_product_dependency_observations(*f.bdl, "booth:1")->size(), 8u);
  EXPECT_EQ(bdl::list_description_links(*f.bdl)->size(), 1u);
}

TEST(DescriptionDependencies, SelfLinksOnlyAndPagesWithoutDescription) {
  CatalogFixture f;
  store_product(*f.bdl, "1");
  ASSERT_TRUE(record_description_dependencies(*f.bdl, product_page("<a href='/items/1'>me</a>"), "booth:1", HASH1,
                                              "t1"));
  // The row exists but is empty, and at() would throw if it were absent. A description that was
  // read and had no outside links therefore differs from one that was not read.
  EXPECT_EQ(bdl::list_description_links(*f.bdl)->at("booth:1"), std::vector<std::string>{});
  EXPECT_TRUE(bdl::list_dependency_observations(*f.bdl)->empty());

  // Without the description block nothing changes, not even the row.
  ASSERT_TRUE(record_description_dependencies(*f.bdl, "<div id='items'><a href='/items/2'>x</a></div>", "booth:1",
                                              HASH2, "t2"));
  EXPECT_EQ(bdl::list_description_links(*f.bdl)->at("booth:1"), std::vector<std::string>{});
  EXPECT_TRUE(bdl::list_dependency_observations(*f.bdl)->empty());
}

// booth:1 is not stored here, so its page cannot be recorded and the call reports failure.
TEST(DescriptionDependencies, UnknownDescribedProductIsStoreFailure) {
  CatalogFixture f;
  EXPECT_FALSE(record_description_dependencies(*f.bdl, product_page("<a href='/items/2'>x</a>"), "booth:1", HASH1,
                                               "t1"));
}

TEST(DescriptionLinkIndex, RowsWinAndTheLatestObservationsCount) {
  CatalogFixture f;
  for (auto n : {"1", "2", "3", "4", "5", "6"}) store_product(*f.bdl, n);
  // Writes an observation with the same processor stamps as recording does, but without a link
  // row, so that the index has to fall back on observations.
  auto observe = [&](const std::string& product, const std::string& href, const std::string& hash) {
    bdl::NewDependencyObservation o;
    o.product_id = product;
    o.dep_kind = "other";
    o.dep_name = "x";
    o.raw_quote = href;
    o.source_span = "description_link";
    o.extraction_method = "link";
    o.extracted_by = std::string(DESCRIPTION_LINKS_PROCESSOR);
    o.observed_at = "t";
    o.processor_version = std::string(DESCRIPTION_LINKS_PROCESSOR);
    o.content_hash = hash;
    ASSERT_TRUE(bdl::record_dependency_observation(*f.bdl, o));
  };
  // booth:1 has a row naming booth:2; its older observations name booth:3.
  observe("booth:1", "/items/3", HASH1);
  ASSERT_TRUE(bdl::store_description_links(*f.bdl, "booth:1", {"booth:2"}, HASH2, "t"));
  // booth:4 has no row: first hash links to 3, the later one to 5.
  observe("booth:4", "/items/3", HASH1);
  // Both observations carry the time "t", so the time cannot tell which hash is the later one.
  observe("booth:4", "/items/5", HASH2);
  // booth:6 links to itself and to 5.
  observe("booth:6", "/items/6", HASH1);
  // The hash is the same as the one before, so both links belong to one page version and count
  // together.
  observe("booth:6", "/items/5", HASH1);

  auto targets = [&](std::string_view t) { return *index_description_link_targets(*f.bdl, t); };
  EXPECT_EQ(targets("booth:2"), (std::set<std::string>{"booth:1"}));
  // booth:3 has no sources left: the row of booth:1 overrides its observation, and the second hash
  // of booth:4 replaces its first.
  EXPECT_EQ(targets("booth:3"), (std::set<std::string>{}));
  EXPECT_EQ(targets("booth:5"), (std::set<std::string>{"booth:4", "booth:6"}));
  EXPECT_EQ(targets("booth:6"), (std::set<std::string>{}));
}

}  // namespace
}  // namespace qor::acquisition
