#pragma once
// The parameter records of library.list and library.productFiles, and the
// rules the library view matches JSON rows and recipe references with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bdl-store/products.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The params of library.list, as decoded; the value rules are the query's.
struct LibraryQuery {
  std::string schema_version;
  std::string source = "all";
  std::string state = "all";
  std::string text;
  std::optional<std::string> availability_status;
  std::optional<std::string> source_category;
  std::optional<std::string> description_links_to;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};

// The params of library.productFiles.
struct EntryDetailRequest {
  std::string schema_version;
  std::string product_id;
};

// The codec's message on failure.
std::expected<LibraryQuery, codec::CodecError> deserialize_library_query(const support::json::Value& params);
std::expected<EntryDetailRequest, codec::CodecError> deserialize_entry_detail_request(
    const support::json::Value& params);

// "booth:" followed by one or more ASCII digits and nothing else.
using bdl::is_library_product_id;

// What the row filter of library.list compares with.
struct LibraryRowFilter {
  std::string source = "all";
  std::string state = "all";
  std::string lowercase_text;  // already lower-cased
  std::optional<std::string> availability_status;
  // Products whose descriptions link to the requested product, when asked.
  std::optional<std::unordered_set<std::string>> linked_products;
};

// What the row filter reads of one library.list row, as views into the row
// or the records it is built from. A text that is missing (or of another
// type) is none.
struct LibraryRowFacts {
  // A counter of "storage": missing or not an integer, zero, or above zero.
  enum class Count { other, zero, positive };
  bool product_row = false;  // "kind" is "product"
  // "product": productId, title, shopName, variantName, availabilityStatus.
  std::optional<std::string_view> product_id, title, shop_name, variant_name, availability_status;
  // "entry": warehouseItemId, displayName, folderName, kind, and the
  // relativePath texts of its artifacts.
  std::optional<std::string_view> entry_id, display_name, folder_name, entry_kind;
  std::vector<std::string_view> artifact_paths;
  // "product" of "sourceMatch": title, productId, shopName, availabilityStatus.
  std::optional<std::string_view> match_title, match_id, match_shop_name, match_availability_status;
  // The text elements of "sources" (of "sourceMatch" for other rows).
  std::span<const std::string> sources;
  bool has_local_entries = false;  // "localEntries" is a non-empty array
  // "storage": state and counters.
  std::optional<std::string_view> storage_state;
  Count stored = Count::other, present = Count::other, missing = Count::other, unexpanded = Count::other;
  // "operation": state and recoveryDisposition.
  std::optional<std::string_view> operation_state, recovery_disposition;
};

// True when the row passes the source, state, text, description-link and
// availability tests. Never fails: a missing value fails its test.
bool library_row_matches(const LibraryRowFilter& filter, const LibraryRowFacts& row);

// True when the filter asks nothing a listed row can fail (every source and
// state, no text, no availability, no description links): every row then
// matches, since each has its product or entry id, which any text holds
// when the text is empty.
bool library_row_filter_is_open(const LibraryRowFilter& filter);

// library_row_matches of the facts of a JSON row: a missing path or a value
// of another type fails its test.
bool library_row_matches(const LibraryRowFilter& filter, const support::json::Value& row);

// True when the row's "sourceCategory" (null when missing) equals `wanted`
// as JSON values; numbers equal only within one kind (1 is not 1.0).
bool source_category_matches(const support::json::Value& wanted, const support::json::Value& row);

// JSON value equality that keeps unsigned, signed and floating numbers apart.
bool json_values_equal(const support::json::Value& a, const support::json::Value& b);

// A library entry as recipe references see it.
struct LibraryEntryIdentity {
  std::string warehouse_item_id;
  std::vector<std::string> product_ids;
};

// True when a recipe asset's `sourceRef` points at the entry: by its
// warehouse item id when it holds one, else by a "booth" product id (bare or
// with the "booth:" prefix).
bool recipe_source_ref_matches_entry(const support::json::Value& ref, const LibraryEntryIdentity& entry);

}  // namespace qor::acquisition

namespace qor::codec {
template <>
struct Record<acquisition::LibraryQuery> {
  static constexpr std::string_view name = "Query";
  static const Members<acquisition::LibraryQuery>& members();
};
template <>
struct Record<acquisition::EntryDetailRequest> {
  static constexpr std::string_view name = "Request";
  static const Members<acquisition::EntryDetailRequest>& members();
};
}  // namespace qor::codec
