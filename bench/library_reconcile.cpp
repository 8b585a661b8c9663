// Reconcile hashing of 1 GB of stored files (16 files of 64 MiB, 1 MiB
// reads) beside `openssl dgst -sha256` of the same files, in one run. The
// files are made afresh in the system's temporary folder (TMPDIR) and removed
// at the end.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/library_reconcile/reconcile_task.h"
#include "bench/support/bench_inputs.h"

namespace qor_bench_library_reconcile {
namespace {

// 16 files of 64 MiB; two of 1 MiB in a smoke run.
const int FILES = qor_bench::sized(16, 2);
const std::size_t FILE_BYTES = qor_bench::sized<std::size_t>(64u << 20, 1u << 20);

// The stored files, in a fresh folder of the system's temporary folder that
// goes when the program ends.
struct StoredFiles {
  std::filesystem::path dir;
  std::vector<std::string> paths;
  StoredFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-bench-reconcile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int f = 0; f < FILES; ++f) {
      const auto path = dir / ("stored-" + std::to_string(f) + ".bin");
      std::ofstream o(path, std::ios::binary);
      for (std::size_t w = 0; w < FILE_BYTES; w += block.size()) o.write(block.data(), static_cast<long>(block.size()));
      paths.push_back(path.string());
    }
  }
  ~StoredFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::vector<std::string>& files() {
  static const StoredFiles stored;
  return stored.paths;
}

void ReconcileDigest1GB(benchmark::State& state) {
  const auto& paths = files();
  auto root = qor::support::BeneathDir::open_root(
      qor::support::RootName::named(std::filesystem::path(paths.front()).parent_path()));
  if (!root) std::abort();
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto d = qor::acquisition::reconcile_file_digest(*root, p, [] { return false; });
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

BENCHMARK(ReconcileDigest1GB)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1))->UseRealTime();
BENCHMARK(OpensslDgst1GB)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1))->UseRealTime();

}  // namespace qor_bench_library_reconcile
