#pragma once
// Where the marketplace lives. The provider never fetches marketplace pages
// itself; these values only build and recognise addresses in pages that the
// desktop shell hands in.

#include <string>

namespace qor::acquisition {

struct MarketplaceSite {
  // Origin of the marketplace web site: secure scheme and host, no path, no
  // trailing slash. Product addresses are root + "/en/items/<number>",
  // search addresses root + "/ja/search/<query>".
  std::string root = "https://market.example.com";
  // The marketplace's domain; shops live on its sub-domains
  // ("<shop>.<domain>"), which is how shop links are told apart.
  std::string domain = "market.example.com";
  // Origin of the account site that serves the user's library pages:
  // "<origin>/library", "/library/gifts" and "/library/free_downloads".
  std::string account_origin = "https://accounts.market.example.com";
};

// The site this build is configured for.
inline const MarketplaceSite& configured_marketplace_site() {
  static const MarketplaceSite site;
  return site;
}

}  // namespace qor::acquisition
