/*
 * Turns a search request (query, address and fetched page) into a list of products. The JSON entry
 * points decode their params from a value or from text and hand the outcome to answer(), which
 * runs the typed search_products() and encodes its reply. That function checks the request before
 * it passes query and page to read_search_page(), where the cards are filtered, deduplicated and
 * capped. Failures travel as std::expected errors; the decoder's message is dropped on the way, so
 * callers of the JSON entries get just a SearchFailure.
 */
#include "acquisition/marketplace/search_page.h"

#include <unordered_set>

#include "acquisition/marketplace/marketplace_codec.h"
#include "support/html/selector.h"
#include "support/html/text.h"
#include "support/text.h"

namespace qor::acquisition {
namespace {

namespace html = support::html;
using html::Node;

constexpr std::size_t kMaxTitleChars = 1000;
constexpr std::size_t kMaxShopOrCategoryChars = 500;

// The selector is built on the first call and kept in a function-local static, so later pages
// reuse it; the accessors below work the same way.
const html::Selector& search_sel_card() {
  static const auto s = html::static_selector("li.item-card[data-product-id]");
  return s;
}
const html::Selector& sel_title() {
  static const auto s = html::static_selector(".item-card__title, .item-card__name");
  return s;
}
const html::Selector& sel_shop() {
  static const auto s = html::static_selector(".item-card__shop-name, .item-card__shop");
  return s;
}
const html::Selector& search_sel_markers() {
  static const auto s =
      html::static_selector(".market-items, .pager, .search-result, #js-search-result");
  return s;
}
const html::Selector& sel_next() {
  static const auto s = html::static_selector("a[rel='next']");
  return s;
}

// Unicode scalar values in valid UTF-8: every byte that is not a
// continuation byte starts one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and would pass
    // the `< 0x20` test as control characters.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      // C2 85 (U+0085) is caught here, while C2 A0, the no-break space, lies just past the range
      // and is let through.
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool search_all_digits(std::string_view s) {
  // Without this line an empty id would pass, as the loop below would find nothing to object to.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view search_failure_word(SearchFailure f) {
  return f == SearchFailure::invalid_params ? "invalid_params" : "search_unavailable";
}

std::string marketplace_search_address(std::string_view query, const MarketplaceSite& site) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = site.root + "/ja/search/";
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("!'()*-._~").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      // One byte gives three characters: 0xE6 has high half 14 and low half 6, so it becomes
      // "%E6". The unsigned copy keeps both table indexes within 0 to 15.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<SearchReply, SearchFailure> search_products(const Search& r,
                                                          const MarketplaceSite& site) {
  auto invalid = std::unexpected(SearchFailure::invalid_params);
  if (r.schema_version != "0.1") return invalid;
  // Trimming can only shorten the text, so an equal size proves that there was no surrounding
  // white space.
  if (support::trim_white_space(r.query).size() != r.query.size()) return invalid;
  if (r.query.empty()) return invalid;
  if (char_count(r.query) > SEARCH_MAX_QUERY_CHARS) return invalid;
  if (has_control_character(r.query)) return invalid;
  if (r.html.size() > SEARCH_MAX_HTML_BYTES) return invalid;
  // The page must be the one this query leads to, not any page the shell
  // happens to hold.
  if (r.source_url != marketplace_search_address(r.query, site)) return invalid;
  return read_search_page(r.query, r.html);
}

std::expected<Search, std::string> decode_search(const support::json::Value& params) {
  auto request = codec::decode<Search>(params);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

std::expected<Search, std::string> decode_search_text(std::string_view params_json) {
  auto request = codec::decode_text<Search>(params_json);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

namespace {

std::expected<support::json::Value, SearchFailure> answer(const std::expected<Search, std::string>& request,
                                                          const MarketplaceSite& site) {
  if (!request) return std::unexpected(SearchFailure::invalid_params);
  auto reply = search_products(*request, site);
  if (!reply) return std::unexpected(reply.error());
  return codec::encode(*reply);
}

}  // namespace

std::expected<support::json::Value, SearchFailure> search_products(
    const support::json::Value& params, const MarketplaceSite& site) {
  return answer(decode_search(params), site);
}

std::expected<support::json::Value, SearchFailure> search_products_text(std::string_view params_json,
                                                                        const MarketplaceSite& site) {
  return answer(decode_search_text(params_json), site);
}

std::expected<SearchReply, SearchFailure> read_search_page(std::string_view query,
                                                           std::string_view page) {
  auto doc = html::Document::parse(page);
  Node root = doc.document();
  auto cards = html::select_all(root, search_sel_card());
  // Markers matter only when there are no cards: a result page with no hits gives an empty reply,
  // and a page with neither, such as a sign-in page, is a failure.
  if (cards.empty() && !html::select_first(root, search_sel_markers()))
    return std::unexpected(SearchFailure::search_unavailable);

  SearchReply reply;
  reply.query = std::string(query);
  reply.truncated = html::select_first(root, sel_next()) != nullptr;
  // Holds views, not copies, so the text behind the ids must outlive the loop.
  std::unordered_set<std::string_view> seen;
  for (Node card : cards) {
    auto id = html::attribute(card, "data-product-id");
    if (!id || !search_all_digits(*id)) continue;
    // The id is recorded before the title is looked at, so a later card with the same id is
    // skipped even if this one is then dropped.
    if (!seen.insert(*id).second) continue;

    std::string title;
    if (Node t = html::select_first(card, sel_title())) title = html::normalized_text(t);
    // The attribute is a fallback for an empty title only; an over-long title element drops the
    // card instead.
    if (title.empty()) title = html::attribute(card, "data-product-name").value_or("");
    if (title.empty() || char_count(title) > kMaxTitleChars) {
      reply.truncated = true;
      continue;
    }
    // Tested after the id and title checks, so it takes a 25th usable card to set the flag here;
    // exactly 24 leave it as it was.
    if (reply.items.size() == SEARCH_MAX_PRODUCTS) {
      reply.truncated = true;
      break;
    }

    SearchProduct p;
    p.product_id = "booth:" + std::string(*id);
    p.title = std::move(title);
    if (Node s = html::select_first(card, sel_shop())) {
      std::string shop = html::normalized_text(s);
      // An over-long shop name is left out whole, not cut, and neither drops the product nor marks
      // the reply as truncated.
      if (!shop.empty() && char_count(shop) <= kMaxShopOrCategoryChars) p.shop_name = std::move(shop);
    }
    if (auto cat = html::attribute(card, "data-product-category")) {
      std::string_view c = support::trim_white_space(*cat);
      if (!c.empty() && char_count(c) <= kMaxShopOrCategoryChars) p.source_category = std::string(c);
    }
    reply.items.push_back(std::move(p));
  }
  return reply;
}

}  // namespace qor::acquisition
