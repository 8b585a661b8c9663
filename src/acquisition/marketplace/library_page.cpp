/*
 * Parses a library page by running CSS selectors over a Gumbo tree, using the card reader when at
 * least one card matches and the row reader otherwise. The row reader makes two passes: the first
 * collects files under each header row by product id, the second walks the product links in
 * document order, creates the items and attaches those files. Both readers keep ids unique, cards
 * by dropping repeats and rows by merging them. Nodes belong to the document and serve as map
 * keys, so the lookup tables must not outlive it; the returned items own their strings.
 */
#include "acquisition/marketplace/library_page.h"

#include <unordered_map>
#include <unordered_set>

#include "support/digest.h"
#include "support/html/selector.h"
#include "support/html/text.h"
#include "support/text.h"

namespace qor::acquisition {
namespace {

namespace html = support::html;
using html::Node;

// Like the other sel_ functions, this builds its selector on the first call and keeps it for the
// life of the program, so the returned reference stays valid.
const html::Selector& sel_card() {
  static const auto s = html::static_selector("li.item-card[data-product-id]");
  return s;
}
// Matches "/items/" anywhere in the address, even without a number after it, so the row reader
// still checks each link with item_id_from_href.
const html::Selector& sel_product_link() {
  static const auto s = html::static_selector("a[href*='/items/']");
  return s;
}
const html::Selector& sel_card_thumbnail() {
  static const auto s = html::static_selector(".item-card__thumbnail img");
  return s;
}
const html::Selector& sel_img() {
  static const auto s = html::static_selector("img");
  return s;
}
const html::Selector& sel_header_row() {
  static const auto s = html::static_selector("div.border-b");
  return s;
}
const html::Selector& sel_download_button() {
  static const auto s = html::static_selector(".js-download-button[data-href]");
  return s;
}
const html::Selector& sel_file_label() {
  static const auto s = html::static_selector(".text-14");
  return s;
}
const html::Selector& sel_next_link() {
  static const auto s = html::static_selector("a[rel='next']");
  return s;
}
const html::Selector& sel_markers() {
  static const auto s =
      html::static_selector(".market-items, .pager, #js-library-search-header, a.nav-item");
  return s;
}
const html::Selector& sel_product_root() {
  static const auto s = html::static_selector("#items[data-product-id]");
  return s;
}

// A link into a shop's own sub-domain that is not a product link.
html::Selector shop_link_selector(const MarketplaceSite& site) {
  std::string quoted;
  for (char c : "." + site.domain + "/") {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return html::static_selector("a[href*='" + quoted + "']:not([href*='/items/'])");
}

// Keeps the LibraryItem rule that an optional text is absent or non-empty. White space counts as
// text here, so callers that want it gone trim first.
std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}
std::optional<std::string> trimmed_attr(Node n, std::string_view name) {
  auto v = html::attribute(n, name);
  if (!v) return std::nullopt;
  return non_empty(support::trim_white_space(*v));
}

std::string_view digits_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.substr(0, i);
}

// Card thumbnails: the first present of data-origin, src, data-lazy decides,
// even when it is empty.
std::optional<std::string> card_thumbnail(Node card) {
  Node img = html::select_first(card, sel_card_thumbnail());
  if (!img) return std::nullopt;
  for (std::string_view name : {"data-origin", "src", "data-lazy"}) {
    if (auto v = html::attribute(img, name)) return non_empty(*v);
  }
  return std::nullopt;
}

// The first card with a given id wins and later ones are dropped whole, without filling gaps as
// read_rows does.
std::vector<LibraryItem> read_cards(const std::vector<Node>& cards) {
  std::vector<LibraryItem> items;
  std::unordered_set<std::string> seen;
  for (Node card : cards) {
    auto id = html::attribute(card, "data-product-id");
    // The insert into `seen` comes last, so a missing or empty id is never dereferenced or
    // recorded.
    if (!id || id->empty() || !seen.emplace(*id).second) continue;
    LibraryItem item;
    item.native_id = std::string(*id);
    if (Node link = html::select_first(card, sel_product_link()))
      item.item_url = non_empty(html::attribute(link, "href").value_or(""));
    item.thumbnail_url = card_thumbnail(card);
    item.title = trimmed_attr(card, "data-product-name");
    item.brand = trimmed_attr(card, "data-product-brand");
    item.category = trimmed_attr(card, "data-product-category");
    item.price = trimmed_attr(card, "data-product-price");
    items.push_back(std::move(item));
  }
  return items;
}

// Per-page memo of "the text of the first .text-14 inside this element"
// (empty when there is none): buttons share ancestors, and without it every
// unlabelled button would search the whole page again.
using LabelMemo = std::unordered_map<Node, std::string>;

// The label of a download button: the first non-empty ".text-14" found
// searching from its parent upwards.
std::string file_label(Node button, LabelMemo& memo) {
  // Only the first label inside each ancestor counts; if its text is empty the search moves up
  // instead of trying the next label there. An empty memo entry records that an ancestor has
  // nothing to offer. The walk ends at the document node, which is not an element.
  for (Node a = html::parent(button); a && html::is_element(a); a = html::parent(a)) {
    auto [it, fresh] = memo.try_emplace(a);
    if (fresh) {
      if (Node label = html::select_first(a, sel_file_label())) it->second = html::normalized_text(label);
    }
    if (!it->second.empty()) return it->second;
  }
  return {};
}

std::vector<LibraryDownloadable> row_files(Node row, LabelMemo& labels) {
  std::vector<LibraryDownloadable> files;
  std::unordered_set<std::string> ids;
  Node up = html::parent(row);
  // Gumbo keeps the children of documents and elements in different union members, so the node
  // type must be checked before reading the list.
  const GumboVector& siblings =
      up->type == GUMBO_NODE_DOCUMENT ? up->v.document.children : up->v.element.children;
  for (unsigned i = row->index_within_parent + 1; i < siblings.length; ++i) {
    Node sib = static_cast<Node>(siblings.data[i]);
    if (!html::is_element(sib)) continue;
    // The next sibling with this class starts another product's block, so files go to the nearest
    // header row before them.
    if (html::has_class(sib, "border-b")) break;
    for (Node button : html::select_all(sib, sel_download_button())) {
      std::string_view href = html::attribute(button, "data-href").value_or("");
      constexpr std::string_view kMarker = "/downloadables/";
      std::size_t at = href.find(kMarker);
      if (at == std::string_view::npos) continue;
      std::string_view id = digits_prefix(href.substr(at + kMarker.size()));
      // Repeats are dropped within one header row only. The same file id under a second row of the
      // product is kept when read_rows joins the lists.
      if (id.empty() || !ids.emplace(id).second) continue;
      files.push_back({std::string(id), file_label(button, labels)});
    }
  }
  return files;
}

Node header_row_of(Node link) {
  for (Node a = html::parent(link); a && html::is_element(a); a = html::parent(a))
    if (html::has_class(a, "border-b")) return a;
  return nullptr;
}

// Splits "Name (Variant)" into title and variant; see LibraryItem.
void title_and_variant(std::string_view candidate, std::optional<std::string>& title,
                       std::optional<std::string>& variant) {
  // Title and variant are left untouched when the text is blank, so the caller sees both as
  // absent.
  std::string_view t = support::trim_white_space_end(candidate);
  if (t.empty()) return;
  if (t.back() == ')') {
    int depth = 0;
    // Scans backwards for the "(" that balances the final ")", so nested brackets stay in the
    // variant: "Name (a (b))" reaches depth 2, falls to 1 at the inner "(" and to 0 at the outer
    // one, giving "Name" and "a (b)".
    for (std::size_t i = t.size(); i-- > 0;) {
      if (t[i] == ')') ++depth;
      else if (t[i] == '(' && --depth == 0) {
        // The length leaves out the closing bracket: for "A (B)", i is 2 and the size 5, so one
        // character is taken from position 3.
        std::string_view inner = support::trim_white_space(t.substr(i + 1, t.size() - 1 - (i + 1)));
        std::string_view prefix = t.substr(0, i);
        // Both parts must hold text. "Name ()" and "(Only)" therefore fall through and become the
        // title unsplit, as does "Name )", which has no opening bracket.
        if (!inner.empty() && !support::trim_white_space(prefix).empty()) {
          title = std::string(support::trim_white_space_end(prefix));
          variant = std::string(inner);
          return;
        }
        break;
      }
    }
  }
  title = std::string(t);
}

std::optional<std::string> first_img_src(Node link) {
  Node img = html::select_first(link, sel_img());
  if (!img) return std::nullopt;
  return non_empty(support::trim_white_space(html::attribute(img, "src").value_or("")));
}

std::vector<LibraryItem> read_rows(Node root, const MarketplaceSite& site) {
  // Filled before any item is made, because a product may have several header rows and its item
  // needs the files of all of them.
  std::unordered_map<std::string, std::vector<LibraryDownloadable>> files_by_id;
  LabelMemo labels;
  for (Node row : html::select_all(root, sel_header_row())) {
    // The first product link in the row alone decides whose files these are; if it has no numeric
    // id the row is skipped.
    Node link = html::select_first(row, sel_product_link());
    if (!link) continue;
    auto id = item_id_from_href(html::attribute(link, "href").value_or(""));
    if (!id) continue;
    auto files = row_files(row, labels);
    if (files.empty()) continue;
    auto& list = files_by_id[*id];
    list.insert(list.end(), files.begin(), files.end());
  }

  const html::Selector shop_link = shop_link_selector(site);
  // Shop link per header row: many product links may share one row.
  std::unordered_map<Node, Node> shop_of_row;
  std::vector<LibraryItem> items;
  // Holds positions, not pointers, since `items` may reallocate as it grows.
  std::unordered_map<std::string, std::size_t> index_by_id;
  for (Node link : html::select_all(root, sel_product_link())) {
    std::string_view href = html::attribute(link, "href").value_or("");
    auto id = item_id_from_href(href);
    if (!id) continue;
    std::optional<std::string> title, variant;
    title_and_variant(html::normalized_text(link), title, variant);
    std::optional<std::string> item_url = non_empty(support::trim_white_space(href));

    // A product is often linked more than once, for instance by an image and then by its name.
    // Later links only fill gaps, field by field, so title and variant can come from different
    // links; shop and files are settled by the first link.
    if (auto it = index_by_id.find(*id); it != index_by_id.end()) {
      LibraryItem& item = items[it->second];
      if (!item.item_url) item.item_url = item_url;
      if (!item.title && title) item.title = title;
      if (!item.variant_name && variant) item.variant_name = variant;
      if (!item.thumbnail_url) item.thumbnail_url = first_img_src(link);
      continue;
    }

    LibraryItem item;
    item.native_id = *id;
    item.thumbnail_url = first_img_src(link);
    if (auto f = files_by_id.find(*id); f != files_by_id.end()) {
      item.downloadables = std::move(f->second);
      files_by_id.erase(f);
    }
    item.title = title;
    item.variant_name = variant;
    if (Node row = header_row_of(link)) {
      // A null entry is stored as well, so a row without a shop link is searched only once.
      auto [it, fresh] = shop_of_row.try_emplace(row, nullptr);
      if (fresh) it->second = html::select_first(row, shop_link);
      if (Node shop = it->second) {
        // Only the first text node counts; a later one is never consulted.
        auto pieces = html::text_pieces(shop);
        if (!pieces.empty()) item.shop_name = non_empty(support::trim_white_space(pieces.front()));
        item.shop_url = non_empty(html::attribute(shop, "href").value_or(""));
      }
    }
    item.item_url = item_url;
    index_by_id.emplace(*id, items.size());
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::optional<std::string> item_id_from_href(std::string_view href) {
  constexpr std::string_view kMarker = "/items/";
  std::size_t at = href.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = digits_prefix(href.substr(at + kMarker.size()));
  if (digits.empty()) return std::nullopt;
  return std::string(digits);
}

std::optional<LibraryPage> parse_library_page(const html::Document& doc,
                                              const MarketplaceSite& site) {
  Node root = doc.document();
  LibraryPage page;
  auto cards = html::select_all(root, sel_card());
  // One matching card selects the card layout for the whole page. If every card is then skipped
  // for an empty id, the row reader is not tried.
  page.items = cards.empty() ? read_rows(root, site) : read_cards(cards);
  if (Node next = html::select_first(root, sel_next_link()))
    page.next_page_href = non_empty(html::attribute(next, "href").value_or(""));
  // An empty library still counts as a library page if a marker is found, so callers can tell
  // "nothing bought" from "wrong page".
  if (page.items.empty() && !page.next_page_href && !html::select_first(root, sel_markers()))
    return std::nullopt;
  return page;
}

std::optional<LibraryPage> parse_library_page(std::string_view html_text,
                                              const MarketplaceSite& site) {
  // The temporary document lives until the call returns, which is enough because the result holds
  // no nodes or views.
  return parse_library_page(html::Document::parse(html_text), site);
}

bool is_product_page(const html::Document& doc) {
  return html::select_first(doc.document(), sel_product_root()) != nullptr;
}

bool is_product_page(std::string_view html_text) {
  return is_product_page(html::Document::parse(html_text));
}

std::string page_sha256(std::string_view bytes) { return support::sha256_prefixed(bytes); }

}  // namespace qor::acquisition
