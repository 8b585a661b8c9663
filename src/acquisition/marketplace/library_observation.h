#pragma once
// Turning one library page item into the product observation the store
// upserts.

#include <optional>
#include <string>
#include <string_view>

#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/site.h"
#include "bdl-store/products.h"

namespace qor::acquisition {

// Processor version stamped on observations built from library pages.
inline constexpr std::string_view LIBRARY_PROCESSOR_VERSION = "catalog-sync/0.1";

// The observation of `item`: identity "booth:<native_id>", the source
// address (the item address when it starts with "https://" or "http://",
// else resolved textually on `site.root`, or the product address when the
// item has none), the page language found in it, what the page showed, and
// the missing-field list ("price", "availability", "adult_badge",
// "shop_name", then "title" and "images" when absent). The arguments are
// copied as given; the store checks them. Cannot fail.
bdl::ProductObservation build_library_item_observation(
    const LibraryItem& item, std::string_view content_hash, std::string_view observed_at,
    const std::optional<std::string>& run_id, const std::optional<std::string>& library_type,
    const MarketplaceSite& site = configured_marketplace_site());

}  // namespace qor::acquisition
