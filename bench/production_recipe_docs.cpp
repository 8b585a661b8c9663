// The production documents that grow with a project or a recipe: the
// fingerprint cache (read and written on every cached project fingerprint),
// the description of the project's files before it, and a recipe at its
// largest valid size (64 materials and outfits, 512 lighting records).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/concat_warnings.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/selection_helpers.h"
#include "orchestrator/production_docs/snapshot_manifest.h"

namespace qor_bench_production_recipe_docs {
namespace {

using namespace qor::orchestrator;

// Spreads the files over 50 folders, while the full index in the file name keeps every key
// different. Index 51 gives "Assets/Textures/Set1/tex51.png" with 208896 as its first number and
// 1767225651 as its second. With 10000 files each folder holds 200.
FingerprintCacheDocument cache_of(int files) {
  FingerprintCacheDocument cache;
  for (int i = 0; i < files; ++i) {
    cache.files["Assets/Textures/Set" + std::to_string(i % 50) + "/tex" + std::to_string(i) + ".png"] = {
        static_cast<std::uint64_t>(i) * 4096, 1767225600 + static_cast<std::uint64_t>(i), 123456789,
        std::string(64, 'c')};
  }
  return cache;
}

void BM_FingerprintCacheRead(benchmark::State& state) {
  // The text is written once before the loop, so only reading is timed. The benchmark's argument
  // is the number of files.
  const std::string text = *write_fingerprint_cache(cache_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto cache = read_fingerprint_cache(text);
    benchmark::DoNotOptimize(cache);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FingerprintCacheRead)->Arg(10'000);

void BM_FingerprintCacheWrite(benchmark::State& state) {
  const FingerprintCacheDocument cache = cache_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = write_fingerprint_cache(cache);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FingerprintCacheWrite)->Arg(10'000);

void BM_StatTreeFiles(benchmark::State& state) {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; afterwards
  // pattern holds the path of the new folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-bench-stat-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = pattern;
  std::vector<std::string> paths;
  // The paths are kept relative to the folder, as stat_tree_files gets them together with the
  // opened root. Each file holds its index as text, and the temporary stream closes at the end of
  // its statement, so the contents are written before the timing starts.
  for (int i = 0; i < state.range(0); ++i) {
    QOR_CONCAT_WARNINGS_OFF
    paths.push_back("f" + std::to_string(i) + ".bin");
    QOR_CONCAT_WARNINGS_ON
    std::ofstream(root + "/" + paths.back()) << i;
  }
  const auto tree = qor::support::BeneathDir::open_root(qor::support::RootName::named(root)).value();
  for (auto _ : state) {
    auto stats = stat_tree_files(tree, paths);
    benchmark::DoNotOptimize(stats);
  }
  // The files go first because rmdir removes only an empty folder.
  for (const auto& p : paths) ::unlink((root + "/" + p).c_str());
  ::rmdir(root.c_str());
}
BENCHMARK(BM_StatTreeFiles)->Arg(1'000);

void BM_RecipeReadWrite(benchmark::State& state) {
  ProductionRecipe recipe{"0.4", "recipe-1", "Title", "2022.3.22f1", {}, {"m-0", "Assets/A.prefab"}, {}, {}, {}};
  RecipeAdjustments adjustments;
  for (int i = 0; i < 64; ++i) {
    // Taking i modulo 10 keeps the last part to one digit, so every id is 66 characters long.
    // Entries ten apart, such as 3 and 13, share an id and differ in their other fields.
    const std::string id = "m-" + std::string(63, 'a') + std::to_string(i % 10);
    recipe.materials.push_back({id, "Pack" + std::to_string(i) + ".unitypackage", std::string(64, 'a')});
    recipe.outfits.push_back({id, "Assets/Outfit" + std::to_string(i) + ".prefab", BindingMode::merge_armature, "",
                              "Toggle " + std::to_string(i), true});
    // The key carries the full index, so the map ends up with 64 separate packages.
    recipe.packages["com.example.pkg" + std::to_string(i)] = "1.2." + std::to_string(i);
  }
  for (int i = 0; i < 512; ++i) {
    adjustments.lighting.push_back({"Assets/M/" + std::to_string(i) + ".mat", "0.05", "1"});
  }
  // This copies the adjustments, so all 512 lighting records must be in before it, and it must
  // come before the text is written.
  recipe.adjustments = adjustments;
  const std::string text = write_production_recipe(recipe);
  for (auto _ : state) {
    auto read = read_production_recipe(text);
    auto written = write_production_recipe(*read);
    benchmark::DoNotOptimize(written);
  }
  // A pass both reads and writes the recipe, but the text's size is counted once, so the rate is
  // for the whole round trip.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecipeReadWrite);

}  // namespace
}  // namespace qor_bench_production_recipe_docs
