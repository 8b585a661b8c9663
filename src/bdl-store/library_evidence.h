#pragma once
// Whole-table reads the library view combines (copy evidence, subproduct
// counts, description links, categories, library types) and the one write
// of description-link targets. The product reads it combines with these are
// in catalog.h.

#include <cstdint>
#include <optional>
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

  bool operator==(const LibraryCopyEvidence&) const = default;
};

// Every copy ordered by created_at, then copy id, in one statement. A stored
// role outside the two words is CorruptValue ("copy_role"), a negative size
// CorruptValue ("size_bytes"), an unknown inspection state as
// parse_inspection_state, a broken product list the JSON failure.
BdlResult<std::vector<LibraryCopyEvidence>> list_library_evidence(BdlStore& store);

// The rows of list_library_evidence, in its order, of the original copies
// whose content is that of a managed library file or of a member of a
// managed file's archive (the managed originals among them): every copy a
// library reconcile may check or count as managed, and nothing more. The
// copies of other content are not read, so a library without a second copy
// of managed content costs a look at the managed files alone. A bad row
// among those read fails as in list_library_evidence.
BdlResult<std::vector<LibraryCopyEvidence>> list_originals_sharing_managed_content(BdlStore& store);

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

}  // namespace qor::bdl
