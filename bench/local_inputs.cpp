// The local input inventory and the package cache over generated archives:
// list_local_inputs over every archive in QOR_BENCH_ARCHIVES (each recorded
// as a copy of its own warehouse item in a fresh store), beside `unzip -l`
// of the same files; and the extraction of the entry QOR_BENCH_ENTRY of
// QOR_BENCH_BIG beside `unzip -p` of that entry. bench/local_inputs.sh makes
// the files and runs both in one go.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_inputs.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/package_cache.h"

namespace qor_bench_local_inputs {
namespace {

namespace fs = std::filesystem;
using namespace qor;

// Makes an unset variable and an empty one the same to callers, and avoids building a string from
// a null pointer, which is undefined.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<fs::path> bench_archives() {
  std::vector<fs::path> out;
  const std::string folder = env_or_empty("QOR_BENCH_ARCHIVES");
  // Returns before the iterator is made, because opening an empty path would throw.
  if (folder.empty()) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Looks only at the top level of the folder, and the match is exact: "a.ZIP" is passed over.
    if (e.path().extension() == ".zip") out.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives each archive the same number, and so the same
  // digest in bench_store, on every run over the same files.
  std::ranges::sort(out);
  return out;
}

// Records the archives where they lie, without copying or reading them; only the database is
// written to the folder.
std::shared_ptr<bdl::BdlStore> bench_store(const std::vector<fs::path>& archives, const fs::path& folder) {
  fs::create_directories(folder);
  auto store = std::make_shared<bdl::BdlStore>(*bdl::open_bdl_store_at(qor::support::RootName::named(folder), "bdl.db"));
  const std::string at = "2026-01-02T03:04:05.006Z";
  int n = 0;
  for (const auto& archive : archives) {
    // A made-up digest, 58 zeros and six hex digits, which together make the usual 64. The
    // eleventh archive gets n = 10 and ends in 00000a. The recorded size of 1 is made up as well,
    // so neither may be relied on to describe the archive.
    const std::string sha = "sha256:" + std::string(58, '0') + fmt::format("{:06x}", n++);
    (void)bdl::register_local_artifact(*store, {sha, 1, std::nullopt, std::nullopt, at});
    // One item per archive, titled without the extension: "a.zip" becomes "a", while its copy
    // keeps the full file name.
    auto item = bdl::create_warehouse_item(*store, bdl::IdSource{}, archive.stem().string(), "downloaded_material", at);
    (void)bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, sha, archive.filename().string(),
                                 archive.string(), bdl::ArtifactRole::original, at);
  }
  return store;
}

void BM_list_local_inputs(benchmark::State& state) {
  const auto archives = bench_archives();
  if (archives.empty()) {
    state.SkipWithError("QOR_BENCH_ARCHIVES names no archives");
    return;
  }
  const fs::path folder = fs::temp_directory_path() / "qor-bench-local-inputs";
  // The folder name is fixed, so rows left by an interrupted run would otherwise be listed along
  // with the new ones.
  fs::remove_all(folder);
  auto store = bench_store(archives, folder);
  std::size_t inputs = 0;
  for (auto _ : state) {
    // The archive folder is given as the root, because that is where the recorded copies lie.
    auto listed = host::list_local_inputs(*store, support::RootName::named(env_or_empty("QOR_BENCH_ARCHIVES")));
    if (!listed) {
      state.SkipWithError(("list_local_inputs failed: " + listed.error().code).c_str());
      break;
    }
    // Keeps the count of the last pass, which is reported once after the loop.
    inputs = listed->size();
  }
  state.counters["inputs"] = static_cast<double>(inputs);
  fs::remove_all(folder);
}
// The variable exists only so that the registration runs during static initialisation, before
// main; its value is not read here.
[[maybe_unused]] const bool list_registered = qor_bench::register_with_inputs(
    "BM_list_local_inputs", BM_list_local_inputs, {"QOR_BENCH_ARCHIVES"}, "local_inputs.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond); });

void BM_unzip_list(benchmark::State& state) {
  const auto archives = bench_archives();
  for (auto _ : state) {
    for (const auto& a : archives) {
      // Starts a shell and an unzip for every archive, so with many small archives the starts are
      // a large part of this figure. Paths must not contain a single quote.
      if (std::system(("unzip -l '" + a.string() + "' >/dev/null").c_str()) != 0) state.SkipWithError("unzip -l failed");
    }
  }
}
[[maybe_unused]] const bool unzip_list_registered = qor_bench::register_with_inputs(
    "BM_unzip_list", BM_unzip_list, {"QOR_BENCH_ARCHIVES"}, "local_inputs.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond); });

void BM_materialize_big(benchmark::State& state) {
  const std::string big = env_or_empty("QOR_BENCH_BIG");
  const std::string entry = env_or_empty("QOR_BENCH_ENTRY");
  // Both are needed: the archive to open and the name of the entry inside it.
  if (big.empty() || entry.empty()) {
    state.SkipWithError("QOR_BENCH_BIG and QOR_BENCH_ENTRY are needed");
    return;
  }
  // This folder stays in place between iterations and is removed only after the loop.
  const fs::path data = fs::temp_directory_path() / "qor-bench-package-cache";
  // The fields are given by position. The entry name appears twice and the archive path stands
  // between the two, so a change to the order of the struct's members has to be followed here.
  const orchestrator::ProductionSource input{"cpy-1-bench", "whi-1", "Bench", entry, {}, big, entry};
  for (auto _ : state) {
    // The first root is the temporary data folder and the second the folder that holds the big
    // archive.
    const host::ProductionTrees trees{support::RootName::named(data), support::RootName::named(fs::path(big).parent_path())};
    if (!host::materialize_source_package(trees, input)) state.SkipWithError("materialize failed");
  }
  fs::remove_all(data);
}
[[maybe_unused]] const bool materialize_registered = qor_bench::register_with_inputs(
    "BM_materialize_big", BM_materialize_big, {"QOR_BENCH_BIG", "QOR_BENCH_ENTRY"}, "local_inputs.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1)); });

void BM_unzip_extract_big(benchmark::State& state) {
  const std::string big = env_or_empty("QOR_BENCH_BIG");
  const std::string entry = env_or_empty("QOR_BENCH_ENTRY");
  const fs::path out = fs::temp_directory_path() / "qor-bench-unzip-p.unitypackage";
  for (auto _ : state) {
    // The sync flushes the file system holding the output, so the time includes getting the data
    // to disk and not only into the page cache. The && makes a failure of either command fail the
    // pass, and the redirection empties the file each time.
    if (std::system(("unzip -p '" + big + "' '" + entry + "' > '" + out.string() + "' && sync -f '" + out.string() + "'").c_str()) != 0)
      state.SkipWithError("unzip -p failed");
  }
  fs::remove(out);
}
// Takes the same number of iterations as BM_materialize_big, three or one in a smoke run, so that
// the two figures stand on equal terms.
[[maybe_unused]] const bool unzip_extract_registered = qor_bench::register_with_inputs(
    "BM_unzip_extract_big", BM_unzip_extract_big, {"QOR_BENCH_BIG", "QOR_BENCH_ENTRY"}, "local_inputs.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1)); });

}  // namespace
}  // namespace qor_bench_local_inputs
