#pragma once
// Catalog listing, product detail and catalog revision, read from the
// products the catalog stored; and the availability classification.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::bdl {

enum class AvailabilityStatus { available, unavailable, unknown };

// "available", "unavailable", "unknown".
std::string_view availability_status_word(AvailabilityStatus s);

}  // namespace qor::bdl

template <>
struct qor::codec::Words<qor::bdl::AvailabilityStatus> {
  static constexpr std::string_view names[] = {"available", "unavailable", "unknown"};
};

namespace qor::bdl {

// Reads the word exactly (case-sensitive); any other string is the codec's
// unknown-variant error, which names the word and the three accepted.
std::expected<AvailabilityStatus, codec::CodecError> availability_status_from_json(const support::json::Value& value);

struct CatalogListParams {
  std::optional<std::string> text;          // not empty
  std::optional<std::string> library_type;  // bought | gifts | free_downloads
  std::int64_t limit = 50;                  // 1 to 200
  std::int64_t offset = 0;                  // at least 0
  std::optional<AvailabilityStatus> availability_status;
};

// A refused request parameter: the JSON key, and a message except for an
// unknown key.
struct CatalogParamRefusal {
  std::string field;
  std::optional<std::string> message;
};

// Reads the `params` object of a listing request. Rules are checked in a
// fixed order (object, unknown keys, text, availabilityStatus, limit,
// offset, libraryType), so the first broken one is reported.
std::expected<CatalogListParams, CatalogParamRefusal> parse_catalog_list_params(const support::json::Value& params);

struct CatalogPrice {
  std::string amount;
  std::string currency;
  std::optional<std::string> high;  // the highest variation price when it differs from amount
};

struct CatalogProductSummary {
  std::string product_id;
  std::optional<std::string> title;
  std::optional<std::string> library_type;
  std::uint32_t imported_artifacts = 0;
  std::optional<std::string> shop_name;
  std::optional<std::string> variant_name;
  std::optional<CatalogPrice> price;
  std::optional<std::string> image_url;
  std::vector<std::string> image_urls;
  std::optional<std::string> availability_raw;
  AvailabilityStatus availability_status = AvailabilityStatus::unknown;
  std::uint32_t entity_count = 0;
  std::vector<std::string> entity_types;
};

struct CatalogListResult {
  std::uint64_t total = 0;  // products that pass the filters, before paging
  std::vector<CatalogProductSummary> entries;
};

struct CatalogSubproduct {
  std::optional<std::string> variation_id;
  std::optional<std::string> name;
  std::optional<CatalogPrice> price;  // never with high
  std::optional<std::string> availability_raw;
  AvailabilityStatus availability_status = AvailabilityStatus::unknown;
};

struct CatalogProductDetail {
  std::string product_id;
  std::optional<std::string> title;
  std::optional<CatalogPrice> price;
  std::optional<std::string> image_url;
  std::vector<std::string> image_urls;
  std::optional<std::string> availability_raw;
  AvailabilityStatus availability_status = AvailabilityStatus::unknown;
  std::uint32_t entity_count = 0;
  std::vector<std::string> entity_types;
  std::optional<std::string> description;
  std::optional<std::string> shop_name;
  std::optional<std::string> shop_url;
  std::optional<std::string> age_restriction;
  bool adult = false;
  std::vector<std::string> video_urls;
  std::optional<std::string> source_category;
  std::vector<CatalogSubproduct> subproducts;
  std::optional<std::string> library_type;
  std::optional<std::string> source_published_at;
  std::optional<std::string> variant_name;
};

enum class CatalogHealth { ok, incompatible, unknown };

struct CatalogRevision {
  std::optional<std::int64_t> catalog_updated_seq;
  std::string dataset_revision;  // the store's format_version
};

struct CatalogStatusResult {
  CatalogHealth health = CatalogHealth::unknown;
  CatalogRevision revision;
};

// Lists complete products in product id order that pass every given filter
// (text: ASCII-case-insensitive substring of the id or the title; library
// type: the product's stored type; availability: its classification), then
// pages them. Only the page's rows are decoded; a row of the page that
// fails to decode fails the listing. A row of any complete product holding
// a value of the wrong storage class fails the listing too.
BdlResult<CatalogListResult> list_catalog_products(BdlStore& store, const CatalogListParams& params);

// The detail of one complete product; none when no complete product has the id.
BdlResult<std::optional<CatalogProductDetail>> get_product_detail(BdlStore& store, std::string_view product_id);

// The catalog revision (absent before the first product write) and the
// store's format. A missing format is UnsupportedFormat "missing".
BdlResult<CatalogStatusResult> get_catalog_revision(BdlStore& store);

// Classifies a raw availability text by its last "/"-separated segment.
AvailabilityStatus classify_availability(const std::optional<std::string>& text);

// NULL gives an empty array; text that is not JSON is CorruptValue (column
// name, stored text).
BdlResult<support::json::Value> read_json_column(const std::optional<std::string>& text, std::string_view column);

// Drops every "," and U+FFE5, trims white space and reads the rest as a
// decimal floating-point number; 0 when it does not read.
double parse_price_number(std::string_view text);

// The variations of one product's stored `subproducts` array, in order; an
// element with one half of its price pair is CorruptValue
// ("subproduct price pair", product id).
BdlResult<std::vector<CatalogSubproduct>> decode_subproducts(const support::json::Value& elements,
                                                             std::string_view product_id);

// list_catalog_products without filters, from offset 0 with no practical limit.
BdlResult<CatalogListResult> list_all_catalog_products(BdlStore& store);

// Every complete product as the library list looks at all of them, in
// product id order: the id, title, shop name, variant name, availability
// status, source category, variation count and library types of each (the
// rest of a summary is read for the few that are shown, with
// read_catalog_summaries). Texts are kept back to back in one buffer, which
// stays where it is when the record is moved: views of it stay good.
struct LibraryProducts {
  // A text of `text`; `size` NONE when the column is null.
  struct Text {
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    std::uint32_t offset = 0;
    std::uint32_t size = NONE;
  };
  struct Row {
    std::int64_t rowid = 0;
    Text product_id, title, shop_name, variant_name, source_category;
    std::uint32_t variant_count = 0;
    AvailabilityStatus availability_status = AvailabilityStatus::unknown;
    std::uint32_t first_type = 0, type_count = 0;  // into `library_types`, ascending
  };
  std::vector<char> text;
  std::vector<Row> rows;
  std::vector<std::string> library_types;

  std::string_view view(Text t) const {
    return t.size == Text::NONE ? std::string_view() : std::string_view(text.data() + t.offset, t.size);
  }
  std::optional<std::string_view> optional(Text t) const {
    if (t.size == Text::NONE) return std::nullopt;
    return view(t);
  }
  std::string_view id(std::size_t i) const { return view(rows[i].product_id); }
  std::span<const std::string> types(std::size_t i) const {
    return std::span<const std::string>(library_types).subspan(rows[i].first_type, rows[i].type_count);
  }
};

// Fails wherever list_all_catalog_products, list_product_categories,
// list_product_subproduct_counts or list_all_product_library_types would,
// but reads each product row once and copies out only what the library
// list needs of every product.
BdlResult<LibraryProducts> list_library_products(BdlStore& store);

// The full summaries of the product rows with these rowids, in the given
// order, as list_all_catalog_products gives them; a row that is gone is the
// store failure.
BdlResult<std::vector<CatalogProductSummary>> read_catalog_summaries(BdlStore& store,
                                                                     const std::vector<std::int64_t>& rowids);

}  // namespace qor::bdl
