// Expansion of a stored ZIP copy and the file digest of the warehouse, each
// run once on the files named by QOR_BENCH_ZIP and QOR_BENCH_BLOB (made by
// warehouse_intake.sh; small ones are made here when unset). The script
// runs the system's unzip and `openssl dgst -sha256` on the same files beside them.
// The scratch folder is made below TMPDIR (else /tmp). QOR_BENCH_FSYNC_EACH=1
// makes the expansion fsync each file it writes (see BM_ExpandArchive).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "acquisition/warehouse/artifact_inspection.h"
#include "bench/support/bench_inputs.h"
#include "acquisition/warehouse/zip_intake.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/warehouse.h"

namespace qor_bench_warehouse_intake {
namespace {

namespace fs = std::filesystem;
using namespace qor;

// The scratch folder, made on first use and removed with everything in it
// when the program ends: the folder and its removal are one object, so the
// removal can never outlive the path it removes.
struct Scratch {
  fs::path dir;
  Scratch() {
    // In the system's temporary folder (TMPDIR; the script names its own
    // work folder, so the archive is linked, not copied, into the warehouse).
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-bench-intake-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static const Scratch made;
  return made.dir;
}

fs::path input(const char* variable, const std::string& fallback_bytes, const std::string& name) {
  if (const char* v = std::getenv(variable); v && *v) return v;
  const fs::path p = scratch() / name;
  std::ofstream(p, std::ios::binary) << fallback_bytes;
  return p;
}

void BM_ExpandArchive(benchmark::State& state) {
  // QOR_BENCH_FSYNC_EACH=1: the expansion fsyncs every member and folder, as
  // it does on file systems whose fsync commits only the file it is given.
  if (const char* each = std::getenv("QOR_BENCH_FSYNC_EACH"); each && std::string_view(each) == "1") {
    acquisition::expansion_ordered_journal = false;
  }
  const fs::path zip = input("QOR_BENCH_ZIP", "PK\x05\x06" + std::string(18, '\0'), "empty.zip");
  const fs::path root = scratch() / "warehouse";
  fs::create_directories(root);
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(scratch()), "bdl.db");
  if (!store) {
    state.SkipWithError("store");
    return;
  }
  auto digest = acquisition::inspect_artifact_file(zip);
  const auto size = static_cast<std::int64_t>(fs::file_size(zip));
  (void)bdl::register_local_artifact(*store, {*digest, size, {}, {}, "2026-01-01T00:00:00.000Z"});
  std::uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto item = bdl::create_warehouse_item(*store, bdl::IdSource{}, "Bench", "imported_material", "2026-01-01T00:00:00.000Z");
    fs::create_directories(root / item->folder_name);
    const fs::path stored = root / item->folder_name / "archive.zip";
    // A link where the archive lies on the same file system, else a copy.
    if (std::error_code ec; fs::create_hard_link(zip, stored, ec), ec) fs::copy_file(zip, stored);
    auto copy = bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, *digest, "archive.zip",
                                       stored.string(), bdl::ArtifactRole::original, "2026-01-01T00:00:00.000Z");
    state.ResumeTiming();
    auto report = acquisition::expand_archive(*store, support::RootName::named(root), *copy, "2026-01-01T00:00:00.000Z", nullptr, nullptr);
    if (report.error_code) state.SkipWithError(report.error_code->c_str());
    files = report.files;
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ExpandArchive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFile(benchmark::State& state) {
  const fs::path blob = input("QOR_BENCH_BLOB", std::string(qor_bench::sized<std::size_t>(64 << 20, 1 << 16), 'x'), "blob.bin");
  for (auto _ : state) benchmark::DoNotOptimize(acquisition::inspect_artifact_file(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(blob)));
}
BENCHMARK(BM_HashFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor_bench_warehouse_intake
