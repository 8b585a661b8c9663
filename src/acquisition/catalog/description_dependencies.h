#pragma once
// Dependencies named by a product description's links: every marketplace
// item that a product page's description links to becomes a dependency
// observation of the product, the list of linked products is kept per
// product, and the product's licence-terms links are refreshed from the same
// description. The library view asks which products link to a given one.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acquisition/marketplace/site.h"
#include "bdl-store/store.h"

namespace qor::acquisition {

// Stamped as extractor and processor on the observations written here.
inline constexpr std::string_view DESCRIPTION_LINKS_PROCESSOR = "catalog-sync/0.2-description-links-v2";

// Link texts that make a dependency a shader (tried on the lower-cased
// text, as substrings): "shader", the Japanese word for it, and the names
// of the two most used avatar toon shaders.
inline constexpr std::string_view SECOND_TOON_SHADER_WORD = "poiyomi";

// True when `host` (already lower-cased) is the marketplace's domain or a
// sub-domain of it.
bool is_marketplace_host(std::string_view host, std::string_view domain);

// The product id ("booth:<number>", no leading zeros) of a marketplace item
// address: "/items/N" or "/<locale>/items/N" on the marketplace host or a
// sub-domain of it, given as a relative path, "//host/…", or an http(s)
// address; trailing slashes, a query and a fragment allowed. Nothing for
// any other text. Pure.
std::optional<std::string> product_id_from_link(std::string_view href,
                                                const MarketplaceSite& site = configured_marketplace_site());

// Reads the description blocks of a product page. Without a block nothing
// is read or written. Otherwise writes one observation per linked product
// (from the first anchor to it that has text), replaces the product's link
// row with every linked product in first-met order, and replaces its terms
// links. The first store failure ends the run with that error; what was
// written before stays.
bdl::BdlResult<void> record_description_dependencies(bdl::BdlStore& store, std::string_view html,
                                                     std::string_view product_id, std::string_view content_hash,
                                                     std::string_view observed_at,
                                                     const MarketplaceSite& site = configured_marketplace_site());

// The products (other than the target) whose description links to
// `target`: the stored link row where a product has one, else the targets of
// its latest run of link observations (one content hash).
bdl::BdlResult<std::set<std::string>> index_description_link_targets(
    bdl::BdlStore& store, std::string_view target, const MarketplaceSite& site = configured_marketplace_site());

}  // namespace qor::acquisition
