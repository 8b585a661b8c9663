// Marketplace pages as the desktop shell hands them in: one page read by the
// library page reader, the product page extraction (structured data
// included) and the search page reader. The first line is the search query.
// Each reader keeps the promises its records state: ids of the stated
// forms, no repeated items, absent rather than empty texts, bounded result
// lists.

#include <set>

#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/product_page.h"
#include "acquisition/marketplace/search_page.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/html/document.h"

namespace qor::fuzz::pages_target {

namespace acq = qor::acquisition;
namespace html = qor::support::html;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool absent_or_filled(const std::optional<std::string>& s) { return !s || !s->empty(); }

void check_library(const acq::LibraryPage& page) {
  std::set<std::string> ids;
  for (const auto& item : page.items) {
    qor::fuzz::check(!item.native_id.empty(), "library item without id");
    qor::fuzz::check(ids.insert(item.native_id).second, "library item listed twice", item.native_id);
    for (const auto& d : item.downloadables) {
      qor::fuzz::check(all_digits(d.downloadable_id), "downloadable id is not digits", d.downloadable_id);
    }
    for (const auto* s : {&item.title, &item.brand, &item.shop_name, &item.shop_url, &item.variant_name,
                          &item.category, &item.price, &item.item_url, &item.thumbnail_url}) {
      qor::fuzz::check(absent_or_filled(*s), "library item holds an empty text", item.native_id);
    }
  }
  qor::fuzz::check(absent_or_filled(page.next_page_href), "empty next page link");
}

// The product number is taken as written, even empty: page ingest judges it.
void check_product(const acq::BoothProductExtraction& p) {
  for (const auto* list : {&p.images, &p.videos, &p.missing}) {
    qor::fuzz::check(std::set<std::string>(list->begin(), list->end()).size() == list->size(),
                     "product list holds a repeat");
  }
  for (const auto& v : p.subproducts) {
    qor::fuzz::check(v.availability == "available" || v.availability == "sold_out", "variation availability",
                     v.availability);
    if (v.price_currency) {
      const auto& c = *v.price_currency;
      qor::fuzz::check(c.size() == 3 && c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                       "variation currency is not three capitals", c);
    }
  }
}

void check_search(const acq::SearchReply& reply) {
  qor::fuzz::check(reply.items.size() <= acq::SEARCH_MAX_PRODUCTS, "too many search results");
  for (const auto& item : reply.items) {
    qor::fuzz::check(item.product_id.starts_with("booth:") && all_digits(std::string_view(item.product_id).substr(6)),
                     "search result id is not booth:<digits>", item.product_id);
  }
}

}  // namespace

QOR_FUZZ_TARGET(pages, data, size) {
  qor::fuzz::Input in(data, size);
  const std::string_view query = in.line();
  const std::string_view page = in.rest();
  const auto doc = html::Document::parse(page);

  if (auto library = acq::parse_library_page(doc)) check_library(*library);
  (void)acq::is_product_page(doc);
  if (auto product = acq::extract_booth_product(doc)) check_product(*product);
  (void)acq::collect_ld_json_products(doc);
  if (auto reply = acq::read_search_page(query, page)) check_search(*reply);
  return 0;
}

}  // namespace qor::fuzz::pages_target
