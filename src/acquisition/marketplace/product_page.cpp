/*
 * Turns the HTML of a product page into a BoothProductExtraction. The text overload parses the
 * page and hands the document to the other overload, which finds the "#items" root, gathers the
 * structured-data products and then fills the fields one after another. Page markup is preferred
 * for title and price, with structured data as the fallback, while currency, availability and shop
 * address come from structured data alone. A field that stays empty adds its name to `missing` at
 * that step, so the order of the steps is the order of that list.
 */
#include "acquisition/marketplace/product_page.h"

#include <algorithm>
#include <array>

#include "support/html/selector.h"
#include "support/json/json.h"
#include "support/html/text.h"
#include "support/text.h"

namespace qor::acquisition {
namespace {

namespace html = support::html;
using html::Node;
using Json = support::json::Value;

// Video services recognised in embedded frames, tried in this order.
constexpr std::array<std::string_view, 3> kVideoHosts = {"youtube.com", "youtu.be", "vimeo.com"};

// Each generated function parses its selector on the first call and returns the same object from
// then on, so reading many pages does not parse the selectors again.
#define QOR_SELECTOR(fn, text)                          \
  const html::Selector& fn() {                          \
    static const auto s = html::static_selector(text);  \
    return s;                                           \
  }
QOR_SELECTOR(sel_root, "#items")
QOR_SELECTOR(sel_article, "article")
QOR_SELECTOR(sel_breadcrumb, "#js-item-category-breadcrumbs li")
QOR_SELECTOR(sel_summary, "article .summary")
QOR_SELECTOR(sel_h2, "h2")
QOR_SELECTOR(sel_shop_name, "article .shop-name")
QOR_SELECTOR(sel_adult_badge, "[class~='bg-primary700']")
QOR_SELECTOR(sel_wishlist, "#js-item-wishlist-button")
QOR_SELECTOR(sel_published, "#js-item-published-date")
QOR_SELECTOR(sel_images, ".primary-image-area .market-item-detail-item-image")
QOR_SELECTOR(sel_video, "video")
QOR_SELECTOR(sel_source, "source")
QOR_SELECTOR(sel_iframe, "iframe")
QOR_SELECTOR(sel_variation, "#variations li.variation-item")
QOR_SELECTOR(sel_variant_attr, "[data-product-variant]")
QOR_SELECTOR(sel_variation_input, "input[name='cart_item[variation_id]']")
QOR_SELECTOR(sel_variation_price, ".variation-price")
QOR_SELECTOR(sel_variation_name, ".variation-name")
QOR_SELECTOR(product_sel_description, ".js-market-item-detail-description.description")
QOR_SELECTOR(sel_shop_text, "article section.shop__text")
QOR_SELECTOR(sel_ld_json, "script[type='application/ld+json']")
#undef QOR_SELECTOR

std::optional<std::string> text_of_first(Node scope, const html::Selector& s) {
  // A null scope counts as nothing found, which lets callers pass an article or summary the page
  // lacks. Only the first match is looked at: if its text is empty the result is none, even when a
  // later match has text.
  if (!scope) return std::nullopt;
  Node n = html::select_first(scope, s);
  if (!n) return std::nullopt;
  std::string t = html::normalized_text(n);
  if (t.empty()) return std::nullopt;
  return t;
}

// Compares the exact text, so two spellings of one address are both kept. The first occurrence
// fixes the position.
void push_unique(std::vector<std::string>& list, std::string_view s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

bool is_currency_code(std::string_view w) {
  return w.size() == 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The offer of the first product whose "offers" is an object or a non-empty
// array (its first element, whatever it is).
const Json* find_offer(const std::vector<Json>& products) {
  // The returned pointer aims into `products`, so that vector must stay alive and unchanged while
  // the offer is in use.
  for (const auto& p : products) {
    auto it = p.find("offers");
    if (it == p.end()) continue;
    if (it->is_object()) return &*it;
    if (it->is_array() && !it->empty()) return &it->front();
  }
  return nullptr;
}

// Tries the products in order and takes the first usable "brand": a non-empty string as it stands,
// or an object's "url". An empty brand does not end the search: with "brand":"" in the first
// product and "brand":{"url":3} in the second, the result is "3".
std::optional<std::string> shop_address(const std::vector<Json>& products) {
  for (const auto& p : products) {
    auto it = p.find("brand");
    if (it == p.end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
    if (it->is_object())
      if (auto url = json_field_as_text(*it, "url")) return url;
  }
  return std::nullopt;
}

// Reads one variation and also hands its number back through `number`, which the caller uses to
// drop repeats. `number` must be empty on entry, because it stays untouched when the item carries
// none.
BoothVariation read_variation(Node item, std::optional<std::string>& number) {
  BoothVariation v;
  // The selector matches only elements that have the attribute, so the dereference below finds a
  // value. The cart input is consulted only when no such element exists.
  if (Node n = html::select_first(item, sel_variant_attr())) {
    number = std::string(*html::attribute(n, "data-product-variant"));
  } else if (Node in = html::select_first(item, sel_variation_input())) {
    if (auto value = html::attribute(in, "value")) number = std::string(*value);
  }
  v.variation_id = number;
  if (Node p = html::select_first(item, sel_variation_price())) {
    std::string text(support::trim_white_space(html::normalized_text(p)));
    auto words = html::split_white_space(text);
    // Amount and currency are split only when the second word is three capital letters: "800 JPY"
    // gives "800" and "JPY". For "1,000 jpy" or "¥ 1,500" the test fails and the whole text
    // becomes the amount, with no currency.
    if (words.size() >= 2 && is_currency_code(words[1])) {
      v.price_amount = std::string(words[0]);
      v.price_currency = std::string(words[1]);
    } else if (!text.empty()) {
      v.price_amount = text;
    }
  }
  v.availability = html::has_class(item, "sold-out") ? "sold_out" : "available";
  v.name = text_of_first(item, sel_variation_name());
  return v;
}

}  // namespace

std::string_view display(BoothExtractionError e) {
  return e == BoothExtractionError::MissingRoot ? "no #items product root found"
                                                : "#items carries no data-product-id";
}

std::optional<std::string> json_field_as_text(const Json& v, std::string_view name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end()) return std::nullopt;
  // Numbers keep their JSON spelling, so 1500.0 gives "1500.0". Booleans, null, arrays and objects
  // fall through to none, and so does an empty string, which lets callers go on to their next
  // source.
  if (it->is_number()) return support::json::write_compact(*it);
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return std::nullopt;
}

void collect_product_objects(const Json& value, std::vector<Json>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_product_objects(e, out);
    return;
  }
  if (!value.is_object()) return;
  if (auto t = value.find("@type"); t != value.end()) {
    // The type name is matched with its case, so "product" does not count.
    bool product = (t->is_string() && *t == "Product") ||
                   (t->is_array() && std::find(t->begin(), t->end(), Json("Product")) != t->end());
    // The whole object is copied before its members are searched. A product nested in another
    // therefore appears twice: inside the outer copy and as an entry of its own after it.
    if (product) out.push_back(value);
  }
  for (const auto& [key, member] : value.items()) collect_product_objects(member, out);
}

std::vector<Json> collect_ld_json_products(const html::Document& doc) {
  std::vector<Json> products;
  for (Node script : html::select_all(doc.document(), sel_ld_json())) {
    auto parsed = support::json::parse(html::normalized_text(script));
    if (!parsed) continue;  // broken structured data is ignored; other scripts still count
    collect_product_objects(*parsed, products);
  }
  return products;
}

std::expected<BoothProductExtraction, BoothExtractionError> extract_booth_product(
    const html::Document& doc) {
  Node root = html::select_first(doc.document(), sel_root());
  if (!root) return std::unexpected(BoothExtractionError::MissingRoot);
  // The article may be absent, and the steps that depend on it are then skipped, so their fields
  // end up in `missing` instead of failing the page.
  Node article = html::select_first(root, sel_article());
  // Only the presence of the attribute is checked: a value such as "abc" is accepted as it stands.
  auto id = html::attribute(root, "data-product-id");
  if (!id) return std::unexpected(BoothExtractionError::MissingProductId);

  BoothProductExtraction x;
  x.native_id = std::string(*id);
  auto missing = [&](const char* name) { x.missing.emplace_back(name); };
  // Searches the whole document, since the scripts may stand outside "#items".
  const std::vector<Json> products = collect_ld_json_products(doc);

  // A blank attribute leaves the category unset, so the breadcrumb is tried next. There the first
  // entry with any text wins.
  if (auto attr = html::attribute(root, "data-shop-tracking-product-category")) {
    std::string_view c = support::trim_white_space(*attr);
    if (!c.empty()) x.category = std::string(c);
  }
  if (!x.category) {
    for (Node li : html::select_all(doc.document(), sel_breadcrumb())) {
      std::string t = html::normalized_text(li);
      if (!t.empty()) {
        x.category = std::move(t);
        break;
      }
    }
  }
  if (!x.category) missing("category");

  Node summary = article ? html::select_first(article, sel_summary()) : nullptr;

  x.title = text_of_first(summary, sel_h2());
  // Runs only while no title is set, so a heading in the summary keeps the structured-data names
  // from being read.
  for (std::size_t i = 0; !x.title && i < products.size(); ++i)
    x.title = json_field_as_text(products[i], "name");
  if (!x.title) missing("title");

  x.shop_name = text_of_first(article, sel_shop_name());
  if (!x.shop_name) missing("shop_name");

  if (summary) {
    for (Node badge : html::select_all(summary, sel_adult_badge())) {
      // The badge's whole text has to be "adult" in any letter case; the class alone is not
      // enough. With no such badge `adult` stays false and nothing is added to `missing`.
      if (support::equals_ignore_ascii_case(support::trim_white_space(html::normalized_text(badge)), "adult")) {
        x.adult = true;
        break;
      }
    }
  }

  x.likes = text_of_first(doc.document(), sel_wishlist());
  if (!x.likes) missing("likes");
  x.published_date = text_of_first(doc.document(), sel_published());
  if (!x.published_date) missing("published_date");

  const Json* offer = find_offer(products);
  // The presence of the attribute decides, so the offer's price is not consulted when the root has
  // one, whatever the attribute holds.
  if (auto attr = html::attribute(root, "data-product-price")) x.price = std::string(*attr);
  else if (offer) x.price = json_field_as_text(*offer, "price");
  if (!x.price) missing("single_price");

  if (offer) x.price_currency = json_field_as_text(*offer, "priceCurrency");
  if (!x.price_currency) missing("price_currency");

  if (offer) {
    if (auto a = json_field_as_text(*offer, "availability")) {
      // A vocabulary address keeps only its last path segment.
      std::size_t slash = a->rfind('/');
      // For "a/b/c" the last slash is at index 3, so "c" is kept. An address ending in a slash
      // gives an empty string, which still counts as found and is not reported as missing.
      x.availability = slash == std::string::npos ? *a : a->substr(slash + 1);
    }
  }
  if (!x.availability) missing("availability");

  x.shop_url = shop_address(products);

  if (article) {
    for (Node img : html::select_all(article, sel_images())) {
      // Takes one address per image, from the first of these attributes that is present. The break
      // prevents the same picture from being listed again under another attribute.
      for (std::string_view name : {"data-origin", "src", "data-lazy"}) {
        if (auto v = html::attribute(img, name)) {
          push_unique(x.images, *v);
          break;
        }
      }
    }
  }
  if (x.images.empty()) missing("images");

  // Adds a video's own address before those of its source elements. Frames follow in a separate
  // pass, so they come after all video elements wherever they stand on the page.
  for (Node video : html::select_all(root, sel_video())) {
    if (auto src = html::attribute(video, "src")) push_unique(x.videos, *src);
    for (Node source : html::select_all(video, sel_source()))
      if (auto src = html::attribute(source, "src")) push_unique(x.videos, *src);
  }
  for (Node frame : html::select_all(root, sel_iframe())) {
    auto src = html::attribute(frame, "src");
    if (!src) continue;
    // The lowercase copy serves only the comparison, and the address is stored as written. A host
    // name may match anywhere in it, so "player.vimeo.com" counts as "vimeo.com".
    std::string lower = support::to_ascii_lowercase(*src);
    for (auto host : kVideoHosts) {
      if (lower.find(host) != std::string::npos) {
        push_unique(x.videos, *src);
        break;
      }
    }
  }
  if (x.videos.empty()) missing("videos");

  if (article) {
    std::vector<std::string> numbers;
    for (Node item : html::select_all(article, sel_variation())) {
      std::optional<std::string> number;
      BoothVariation v = read_variation(item, number);
      if (number) {
        // The first variation with a given number is kept and later ones are dropped. Variations
        // without a number cannot be compared, so they all stay.
        if (std::find(numbers.begin(), numbers.end(), *number) != numbers.end()) continue;
        numbers.push_back(*number);
      }
      x.subproducts.push_back(std::move(v));
    }
  }
  if (x.subproducts.empty()) missing("subproducts");

  if (article) {
    // Collects the main description first and the shop sections after it, then joins the non-empty
    // texts with one space. Either part alone is enough for a description.
    std::vector<std::string> texts;
    if (auto d = text_of_first(article, product_sel_description())) texts.push_back(std::move(*d));
    for (Node section : html::select_all(article, sel_shop_text())) {
      std::string t = html::normalized_text(section);
      if (!t.empty()) texts.push_back(std::move(t));
    }
    if (!texts.empty()) {
      std::string joined;
      for (const auto& t : texts) {
        if (!joined.empty()) joined += ' ';
        joined += t;
      }
      x.description = std::move(joined);
    }
  }
  if (!x.description) missing("body");
  return x;
}

std::expected<BoothProductExtraction, BoothExtractionError> extract_booth_product(
    std::string_view html_text) {
  // The temporary document lives until the call returns. The record holds its own strings, so it
  // does not depend on the document afterwards.
  return extract_booth_product(html::Document::parse(html_text));
}

}  // namespace qor::acquisition
