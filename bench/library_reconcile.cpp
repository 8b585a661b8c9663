// Reconcile hashing of 1 GB of stored files (16 files of 64 MiB, 1 MiB
// reads) beside `openssl dgst -sha256` of the same files, in one run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/library_reconcile/reconcile_task.h"

namespace qor_bench_library_reconcile {
namespace {

constexpr int FILES = 16;
constexpr std::size_t FILE_BYTES = 64u << 20;

const std::vector<std::string>& files() {
  static const std::vector<std::string> paths = [] {
    const auto dir = std::filesystem::temp_directory_path() / "qor-bench-reconcile";
    std::filesystem::create_directories(dir);
    std::vector<std::string> out;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int f = 0; f < FILES; ++f) {
      const auto path = dir / ("stored-" + std::to_string(f) + ".bin");
      if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != FILE_BYTES) {
        std::ofstream o(path, std::ios::binary);
        for (std::size_t w = 0; w < FILE_BYTES; w += block.size()) o.write(block.data(), static_cast<long>(block.size()));
      }
      out.push_back(path.string());
    }
    return out;
  }();
  return paths;
}

void ReconcileDigest1GB(benchmark::State& state) {
  const auto& paths = files();
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto d = qor::acquisition::reconcile_file_digest(p, [] { return false; });
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * FILES * static_cast<std::int64_t>(FILE_BYTES));
}

void OpensslDgst1GB(benchmark::State& state) {
  std::string command = "openssl dgst -sha256";
  for (const auto& p : files()) command += " '" + p + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * FILES * static_cast<std::int64_t>(FILE_BYTES));
}

}  // namespace

BENCHMARK(ReconcileDigest1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpensslDgst1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace qor_bench_library_reconcile
