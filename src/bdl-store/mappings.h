#pragma once
// Artifact-to-product mappings and the two lookups between warehouse items
// and products they give.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

// Maps a registered artifact (else UnknownArtifact) to a stored product
// (else UnknownProduct) in one write transaction; returns true when the pair
// was mapped before, in which case the first mapping's subproduct, channel
// and time stay.
BdlResult<bool> map_artifact_to_product(BdlStore& store, std::string_view artifact_sha256, std::string_view product_id,
                                        const std::optional<std::string>& native_subproduct_id,
                                        const std::optional<std::string>& channel, std::string_view mapped_at);

// Products mapped to any artifact with a copy in the item, ascending.
BdlResult<std::vector<std::string>> list_products_for_warehouse_item(BdlStore& store,
                                                                     std::string_view warehouse_item_id);

// Items holding a copy of any artifact mapped to the product, ascending.
BdlResult<std::vector<std::string>> list_warehouse_items_for_product(BdlStore& store, std::string_view product_id);

}  // namespace qor::bdl
