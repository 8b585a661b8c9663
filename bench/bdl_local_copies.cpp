// An intake's store work: record_local_copies of 20,000 and 50,000 new files
// (each its own content, 1 KB, in 50 folders, in path order) into one item,
// in calls of 256 files, of 1,024 (an intake's) and of 4,096, on a new store
// in the work folder (a disk, as an intake's store is: every call commits
// and syncs); and a
// 20,000-copy item read back whole with get_warehouse_item. Reported per
// file.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_inputs.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"

namespace qor_bench_bdl_local_copies {
namespace {

using namespace qor::bdl;
namespace fs = std::filesystem;

// 64 hex digits that look random and differ for every i, as digests do.
std::string digest_of(std::uint64_t i) {
  std::string out = "sha256:";
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
  for (int part = 0; part < 4; ++part) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    out += fmt::format("{:016x}", x);
  }
  return out;
}

std::vector<LocalCopyRecord> files_of(std::size_t count, const std::string& item_folder) {
  std::vector<LocalCopyRecord> files;
  files.reserve(count);
  // In path order, as an intake takes them.
  for (std::size_t folder = 0; folder < 50; ++folder) {
    for (std::size_t i = folder; i < count; i += 50) {
      const std::string name = fmt::format("f{:05d}.bin", i);
      const std::string relative = fmt::format("d{:02d}/{}", folder, name);
      files.push_back({digest_of(i), 1024, name, relative, item_folder + "/" + relative});
    }
  }
  return files;
}

struct Filled {
  std::optional<BdlStore> store;
  std::string item_id;
  std::string error;
};

// A new store in `folder` holding one item with `count` files, recorded
// `per_call` at a time.
Filled fill(const fs::path& folder, std::size_t count, std::size_t per_call) {
  Filled out;
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto store = open_bdl_store_at(qor::support::RootName::named(folder), "bdl.db");
  if (!store) return {std::nullopt, "", store.error().message()};
  const IdSource ids;
  auto item = create_warehouse_item(*store, ids, "Tiny files", "imported_material", "2026-01-01T00:00:00.000Z");
  if (!item) return {std::nullopt, "", item.error().message()};
  const auto files = files_of(count, "/warehouse/" + item->folder_name);
  std::vector<LocalCopyRecord> call;
  for (std::size_t at = 0; at < files.size(); at += per_call) {
    call.assign(files.begin() + static_cast<std::ptrdiff_t>(at),
                files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + per_call)));
    auto copies = record_local_copies(*store, ids, item->warehouse_item_id, call, "2026-01-01T00:00:01.000Z");
    if (!copies) return {std::nullopt, "", copies.error().message()};
  }
  out.store = std::move(*store);
  out.item_id = item->warehouse_item_id;
  return out;
}

// The files of a run: `full`, or a few hundred in a smoke run.
std::size_t file_count(std::int64_t full) {
  return qor_bench::sized<std::size_t>(static_cast<std::size_t>(full), 600);
}

// Arguments: the files, the files per call.
void BM_RecordLocalCopies(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "qor-bench-local-copies";
  const std::size_t count = file_count(state.range(0));
  for (auto _ : state) {
    auto filled = fill(folder, count, static_cast<std::size_t>(state.range(1)));
    if (!filled.store) {
      state.SkipWithError(filled.error.c_str());
      break;
    }
    state.PauseTiming();
    filled.store.reset();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_RecordLocalCopies)
    ->Args({20'000, 256})
    ->Args({50'000, 256})
    ->Args({50'000, 1024})
    ->Args({50'000, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_WarehouseItemDetail(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "qor-bench-item-detail";
  const std::size_t count = file_count(20'000);
  auto filled = fill(folder, count, 256);
  if (!filled.store) {
    state.SkipWithError(filled.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto entry = get_warehouse_item(*filled.store, filled.item_id, ArtifactMode::use_original_unitypackage);
    if (!entry || !*entry || (*entry)->artifacts.size() != count) {
      state.SkipWithError("the item read back is not whole");
      break;
    }
  }
  filled.store.reset();
  fs::remove_all(folder);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_WarehouseItemDetail)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_bdl_local_copies
