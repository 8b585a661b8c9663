#include "acquisition/marketplace/library_observation.h"

namespace qor::acquisition {
namespace {

std::string source_address(const LibraryItem& item, const MarketplaceSite& site) {
  if (!item.item_url) return site.root + "/en/items/" + item.native_id;
  std::string_view url = *item.item_url;
  // Only the exact lowercase schemes count as absolute here.
  if (url.starts_with("https://") || url.starts_with("http://")) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return site.root + "/" + std::string(url);
}

std::optional<std::string> page_language(std::string_view address) {
  // The list order decides, not the position in the address.
  for (std::string_view marker : {"/en/", "/ja/", "/ko/", "/zh-cn/", "/zh-tw/"}) {
    if (address.find(marker) != std::string_view::npos)
      return std::string(marker.substr(1, marker.size() - 2));
  }
  return std::nullopt;
}

}  // namespace

bdl::ProductObservation build_library_item_observation(const LibraryItem& item,
                                                  std::string_view content_hash,
                                                  std::string_view observed_at,
                                                  const std::optional<std::string>& run_id,
                                                  const std::optional<std::string>& library_type,
                                                  const MarketplaceSite& site) {
  bdl::ProductObservation o;
  o.product_id = "booth:" + item.native_id;
  o.native_product_id = item.native_id;
  o.library_type = library_type;
  o.variant_name = item.variant_name;
  o.source_url = source_address(item, site);
  o.status = bdl::ProductStatus::complete;
  o.source_locale = page_language(o.source_url);
  o.source_category = item.category;
  o.title = item.title;
  o.adult = false;
  o.shop_name = item.shop_name;
  o.shop_url = item.shop_url;
  if (item.thumbnail_url) o.image_urls.push_back(*item.thumbnail_url);
  o.content_hash = std::string(content_hash);
  o.observed_at = std::string(observed_at);
  o.run_id = run_id;
  o.processor_version = std::string(LIBRARY_PROCESSOR_VERSION);
  // A library page never shows price, availability or the adult badge, and
  // its shop name is not trusted to replace the product page's.
  o.missing_fields = {"price", "availability", "adult_badge", "shop_name"};
  if (!item.title) o.missing_fields.emplace_back("title");
  if (!item.thumbnail_url) o.missing_fields.emplace_back("images");
  return o;
}

}  // namespace qor::acquisition
