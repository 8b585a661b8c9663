#pragma once
// Whole-table reads the library view combines (copy evidence, subproduct
// counts, description links, categories, library types, the unfiltered
// catalog) and the one write of description-link targets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bdl-store/catalog.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl {

struct LibraryCopyEvidence {
  std::string copy_id;
  std::string warehouse_item_id;
  std::string artifact_sha256;
  std::string relative_path;
  std::string stored_path;
  ArtifactRole role = ArtifactRole::original;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  WarehouseArtifactState artifact_state = WarehouseArtifactState::pending;  // of its artifact's inspection
  // Mapped products; a generated copy also carries those of its item's
  // originals, sorted and each once.
  std::vector<std::string> product_ids;
  std::optional<std::int64_t> managed_downloadable_id;
  bool superseded = false;
  std::optional<std::int64_t> archive_parent_downloadable_id;
  bool member_of_current_parent = false;
  std::optional<std::string> expansion_state;  // for the copy's current content
};

// Every copy ordered by created_at, then copy id, in one statement. A stored
// role outside the two words is CorruptValue ("copy_role"), a negative size
// CorruptValue ("size_bytes"), an unknown inspection state as
// parse_inspection_state, a broken product list the JSON failure.
BdlResult<std::vector<LibraryCopyEvidence>> list_library_evidence(BdlStore& store);

// The same list, a large one read in runs of copies on `store` and each of
// `helpers` at once: connections of their own to the same file that see the
// same commit as `store` (read transactions begun with it). Without helpers,
// the list above.
BdlResult<std::vector<LibraryCopyEvidence>> list_library_evidence(BdlStore& store,
                                                                  std::span<BdlStore* const> helpers);

// Number of variations of every product (0 without any).
BdlResult<std::unordered_map<std::string, std::uint32_t>> list_product_subproduct_counts(BdlStore& store);

// Replaces the product's description-link targets (an empty list is stored
// as "[]"). The product must exist (else the store failure).
BdlResult<void> store_description_links(BdlStore& store, std::string_view product_id,
                                        const std::vector<std::string>& target_ids, std::string_view content_hash,
                                        std::string_view observed_at);

// Every product's stored targets.
BdlResult<std::unordered_map<std::string, std::vector<std::string>>> list_description_links(BdlStore& store);

// Every product's source category (none when not stored).
BdlResult<std::unordered_map<std::string, std::optional<std::string>>> list_product_categories(BdlStore& store);

// The product's library type words, ascending.
BdlResult<std::vector<std::string>> list_product_library_types(BdlStore& store, std::string_view product_id);

// Every product's library type words, ascending, in one statement; a product
// without memberships has no key.
BdlResult<std::unordered_map<std::string, std::vector<std::string>>> list_all_product_library_types(
    BdlStore& store);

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

// The same list, a large table read in runs that `store` and each of
// `helpers` take in turn: connections of their own to the same file, each in
// a read transaction that sees the same commit as `store`'s.
BdlResult<LibraryProducts> list_library_products(BdlStore& store, std::span<BdlStore* const> helpers);

// The full summaries of the product rows with these rowids, in the given
// order, as list_all_catalog_products gives them; a row that is gone is the
// store failure.
BdlResult<std::vector<CatalogProductSummary>> read_catalog_summaries(BdlStore& store,
                                                                     const std::vector<std::int64_t>& rowids);

}  // namespace qor::bdl
