// The BDL store's catalog path at library scale: 50,000 product
// observations upserted one transaction each, then catalog listings over
// them with and without a text filter.
//
// The store file lives in /dev/shm when it exists (qor_bench::memory_folder), so the figures show the
// store's own cost; on a disk each upsert also pays one WAL fsync
// (synchronous FULL).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_inputs.h"
#include "bdl-store/catalog.h"
#include "bdl-store/products.h"

namespace qor_bench_bdl_catalog {
namespace {

using namespace qor::bdl;

const int kProducts = qor_bench::sized(50'000, 500);

std::string store_folder() {
  return (qor_bench::memory_folder() / ("qor-bench-bdl-" + std::to_string(::getpid()))).string();
}

ProductObservation make_observation(int i) {
  const std::string native = std::to_string(1'000'000 + i);
  ProductObservation o;
  o.product_id = "booth:" + native;
  o.native_product_id = native;
  o.source_url = "https://shop.example/items/" + native;
  o.title = "Avatar Outfit Set No." + std::to_string(i) + (i % 97 == 0 ? " Mint Frill Dress" : " Casual Wear");
  o.description = std::string(400, 'd') + " for avatars, PhysBone ready, " + std::to_string(i);
  o.shop_name = "Shop " + std::to_string(i % 500);
  o.shop_url = "https://shop" + std::to_string(i % 500) + ".example";
  o.availability = i % 5 == 0 ? "https://schema.org/SoldOut" : "https://schema.org/InStock";
  o.price_amount = std::to_string(500 + i % 3000);
  o.price_currency = "JPY";
  for (int k = 0; k < 4; ++k) o.image_urls.push_back("https://img.example/" + native + "/" + std::to_string(k) + ".png");
  for (int k = 0; k < 3; ++k) {
    o.subproducts.push_back({.variation_id = native + "-" + std::to_string(k),
                             .name = "Variation " + std::to_string(k),
                             .price_amount = std::to_string(500 + k * 700),
                             .price_currency = "JPY",
                             .availability = "https://schema.org/InStock"});
  }
  o.library_type = i % 3 == 0 ? std::optional<std::string>("bought") : std::nullopt;
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "2026-01-02T03:04:05.006Z";
  o.processor_version = "catalog-1";
  o.run_id = "run-1";
  return o;
}

// One store filled once and shared by the listing benchmarks.
struct FilledStore {
  std::string folder = store_folder();
  std::unique_ptr<BdlStore> store;

  FilledStore() {
    std::filesystem::remove_all(folder);
    auto opened = open_bdl_store_at(qor::support::RootName::named(folder), "bdl.db");
    if (!opened) std::abort();
    store = std::make_unique<BdlStore>(std::move(*opened));
    for (int i = 0; i < kProducts; ++i) {
      if (!upsert_product_observation(*store, make_observation(i))) std::abort();
    }
  }
  ~FilledStore() {
    store.reset();
    std::filesystem::remove_all(folder);
  }
};

FilledStore& filled() {
  static FilledStore f;
  return f;
}

// Upserts of new products into a growing store; each one is its own
// write transaction with the revision bump.
void BM_UpsertNewProducts(benchmark::State& state) {
  const std::string folder = store_folder() + "-upsert";
  std::filesystem::remove_all(folder);
  auto store = open_bdl_store_at(qor::support::RootName::named(folder), "bdl.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto o = make_observation(i++);
    state.ResumeTiming();
    auto r = upsert_product_observation(*store, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["products"] = i;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_UpsertNewProducts)->Iterations(kProducts)->Unit(benchmark::kMicrosecond);

// A second observation of known products: the merge path.
void BM_UpsertKnownProducts(benchmark::State& state) {
  auto& f = filled();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto o = make_observation(i++ % kProducts);
    o.title.reset();  // the stored title is kept and the search text rebuilt from the row
    state.ResumeTiming();
    if (!upsert_product_observation(*f.store, o)) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertKnownProducts)->Iterations(5'000)->Unit(benchmark::kMicrosecond);

void list_with(benchmark::State& state, const char* params_json) {
  auto& f = filled();
  auto value = qor::support::json::parse(params_json);
  if (!value) std::abort();
  auto params = parse_catalog_list_params(*value);
  if (!params) std::abort();
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = list_catalog_products(*f.store, *params);
    if (!r) state.SkipWithError(r.error().message().c_str());
    total = r->total;
    benchmark::DoNotOptimize(r);
  }
  state.counters["products"] = kProducts;
  state.counters["matches"] = static_cast<double>(total);
}

void BM_ListTextFilterFew(benchmark::State& state) { list_with(state, R"({"text":"MINT FRILL"})"); }
void BM_ListTextFilterMany(benchmark::State& state) { list_with(state, R"({"text":"outfit","offset":100})"); }
void BM_ListTextFilterNone(benchmark::State& state) { list_with(state, R"({"text":"no such product"})"); }
void BM_ListUnfiltered(benchmark::State& state) { list_with(state, R"({"limit":200})"); }
void BM_ListAvailabilityAndLibrary(benchmark::State& state) {
  list_with(state, R"({"availabilityStatus":"available","libraryType":"bought"})");
}
BENCHMARK(BM_ListTextFilterFew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTextFilterMany)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTextFilterNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListUnfiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAvailabilityAndLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_bdl_catalog
