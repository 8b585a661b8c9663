#pragma once
// Reading the user's marketplace library pages (bought items, gifts, free
// downloads) as the desktop shell hands them in: the products listed, the
// files each offers, and the next page's address. Two layouts are read, one
// per page: the card layout (list items carrying "data-product-*"
// attributes, no files) and the row layout (a header row per product followed
// by blocks of download buttons).
//
// Every function here is pure: no store, no network, no state between calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/marketplace/site.h"
#include "support/html/document.h"

namespace qor::acquisition {

struct LibraryDownloadable {
  std::string downloadable_id;  // one or more ASCII digits
  std::string name;             // label shown beside the file; may be empty

  bool operator==(const LibraryDownloadable&) const = default;
};

// Every optional text is either absent or non-empty.
struct LibraryItem {
  std::string native_id;  // non-empty
  std::vector<LibraryDownloadable> downloadables;
  std::optional<std::string> title;
  std::optional<std::string> brand;
  std::optional<std::string> shop_name;
  std::optional<std::string> shop_url;
  std::optional<std::string> variant_name;
  std::optional<std::string> category;
  std::optional<std::string> price;  // kept as written, never a number
  std::optional<std::string> item_url;
  std::optional<std::string> thumbnail_url;

  bool operator==(const LibraryItem&) const = default;
};

struct LibraryPage {
  std::vector<LibraryItem> items;             // no two share a native_id
  std::optional<std::string> next_page_href;  // as written; absent when missing or empty

  bool operator==(const LibraryPage&) const = default;
};

// Reads one library page. Returns absent when the page is not a library
// page: no items, no next-page link and no library-page marker. Malformed
// HTML is read with the HTML standard's error recovery; missing elements or
// attributes only leave fields absent. `site` supplies the domain that tells
// shop links apart.
std::optional<LibraryPage> parse_library_page(
    std::string_view html, const MarketplaceSite& site = configured_marketplace_site());
std::optional<LibraryPage> parse_library_page(
    const support::html::Document& doc, const MarketplaceSite& site = configured_marketplace_site());

// True when the page holds an element with id "items" and a
// "data-product-id" attribute (a product page, not a library page).
bool is_product_page(std::string_view html);
bool is_product_page(const support::html::Document& doc);

// "sha256:" followed by the 64 lowercase hex digits of SHA-256 over `bytes`
// (the page exactly as received).
std::string page_sha256(std::string_view bytes);

// The longest run of ASCII digits right after the first "/items/" in `href`
// (leading zeros kept, no length limit); absent when "/items/" does not
// occur or no digit follows it.
std::optional<std::string> item_id_from_href(std::string_view href);

}  // namespace qor::acquisition
