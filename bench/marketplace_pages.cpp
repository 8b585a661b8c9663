// Parsing and extracting large marketplace pages: a search-result page just
// under the 5,000,000-byte request limit and a product page of about 1 MB.
// With QOR_MARKET_PAGES_DUMP=<dir> the generated pages are also written to
// <dir>/search.html and <dir>/product.html so another parser can read the
// very same bytes (see marketplace_pages_py.sh).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/product_page.h"
#include "acquisition/marketplace/search_page.h"
#include "acquisition/marketplace/terms_links.h"
#include "support/html/document.h"

namespace qor_bench_marketplace_pages {
namespace {

// Repeats one product card, differing in its numbers, until the next card would push the page past
// 5,000,000 bytes. The result is never over that size and falls short of it by less than one card.
std::string search_page() {
  std::string page =
      "<!DOCTYPE html><html><head><title>Search</title></head><body>"
      "<div id=\"js-search-result\"><ul class=\"market-items l-cards\">\n";
  // Built before the loop because the size check has to reserve room for the closing markup, which
  // is appended after the last card.
  const std::string tail = "</ul><a rel=\"next\" href=\"?page=2\">next</a></div></body></html>\n";
  for (int i = 1;; ++i) {
    // Counting from 100001 keeps each product number six digits wide, so cards differ in length
    // only through the price and the shop number.
    std::string n = std::to_string(100000 + i);
    std::string card =
        "<li class=\"item-card l-card\" data-product-id=\"" + n + "\" data-product-name=\"Item " + n +
        "\" data-product-category=\"3D Models\" data-product-price=\"" + std::to_string(i % 5000) +
        "\">\n  <div class=\"item-card__wrap\"><div class=\"item-card__thumbnail\"><a href=\"/ja/items/" + n +
        "\"><img src=\"https://img.example/" + n + "/thumb.png\" alt=\"\"></a></div>\n"
        "  <div class=\"item-card__summary\"><div class=\"item-card__title\"><a href=\"/ja/items/" + n +
        "\">Avatar outfit <b>No. " + n + "</b> &amp; accessories</a></div>\n"
        "  <div class=\"item-card__shop-name\">Studio " + std::to_string(i % 97) +
        "</div><div class=\"price\">&yen; " + std::to_string(i % 5000) + "</div></div></div>\n</li>\n";
    // Tested before the card is added, so the limit holds for the finished page. The tail takes 63
    // bytes: a card of 600 bytes still goes in at a page size of 4,999,337, and one byte more ends
    // the loop without it.
    if (page.size() + card.size() + tail.size() > 5'000'000) break;
    page += card;
  }
  page += tail;
  return page;
}

// Puts a fixed set of images and variations first, then fills up with description paragraphs. The
// sizes of the first two parts therefore do not change the total, which the last loop settles.
std::string product_page() {
  std::string page =
      "<!DOCTYPE html><html><head><script type=\"application/ld+json\">"
      "{\"@type\":\"Product\",\"name\":\"Big\",\"brand\":{\"url\":\"https://s.market.example.com/\"},"
      "\"offers\":{\"price\":1500,\"priceCurrency\":\"JPY\",\"availability\":\"https://schema.org/InStock\"}}"
      "</script></head><body><div id=\"js-item-wishlist-button\">12</div>"
      "<main id=\"items\" data-product-id=\"5150\"><article><div class=\"primary-image-area\">";
  for (int i = 0; i < 200; ++i)
    page += "<img class=\"market-item-detail-item-image\" data-origin=\"https://img.example/" +
            std::to_string(i) + ".png\">";
  page += "</div><div class=\"summary\"><h2>Big product</h2><a class=\"shop-name\">Shop</a></div>"
          "<div id=\"variations\"><ul>";
  // Variation ids run from 0 to 299 and prices from 100 to 399 JPY, so each variation differs from
  // the others in id, name and price.
  for (int i = 0; i < 300; ++i)
    page += "<li class=\"variation-item\"><span data-product-variant=\"" + std::to_string(i) +
            "\"></span><div class=\"variation-name\">Variant " + std::to_string(i) +
            "</div><div class=\"variation-price\">" + std::to_string(100 + i) + " JPY</div></li>";
  page += "</ul></div><div class=\"js-market-item-detail-description description\">";
  // The size is tested before each paragraph, so the page ends a little above 1,000,000 bytes, by
  // part of a paragraph and the closing tags. The links repeat after 50 paragraphs: paragraphs 0
  // and 50 both name File0, which gives many links but 50 distinct ones.
  for (int i = 0; page.size() < 1'000'000; ++i)
    page += "<p>Paragraph " + std::to_string(i) +
            " of the description, with <b>bold</b> words and a link "
            "https://drive.google.com/file/d/File" + std::to_string(i % 50) +
            "/view and some more text to read.</p>\n";
  page += "</div></article></main></body></html>\n";
  return page;
}

// Row layout: a header row per product and a block of download buttons,
// half of them without a label anywhere near.
std::string library_rows_page() {
  std::string page = "<!DOCTYPE html><html><body><div id=\"js-library-search-header\"></div><main>";
  // Unlike the search page, this one stops after passing 5,000,000 bytes: the last product is
  // written whole and the closing tags come on top.
  for (int i = 1; page.size() < 5'000'000; ++i) {
    std::string n = std::to_string(200000 + i);
    page += "<div class=\"border-b\"><a href=\"https://market.example.com/ja/items/" + n +
            "\"><img src=\"https://img.example/" + n + ".png\">Product " + n +
            " (PC)</a><a href=\"https://shop" + std::to_string(i % 50) +
            ".market.example.com/\">Shop</a></div><div class=\"files\">";
    for (int f = 0; f < 4; ++f) {
      // Four buttons per product stay below the step of ten, so download ids never collide:
      // product 1 gets 10 to 13, product 2 gets 20 to 23.
      std::string d = std::to_string(i * 10 + f);
      // Even buttons carry a file name, odd ones have just the link. For product 1, 10 and 12 are
      // labelled file_10.zip and file_12.zip, while 11 and 13 have no name of their own.
      page += f % 2 ? "<div><a class=\"js-download-button\" data-href=\"/downloadables/" + d + "\">dl</a></div>"
                    : "<div><div class=\"text-14\">file_" + d + ".zip</div><a class=\"js-download-button\" "
                      "data-href=\"/downloadables/" + d + "\">dl</a></div>";
    }
    page += "</div>\n";
  }
  page += "</main></body></html>";
  return page;
}

// A function-local static is built on the first call, whoever makes it. That matters here because
// the dump below may ask for the page during static initialisation, before any benchmark runs.
const std::string& cached_search() {
  static const std::string p = search_page();
  return p;
}
const std::string& cached_product() {
  static const std::string p = product_page();
  return p;
}

// The initialiser does the work and the value itself is unused. It runs before main, so the files
// are written whichever benchmarks the command line selects; without the variable no page is built
// here.
[[maybe_unused]] const bool dumped = [] {
  if (const char* dir = std::getenv("QOR_MARKET_PAGES_DUMP")) {
    // The stream does not create folders, so the named one must exist already. Binary mode keeps
    // the newlines as generated, which the byte-for-byte comparison depends on.
    std::ofstream(std::string(dir) + "/search.html", std::ios::binary) << cached_search();
    std::ofstream(std::string(dir) + "/product.html", std::ios::binary) << cached_product();
  }
  return true;
}();

void BM_SearchPage(benchmark::State& state) {
  // Fetched ahead of the loop so that generating the page is not timed. The reply is destroyed
  // inside the loop, so its release counts towards each pass.
  const std::string& page = cached_search();
  for (auto _ : state) {
    auto reply = qor::acquisition::read_search_page("avatar", page);
    benchmark::DoNotOptimize(reply);
  }
  // The total over all passes, from which the library derives a rate: 10 passes over a 5 MB page
  // count as 50 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_SearchPage)->Unit(benchmark::kMillisecond);

void BM_ProductPage(benchmark::State& state) {
  const std::string& page = cached_product();
  for (auto _ : state) {
    auto x = qor::acquisition::extract_booth_product(page);
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ProductPage)->Unit(benchmark::kMillisecond);

// The HTML parser alone, to show how much of the figures above is tree
// building and how much is selector matching and extraction.
void BM_ParseOnly(benchmark::State& state) {
  // Argument 0 picks the search page and 1 the product page, the same strings the benchmarks above
  // read, so the times can be set against each other directly.
  const std::string& page = state.range(0) == 0 ? cached_search() : cached_product();
  for (auto _ : state) {
    auto doc = qor::support::html::Document::parse(page);
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(state.range(0) == 0 ? "search" : "product");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LibraryRowPage(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the page from being generated again on each call.
  static const std::string page = library_rows_page();
  for (auto _ : state) {
    auto p = qor::acquisition::parse_library_page(page);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_LibraryRowPage)->Unit(benchmark::kMillisecond);

// Works from the raw page text, not from a document parsed beforehand, so whatever the search
// needs to do with the HTML is paid for inside the timed loop.
void BM_ProductTermsLinks(benchmark::State& state) {
  const std::string& page = cached_product();
  for (auto _ : state) {
    auto links = qor::acquisition::find_terms_links(page);
    benchmark::DoNotOptimize(links);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ProductTermsLinks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_marketplace_pages
