#pragma once
// Extraction of one marketplace product page, as the desktop shell fetched
// it: the product number, the texts and prices shown, image and video
// addresses, variations and description, with the names of the fields the
// page did not yield. Pure: the same text always gives the same record.

#include <expected>
#include <string>
#include <string_view>
#include <vector>


#include "support/html/document.h"
#include "support/json/json.h"

namespace qor::acquisition {

struct BoothVariation {
  std::string availability;  // "available" or "sold_out"
  std::optional<std::string> variation_id;
  std::optional<std::string> name;
  std::optional<std::string> price_amount;
  std::optional<std::string> price_currency;  // three capital letters

  bool operator==(const BoothVariation&) const = default;
};

struct BoothProductExtraction {
  std::string native_id;  // the root's data-product-id, as written
  std::optional<std::string> category;
  std::optional<std::string> title;
  std::optional<std::string> shop_name;
  std::optional<std::string> shop_url;
  bool adult = false;
  std::optional<std::string> likes;
  std::optional<std::string> published_date;
  std::optional<std::string> price;  // as written, never a number
  std::optional<std::string> price_currency;
  std::optional<std::string> availability;
  std::vector<std::string> images;  // each at most once, page order
  std::vector<std::string> videos;  // each at most once, page order
  std::vector<BoothVariation> subproducts;
  std::optional<std::string> description;
  // Fields not found, each at most once, in this order: "category", "title",
  // "shop_name", "likes", "published_date", "single_price",
  // "price_currency", "availability", "images", "videos", "subproducts",
  // "body".
  std::vector<std::string> missing;

  bool operator==(const BoothProductExtraction&) const = default;
};

enum class BoothExtractionError { MissingRoot, MissingProductId };

// "no #items product root found" / "#items carries no data-product-id".
std::string_view display(BoothExtractionError e);

// Reads a product page. Fails only when the page has no "#items" element or
// that element has no data-product-id; every other gap is an absent field
// (named in `missing` where listed there).
std::expected<BoothProductExtraction, BoothExtractionError> extract_booth_product(
    std::string_view html);
std::expected<BoothProductExtraction, BoothExtractionError> extract_booth_product(
    const support::html::Document& doc);

// The structured-data products of a page: every
// script[type='application/ld+json'] whose text parses as JSON, searched
// with collect_product_objects, in page order. Scripts that do not parse
// are skipped.
std::vector<support::json::Value> collect_ld_json_products(const support::html::Document& doc);

// Appends to `out` every object in `value` (itself included) whose "@type"
// is "Product" or an array holding "Product": arrays element by element,
// an object before the objects nested in its members.
void collect_product_objects(const support::json::Value& value,
                             std::vector<support::json::Value>& out);

// Member `name` of object `v` as text: a number gives its JSON number text,
// a non-empty string itself; anything else (also a non-object) gives none.
std::optional<std::string> json_field_as_text(const support::json::Value& v,
                                              std::string_view name);

}  // namespace qor::acquisition
