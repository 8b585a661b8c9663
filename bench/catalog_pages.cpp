// One library page of 60 items: parsing it alone, and storing its products
// and files as a sync page does (in-process, one BDL store), for comparison
// with the per-page ingest through the provider (catalog_sync.py).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "acquisition/catalog/sync_runs.h"
#include "acquisition/marketplace/library_page.h"
#include "bdl-store/store.h"

namespace qor_bench_catalog_pages {
namespace {

using namespace qor;

// Builds count items with ids from first upwards. Each has one file, whose download id is the item
// id with a 0 appended: item 100000 offers 100000.zip at /downloadables/1000000. The next link is
// there whatever the count.
std::string row_page(int first, int count) {
  std::string html = "<main>";
  for (int n = first; n < first + count; ++n) {
    const std::string id = std::to_string(n);
    html += "<div class='border-b'><a href='/items/" + id + "'>Item " + id + "</a></div><div><div class='text-14'>" +
            id + ".zip</div><a class='js-download-button' data-href='/downloadables/" + id + "0'>dl</a></div>";
  }
  return html + "<a rel='next' href='?page=2'>next</a><div class='pager'></div></main>";
}

void BM_ParseLibraryPage60(benchmark::State& state) {
  const std::string html = row_page(100000, 60);
  for (auto _ : state) benchmark::DoNotOptimize(acquisition::parse_library_page(html));
}
BENCHMARK(BM_ParseLibraryPage60)->Unit(benchmark::kMillisecond);

void BM_StoreLibraryPage60(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qor-bench-catalog-pages";
  // The folder name is fixed, so rows left by an earlier run have to go before the store opens.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(dir), "bdl.db");
  const std::string html = row_page(100000, 60);
  // Hashed once outside the loop, so the digest isn't part of the figure.
  const std::string hash = acquisition::page_sha256(html);
  // Parsing is inside the timed part; take off the parse-only figure to get the storing. Every
  // pass stores the same 60 ids, so only the first meets an empty store.
  for (auto _ : state) {
    auto page = acquisition::parse_library_page(html);
    benchmark::DoNotOptimize(acquisition::store_library_page_items(*store, *page, hash, "t", "catalog-sync-b",
                                                                   "bought", acquisition::RejectionText::fixed));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreLibraryPage60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_catalog_pages
