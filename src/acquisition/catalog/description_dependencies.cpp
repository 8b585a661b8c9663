/*
 * Turns the links in a product page's description into stored dependencies, and answers the
 * reverse question of which products link to a given one. Writing parses the page, reduces each
 * href to a product id, and stores the observations first, then the link list, then the terms
 * links. The reverse lookup reads the link lists and falls back to the observations, whose raw
 * quotes it parses again with the same id function. The span, method and extractor stamped when
 * writing are the filter when reading, so they have to change together.
 */
#include "acquisition/catalog/description_dependencies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_set>
#include <vector>

#include "acquisition/marketplace/terms_links.h"
#include "bdl-store/catalog.h"
#include "bdl-store/dependencies.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/products.h"
#include "bdl-store/terms.h"
#include "support/html/document.h"
#include "support/html/selector.h"
#include "support/html/text.h"
#include "support/text.h"

namespace qor::acquisition {

namespace {

namespace html = support::html;

const html::Selector& sel_description() {
  // Parsed once, on first use. Both classes must be on the same element for it to count as a
  // description block.
  static const auto s = html::static_selector("#items article .js-market-item-detail-description.description");
  return s;
}
const html::Selector& sel_link() {
  static const auto s = html::static_selector("a[href]");
  return s;
}

// Compared exactly as spelled with the segment before "items".
constexpr std::array<std::string_view, 5> LOCALES = {"ja", "en", "ko", "zh-cn", "zh-tw"};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts, so a trailing slash shows: "items/5/" gives "items", "5" and "". The parts
// point into the text behind `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool is_shader_text(std::string_view text) {
  const std::string lower = support::to_lowercase(text);
  // Each word has to be lower-case itself, as only the text is lowered before the search.
  const std::array<std::string_view, 4> words = {"shader", "シェーダー", "liltoon", SECOND_TOON_SHADER_WORD};
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace

bool is_marketplace_host(std::string_view host, std::string_view domain) {
  // The character before the suffix must be a dot: shop.market.example.com passes for
  // market.example.com, while xmarket.example.com doesn't. The size test comes first and keeps the
  // index from wrapping below zero.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::optional<std::string> product_id_from_link(std::string_view href, const MarketplaceSite& site) {
  const std::string_view text = support::trim_white_space(href);
  if (text.empty()) return std::nullopt;
  std::string_view path;
  // A single slash starts a path on the marketplace itself; "//" is followed by a host and takes
  // the other branch.
  if (text.starts_with("/") && !text.starts_with("//")) {
    path = text.substr(1);
  } else {
    std::string_view rest;
    for (std::string_view prefix : {"https://", "http://", "//"}) {
      if (text.starts_with(prefix)) {
        rest = text.substr(prefix.size());
        break;
      }
    }
    // A default string_view has null data, which tells "no prefix matched" from a matched prefix
    // with nothing after it.
    if (rest.data() == nullptr) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string authority = support::to_ascii_lowercase(rest.substr(0, slash));
    // A port or user part rules the address out, so the comparison below sees a bare host name.
    if (authority.find_first_of(":@") != std::string::npos) return std::nullopt;
    if (!is_marketplace_host(authority, site.domain)) return std::nullopt;
    path = rest.substr(slash + 1);
  }
  path = path.substr(0, path.find_first_of("#?"));
  const auto segments = split(path, '/');
  std::size_t at = 0;
  if (segments.size() >= 2 && segments[0] == "items") {
    at = 1;
  } else if (segments.size() >= 3 && segments[1] == "items" &&
             std::find(LOCALES.begin(), LOCALES.end(), segments[0]) != LOCALES.end()) {
    at = 2;
  } else {
    return std::nullopt;
  }
  const std::string_view number = segments[at];
  if (!all_digits(number)) return std::nullopt;
  std::uint64_t value = 0;
  // Numbers beyond 64 bits fail here and 0 is refused. Printing the parsed value drops leading
  // zeros, so 007 becomes booth:7.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || value == 0) return std::nullopt;
  // Only empty segments may follow the number: items/5/ passes, items/5/edit doesn't.
  for (std::size_t i = at + 1; i < segments.size(); ++i) {
    if (!segments[i].empty()) return std::nullopt;
  }
  return "booth:" + std::to_string(value);
}

bdl::BdlResult<void> record_description_dependencies(bdl::BdlStore& store, std::string_view page,
                                                     std::string_view product_id, std::string_view content_hash,
                                                     std::string_view observed_at, const MarketplaceSite& site) {
  auto doc = html::Document::parse(page);
  const auto blocks = html::select_all(doc.document(), sel_description());
  if (blocks.empty()) return {};

  std::vector<std::string> links;
  // `listed` and `observed` are kept apart because an anchor without text, such as one around an
  // image, puts its target in the link list but must leave the observation to a later anchor that
  // has text to name it.
  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> observed;
  for (html::Node block : blocks) {
    for (html::Node anchor : html::select_all(block, sel_link())) {
      const std::string_view href = html::attribute(anchor, "href").value_or("");
      auto target = product_id_from_link(href, site);
      if (!target || *target == product_id) continue;
      if (listed.insert(*target).second) links.push_back(*target);
      const std::string text = html::normalized_text(anchor);
      if (text.empty() || !observed.insert(*target).second) continue;

      auto detail = bdl::get_product_summary(store, *target);
      if (!detail) return std::unexpected(detail.error());
      bdl::NewDependencyObservation o;
      o.product_id = std::string(product_id);
      o.dep_kind = is_shader_text(text) ? "shader" : "other";
      o.dep_name = text;
      // The address as written, because index_description_link_targets reads the target's id back
      // out of it.
      o.raw_quote = std::string(href);
      o.source_span = "description_link";
      // An item that isn't in the store is still recorded, but unresolved and without evidence.
      if (*detail) {
        o.resolved_ref_product_id = *target;
        o.resolution_evidence.push_back({text, std::string(href), "description_link", std::nullopt});
      }
      o.extraction_method = "link";
      o.extracted_by = std::string(DESCRIPTION_LINKS_PROCESSOR);
      o.observed_at = std::string(observed_at);
      o.processor_version = std::string(DESCRIPTION_LINKS_PROCESSOR);
      o.content_hash = std::string(content_hash);
      if (auto stored = bdl::record_dependency_observation(store, o); !stored) {
        return std::unexpected(stored.error());
      }
    }
  }
  // Called for an empty list too, so a description that has lost its links no longer counts by its
  // old ones.
  if (auto ok = bdl::store_description_links(store, product_id, links, content_hash, observed_at); !ok) {
    return std::unexpected(ok.error());
  }
  auto terms = find_terms_links(doc);
  // No result here leaves the stored terms links as they are.
  if (!terms) return {};
  return bdl::replace_terms_links(store, product_id, *terms, observed_at);
}

bdl::BdlResult<std::set<std::string>> index_description_link_targets(bdl::BdlStore& store, std::string_view target,
                                                                     const MarketplaceSite& site) {
  auto rows = bdl::list_description_links(store);
  if (!rows) return std::unexpected(rows.error());
  auto observations = bdl::list_dependency_observations(store);
  if (!observations) return std::unexpected(observations.error());

  struct Gathered {
    std::optional<std::string> marker;
    std::vector<std::string> targets;
  };
  std::map<std::string, Gathered> from_observations;
  for (const auto& o : *observations) {
    if (o.source_span != "description_link" || o.extraction_method != "link" ||
        o.extracted_by != DESCRIPTION_LINKS_PROCESSOR) {
      continue;
    }
    auto [it, fresh] = from_observations.try_emplace(o.product_id);
    Gathered& g = it->second;
    // The last hash in list order wins: targets a and b under one hash, followed by c under
    // another, leave only c.
    if (fresh) {
      g.marker = o.content_hash;
    } else if (g.marker != o.content_hash) {
      // A newer run of observations replaces what an older page said.
      g.marker = o.content_hash;
      g.targets.clear();
    }
    if (auto id = product_id_from_link(o.raw_quote, site)) g.targets.push_back(std::move(*id));
  }

  std::set<std::string> answer;
  auto consider = [&](const std::string& product, const std::vector<std::string>& targets) {
    if (product != target && std::find(targets.begin(), targets.end(), target) != targets.end()) {
      answer.insert(product);
    }
  };
  for (const auto& [product, targets] : *rows) consider(product, targets);
  for (const auto& [product, g] : from_observations) {
    // A stored row decides alone, even an empty one, so old observations can't bring back a link
    // that the row doesn't name.
    if (!rows->contains(product)) consider(product, g.targets);
  }
  return answer;
}

}  // namespace qor::acquisition
