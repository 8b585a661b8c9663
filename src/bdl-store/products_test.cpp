// Product observations (validation, merge, search text, memberships, the
// catalog revision), downloadables and the product look-ups.

#include "bdl-store/products.h"

#include <gtest/gtest.h>

#include <functional>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::products_test {
namespace {

using testing::exec_ok;
using testing::observation;
using testing::query_text;

// One row of the table below. `change` alters an observation that is valid as it stands, and
// `reason` is the whole text expected after the "invalid product observation: " prefix, so
// rewording a message means changing it here too.
struct ValidationCase {
  const char* name;
  std::function<void(ProductObservation&)> change;
  const char* reason;  // nullptr: accepted
};

// Each row starts from observation("1") and sets only the fields its rule looks at. Reasons are
// compared for equality, not searched for, so a row that breaks an earlier rule by accident fails
// the test.
const ValidationCase kValidation[] = {
    {"valid", [](auto&) {}, nullptr},
    {"leading_zero_native_id",
     [](auto& o) {
       // A leading zero is accepted as long as both parts carry it.
       o.product_id = "booth:0123";
       o.native_product_id = "0123";
     },
     nullptr},
    {"upper_case_hex_digits", [](auto& o) { o.content_hash = "sha256:" + std::string(64, 'F'); }, nullptr},
    {"empty_library_type", [](auto& o) { o.library_type = ""; },
     "library_type must be bought|gifts|free_downloads or null"},
    {"wishlist", [](auto& o) { o.library_type = "wishlist"; },
     "library_type must be bought|gifts|free_downloads or null"},
    {"letters_in_native_id",
     [](auto& o) {
       // Both parts agree here, so only the demand for digits can refuse the row.
       o.product_id = "booth:12a";
       o.native_product_id = "12a";
     },
     "product identity must be booth:<native digits> with both parts agreeing"},
    {"empty_native_id",
     [](auto& o) {
       // Two empty parts agree as well; an identity without a single digit is still refused.
       o.product_id = "booth:";
       o.native_product_id = "";
     },
     "product identity must be booth:<native digits> with both parts agreeing"},
    {"parts_disagree",
     [](auto& o) {
       // Each part is well formed on its own, and only the comparison of 12 with 13 fails.
       o.product_id = "booth:12";
       o.native_product_id = "13";
     },
     "product identity must be booth:<native digits> with both parts agreeing"},
    {"blank_source_url", [](auto& o) { o.source_url = " \t\u3000"; }, "source url"},
    {"upper_case_prefix", [](auto& o) { o.content_hash = "SHA256:" + std::string(64, 'a'); },
     "content hash must be sha256:<64 hex>"},
    {"63_digits", [](auto& o) { o.content_hash = "sha256:" + std::string(63, 'a'); },
     "content hash must be sha256:<64 hex>"},
    {"non_hex_digit", [](auto& o) { o.content_hash = "sha256:" + std::string(63, 'a') + "g"; },
     "content hash must be sha256:<64 hex>"},
    {"blank_processor_version", [](auto& o) { o.processor_version = "   "; },
     "observed_at and processor_version are required evidence"},
    {"empty_observed_at", [](auto& o) { o.observed_at = ""; },
     "observed_at and processor_version are required evidence"},
    {"amount_without_currency", [](auto& o) { o.price_amount = "1000"; },
     "price amount and currency are admitted or rejected as a pair"},
    {"subproduct_with_only_currency",
     [](auto& o) {
       // The product's own price is a complete pair, which leaves the subproduct's lone currency
       // as the only cause of the refusal.
       o.price_amount = "1000";
       o.price_currency = "JPY";
       o.subproducts.push_back({.price_currency = "JPY"});
     },
     "subproduct price amount and currency are admitted or rejected as a pair"},
    // Rules are checked in order: the library type before the identity.
    {"first_rule_wins",
     [](auto& o) {
       // Three fields are broken at once, and only the library type may be reported.
       o.library_type = "x";
       o.native_product_id = "x";
       o.source_url = "";
     },
     "library_type must be bought|gifts|free_downloads or null"},
};

class ProductValidation : public ::testing::TestWithParam<ValidationCase> {};

// An accepted row must return revision 1, the first one a new store gives out. A refused row must
// leave no product and no revision entry at all: the count is 0 and the key itself is absent,
// which query_text shows as "<no row>".
TEST_P(ProductValidation, RefusesWithTheFirstBrokenRuleAndWritesNothing) {
  const auto& c = GetParam();
  auto store = testing::memory_store();
  auto o = observation("1");
  c.change(o);
  auto r = upsert_product_observation(store, o);
  if (!c.reason) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 1);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<BdlError::InvalidObservation>());
  EXPECT_EQ(r.error().message(), std::string("invalid product observation: ") + c.reason);
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM products"), "0");
  EXPECT_EQ(query_text(store, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'"), "<no row>");
}

// The row's name becomes the last part of the test's name, so gtest needs it to be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Rules, ProductValidation, ::testing::ValuesIn(kValidation),
                         [](const auto& info) { return std::string(info.param.name); });

// The revision counts accepted observations, not changes. Sending the same observation again still
// moves it from 1 to 2, and another product moves the same counter to 3, since the catalog has one
// counter and not one per product.
TEST(ProductUpsert, EveryAcceptedObservationAdvancesTheRevisionByOne) {
  auto store = testing::memory_store();
  const auto o = observation("1");
  EXPECT_EQ(upsert_product_observation(store, o), 1);
  EXPECT_EQ(query_text(store, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'"), "1");
  EXPECT_EQ(upsert_product_observation(store, o), 2);
  EXPECT_EQ(upsert_product_observation(store, observation("2")), 3);

  // The increment reads the text as SQLite's cast does.
  exec_ok(store, "UPDATE bdl_meta SET value = 'abc' WHERE key = 'catalog_updated_seq'");
  // 'abc' casts to 0 and 0 + 1 is 1, so unreadable text restarts the count instead of failing the
  // upsert.
  EXPECT_EQ(upsert_product_observation(store, o), 1);
}

// SQLite turns an integer sum that overflows into a floating-point number, so adding 1 to
// 9223372036854775807 gives a text that no longer reads as an integer. The upsert must then fail
// as a whole, leaving no product and the old revision.
TEST(ProductUpsert, RevisionBeyondTheSignedRangeFailsAndRollsBack) {
  auto store = testing::memory_store();
  exec_ok(store, "INSERT INTO bdl_meta VALUES ('catalog_updated_seq', '9223372036854775807')");
  auto r = upsert_product_observation(store, observation("1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid persisted catalog_updated_seq: non-integer");
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM products"), "0");
  EXPECT_EQ(query_text(store, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'"),
            "9223372036854775807");
  auto conn = store.lock();
  // A transaction left open here would take in whatever is written next on this connection.
  EXPECT_FALSE(conn.get().in_transaction());
}

// Lists are stored as JSON without spaces, in UTF-8. An empty list is "[]" rather than NULL, and a
// subproduct has all five keys in a fixed order, with null for a value it lacks.
TEST(ProductUpsert, StoresTheColumnsAsCompactJson) {
  auto store = testing::memory_store();
  auto o = observation("1");
  // The quote, line break, tab and control byte 0x01 must come out escaped, while the slashes and
  // the non-ASCII text must stay as they are.
  o.image_urls = {"https://img/\"1\"", "line\nbreak\ttab\x01", "\xE7\x94\xBB\xE5\x83\x8F/"};
  o.subproducts = {{.variation_id = "v1", .name = "Blue", .price_amount = "500", .price_currency = "JPY"},
                   {.name = "\xE8\xB5\xA4", .availability = "https://schema.org/InStock"}};
  o.missing_fields = {"adult_badge"};
  // The amount is text and not a number, so a thousands separator passes validation.
  o.price_amount = "1,000";
  o.price_currency = "JPY";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());
  EXPECT_EQ(query_text(store, "SELECT image_urls FROM products"),
            "[\"https://img/\\\"1\\\"\",\"line\\nbreak\\ttab\\u0001\",\"\xE7\x94\xBB\xE5\x83\x8F/\"]");
  EXPECT_EQ(query_text(store, "SELECT video_urls FROM products"), "[]");
  EXPECT_EQ(query_text(store, "SELECT subproducts FROM products"),
            "[{\"variation_id\":\"v1\",\"name\":\"Blue\",\"price_amount\":\"500\",\"price_currency\":\"JPY\","
            "\"availability\":null},{\"variation_id\":null,\"name\":\"\xE8\xB5\xA4\",\"price_amount\":null,"
            "\"price_currency\":null,\"availability\":\"https://schema.org/InStock\"}]");
  EXPECT_EQ(query_text(store, "SELECT missing_fields FROM products"), "[\"adult_badge\"]");
  // quote() turns a NULL into the word NULL. Without it the || would yield NULL for the whole
  // expression and the test could not tell the columns apart.
  EXPECT_EQ(query_text(store, "SELECT quote(robots_sha256) || quote(robots_url) FROM products"), "NULLNULL");
}

TEST(ProductUpsert, TextThatIsNotUtf8IsTheJsonFailure) {
  auto store = testing::memory_store();
  auto o = observation("1");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the list cannot be written as JSON. The
  // failure has a kind of its own, apart from the refusals for a broken rule, and it too leaves no
  // row behind.
  o.image_urls = {"bad\xff"};
  auto r = upsert_product_observation(store, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<BdlError::Json>());
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM products"), "0");
}

// The second observation is merged into the stored row. Description, price, library type and
// variant, which it lacks, keep their first values, while source URL, status, observation time and
// run follow the newer one. The run therefore becomes NULL, although the first observation had
// named one.
TEST(ProductUpsert, LaterObservationKeepsWhatItLacks) {
  auto store = testing::memory_store();
  auto first = observation("1");
  first.title = "Original Title";
  first.description = "Desc";
  first.price_amount = "1000";
  first.price_currency = "JPY";
  first.adult = true;
  first.image_urls = {"a", "b"};
  first.subproducts = {{.name = "One"}, {.name = "Two"}};
  first.library_type = "bought";
  first.variant_name = "Full";
  first.run_id = "run-1";
  ASSERT_TRUE(upsert_product_observation(store, first).has_value());

  auto second = observation("1");
  // observation() fills in a title, so it has to be taken out to test a missing one.
  second.title.reset();
  second.source_url = "https://other/1";
  second.status = ProductStatus::missing;
  second.adult = false;
  // With the badge named as missing, adult = false only says that nothing was read, so the stored
  // 1 must stay.
  second.missing_fields = {"adult_badge"};
  // One image against two stored ones: the stored list "a", "b" must survive, as must the two
  // subproducts against the single one below.
  second.image_urls = {"c"};
  // The first observation had no videos, so here the new list does go into the row.
  second.video_urls = {"v"};
  second.subproducts = {{.name = "Only"}};
  second.observed_at = "2026-02-02T00:00:00.000Z";
  ASSERT_TRUE(upsert_product_observation(store, second).has_value());

  // Only run_id is expected to be NULL and goes through quote(). A NULL in another column would
  // make the whole joined text NULL and so fail the comparison as well.
  EXPECT_EQ(query_text(store,
                       "SELECT title || '|' || description || '|' || price_amount || price_currency || '|' || adult || "
                       "'|' || image_urls || '|' || video_urls || '|' || subproducts || '|' || library_type || '|' || "
                       "variant_name || '|' || source_url || '|' || status || '|' || observed_at || '|' || "
                       "quote(run_id) FROM products"),
            "Original Title|Desc|1000JPY|1|[\"a\",\"b\"]|[\"v\"]|"
            "[{\"variation_id\":null,\"name\":\"One\",\"price_amount\":null,\"price_currency\":null,"
            "\"availability\":null},{\"variation_id\":null,\"name\":\"Two\",\"price_amount\":null,"
            "\"price_currency\":null,\"availability\":null}]|bought|Full|https://other/1|missing|"
            "2026-02-02T00:00:00.000Z|NULL");

  // Without the badge missing, the new flag replaces the stored one.
  auto third = observation("1");
  third.adult = false;
  ASSERT_TRUE(upsert_product_observation(store, third).has_value());
  EXPECT_EQ(query_text(store, "SELECT adult FROM products"), "0");
}

// The search text joins title, description, shop name and subproduct names with single spaces, all
// in lower case. It is built from the row as merged, so it must change together with the stored
// values.
TEST(ProductUpsert, SearchTextCoversTheStoredValues) {
  auto store = testing::memory_store();
  auto first = observation("1");
  // The literal is split before COLE because a hex escape takes in every hex digit that follows,
  // and C is one. The expected text below is split before "cole" for the same reason.
  first.title = "\xC4\xB0stanbul \xC3\x89" "COLE";  // İstanbul ÉCOLE
  // This sigma stands alone, so it becomes the ordinary lower-case form and not the one used at
  // the end of a word.
  first.description = "Big \xCE\xA3";                 // Σ
  first.shop_name = "SHOP";
  // The middle subproduct has no name and must add neither a word nor a second space between "red"
  // and "blue".
  first.subproducts = {{.name = "Red"}, {.variation_id = "2"}, {.name = "BLUE"}};
  ASSERT_TRUE(upsert_product_observation(store, first).has_value());
  // Full lower-casing: İ becomes i with a combining dot above.
  const std::string expected = "i\xCC\x87stanbul \xC3\xA9" "cole big \xCF\x83 shop red blue";
  EXPECT_EQ(query_text(store, "SELECT search_text_normalized FROM products"), expected);

  // An observation without title, description, shop or variations keeps
  // them stored, and so the search text keeps them too.
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  // The upsert just above replaced the title with "Item 1". This one has no title at all, and both
  // the title column and the search text must go on using the stored one.
  auto bare = observation("1");
  bare.title.reset();
  ASSERT_TRUE(upsert_product_observation(store, bare).has_value());
  EXPECT_EQ(query_text(store, "SELECT title FROM products"), "Item 1");
  EXPECT_EQ(query_text(store, "SELECT search_text_normalized FROM products"),
            "item 1 big \xCF\x83 shop red blue");
}

// There is one membership row for each product and library. "bought" is seen at t1 and t3 and
// keeps t1 as its first sighting, while "gifts" is seen only at t2.
TEST(ProductUpsert, MembershipsCollectEveryLibraryAProductWasListedIn) {
  auto store = testing::memory_store();
  auto o = observation("1");
  o.library_type = "bought";
  o.observed_at = "t1";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());
  o.library_type = "gifts";
  o.observed_at = "t2";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());
  o.library_type = "bought";
  o.observed_at = "t3";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());
  // An observation without a library type changes no membership, so t4 appears nowhere, and the
  // product keeps "bought" from t3.
  o.library_type.reset();
  o.observed_at = "t4";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());

  EXPECT_EQ(query_text(store, "SELECT group_concat(library_type || ' ' || first_seen_at || ' ' || last_seen_at, ', ') "
                              "FROM (SELECT * FROM product_library_memberships ORDER BY library_type)"),
            "bought t1 t3, gifts t2 t2");
  EXPECT_EQ(query_text(store, "SELECT library_type FROM products"), "bought");
}

// The product row, its membership and the revision stand or fall together. When the trigger
// refuses the membership, the title must not read "Changed", the library type must still be NULL
// and the revision must stay 1.
TEST(ProductUpsert, FailingStatementRollsEverythingBack) {
  auto store = testing::memory_store();
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  // A membership row the upsert cannot write.
  exec_ok(store, "CREATE TRIGGER no_gifts BEFORE INSERT ON product_library_memberships "
                 "WHEN NEW.library_type = 'gifts' BEGIN SELECT RAISE(ABORT, 'no gifts'); END");
  auto o = observation("1");
  o.title = "Changed";
  o.library_type = "gifts";
  auto r = upsert_product_observation(store, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "BDL store failed: no gifts");
  EXPECT_EQ(query_text(store, "SELECT title || ' ' || quote(library_type) FROM products"), "Item 1 NULL");
  EXPECT_EQ(query_text(store, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'"), "1");
}

// Downloadable 10 is listed first by booth:1 and later by booth:2. Its owner, first sighting and
// library type stay, while its label, last sighting and run follow the later call, even where that
// call has no run to give.
TEST(ProductDownloadables, FirstOwnerAndFirstSightingStay) {
  auto store = testing::memory_store();
  // Both products have to exist first, because a downloadable's product is a foreign key.
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  ASSERT_TRUE(upsert_product_observation(store, observation("2")).has_value());

  // The list is given with 20 before 10, and the listing further down must return 10 first.
  ASSERT_TRUE(upsert_product_downloadables(store, "booth:1", {{20, "b.zip"}, {10, "a.zip"}}, "t1", "run-1", "bought")
                  .has_value());
  // An empty label, as for 30, is accepted.
  ASSERT_TRUE(upsert_product_downloadables(store, "booth:2", {{10, "renamed.zip"}, {30, ""}}, "t2", std::nullopt,
                                           std::nullopt)
                  .has_value());

  EXPECT_EQ(query_text(store, "SELECT product_id || ' ' || anchor_text || ' ' || first_seen_at || ' ' || last_seen_at "
                              "|| ' ' || quote(last_seen_run_id) || ' ' || quote(library_type) "
                              "FROM product_downloadables WHERE downloadable_id = 10"),
            "booth:1 renamed.zip t1 t2 NULL 'bought'");
  EXPECT_EQ(find_product_for_downloadable(store, 10).value(), std::optional<std::string>("booth:1"));
  // An unknown downloadable is a successful look-up with no owner, not an error.
  EXPECT_EQ(find_product_for_downloadable(store, 99).value(), std::nullopt);

  auto listed = list_product_downloadables(store, "booth:1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].downloadable_id, 10);
  EXPECT_EQ((*listed)[0].anchor_text, "renamed.zip");
  EXPECT_EQ((*listed)[1].downloadable_id, 20);
  // A product that was never stored gives an empty list and not an error.
  EXPECT_EQ(list_product_downloadables(store, "booth:3")->size(), 0u);
  // The catalog revision is not touched.
  EXPECT_EQ(query_text(store, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'"), "2");
}

TEST(ProductDownloadables, OneFailingRowStoresNoneOfTheList) {
  auto store = testing::memory_store();
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  ASSERT_TRUE(upsert_product_downloadables(store, "booth:1", {{1, "kept"}}, "t1", std::nullopt, std::nullopt));
  // No product booth:404 exists, so the foreign key refuses the write. Neither 2 nor 3 may be
  // stored, and row 1 from the earlier call must remain.
  auto r = upsert_product_downloadables(store, "booth:404", {{2, "a"}, {3, "b"}}, "t2", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "BDL store failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(query_text(store, "SELECT group_concat(downloadable_id) FROM product_downloadables"), "1");
  auto conn = store.lock();
  EXPECT_FALSE(conn.get().in_transaction());
}

TEST(ProductDownloadables, ColumnsAreReadWithoutConversion) {
  auto store = testing::memory_store();
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  // The table has ordinary affinity: an integer label is stored as text.
  exec_ok(store, "INSERT INTO product_downloadables VALUES (1, 'booth:1', 42, 't1', 't1', NULL, NULL)");
  auto listed = list_product_downloadables(store, "booth:1");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].anchor_text, "42");

  // A BLOB is not converted by the column's affinity and stays a BLOB. Reading it must fail and
  // name the column and both types, and that one row fails the whole listing, although row 1 can
  // still be read.
  exec_ok(store, "INSERT INTO product_downloadables VALUES (2, 'booth:1', X'00', 't2', 't2', NULL, NULL)");
  auto blob = list_product_downloadables(store, "booth:1");
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().message(), "BDL store failed: column 1 (anchor_text) holds BLOB, expected TEXT");
}

TEST(ProductLookups, SummaryAndLibraryType) {
  auto store = testing::memory_store();
  auto o = observation("7");
  o.status = ProductStatus::missing;
  o.availability = "soldout";
  o.library_type = "gifts";
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());
  ASSERT_TRUE(upsert_product_observation(store, observation("8")).has_value());

  auto s = get_product_summary(store, "booth:7");
  // The outer value tells whether the query ran and the inner one whether a product was found, so
  // both are checked before the summary is read.
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((*s)->product_id, "booth:7");
  EXPECT_EQ((*s)->status, "missing");
  EXPECT_EQ((*s)->title, "Item 7");
  EXPECT_EQ((*s)->availability, "soldout");
  EXPECT_EQ((*s)->source_url, "https://shop.example/items/7");
  EXPECT_EQ(get_product_summary(store, "booth:9").value(), std::nullopt);

  EXPECT_EQ(find_library_type_for_native_id(store, "7").value(), "gifts");
  // Product 8 is stored without a library type and product 9 is not stored, yet the caller gets
  // the same empty answer for both.
  EXPECT_EQ(find_library_type_for_native_id(store, "8").value(), std::nullopt);
  EXPECT_EQ(find_library_type_for_native_id(store, "9").value(), std::nullopt);
}

// A query that cannot run must come back as an error. An empty result would tell the caller that
// the product simply has no library type, or that the downloadable has no owner.
TEST(ProductLookups, FailingQueryIsReportedNotAbsent) {
  auto store = testing::memory_store();
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  exec_ok(store, "ALTER TABLE products RENAME COLUMN library_type TO library_kind");
  auto type = find_library_type_for_native_id(store, "1");
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "BDL store failed: no such column: library_type");

  exec_ok(store, "ALTER TABLE product_downloadables RENAME TO gone");
  auto owner = find_product_for_downloadable(store, 1);
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().is<BdlError::Database>());
}

TEST(DecimalNumbers, ReadSignedSixtyFourBitText) {
  EXPECT_EQ(parse_decimal_i64("12"), 12);
  EXPECT_EQ(parse_decimal_i64("+12"), 12);
  EXPECT_EQ(parse_decimal_i64("-12"), -12);
  EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
  // The lowest value has a magnitude one larger than the highest, so it cannot be read as a
  // positive number and negated afterwards.
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  // The fourth text is one past the highest value. The last is how SQLite writes that same number
  // once it has become floating point, the form an overflowing revision takes.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1.0", " 1", "1e3", "9.22337203685478e+18"}) {
    EXPECT_EQ(parse_decimal_i64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qor::bdl
