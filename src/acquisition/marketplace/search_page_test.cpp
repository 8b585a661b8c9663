/*
 * Exercises the search reader at three levels: read_search_page() on bare HTML, search_products()
 * on typed requests, and the JSON entries on parsed values and raw text. Most request-level tests
 * start from request(), which supplies a matching address and a page that reads successfully, so
 * that a case can spoil one thing and show which check refuses it. Limits are tested in pairs, at
 * the last accepted size and one past it. Table-driven cases print part of their input on failure,
 * to tell which row broke.
 */
#include "acquisition/marketplace/search_page.h"

#include <gtest/gtest.h>

#include "acquisition/marketplace/test_fixture_test_util.h"

namespace qor::acquisition::search_page_test {
namespace {

using testing::fixture;

// Has to equal the default MarketplaceSite::root, because the tests that omit the site argument
// use the configured one.
const std::string kRoot = "https://market.example.com";

// The default page has no cards but does have a pager marker, so it reads as an empty result and
// not as search_unavailable.
Search request(std::string query, std::string html = "<div class='pager'></div>") {
  // Must be computed before the query is moved into the Search on the next line.
  std::string url = marketplace_search_address(query);
  return Search{"0.1", std::move(query), std::move(url), std::move(html)};
}

// A page with `n` usable cards numbered from 1.
std::string cards_page(int n, bool next_link) {
  std::string page = "<ul class='market-items'>";
  // The cards have no title element, so their titles come from data-product-name: "P1", "P2" and
  // so on.
  for (int i = 1; i <= n; ++i)
    page += "<li class='item-card' data-product-id='" + std::to_string(i) + "' data-product-name='P" +
            std::to_string(i) + "'></li>";
  page += "</ul>";
  if (next_link) page += "<a rel='next' href='?page=2'>next</a>";
  return page;
}

TEST(SearchPageTest, CardsFromTheFixture) {
  auto reply = search_products(request("avatar", fixture("search_cards.html")));
  ASSERT_TRUE(reply);
  // Rows are in page order, which the reply must keep. The spaces around the last title are part
  // of the expectation: a title taken from the attribute is not normalised.
  std::vector<SearchProduct> want = {
      {"booth:11", "Cute Avatar Set", "Studio Eleven", "Avatar"},
      {"booth:13", "From attribute", std::nullopt, std::nullopt},
      {"booth:16", "  kept as written  ", "Shop A", std::nullopt},
  };
  EXPECT_EQ(reply->items, want);
  EXPECT_EQ(reply->query, "avatar");
  EXPECT_EQ(reply->schema_version, "0.1");
  // card 14 had a number but no title
  EXPECT_TRUE(reply->truncated);
}

TEST(SearchPageTest, CountsAndTruncation) {
  struct Case {
    std::string html;
    std::size_t items;
    bool truncated;
  };
  // The reasons for the flag are kept apart: 30 cards without a next link set it through the
  // product cap, 24 with a link through the link alone, and 24 without a link not at all. In the
  // card with ids "12a", "5" and "5", one product remains, since a bad id and a repeat are skipped
  // silently.
  const Case cases[] = {
      {"<div class='search-result'></div>", 0, false},
      {"<div class='search-result'></div><a rel='next' href='x'>n</a>", 0, true},
      {cards_page(30, false), 24, true},
      {cards_page(24, false), 24, false},
      {cards_page(24, true), 24, true},
      {cards_page(3, false), 3, false},
      // unusable ids never set the flag
      {"<ul><li class='item-card' data-product-id='12a' data-product-name='x'></li>"
       "<li class='item-card' data-product-id='5' data-product-name='x'></li>"
       "<li class='item-card' data-product-id='5' data-product-name='y'></li></ul>",
       1, false},
      {"<li class='item-card' data-product-id='7' data-product-name='" + std::string(1000, 'x') + "'>",
       1, false},
      {"<li class='item-card' data-product-id='7' data-product-name='" + std::string(1001, 'x') + "'>",
       0, true},
      // an over-long title element does not fall back to the attribute
      {"<li class='item-card' data-product-id='7' data-product-name='ok'><p class='item-card__title'>" +
           std::string(1001, 'x') + "</p>",
       0, true},
  };
  for (const auto& c : cases) {
    // Called directly, so the request checks don't run and "q" needs no matching address.
    auto reply = read_search_page("q", c.html);
    ASSERT_TRUE(reply) << c.html.substr(0, 80);
    EXPECT_EQ(reply->items.size(), c.items) << c.html.substr(0, 80);
    EXPECT_EQ(reply->truncated, c.truncated) << c.html.substr(0, 80);
  }
  auto thirty = read_search_page("q", cards_page(30, false));
  // The cap keeps the front of the page: products 1 to 24 stay and 25 to 30 are left out.
  EXPECT_EQ(thirty->items.front().product_id, "booth:1");
  EXPECT_EQ(thirty->items.back().product_id, "booth:24");
}

TEST(SearchPageTest, ShopNameAndCategoryLimits) {
  // The two cards mirror each other: the first has a category at the limit of 500 and a shop name
  // one over, the second the reverse. This shows that each field is dropped on its own and that
  // the card survives.
  std::string page = "<li class='item-card' data-product-id='1' data-product-name='t' data-product-category='" +
                     std::string(500, 'c') + "'><b class='item-card__shop'>" + std::string(501, 's') +
                     "</b></li><li class='item-card' data-product-id='2' data-product-name='t' "
                     "data-product-category='" + std::string(501, 'c') + "'><b class='item-card__shop'>" +
                     std::string(250, 'x') + std::string(250, 'y') + "</b></li>";
  auto reply = read_search_page("q", page);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->items.size(), 2u);
  EXPECT_EQ(reply->items[0].shop_name, std::nullopt);
  EXPECT_EQ(reply->items[0].source_category, std::string(500, 'c'));
  // Two different halves make the comparison notice a value that was cut or reordered.
  EXPECT_EQ(reply->items[1].shop_name, std::string(250, 'x') + std::string(250, 'y'));
  EXPECT_EQ(reply->items[1].source_category, std::nullopt);
  // characters, not bytes: 500 three-byte characters fit
  std::string kana;
  // U+30A2 takes three bytes in UTF-8, so the name is 1,500 bytes long and would be dropped if the
  // limit counted bytes.
  for (int i = 0; i < 500; ++i) kana += "\u30a2";
  auto wide = read_search_page("q", "<li class='item-card' data-product-id='1' data-product-name='t'>"
                                    "<i class='item-card__shop'>" + kana + "</i></li>");
  EXPECT_EQ(wide->items.at(0).shop_name, kana);
}

TEST(SearchPageTest, UnavailableWithoutCardsOrMarkers) {
  // The request itself is valid, so the failure can only come from reading the page.
  auto r = search_products(request("a", "<html><body><p>Sign in</p></body></html>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(search_failure_word(r.error()), "search_unavailable");
  EXPECT_EQ(search_failure_word(SearchFailure::invalid_params), "invalid_params");
}

TEST(SearchPageTest, RequestChecks) {
  std::string q200;
  // U+3042 is three bytes long, so this is 600 bytes but exactly 200 characters; the case with an
  // added "a" has 201.
  for (int i = 0; i < 200; ++i) q200 += "\u3042";
  struct Case {
    Search req;
    bool ok;
  };
  // request() builds the address from the same query, so the address check cannot be what refuses
  // these rows. U+3000 at the end counts as white space to trim, U+0085 inside is a control
  // character, and U+00A0 inside is neither trimmed nor refused.
  std::vector<Case> cases = {
      {request("a b"), true},
      {request(q200), true},
      {request(q200 + "a"), false},
      {request(" a"), false},
      {request("a\u3000"), false},
      {request(""), false},
      {request("a\tb"), false},
      {request("a\u0085b"), false},
      {request("a\u007fb"), false},
      {request("a\u00a0b"), true},
      {request("ok", std::string(5'000'000, ' ') + "<div class=pager>"), false},
  };
  std::string exact(5'000'000, ' ');
  // Overwrites 17 spaces with the 17 characters of the marker, so the page stays at exactly
  // 5,000,000 bytes and still has something to recognise.
  exact.replace(0, 17, "<div class=pager>");
  cases.push_back({request("ok", exact), true});
  // Only the version differs from a valid request; the address still matches the query.
  Search v = request("a");
  v.schema_version = "0.2";
  cases.push_back({v, false});
  Search lower = request("\xe6\x97\xa5");
  // The same three bytes as the built address, but with lowercase hex digits, which the exact
  // comparison refuses.
  lower.source_url = kRoot + "/ja/search/%e6%97%a5";
  cases.push_back({lower, false});
  Search plus = request("a b");
  // A space must be written as "%20"; the form-style "+" does not match.
  plus.source_url = kRoot + "/ja/search/a+b";
  cases.push_back({plus, false});
  for (const auto& c : cases) {
    auto r = search_products(c.req);
    EXPECT_EQ(r.has_value(), c.ok) << c.req.query.substr(0, 40) << " html " << c.req.html.size();
    // error() may be read only when there is no value; a request wrongly accepted has already been
    // reported by the line above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), SearchFailure::invalid_params);
    }
  }
}

TEST(SearchPageTest, JsonParamsAndReply) {
  using support::json::parse;
  std::string url = marketplace_search_address("hat");
  // The HTML leaves its attributes unquoted because a double quote would need escaping inside the
  // JSON string. Card 7 takes its title from the attribute and has no shop, card 8 takes both from
  // elements, so the reply shows a null and a filled shopName.
  auto params = parse(R"({"schemaVersion":"0.1","query":"hat","sourceUrl":")" + url +
                      R"(","html":"<ul class=market-items><li class=item-card data-product-id=7 data-product-name=Hat></li><li class=item-card data-product-id=8><p class=item-card__name>Cap</p><p class=item-card__shop>S</p></li></ul>"})");
  ASSERT_TRUE(params);
  auto reply = search_products(*params);
  ASSERT_TRUE(reply);
  // Comparing the written text also pins the order of the keys and that absent fields appear as
  // null.
  EXPECT_EQ(support::json::write_compact(*reply),
            R"({"schemaVersion":"0.1","query":"hat","items":[)"
            R"({"productId":"booth:7","title":"Hat","shopName":null,"sourceCategory":null},)"
            R"({"productId":"booth:8","title":"Cap","shopName":"S","sourceCategory":null}],"truncated":false})");
  // Well-formed except for the member in question, so only the decode can refuse.
  auto with = [&](std::string_view query, std::string_view html) {
    return "{\"schemaVersion\":\"0.1\",\"query\":" + std::string(query) + ",\"sourceUrl\":\"" + url +
           "\"" + std::string(html) + "}";
  };
  for (const std::string& bad : {with("\"hat\"", ""), with("7", ",\"html\":\"<p class=pager>\""),
                                 with("null", ",\"html\":\"<p class=pager>\""),
                                 with("\"hat\"", ",\"html\":[]")}) {
    auto p = parse(bad);
    // The text must parse as JSON, otherwise the refusal below would say nothing about the decode.
    ASSERT_TRUE(p) << bad;
    auto r = search_products(*p);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), SearchFailure::invalid_params) << bad;
  }
}

// The params hold exactly the four members: a fifth key or a repeated one is
// refused with the record codec's message, and the search answers
// invalid_params.
TEST(SearchPageTest, ParamsKeysAreExactlyTheFour) {
  const std::string url = marketplace_search_address("a");
  // Left without its closing brace so that a case can append further members.
  const std::string head = R"({"schemaVersion":"0.1","query":"a","sourceUrl":")" + url + R"(","html":"<p class=pager>")";
  const std::string keys = "expected one of `schemaVersion`, `query`, `sourceUrl`, `html`";
  struct Case {
    std::string text;
    std::string from_value;  // the decode's message from the parsed value; empty: decodes
    std::string from_text;   // the message from the text, before " at line 1 column C"; empty: decodes
  };
  // In the repeated-key row both copies of `query` hold "a", so the search over the value succeeds
  // whichever one is kept. The last row shows the two forms wording the same surplus element
  // differently: the value reports its length, the text its trailing characters.
  const Case cases[] = {
      {head + "}", "", ""},
      {R"(["0.1","a",")" + url + R"(","<p class=pager>"])", "", ""},
      {head + R"(,"page":2})", "unknown field `page`, " + keys, "unknown field `page`, " + keys},
      {head + R"(,"Query":"a"})", "unknown field `Query`, " + keys, "unknown field `Query`, " + keys},
      // The JSON value keeps one of the two values; only the text can tell.
      {R"({"query":"a","schemaVersion":"0.1","query":"a","sourceUrl":")" + url + R"(","html":"<p class=pager>"})",
       "", "duplicate field `query`"},
      {R"({"query":"a","sourceUrl":")" + url + R"(","html":""})", "missing field `schemaVersion`",
       "missing field `schemaVersion`"},
      {R"({"schemaVersion":"0.1","query":7,"sourceUrl":")" + url + R"(","html":""})",
       "invalid type: integer `7`, expected a string", "invalid type: integer `7`, expected a string"},
      {R"(["0.1","a",")" + url + R"(","<p class=pager>",2])", "invalid length 5, expected fewer elements in array",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto value = support::json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto from_value = decode_search(*value);
    EXPECT_EQ(from_value ? "" : from_value.error(), c.from_value) << c.text;
    // A row that decodes must also pass the whole search, so such rows need a matching address and
    // a page with a marker.
    EXPECT_EQ(search_products(*value).has_value(), c.from_value.empty()) << c.text;
    auto from_text = decode_search_text(c.text);
    if (c.from_text.empty()) {
      EXPECT_TRUE(from_text) << c.text << ": " << from_text.error();
    } else {
      ASSERT_FALSE(from_text) << c.text;
      // Only the start is compared, since the column depends on the length of the row.
      EXPECT_TRUE(from_text.error().starts_with(c.from_text + " at line 1 column ")) << from_text.error();
    }
    auto via_text = search_products_text(c.text);
    EXPECT_EQ(via_text.has_value(), c.from_text.empty()) << c.text;
    if (!via_text) {
      EXPECT_EQ(via_text.error(), SearchFailure::invalid_params) << c.text;
    }
  }
  // A repeated key is refused at once, just past the key that repeats.
  EXPECT_EQ(decode_search_text(R"({"query":"a","query":"a"})").error(),
            "duplicate field `query` at line 1 column 20");
}

TEST(SearchPageTest, SearchAddress) {
  EXPECT_EQ(marketplace_search_address("a b"), kRoot + "/ja/search/a%20b");
  EXPECT_EQ(marketplace_search_address("日本"), kRoot + "/ja/search/%E6%97%A5%E6%9C%AC");
  EXPECT_EQ(marketplace_search_address("!'()*-._~"), kRoot + "/ja/search/!'()*-._~");
  // Escaping the delimiters keeps the query a single path segment, and "%" itself becomes "%25",
  // so text that already looks escaped is encoded again.
  EXPECT_EQ(marketplace_search_address("a/b?c#d%+"), kRoot + "/ja/search/a%2Fb%3Fc%23d%25%2B");
  // Members left out of the braces keep their defaults, here account_origin, which the search
  // address does not use.
  MarketplaceSite other{"https://shop.test", "shop.test"};
  EXPECT_EQ(marketplace_search_address("x", other), "https://shop.test/ja/search/x");
}

}  // namespace
}  // namespace qor::acquisition
