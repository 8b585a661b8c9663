// Listing parameters, availability, the catalog listing with its filters,
// paging and prices, the product detail and the catalog revision.

#include "bdl-store/catalog.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/products.h"

namespace qor::bdl::catalog_test {
namespace {
using testing::open_database_file;
using testing::open_store_file;

using support::json::Value;
using testing::exec_ok;
using testing::observation;

// Parses a request or element literal. A parse failure is recorded without stopping the test, and
// the caller then gets a default Value, so a typo in a literal shows up as a failure carrying the
// text.
Value json(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// One request with the first refusal it should get. When `field` is null the request has to be
// accepted and `message` is not looked at.
struct ParamCase {
  const char* params;
  const char* field;    // nullptr: accepted
  const char* message;  // nullptr: refusal without message
};

// Null means "not given" for text, availabilityStatus and libraryType, but is refused for limit
// and offset. An integer has to be written as one and fit in 64 signed bits: 2.0 is refused, and
// so are one below the smallest int64 and the largest uint64, both as "expected an integer" rather
// than as out of range. Text is not trimmed, so a single blank passes the minLength rule. An
// unknown key wins over every broken value beside it and carries no message.
const ParamCase kParamCases[] = {
    {R"({})", nullptr, nullptr},
    {R"([])", "params", "expected an object"},
    {R"(null)", "params", "expected an object"},
    {R"({"sort":"title"})", "sort", nullptr},
    {R"({"text":"a","sort":1,"limit":0})", "sort", nullptr},
    {R"({"text":""})", "text", "minLength 1"},
    {R"({"text":" "})", nullptr, nullptr},
    {R"({"text":null})", nullptr, nullptr},
    {R"({"text":3})", "text", "expected a string or null"},
    {R"({"availabilityStatus":"Available"})", "availabilityStatus", "Available is outside the stable enum"},
    {R"({"availabilityStatus":"sold"})", "availabilityStatus", "sold is outside the stable enum"},
    {R"({"availabilityStatus":true})", "availabilityStatus", "expected a string or null"},
    {R"({"availabilityStatus":null})", nullptr, nullptr},
    {R"({"limit":0})", "limit", "out of range 1\u2013200"},
    {R"({"limit":201})", "limit", "out of range 1\u2013200"},
    {R"({"limit":-1})", "limit", "out of range 1\u2013200"},
    {R"({"limit":1})", nullptr, nullptr},
    {R"({"limit":200})", nullptr, nullptr},
    {R"({"limit":2.5})", "limit", "expected an integer"},
    {R"({"limit":2.0})", "limit", "expected an integer"},
    {R"({"limit":-9223372036854775809})", "limit", "expected an integer"},
    {R"({"limit":18446744073709551615})", "limit", "expected an integer"},
    {R"({"limit":null})", "limit", "expected an integer"},
    {R"({"limit":"10"})", "limit", "expected an integer"},
    {R"({"offset":-1})", "offset", "must not be negative"},
    {R"({"offset":"1"})", "offset", "expected an integer"},
    {R"({"offset":null})", "offset", "expected an integer"},
    {R"({"libraryType":"wishlist"})", "libraryType", "must be bought|gifts|free_downloads"},
    {R"({"libraryType":1})", "libraryType", "must be bought|gifts|free_downloads"},
    {R"({"libraryType":"Bought"})", "libraryType", "must be bought|gifts|free_downloads"},
    {R"({"libraryType":""})", nullptr, nullptr},
    {R"({"libraryType":null})", nullptr, nullptr},
    // Checked in a fixed order: text before availability before limit before
    // offset before library type.
    {R"({"libraryType":"x","offset":-1,"limit":0,"availabilityStatus":"x","text":""})", "text", "minLength 1"},
    {R"({"libraryType":"x","offset":-1,"limit":0,"availabilityStatus":"x"})", "availabilityStatus",
     "x is outside the stable enum"},
    {R"({"libraryType":"x","offset":-1,"limit":0})", "limit", "out of range 1\u2013200"},
    {R"({"libraryType":"x","offset":-1})", "offset", "must not be negative"},
};

// Runs the table in order. A fatal check ends the whole test, so the rows after the first wrongly
// accepted request are not tried.
TEST(CatalogListParams, RefusalsNameTheFieldAndTheRule) {
  for (const auto& c : kParamCases) {
    auto r = parse_catalog_list_params(json(c.params));
    if (!c.field) {
      // The streamed operands are evaluated only when the expectation fails, which is when r holds
      // an error; calling error() on an accepted result would be undefined.
      EXPECT_TRUE(r.has_value()) << c.params << ": " << r.error().field;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().field, c.field) << c.params;
    // A null message turns into an absent optional, so an unknown-key refusal has to carry no
    // message at all; an empty string would not compare equal.
    EXPECT_EQ(r.error().message, c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.params;
  }
}

// Covers the accepted side: what an empty object yields, and that given values arrive in the right
// members.
TEST(CatalogListParams, DefaultsAndTakenValues) {
  auto d = parse_catalog_list_params(json("{}"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->limit, 50);
  EXPECT_EQ(d->offset, 0);
  EXPECT_EQ(d->text, std::nullopt);
  EXPECT_EQ(d->library_type, std::nullopt);
  EXPECT_EQ(d->availability_status, std::nullopt);

  // Each value here differs from its default, so a key that was accepted but dropped would be
  // noticed.
  auto t = parse_catalog_list_params(
      json(R"({"text":"Mint","libraryType":"gifts","limit":7,"offset":3,"availabilityStatus":"unavailable"})"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text, "Mint");
  EXPECT_EQ(t->library_type, "gifts");
  EXPECT_EQ(t->limit, 7);
  EXPECT_EQ(t->offset, 3);
  EXPECT_EQ(t->availability_status, AvailabilityStatus::unavailable);

  // The table shows that an empty libraryType is accepted; here it also has to become an absent
  // filter, not a filter for the empty string.
  EXPECT_EQ(parse_catalog_list_params(json(R"({"libraryType":""})"))->library_type, std::nullopt);
}

TEST(Availability, ClassifiesTheLastSegment) {
  const std::pair<std::optional<std::string>, AvailabilityStatus> cases[] = {
      {std::nullopt, AvailabilityStatus::unknown},
      {"", AvailabilityStatus::unknown},
      {"https://schema.org/", AvailabilityStatus::unknown},
      {"https://schema.org/InStock", AvailabilityStatus::available},
      {"http://schema.org/iNsToCk", AvailabilityStatus::available},
      {"InStoreOnly", AvailabilityStatus::available},
      {"instoreonly", AvailabilityStatus::available},
      {"LimitedAvailability", AvailabilityStatus::available},
      {" https://schema.org/ InStock \n", AvailabilityStatus::available},
      {"https://schema.org/SoldOut", AvailabilityStatus::unavailable},
      {"OUTOFSTOCK", AvailabilityStatus::unavailable},
      {"a/b/Discontinued", AvailabilityStatus::unavailable},
      {"InStock/", AvailabilityStatus::unknown},
      {"PreOrder", AvailabilityStatus::unknown},
      {"In Stock", AvailabilityStatus::unknown},
      {"\xEF\xBC\xA9nStock", AvailabilityStatus::unknown},  // full-width I is not folded
  };
  for (const auto& [text, status] : cases) {
    EXPECT_EQ(classify_availability(text), status) << text.value_or("<absent>");
  }
}

// The filter word from a request is matched case-sensitively, unlike the stored availability text.
// Comparing an expected with a plain value is false when it holds an error, so the first three
// checks need no has_value() before them.
TEST(Availability, FilterWordsAreExact) {
  EXPECT_EQ(availability_status_from_json(json(R"("available")")), AvailabilityStatus::available);
  EXPECT_EQ(availability_status_from_json(json(R"("unavailable")")), AvailabilityStatus::unavailable);
  EXPECT_EQ(availability_status_from_json(json(R"("unknown")")), AvailabilityStatus::unknown);
  auto r = availability_status_from_json(json(R"("Available")"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown variant `Available`, expected one of `available`, `unavailable`, `unknown`");
}

// The number has to take up the whole trimmed text: "1 000" keeps its inner blank and gives 0, not
// 1. The literals are split after the yen bytes because a hex escape swallows every hex digit that
// follows it, so joining them would change the last byte.
TEST(PriceNumbers, ReadAfterDroppingSeparatorsAndYenSigns) {
  const std::pair<const char*, double> cases[] = {
      {"1,000", 1000.0}, {"\xEF\xBF\xA5" "1,500", 1500.0}, {" 800 ", 800.0}, {"12.5", 12.5},
      {"+3", 3.0},       {"-3", -3.0},                     {"free", 0.0},    {"", 0.0},
      {"\xC2\xA5" "500", 0.0},  // the half-width yen sign is not removed
      {"1 000", 0.0},
  };
  // Comparing doubles with == works here because every expected value, 12.5 included, is exactly
  // representable in binary.
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_price_number(text), value) << text;
}

// A store with products listed in id order; titles and prices vary.
class CatalogListing : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so products added in one test are not seen by
  // another. The optional lets the store be created here instead of in a constructor.
  void SetUp() override { store_.emplace(testing::memory_store()); }

  // Stores one product whose id becomes "booth:" plus `native`. The title is set before `change`
  // runs, so a test can still override or clear it. The check on `change` is needed because
  // calling an empty std::function throws. A failed write ends this helper, not the calling test.
  void add(const std::string& native, const std::string& title, std::function<void(ProductObservation&)> change = {}) {
    auto o = observation(native);
    o.title = title;
    if (change) change(o);
    auto r = upsert_product_observation(*store_, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Sends the text through the request parser and then the listing, so both are exercised
  // together. `params` has to be a request the parser accepts, because p is dereferenced after the
  // check either way. A failed listing is recorded and comes back as an empty result.
  CatalogListResult list(const std::string& params) {
    auto p = parse_catalog_list_params(json(params));
    EXPECT_TRUE(p.has_value()) << params;
    auto r = list_catalog_products(*store_, *p);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(CatalogListResult{});
  }

  // Reduces a listing to its ids in order, so one comparison checks both which products passed and
  // how they were sorted.
  static std::vector<std::string> ids(const CatalogListResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.product_id);
    return out;
  }

  std::optional<BdlStore> store_;
};

TEST_F(CatalogListing, TextFilterIsAsciiCaseInsensitiveOnIdAndTitle) {
  add("1", "mint shader");
  add("2", "Blue Dress");
  add("3", "\xC3\xA9" "toile");  // étoile
  add("42", "Other");
  // The title would match the text "hidden", but a product with status missing is not complete, so
  // it is left out of the matches and of the total: five products are written and four are
  // counted.
  add("5", "hidden", [](auto& o) { o.status = ProductStatus::missing; });
  EXPECT_EQ(ids(list(R"({"text":"MINT"})")), (std::vector<std::string>{"booth:1"}));
  // Matches through the id, since no title contains this text. It is a substring test on the whole
  // id, so "booth:4" finds booth:42.
  EXPECT_EQ(ids(list(R"({"text":"BOOTH:4"})")), (std::vector<std::string>{"booth:42"}));
  EXPECT_EQ(ids(list(R"({"text":"\u00e9TOILE"})")), (std::vector<std::string>{"booth:3"}));
  EXPECT_EQ(ids(list(R"({"text":"\u00c9toile"})")), (std::vector<std::string>{}));
  // A blank is searched for as it stands and matches the two titles that contain a space; trimming
  // it would turn this into a listing of everything.
  EXPECT_EQ(ids(list(R"({"text":" "})")), (std::vector<std::string>{"booth:1", "booth:2"}));
  EXPECT_EQ(ids(list(R"({"text":"hidden"})")), (std::vector<std::string>{}));
  EXPECT_EQ(list("{}").total, 4u);
}

// Each product differs in library type or availability, so a filter that is ignored would let a
// wrong id through.
TEST_F(CatalogListing, LibraryAndAvailabilityFilters) {
  add("1", "a", [](auto& o) {
    o.library_type = "bought";
    o.availability = "https://schema.org/InStock";
  });
  add("2", "b", [](auto& o) { o.availability = "https://schema.org/SoldOut"; });
  add("3", "c", [](auto& o) { o.library_type = "gifts"; });
  // A membership alone does not make the product pass the library filter.
  exec_ok(*store_, "INSERT INTO product_library_memberships VALUES ('booth:2', 'bought', 't', 't')");
  EXPECT_EQ(ids(list(R"({"libraryType":"bought"})")), (std::vector<std::string>{"booth:1"}));
  // booth:3 was given no availability text; an absent text classifies as unknown and can be
  // filtered for like the other two statuses.
  EXPECT_EQ(ids(list(R"({"availabilityStatus":"unknown"})")), (std::vector<std::string>{"booth:3"}));
  EXPECT_EQ(ids(list(R"({"availabilityStatus":"unavailable"})")), (std::vector<std::string>{"booth:2"}));
  // Filters are combined with "and": booth:1 is available and booth:3 is in gifts, but no product
  // is both.
  EXPECT_EQ(ids(list(R"({"availabilityStatus":"available","libraryType":"gifts"})")), (std::vector<std::string>{}));
}

TEST_F(CatalogListing, PagingCountsEveryMatchInIdTextOrder) {
  // Written out of order: the listing is in plain text order of the ids.
  for (const char* n : {"3", "10", "2"}) add(n, "match");
  add("4", "other");
  // Ids sort as text, not as numbers: "booth:10" comes before "booth:2" because '1' is less than
  // '2'.
  EXPECT_EQ(ids(list("{}")), (std::vector<std::string>{"booth:10", "booth:2", "booth:3", "booth:4"}));
  // Three products match, in the order booth:10, booth:2, booth:3. Skipping two leaves one entry
  // on a page of two, while the total stays at 3 because it is taken before paging.
  auto page = list(R"({"text":"match","limit":2,"offset":2})");
  EXPECT_EQ(page.total, 3u);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"booth:3"}));
  // An offset past the last match is not an error: the page is empty and the total still tells how
  // many matched.
  auto beyond = list(R"({"text":"match","offset":10})");
  EXPECT_EQ(beyond.total, 3u);
  EXPECT_TRUE(beyond.entries.empty());
}

// Checks a product with its optional values filled against one without them, so that absent values
// are seen to stay absent instead of turning into empty strings.
TEST_F(CatalogListing, EntryFields) {
  add("1", "Full", [](auto& o) {
    o.image_urls = {"i1", "i2"};
    o.availability = "InStock";
    o.library_type = "free_downloads";
    o.shop_name = "Shop";
    o.variant_name = "Var";
    o.price_amount = "1,000";
    o.price_currency = "JPY";
  });
  // The import count comes from artifact_mappings rows, not from the observation: two rows name
  // booth:1 and give 2, while booth:2 has none and gives 0.
  exec_ok(*store_,
          "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) "
          "VALUES ('a1', 1, 'admitted', 't'), ('a2', 1, 'admitted', 't');"
          "INSERT INTO artifact_mappings VALUES ('a1', 'booth:1', NULL, NULL, 't'), ('a2', 'booth:1', NULL, NULL, 't')");
  // The reset has an effect because `add` applies the change after it has set the title.
  add("2", "Bare", [](auto& o) { o.title.reset(); });
  auto r = list("{}");
  ASSERT_EQ(r.entries.size(), 2u);
  const auto& e = r.entries[0];
  EXPECT_EQ(e.product_id, "booth:1");
  EXPECT_EQ(e.title, "Full");
  EXPECT_EQ(e.library_type, "free_downloads");
  EXPECT_EQ(e.imported_artifacts, 2u);
  EXPECT_EQ(e.shop_name, "Shop");
  EXPECT_EQ(e.variant_name, "Var");
  ASSERT_TRUE(e.price.has_value());
  EXPECT_EQ(e.price->amount, "1,000");
  EXPECT_EQ(e.price->currency, "JPY");
  EXPECT_EQ(e.price->high, std::nullopt);
  // Only the list was set in the observation; the single image is its first element, and is absent
  // when there is none, as the bare product shows.
  EXPECT_EQ(e.image_url, "i1");
  EXPECT_EQ(e.image_urls, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(e.availability_raw, "InStock");
  EXPECT_EQ(e.availability_status, AvailabilityStatus::available);
  EXPECT_EQ(e.entity_count, 0u);
  EXPECT_TRUE(e.entity_types.empty());
  const auto& bare = r.entries[1];
  EXPECT_EQ(bare.title, std::nullopt);
  EXPECT_EQ(bare.imported_artifacts, 0u);
  EXPECT_EQ(bare.price, std::nullopt);
  EXPECT_EQ(bare.image_url, std::nullopt);
}

struct HighPriceCase {
  const char* amount;
  std::vector<const char*> variation_prices;  // nullptr: a variation without price
  std::optional<std::string> high;
};

// The parsed number picks the highest variation, but its stored text is what gets compared and
// returned. With 1,000, 1,500 and 800 the numbers are 1000, 1500 and 800, so "1,500" is the high
// price. The pick is made among the variations alone: "free" counts as 0 and is still reported
// beside a product price of 500.
TEST_F(CatalogListing, HighPriceIsTheHighestVariationTextWhenItDiffers) {
  const HighPriceCase cases[] = {
      {"1,000", {"1,000", "1,500", "800"}, "1,500"},
      {"1,000", {"1,000"}, std::nullopt},
      {"1,000", {"1000"}, "1000"},  // compared as text with the product price
      {"500", {"free", "n/a"}, "free"},  // unreadable prices count as 0; the first wins
      {"500", {nullptr, "\xEF\xBF\xA5" "2,000", "2000"}, "\xEF\xBF\xA5" "2,000"},  // ties keep the first
      {"500", {}, std::nullopt},
  };
  // Ids run from booth:1 upwards in step with the cases, and the checks below pair entry i with
  // case i. That holds for single digits; a tenth case would be booth:10, which sorts right after
  // booth:1 and shifts the pairing.
  int n = 0;
  for (const auto& c : cases) {
    const std::string native = std::to_string(++n);
    add(native, "p", [&](auto& o) {
      o.price_amount = c.amount;
      o.price_currency = "JPY";
      for (const char* p : c.variation_prices) {
        SubproductObservation s;
        // Amount and currency are set together or not at all, because a variation with one half of
        // the pair does not decode.
        if (p) {
          s.price_amount = p;
          s.price_currency = "JPY";
        }
        o.subproducts.push_back(s);
      }
    });
  }
  auto r = list("{}");
  // Fatal, because the loop below indexes the entries by case number.
  ASSERT_EQ(r.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.entries[i].price->high, cases[i].high) << "case " << i;
  }
}

// Breaks one column per product and then moves the page over the rows, to show that decoding
// errors depend on which rows the page holds.
TEST_F(CatalogListing, UnreadableStoredValuesOfPagedRows) {
  add("1", "a");
  add("2", "b");
  add("3", "c");
  // Not JSON, and JSON of the wrong shape; a half price pair.
  exec_ok(*store_, "UPDATE products SET image_urls = 'not json' WHERE product_id = 'booth:1'");
  // This is valid JSON, but its element is not a string. The error for such a value names the
  // product, while text that is not JSON at all is quoted in the error itself.
  exec_ok(*store_, "UPDATE products SET image_urls = '[1]' WHERE product_id = 'booth:2'");
  exec_ok(*store_, "UPDATE products SET price_amount = '100' WHERE product_id = 'booth:3'");
  // Unreadable variations only cost the high price.
  exec_ok(*store_, "UPDATE products SET subproducts = '{', price_amount = '1', price_currency = 'JPY' "
                   "WHERE product_id = 'booth:2'");

  // Returns the error message of a listing that should fail. A listing that succeeds gives an
  // empty string, which also fails the comparison at the call.
  auto fail = [&](const char* params) {
    auto r = list_catalog_products(*store_, *parse_catalog_list_params(json(params)));
    EXPECT_FALSE(r.has_value()) << params;
    return r.has_value() ? std::string() : r.error().message();
  };
  // All three rows are broken at this point, yet each call reports just the row its page reaches:
  // booth:1 here, then booth:2 with offset 1 and booth:3 with offset 2.
  EXPECT_EQ(fail(R"({"limit":1})"), "invalid persisted image_urls: not json");
  EXPECT_EQ(fail(R"({"offset":1,"limit":1})"), "invalid persisted image_urls: booth:2");
  EXPECT_EQ(fail(R"({"offset":2})"), "invalid persisted price pair: booth:3");

  // Rows outside the page are never decoded.
  exec_ok(*store_, "UPDATE products SET image_urls = NULL WHERE product_id IN ('booth:1', 'booth:2')");
  // booth:3 still has half a price pair. It lies beyond the limit of 2, so it is counted in the
  // total without failing the listing.
  auto page = list_catalog_products(*store_, *parse_catalog_list_params(json(R"({"limit":2})")));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->total, 3u);
  EXPECT_TRUE(page->entries[0].image_urls.empty());
  // The variations column of booth:2 is still unreadable. That drops the high price and nothing
  // else; the product detail, by contrast, fails on a variations column that is not an array.
  EXPECT_EQ(page->entries[1].price->high, std::nullopt);
}

TEST(CatalogColumns, ValuesOfAnotherStorageClassFailEveryRead) {
  testing::TempDir dir;
  const std::string path = dir.file("bdl.db");
  {
    // The inner block ends this store's life before the file is changed through its path.
    auto store = open_store_file(path);
    ASSERT_TRUE(store.has_value());
    for (const char* n : {"1", "2"}) ASSERT_TRUE(upsert_product_observation(*store, observation(n)).has_value());
  }
  // A STRICT column of SQLite holds only values of its declared type or NULL, so the wrong storage
  // classes below could not be stored without this step.
  testing::drop_products_strictness(path);

  struct ClassCase {
    const char* assignment;  // applied to booth:2
    const char* error;       // the column error of every read of that row
  };
  // The number in each message is the column's position in the read that failed, so it differs by
  // read: title is 1 in the listing, 0 in the detail and 2 in the summary. Reordering the selected
  // columns changes these texts.
  const ClassCase cases[] = {
      {"title = 7", "column 1 (title) holds INTEGER, expected TEXT"},
      {"price_amount = X'31'", "column 2 (price_amount) holds BLOB, expected TEXT"},
      {"image_urls = 1.5", "column 4 (image_urls) holds REAL, expected TEXT"},
      {"availability = 1", "column 5 (availability) holds INTEGER, expected TEXT"},
      {"subproducts = 2", "column 10 (subproducts) holds INTEGER, expected TEXT"},
  };
  for (const auto& c : cases) {
    auto store = open_store_file(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Puts all five columns back to readable values first. Otherwise the damage of the previous
    // case would remain and could be the one reported.
    exec_ok(*store, "UPDATE products SET title = 'Item 2', price_amount = NULL, image_urls = '[]', "
                    "availability = NULL, subproducts = '[]' WHERE product_id = 'booth:2'");
    exec_ok(*store, std::string("UPDATE products SET ") + c.assignment + " WHERE product_id = 'booth:2'");
    // Even a listing whose filter and page leave the row out reads it.
    auto listing = list_catalog_products(*store, *parse_catalog_list_params(json(R"({"text":"item 1","limit":1})")));
    ASSERT_FALSE(listing.has_value()) << c.assignment;
    // A wrong storage class is a Database error, unlike the "invalid persisted" errors for values
    // of the right class with bad content.
    EXPECT_TRUE(listing.error().is<BdlError::Database>());
    EXPECT_EQ(listing.error().message(), std::string("BDL store failed: ") + c.error);
  }

  auto store = open_store_file(path);
  ASSERT_TRUE(store.has_value());
  // subproducts still holds the 2 from the last case, so the title error expected next also shows
  // that the detail reports title ahead of it.
  exec_ok(*store, "UPDATE products SET title = 7, price_amount = NULL WHERE product_id = 'booth:2'");
  auto detail = get_product_detail(*store, "booth:2");
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message(), "BDL store failed: column 0 (title) holds INTEGER, expected TEXT");
  auto summary = get_product_summary(*store, "booth:2");
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "BDL store failed: column 2 (title) holds INTEGER, expected TEXT");
  // With title readable again the detail gets as far as adult. subproducts is still wrong, so this
  // also fixes that adult is reported before it.
  exec_ok(*store, "UPDATE products SET title = 'x', adult = 'yes' WHERE product_id = 'booth:2'");
  detail = get_product_detail(*store, "booth:2");
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message(), "BDL store failed: column 12 (adult) holds TEXT, expected INTEGER");
}

// Texts are read as UTF-8: an ill-formed stored text fails the read with the
// layer's column error instead of reaching a reply as raw bytes.
TEST(CatalogColumns, IllFormedTextFailsTheReadsThatLoadIt) {
  testing::TempDir dir;
  // Strictness can stay in place here: CAST ... AS TEXT gives a value of class TEXT whatever its
  // bytes are.
  auto store = open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
  ASSERT_TRUE(store.has_value());
  for (const char* n : {"1", "2"}) ASSERT_TRUE(upsert_product_observation(*store, observation(n)).has_value());
  struct Case {
    const char* assignment;  // applied to booth:2
    const char* params;      // listing parameters
    const char* error;       // empty: the listing succeeds
  };
  // The message gives the length of the valid prefix. FF cannot occur in UTF-8, so the first title
  // fails after 4 good bytes; C3 needs a continuation byte, which 28 is not, and E6 97 is a
  // three-byte sequence cut short, so both fail after 0. Filters read their column in every
  // complete row, which is why the title and availability cases fail even with a limit of 1. The
  // shop_name case starts the page at booth:2. The last title is well-formed and has to pass.
  const Case cases[] = {
      {"title = CAST(X'4974656DFF' AS TEXT)", R"({})", "column 1 (title) holds invalid UTF-8 after 4 bytes"},
      {"title = CAST(X'4974656DFF' AS TEXT)", R"({"text":"item","limit":1})",
       "column 1 (title) holds invalid UTF-8 after 4 bytes"},
      {"shop_name = CAST(X'C328' AS TEXT)", R"({"offset":1})", "column 8 (shop_name) holds invalid UTF-8 after 0 bytes"},
      {"availability = CAST(X'E697' AS TEXT)", R"({"availabilityStatus":"available","limit":1})",
       "column 5 (availability) holds invalid UTF-8 after 0 bytes"},
      {"title = 'Item \xE6\x97\xA5'", R"({})", ""},
  };
  for (const auto& c : cases) {
    // Clears the three columns the cases write to, so that each run has a single ill-formed value
    // at the most.
    exec_ok(*store, "UPDATE products SET title = 'Item 2', shop_name = NULL, availability = NULL "
                    "WHERE product_id = 'booth:2'");
    exec_ok(*store, std::string("UPDATE products SET ") + c.assignment + " WHERE product_id = 'booth:2'");
    auto listing = list_catalog_products(*store, *parse_catalog_list_params(json(c.params)));
    // Success is marked by an empty string here, not by a null pointer, so the first character is
    // tested.
    if (*c.error == '\0') {
      EXPECT_TRUE(listing.has_value()) << c.assignment << ": " << listing.error().message();
      continue;
    }
    ASSERT_FALSE(listing.has_value()) << c.assignment << " " << c.params;
    EXPECT_EQ(listing.error().message(), std::string("BDL store failed: ") + c.error) << c.params;
  }
  exec_ok(*store, "UPDATE products SET title = CAST(X'FF' AS TEXT) WHERE product_id = 'booth:2'");
  auto detail = get_product_detail(*store, "booth:2");
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message(), "BDL store failed: column 0 (title) holds invalid UTF-8 after 0 bytes");
  auto summary = get_product_summary(*store, "booth:2");
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "BDL store failed: column 2 (title) holds invalid UTF-8 after 0 bytes");
}

// Gives nearly every field a distinct value so that swapped columns show, then breaks the stored
// columns one after another.
TEST(CatalogDetail, ReadsEveryFieldOfACompleteProduct) {
  auto store = testing::memory_store();
  auto o = observation("1");
  o.description = "Desc";
  o.shop_name = "Shop";
  o.shop_url = "https://shop";
  o.age_restriction = "R18";
  o.adult = true;
  o.image_urls = {"i1"};
  o.video_urls = {"v1", "v2"};
  o.source_category = "3D";
  o.library_type = "bought";
  o.source_published_at = "2025-01-01";
  o.variant_name = "Var";
  o.price_amount = "1,000";
  o.price_currency = "JPY";
  o.availability = "SoldOut";
  // The variation has its own availability, the opposite of the product's, so the checks below can
  // tell whether the two are classified separately.
  o.subproducts = {{.variation_id = "v", .name = "N", .price_amount = "2,000", .price_currency = "JPY",
                    .availability = "InStock"}};
  ASSERT_TRUE(upsert_product_observation(store, o).has_value());

  auto d = get_product_detail(store, "booth:1");
  // Two layers: the outer result fails when the store or a stored value cannot be read, the inner
  // optional is empty when there is no such complete product. The && keeps the inner one from
  // being asked on a failure.
  ASSERT_TRUE(d.has_value() && d->has_value());
  const auto& p = **d;
  EXPECT_EQ(p.product_id, "booth:1");
  EXPECT_EQ(p.title, "Item 1");
  ASSERT_TRUE(p.price.has_value());
  EXPECT_EQ(p.price->amount, "1,000");
  // The variation costs 2,000 against 1,000 for the product, which in a listing would give a high
  // price; the detail leaves it absent and hands out the variations instead.
  EXPECT_EQ(p.price->high, std::nullopt);
  EXPECT_EQ(p.image_url, "i1");
  EXPECT_EQ(p.availability_raw, "SoldOut");
  EXPECT_EQ(p.availability_status, AvailabilityStatus::unavailable);
  EXPECT_EQ(p.description, "Desc");
  EXPECT_EQ(p.shop_name, "Shop");
  EXPECT_EQ(p.shop_url, "https://shop");
  EXPECT_EQ(p.age_restriction, "R18");
  EXPECT_TRUE(p.adult);
  EXPECT_EQ(p.video_urls, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(p.source_category, "3D");
  EXPECT_EQ(p.library_type, "bought");
  EXPECT_EQ(p.source_published_at, "2025-01-01");
  EXPECT_EQ(p.variant_name, "Var");
  ASSERT_EQ(p.subproducts.size(), 1u);
  EXPECT_EQ(p.subproducts[0].variation_id, "v");
  EXPECT_EQ(p.subproducts[0].name, "N");
  EXPECT_EQ(p.subproducts[0].price->amount, "2,000");
  EXPECT_EQ(p.subproducts[0].availability_status, AvailabilityStatus::available);

  auto missing = observation("2");
  missing.status = ProductStatus::missing;
  ASSERT_TRUE(upsert_product_observation(store, missing).has_value());
  // A product marked missing and an id that was not written look the same to the caller. value()
  // throws if the read failed, so a store error cannot pass for "none".
  EXPECT_EQ(get_product_detail(store, "booth:2").value(), std::nullopt);
  EXPECT_EQ(get_product_detail(store, "booth:3").value(), std::nullopt);

  // NULL JSON columns read as empty lists; a non-array variation column fails.
  exec_ok(store, "UPDATE products SET image_urls = NULL, video_urls = NULL, subproducts = NULL");
  d = get_product_detail(store, "booth:1");
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_TRUE((*d)->image_urls.empty() && (*d)->video_urls.empty() && (*d)->subproducts.empty());
  // An object is valid JSON but not a list of variations, so the error names the column and the
  // product.
  exec_ok(store, "UPDATE products SET subproducts = '{}'");
  EXPECT_EQ(get_product_detail(store, "booth:1").error().message(), "invalid persisted subproducts: booth:1");
  // One null among the strings fails the whole column instead of being skipped. subproducts is
  // repaired in the same statement so that its error does not come up again.
  exec_ok(store, "UPDATE products SET subproducts = '[]', video_urls = '[\"a\",null]'");
  EXPECT_EQ(get_product_detail(store, "booth:1").error().message(), "invalid persisted video_urls: booth:1");
  // The amount "1,000" is still stored, so clearing the currency leaves half a pair, which is an
  // error and not a product without price.
  exec_ok(store, "UPDATE products SET video_urls = '[]', price_currency = NULL");
  EXPECT_EQ(get_product_detail(store, "booth:1").error().message(), "invalid persisted price pair: booth:1");
}

// Calls the decoder directly, without a store; the product id passed in serves to name the product
// in errors.
TEST(CatalogDetail, VariationElements) {
  struct Case {
    const char* element;
    const char* error;  // nullptr: decodes
    std::optional<std::string> amount;
    std::optional<std::string> name;
  };
  // A price half that is not a string counts as absent, so a numeric amount beside a currency is
  // half a pair and fails, while two nulls simply mean no price. A name of another type is dropped
  // without an error. Elements that are not objects still yield a variation, with nothing filled
  // in, so the result keeps one entry per element.
  const Case cases[] = {
      {R"({"price_amount":"1","price_currency":"JPY","name":"n"})", nullptr, "1", "n"},
      {R"({"price_amount":"1"})", "invalid persisted subproduct price pair: booth:9", std::nullopt, std::nullopt},
      {R"({"price_amount":1,"price_currency":"JPY"})", "invalid persisted subproduct price pair: booth:9",
       std::nullopt, std::nullopt},
      {R"({"price_amount":null,"price_currency":null,"name":7})", nullptr, std::nullopt, std::nullopt},
      {R"({})", nullptr, std::nullopt, std::nullopt},
      {R"([1,2])", nullptr, std::nullopt, std::nullopt},
      {R"("text")", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto elements = Value::array({json(c.element)});
    auto r = decode_subproducts(elements, "booth:9");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.element;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.element;
    ASSERT_EQ(r->size(), 1u);
    const auto& s = r->front();
    EXPECT_EQ(s.price ? std::optional<std::string>(s.price->amount) : std::nullopt, c.amount) << c.element;
    EXPECT_EQ(s.name, c.name) << c.element;
    EXPECT_EQ(s.variation_id, std::nullopt);
    EXPECT_EQ(s.availability_status, AvailabilityStatus::unknown);
  }
}

// Follows the revision from a new store through two writes, then damages the two bdl_meta rows it
// is read from.
TEST(CatalogRevision, SequenceAndFormat) {
  auto store = testing::memory_store();
  auto fresh = get_catalog_revision(store);
  ASSERT_TRUE(fresh.has_value());
  // No product has been written yet, so there is no sequence and the health is unknown rather than
  // ok, although the format is already known.
  EXPECT_EQ(fresh->health, CatalogHealth::unknown);
  EXPECT_EQ(fresh->revision.catalog_updated_seq, std::nullopt);
  EXPECT_EQ(fresh->revision.dataset_revision, "0.11");

  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  // Writing the same observation again still advances the sequence, so it counts writes and not
  // changed products: two calls give 2.
  ASSERT_TRUE(upsert_product_observation(store, observation("1")).has_value());
  auto written = get_catalog_revision(store);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->health, CatalogHealth::ok);
  EXPECT_EQ(written->revision.catalog_updated_seq, 2);

  // The sequence has to read completely as a signed 64-bit integer. "1.5" is not cut down to 1,
  // and the twenty-digit number is above the int64 maximum of 9223372036854775807, so it fails
  // instead of wrapping.
  for (const char* bad : {"", "abc", "1.5", "99999999999999999999"}) {
    exec_ok(store, std::string("UPDATE bdl_meta SET value = '") + bad + "' WHERE key = 'catalog_updated_seq'");
    auto r = get_catalog_revision(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("invalid persisted catalog_updated_seq: ") + bad);
  }
  // A leading plus sign is accepted and reads as 7. This also leaves a good sequence behind, so
  // the failure below can come only from the missing format row.
  exec_ok(store, "UPDATE bdl_meta SET value = '+7' WHERE key = 'catalog_updated_seq'");
  EXPECT_EQ(get_catalog_revision(store)->revision.catalog_updated_seq, 7);

  exec_ok(store, "DELETE FROM bdl_meta WHERE key = 'format_version'");
  auto missing = get_catalog_revision(store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unsupported BDL format missing");
}

}  // namespace
}  // namespace qor::bdl
