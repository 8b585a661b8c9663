#pragma once
// Products, library memberships and downloadables: what the catalog
// observed of marketplace products and of the files on the user's library
// pages, and the small look-ups the catalog and the library need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

enum class ProductStatus { complete, missing };

struct SubproductObservation {
  std::optional<std::string> variation_id = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> price_amount = std::nullopt;
  std::optional<std::string> price_currency = std::nullopt;
  std::optional<std::string> availability = std::nullopt;
};

// One observed product, as the catalog hands it over.
struct ProductObservation {
  std::string product_id;         // "booth:" + native_product_id
  std::string native_product_id;  // ASCII digits
  std::string source_url;
  std::optional<std::string> final_url;
  ProductStatus status = ProductStatus::complete;
  std::optional<std::string> source_locale;
  std::optional<std::string> source_category;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> age_restriction;
  bool adult = false;
  std::optional<std::string> availability;  // raw availability text
  std::optional<std::string> price_amount;
  std::optional<std::string> price_currency;
  std::optional<std::string> shop_name;
  std::optional<std::string> shop_url;
  std::vector<std::string> image_urls;
  std::vector<std::string> video_urls;
  std::vector<SubproductObservation> subproducts;
  std::optional<std::string> source_published_at;
  std::string content_hash;  // "sha256:" + 64 hex digits
  std::string observed_at;
  std::string processor_version;
  std::vector<std::string> missing_fields;
  std::optional<std::string> run_id;
  std::optional<std::string> library_type;  // bought | gifts | free_downloads
  std::optional<std::string> variant_name;
};

struct DownloadableObservation {
  std::int64_t downloadable_id = 0;  // the marketplace's per-file id
  std::string anchor_text;           // empty when the page showed no label
};

struct ProductSummary {
  std::string product_id;
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> availability;
  std::optional<std::string> source_url;
};

struct DownloadableRow {
  std::int64_t downloadable_id = 0;
  std::string anchor_text;
};

// Validates the observation, then stores it, records its library membership
// and advances the catalog revision, all in one transaction; returns the new
// revision (1 for the first accepted observation of a store).
//
// Validation, in this order; the first broken rule is InvalidObservation with
// its reason and nothing is locked or written: library type absent or one of
// the three words; product id "booth:" + a non-empty all-digit native id;
// source url not blank; content hash "sha256:" + 64 hex digits (either case);
// observed_at and processor_version not blank; price amount and currency
// both present or both absent, and the same for every variation. Blank is
// Unicode White_Space only.
//
// Merge into an existing row: identity, source url, status, content hash,
// observed_at, run id, processor version and missing fields are replaced;
// the other texts (and the library type and variant name) only when the new
// value is present; adult is kept when missing_fields names "adult_badge";
// image, video and variation lists only give way to a list at least as long.
// The search text (title, description, shop name and variation names, joined
// by spaces, fully lower-cased) is built from the row as merged, so a title
// kept from an earlier observation stays searchable.
//
// Failures: the JSON failure for text that is not UTF-8; the store failure
// for any SQLite error; CorruptValue ("catalog_updated_seq", "non-integer")
// when the revision no longer reads as a 64-bit number. Each rolls back.
BdlResult<std::int64_t> upsert_product_observation(BdlStore& store, const ProductObservation& observation);
// The same on a connection the caller holds (BdlStore::lock); inside the
// caller's transaction it writes under a savepoint of its own.
BdlResult<std::int64_t> upsert_product_observation(support::sqlite::Database& db,
                                                   const ProductObservation& observation);

// Stores the downloadables of one library page listing in one transaction:
// a new id is owned by `product_id` and first seen at `seen_at`; a known id
// keeps its product and first sighting and takes the new label, sighting and
// run, and the library type only when one is given. One failing row rolls
// back the whole list. Does not touch the catalog revision.
BdlResult<void> upsert_product_downloadables(BdlStore& store, std::string_view product_id,
                                             const std::vector<DownloadableObservation>& downloadables,
                                             std::string_view seen_at, const std::optional<std::string>& run_id,
                                             const std::optional<std::string>& library_type);
// The same on a connection the caller holds, as upsert_product_observation.
BdlResult<void> upsert_product_downloadables(support::sqlite::Database& db, std::string_view product_id,
                                             const std::vector<DownloadableObservation>& downloadables,
                                             std::string_view seen_at, const std::optional<std::string>& run_id,
                                             const std::optional<std::string>& library_type);

// True for a library product id: "booth:" followed by one or more ASCII digits.
bool is_library_product_id(std::string_view id);

// The product's summary of any status; none when no row has that id.
BdlResult<std::optional<ProductSummary>> get_product_summary(BdlStore& store, std::string_view product_id);

// The stored library type of the product with that native id; none when
// there is no such product or its type is unknown. A failing query is the
// store failure, never an absent answer.
BdlResult<std::optional<std::string>> find_library_type_for_native_id(BdlStore& store,
                                                                      std::string_view native_product_id);

// The product that owns a downloadable id; none when the id is unknown.
BdlResult<std::optional<std::string>> find_product_for_downloadable(BdlStore& store, std::int64_t downloadable_id);

// The owner of every managed download's downloadable (each key of
// managed_library_files that a product lists), in one statement.
BdlResult<std::unordered_map<std::int64_t, std::string>> list_managed_downloadable_products(BdlStore& store);

// The product's downloadables ordered by first sighting, then id.
BdlResult<std::vector<DownloadableRow>> list_product_downloadables(BdlStore& store, std::string_view product_id);

// Reads a decimal 64-bit signed number: an optional "+" or "-", then one or
// more ASCII digits and nothing else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace qor::bdl
