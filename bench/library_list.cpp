// library.list over a library of 5,000 and one of 50,000 products (each in
// the bought library, a third of them with one managed copy whose file is
// there), repeated over an unchanged store and as the first call after a
// write, beside catalog.list over the same store, in one run: the catalog
// listing is the floor a library listing stands on (the same product rows,
// read and written as summaries), the difference the library's own joins.
//
// Each library is written twice, store and warehouse, once in a folder under
// the work folder and once under /dev/shm (the names say which: "disk", "shm"), so the
// figures show the copy looks on the file system the user's library is on
// and on one in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_inputs.h"
#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/library_download/service.h"
#include "acquisition/library_view/library_query.h"
#include "bench/library_service.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/catalog.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "support/time.h"

namespace qor_bench_library_list {
namespace {

namespace fs = std::filesystem;
namespace bdl = qor::bdl;
using qor::support::json::Value;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

struct Library {
  int products = 0;
  fs::path dir;
  fs::path root;
  std::shared_ptr<bdl::BdlStore> store;
  std::shared_ptr<qor::acquisition::LibraryDownloadService> service;
};

std::vector<fs::path> g_library_dirs;  // removed when the program ends

// A small stored file of `size` bytes, as the copy's evidence records it.
void write_copy_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
  check(out.good(), "copy file");
}

Library build_library(int products, const fs::path& base, std::string_view where) {
  Library l;
  l.products = products;
  l.dir = base / ("qor-bench-library-list-" + std::to_string(::getpid()) + "-" + std::string(where) + "-" +
                    std::to_string(products));
  fs::remove_all(l.dir);
  if (g_library_dirs.empty()) std::atexit([] {
    for (const auto& dir : g_library_dirs) fs::remove_all(dir);
  });
  g_library_dirs.push_back(l.dir);
  l.root = l.dir / "warehouse";
  fs::create_directories(l.root);
  l.store = qor::bench::new_bench_store(l.dir);
  check(l.store != nullptr, "bdl store");
  const std::string at = "2026-01-02T03:04:05.006Z";
  for (int p = 0; p < products; ++p) {
    const std::string native = std::to_string(1'000'000 + p);
    bdl::ProductObservation o;
    o.product_id = "booth:" + native;
    o.native_product_id = native;
    o.source_url = "https://market.example.com/en/items/" + native;
    o.title = "Avatar Outfit Set No." + std::to_string(p) + (p % 97 == 0 ? " Mint Frill Dress" : " Casual Wear");
    o.shop_name = "Shop " + std::to_string(p % 500);
    o.price_amount = std::to_string(500 + p % 3000);
    o.price_currency = "JPY";
    o.library_type = "bought";
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = at;
    o.processor_version = "bench";
    check(bdl::upsert_product_observation(*l.store, o).has_value(), "product");
    const std::int64_t downloadable = 10'000'000 + p;
    check(bdl::upsert_product_downloadables(*l.store, o.product_id, {{downloadable, "outfit.unitypackage"}}, at,
                                            std::nullopt, std::nullopt)
              .has_value(),
          "files");
    if (p % 3 != 0) continue;
    // A managed copy whose file is there with its recorded size: the list
    // reads its evidence, attributes it and looks at the file.
    const std::string item = "whi-" + std::to_string(downloadable);
    const std::string sha = "sha256:" + std::string(56, 'b') + std::to_string(10'000'000 + p).substr(0, 8);
    const fs::path stored = l.root / item / "outfit.unitypackage";
    write_copy_file(stored, 1024);
    check(bdl::register_local_artifact(*l.store, {sha, 1024, std::nullopt, std::nullopt, at}).has_value(), "artifact");
    check(bdl::adopt_managed_download(*l.store, {item, "outfit.unitypackage", "outfit.unitypackage", stored.string(),
                                                 sha, "d-" + item, at, static_cast<std::uint64_t>(downloadable)})
              .has_value(),
          "copy");
  }
  l.service = qor::bench::new_bench_library_service(l.dir, l.store, l.root);
  check(l.service != nullptr, "service");
  return l;
}

// Where a library lives: "disk" is a folder in the work folder (the
// machine's own file system), "shm" one under /dev/shm (memory).
fs::path folder_of(std::string_view where) {
  if (where == "shm") return qor_bench::memory_folder();
  return fs::temp_directory_path();
}

// A smoke run lists a hundredth of the products.
Library& library(int full_products, std::string_view where) {
  const int products = qor_bench::sized(full_products, full_products / 100);
  static std::map<std::pair<int, std::string>, Library> libraries;
  const auto key = std::pair{products, std::string(where)};
  auto it = libraries.find(key);
  if (it == libraries.end()) it = libraries.emplace(key, build_library(products, folder_of(where), where)).first;
  return it->second;
}

std::expected<Value, std::string> list_library(Library& l, const Value& params) {
  return qor::acquisition::library_query(*l.store, l.service->warehouse_root, bdl::ArtifactMode::use_original_unitypackage, *l.service,
                                         params);
}

// Repeated calls over an unchanged store (the shell paging or filtering):
// the store's part of the list is read by the call before the first timed one.
void LibraryList(benchmark::State& state, int products, const char* where, const char* params_json) {
  auto& l = library(products, where);
  auto params = qor::support::json::parse(params_json);
  check(params.has_value(), "params");
  check(list_library(l, *params).has_value(), "first list");
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto reply = list_library(l, *params);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    total = (*reply)["total"].get<std::uint64_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["products"] = l.products;
  state.counters["matches"] = static_cast<double>(total);
}

// The first call after a write: a row rewritten unchanged (untimed) makes
// every timed call read the store again.
void LibraryListCold(benchmark::State& state, int products, const char* where, const char* params_json) {
  auto& l = library(products, where);
  auto params = qor::support::json::parse(params_json);
  check(params.has_value(), "params");
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    check(l.store->lock()->exec("UPDATE bdl_meta SET value = value WHERE key = 'format_version'").has_value(),
          "write");
    state.ResumeTiming();
    auto reply = list_library(l, *params);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    total = (*reply)["total"].get<std::uint64_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["products"] = l.products;
  state.counters["matches"] = static_cast<double>(total);
}

// The anchor: the catalog.list route's work, store read and reply value.
void CatalogList(benchmark::State& state, int products, const char* where, const char* params_json) {
  auto& l = library(products, where);
  auto value = qor::support::json::parse(params_json);
  check(value.has_value(), "params");
  auto params = bdl::parse_catalog_list_params(*value);
  check(params.has_value(), "catalog params");
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto result = bdl::list_catalog_products(*l.store, *params);
    if (!result) {
      state.SkipWithError("catalog list failed");
      break;
    }
    total = result->total;
    Value reply = qor::acquisition::serialize_catalog_list_result(*result);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["products"] = l.products;
  state.counters["matches"] = static_cast<double>(total);
}

}  // namespace

constexpr const char* kAll = R"({"schemaVersion":"0.1","limit":200})";
constexpr const char* kText = R"({"schemaVersion":"0.1","limit":200,"text":"mint frill"})";
constexpr const char* kCatalogAll = R"({"limit":200})";
constexpr const char* kCatalogText = R"({"limit":200,"text":"mint frill"})";

#define QOR_LIBRARY_LIST_BENCHES(N, WHERE)                                                                    \
  BENCHMARK_CAPTURE(LibraryList, N##_##WHERE##_all, N, #WHERE, kAll)                                         \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();                                         \
  BENCHMARK_CAPTURE(LibraryList, N##_##WHERE##_text, N, #WHERE, kText)                                       \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();                                         \
  BENCHMARK_CAPTURE(LibraryListCold, N##_##WHERE##_all, N, #WHERE, kAll)                                     \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();                                         \
  BENCHMARK_CAPTURE(LibraryListCold, N##_##WHERE##_text, N, #WHERE, kText)                                   \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();                                         \
  BENCHMARK_CAPTURE(CatalogList, N##_##WHERE##_all, N, #WHERE, kCatalogAll)                                  \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();                                         \
  BENCHMARK_CAPTURE(CatalogList, N##_##WHERE##_text, N, #WHERE, kCatalogText)                                \
      ->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime()

QOR_LIBRARY_LIST_BENCHES(5000, disk);
QOR_LIBRARY_LIST_BENCHES(5000, shm);
QOR_LIBRARY_LIST_BENCHES(50000, disk);
QOR_LIBRARY_LIST_BENCHES(50000, shm);

}  // namespace qor_bench_library_list
