// The material pipeline on a generated avatar source (bench/material_pipeline.sh
// makes it and runs each benchmark in a process of its own, so that the
// peak memory of each is its own):
//   Inspect          - inspection of the source folder (digests, pathname records);
//   StageStreamed    - staging import of the avatar package as built (entries
//                      streamed to disk while hashed);
//   StageWholeEntry  - the same two passes with every entry read whole into
//                      memory before it is hashed and written, as the import
//                      did before it streamed (same reader, same files, same
//                      manifest; the name checks left out);
//   Artifact         - a local VPM artifact of the generated package folder.
// Inputs: QOR_BENCH_SOURCE (source folder), QOR_BENCH_PACKAGE (the avatar
// package), QOR_BENCH_VPM_FOLDER (package folder), QOR_BENCH_WORK (scratch).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/digest.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"
#include "unity-bridge/material_intake.h"
#include "unity-bridge/unitypackage_tar.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;

std::string bench_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The import as it was before it streamed: each entry's data is gathered
// whole, then hashed and written. Kept only as the baseline of the mend.
bool stage_whole_entries(const fs::path& archive, const fs::path& destination) {
  // The check pass: one decompression of the whole archive, as both forms make.
  {
    bridge::TarPass check;
    if (!check.open(archive)) return false;
    for (;;) {
      auto entry = check.next();
      if (!entry) return false;
      if (!*entry) break;
    }
  }
  bridge::TarPass pass;
  if (!pass.open(archive)) return false;
  std::string manifest;
  for (;;) {
    auto entry = pass.next();
    if (!entry) return false;
    if (!*entry) break;
    auto name = bridge::TarPass::path_text(**entry);
    if (!name) return false;
    const fs::path target = destination / *name;
    if (archive_entry_filetype(**entry) == AE_IFDIR) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    std::string data;
    auto length = pass.stream_data(*name, UINT64_MAX, "", [&data](std::string_view block) {
      data += block;
      return std::expected<void, bridge::IoError>();
    });
    if (!length) return false;
    manifest += "sha256:" + support::sha256_hex(data) + "  " + *name + "\n";
    if (!bridge::write_whole_file(target, data)) return false;
  }
  return bool(bridge::write_whole_file(destination / "manifest.sha256", manifest));
}

void BM_Inspect(benchmark::State& state) {
  const std::string source = bench_env("QOR_BENCH_SOURCE");
  if (source.empty()) return state.SkipWithError("QOR_BENCH_SOURCE not set");
  for (auto _ : state) {
    auto r = bridge::inspect_material_source(source, "bench");
    if (!r) return state.SkipWithError(r.error().code.c_str());
    state.counters["packages"] = static_cast<double>(r->packages.size());
    std::size_t assets = 0;
    for (const auto& p : r->packages) assets += p.asset_paths.size();
    state.counters["asset_paths"] = static_cast<double>(assets);
  }
}

template <bool Streamed>
void BM_Stage(benchmark::State& state) {
  const fs::path package = bench_env("QOR_BENCH_PACKAGE");
  const fs::path work = bench_env("QOR_BENCH_WORK");
  if (package.empty() || work.empty()) return state.SkipWithError("QOR_BENCH_PACKAGE / QOR_BENCH_WORK not set");
  int n = 0;
  for (auto _ : state) {
    const fs::path destination = work / ("stage-" + std::to_string(n++));
    const bool ok = Streamed ? bool(bridge::import_unitypackage_to_staging(package, destination))
                             : stage_whole_entries(package, destination);
    if (!ok) return state.SkipWithError("staging failed");
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
}

void BM_Artifact(benchmark::State& state) {
  const fs::path folder = bench_env("QOR_BENCH_VPM_FOLDER");
  const fs::path work = bench_env("QOR_BENCH_WORK");
  if (folder.empty() || work.empty()) return state.SkipWithError("QOR_BENCH_VPM_FOLDER / QOR_BENCH_WORK not set");
  int n = 0;
  for (auto _ : state) {
    const fs::path artifacts = work / ("artifacts-" + std::to_string(n++));
    auto r = bridge::create_local_vpm_artifact(folder, artifacts, "com.nw-d.qor.local.bench.000000000000", "0.1.0");
    if (!r) return state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    fs::remove_all(artifacts);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Inspect)->Name("Inspect")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage<true>)->Name("StageStreamed")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage<false>)->Name("StageWholeEntry")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Artifact)->Name("Artifact")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
