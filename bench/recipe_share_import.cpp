// A recipe share text at the payload limit (262,144 bytes of canonical JSON:
// 64 materials and outfits, 512 lighting records, garment fits filling the
// rest): decoding and validating it, importing it into a fresh data folder,
// importing it again, and beside them the shell's `base64 -d | openssl dgst -sha256` of
// the same bytes (the body turned into the standard alphabet with padding,
// which base64 needs), spawned once per iteration.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orchestrator/recipe/share.h"
#include "orchestrator/wyk_recipe/recipe_digest.h"
#include "orchestrator/wyk_recipe_share.h"
#include "support/fs/root_name.h"
#include "support/ids.h"
#include "support/time.h"

namespace qor_bench_recipe_share_import {
namespace {

using namespace qor::orchestrator;
namespace fs = std::filesystem;

// Times four ways of handling one share text of the largest size. recipe_at_limit builds the
// recipe, share_text encodes it once, and the benchmarks all read that same string and count its
// length per iteration, so their rates compare. Building the text and removing the folders stay
// outside the timed loops.
std::string hex64(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// The largest shared recipe: every bound of a valid recipe used, then fit
// objects until the canonical text is exactly the payload limit.
SharedRecipe recipe_at_limit() {
  SharedRecipe shared;
  shared.format_version = "0.4";
  ProductionRecipe& r = shared.recipe;
  r.format_version = "0.4";
  r.recipe_id = "Bench-Recipe";
  r.title = "Everything at once";
  r.editor_version = "2022.3.22f1";
  for (int i = 0; i < 64; ++i) {
    // Counting from 1 gives each material its own hash, so the ids, which are also the keys of
    // shared.sources, never collide.
    const std::string hash = hex64(i + 1);
    r.materials.push_back({"m-" + hash, "Package " + std::to_string(i) + ".unitypackage", hash});
    shared.sources["m-" + hash] = std::to_string(1000000 + i);
    r.outfits.push_back({"m-" + hash, "Assets/Outfit" + std::to_string(i) + "/Outfit.prefab",
                         BindingMode::merge_armature, "", "Outfit " + std::to_string(i), true});
  }
  r.avatar = {r.materials[0].id, "Assets/Avatar/Avatar.prefab"};
  r.packages = {{"com.vrchat.avatars", "3.7.0"}, {"nadena.dev.modular-avatar", "1.10.3"}};
  RecipeAdjustments adjustments;
  for (int i = 0; i < 512; ++i) {
    adjustments.lighting.push_back({"Assets/Outfit/Materials/Body" + std::to_string(i) + ".mat", "0.05", "1"});
  }
  adjustments.fits.push_back({r.materials[1].id, {}});
  r.adjustments = std::move(adjustments);
  // Taken from r after the move, since the local adjustments has given up its contents; it stays
  // valid because fits does not grow again.
  auto& objects = r.adjustments->fits[0].objects;
  const FitObject object{"", {0.0123, 1.5, -0.25}, {0.0, 0.7071068, 0.0, 0.7071068}, {1.0, 1.05, 1.0}};
  auto size = [&] { return canonical_shared_recipe_json(shared).value().size(); };
  objects.push_back(object);
  // The second object costs its own text plus a separator, which the first does not, so the
  // difference is the price of each further one.
  const std::size_t one = size();
  objects.push_back(object);
  const std::size_t each = size() - one;
  const std::size_t rest = RECIPE_SHARE_PAYLOAD_LIMIT - size();
  // Keeps at least 300 bytes for the last path: with each = 100 and rest = 1,050, 750 / 100 adds 7
  // objects and 350 bytes remain. The subtraction above is unsigned, so the recipe with two
  // objects must fit under the limit.
  if (rest > 300) objects.resize(objects.size() + (rest - 300) / each, object);
  // Measured while this path is still empty; a 'p' needs no JSON escape, so each letter adds
  // exactly one byte.
  objects.back().path.assign(RECIPE_SHARE_PAYLOAD_LIMIT - size(), 'p');
  return shared;
}

const std::string& share_text() {
  static const std::string text = encode_recipe_share_text(recipe_at_limit()).value();
  return text;
}

// The process id keeps runs at the same time apart; a folder left by an earlier process with the
// same id is cleared first.
fs::path bench_folder(const char* name) {
  const char* tmp = std::getenv("QOR_BENCH_TMP");
  fs::path folder = fs::path(tmp != nullptr ? tmp : "/tmp") / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void BM_ShareTextDecodeValidate(benchmark::State& state) {
  const std::string& text = share_text();
  for (auto _ : state) {
    auto shared = decode_recipe_share_text(text);
    if (!shared) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(shared);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ShareTextDecodeValidate)->Unit(benchmark::kMillisecond);

void BM_ShareTextImportNew(benchmark::State& state) {
  const std::string& text = share_text();
  const fs::path root = bench_folder("qor-bench-recipe-import");
  const auto clock = qor::support::new_system_clock();
  std::size_t n = 0;
  for (auto _ : state) {
    // A new name per iteration, so no import meets the recipe stored by the one before; the
    // folders pile up under root until the loop ends.
    const fs::path data = root / std::to_string(n++);
    auto stored = import_recipe(qor::support::RootName::named(data), clock, text);
    if (!stored) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(stored);
  }
  fs::remove_all(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ShareTextImportNew)->Unit(benchmark::kMillisecond);

void BM_ShareTextImportAgain(benchmark::State& state) {
  const std::string& text = share_text();
  const fs::path data = bench_folder("qor-bench-recipe-reimport");
  const qor::support::RootName named = qor::support::RootName::named(data);
  const auto clock = qor::support::new_system_clock();
  // Done before the loop so that the first timed call already finds the recipe stored. An error
  // set here keeps the loop body from running, and the folder is still removed.
  if (!import_recipe(named, clock, text)) state.SkipWithError("first import failed");
  for (auto _ : state) {
    auto stored = import_recipe(named, clock, text);
    if (!stored) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(stored);
  }
  fs::remove_all(data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ShareTextImportAgain)->Unit(benchmark::kMillisecond);

void BM_ShellBase64DecodeSha256(benchmark::State& state) {
  const std::string& text = share_text();
  std::string body = text.substr(RECIPE_SHARE_PREFIX.size());
  for (char& c : body) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Pads to a multiple of four: 349,526 characters leave a remainder of 2 and get two '='; a
  // remainder of 0 gets none.
  body.append((4 - body.size() % 4) % 4, '=');
  const fs::path folder = bench_folder("qor-bench-base64");
  const fs::path file = folder / "body.b64";
  // The temporary stream is closed at the end of this statement, so the whole body is in the file
  // before the command reads it.
  std::ofstream(file, std::ios::binary) << body;
  const std::string command = "base64 -d < '" + file.string() + "' | openssl dgst -sha256 > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("base64 | openssl dgst failed");
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ShellBase64DecodeSha256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_recipe_share_import
