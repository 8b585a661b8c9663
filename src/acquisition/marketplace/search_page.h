#pragma once
// Reading a marketplace search-result page that the desktop shell fetched for
// a query. Nothing is fetched and nothing is stored: the request is checked,
// the page's product cards are read, and at most 24 products are answered
// with a flag telling whether the answer is incomplete.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/marketplace/site.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The request parameters of a search.
struct Search {
  std::string schema_version;  // must be "0.1"
  std::string query;
  std::string source_url;      // the address the shell fetched
  std::string html;            // the page
};

struct SearchProduct {
  std::string product_id;  // "booth:" + ASCII digits
  std::string title;
  std::optional<std::string> shop_name;
  std::optional<std::string> source_category;

  bool operator==(const SearchProduct&) const = default;
};

struct SearchReply {
  std::string schema_version = "0.1";
  std::string query;
  std::vector<SearchProduct> items;  // page order, at most SEARCH_MAX_PRODUCTS
  bool truncated = false;            // products with a number were left out, or more pages exist

  bool operator==(const SearchReply&) const = default;
};

enum class SearchFailure {
  invalid_params,      // a request check failed
  search_unavailable,  // the page holds neither a product card nor a result-page marker
};

// The failure's reason word ("invalid_params", "search_unavailable").
std::string_view search_failure_word(SearchFailure f);

inline constexpr std::size_t SEARCH_MAX_QUERY_CHARS = 200;
inline constexpr std::size_t SEARCH_MAX_HTML_BYTES = 5'000'000;
inline constexpr std::size_t SEARCH_MAX_PRODUCTS = 24;

// The marketplace search address of `query`: site root + "/ja/search/" + the
// query's UTF-8 bytes, ASCII letters, digits and !'()*-._~ as themselves,
// every other byte as "%" + two uppercase hex digits.
std::string marketplace_search_address(std::string_view query,
                                       const MarketplaceSite& site = configured_marketplace_site());

// Checks the request (schema version "0.1"; query without surrounding
// Unicode white space, 1 to 200 characters, no control characters; html at
// most 5,000,000 bytes; source_url exactly the search address of the query),
// then reads the page. Returns the reply or the failure; never throws.
std::expected<SearchReply, SearchFailure> search_products(
    const Search& request, const MarketplaceSite& site = configured_marketplace_site());

// Decodes the search method's params: an object holding schemaVersion,
// query, sourceUrl and html, each a string, each once, and nothing else (or
// the array of those four). The error is the record codec's message, e.g.
// "unknown field `page`, expected one of `schemaVersion`, `query`,
// `sourceUrl`, `html`". From a value a repeated key has already been
// collapsed by the JSON reader; the text form refuses it ("duplicate field
// `query`" with its position).
std::expected<Search, std::string> decode_search(const support::json::Value& params);
std::expected<Search, std::string> decode_search_text(std::string_view params_json);

// The search method's entry: decodes `params` as a Search (any decode
// failure is "invalid_params"), runs the checks and the page reading above,
// and returns the reply as a JSON value (keys schemaVersion, query, items,
// truncated; absent shop names and categories as null).
std::expected<support::json::Value, SearchFailure> search_products(
    const support::json::Value& params, const MarketplaceSite& site = configured_marketplace_site());
// The same entry over the params' JSON text, so that a key given twice is
// refused rather than collapsed.
std::expected<support::json::Value, SearchFailure> search_products_text(
    std::string_view params_json, const MarketplaceSite& site = configured_marketplace_site());

// Reads the cards of a search page for `query` (no request checks).
std::expected<SearchReply, SearchFailure> read_search_page(std::string_view query,
                                                           std::string_view html);

}  // namespace qor::acquisition
