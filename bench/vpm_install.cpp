// Installing one VPM package from a 50 MB archive of 5,000 files served by
// the loopback HTTPS test server (preview, apply: download, digest, archive
// checks, expansion into a staging folder, swap, manifest), beside the
// system's `unzip` expanding the same archive from disk, and our reader
// expanding it from disk alone.
//
// Files live in /dev/shm when it exists. The server program is taken from
// QOR_BIN_DIR, else from the bin/ folder beside this program's folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_inputs.h"
#include "project-manager/vpm/vpm_changes.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/zip_reader.h"
#include "tests/support/loopback_server.h"
#include "tests/support/zip_craft.h"

namespace qor_bench_vpm_install {
namespace {

namespace fs = std::filesystem;
using namespace qor::pm::vpm;
namespace zip = qor::support::zip;

// Times three ways of unpacking the same generated archive, all through one shared Fixture. Its
// constructor makes the archive, puts the archive's hash into a local repository listing, points
// the settings at that listing and opens the backend on them. The install benchmark then goes from
// preview to apply, while the other two read the archive straight from disk. Each one clears its
// target folder with the timer paused and reports the same count of unpacked bytes, so the rates
// compare.
const int kFiles = qor_bench::sized(5000, 50);
constexpr std::size_t kFileBytes = 10 * 1024;  // 5,000 x 10 KiB = 50 MB

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// this returns and can be read at once.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
  fs::path root;
  fs::path archive;
  fs::path project;
  std::unique_ptr<qor::test_support::LoopbackServer> server;
  std::unique_ptr<VpmBackend> backend;

  Fixture() {
    root = qor_bench::memory_folder() / ("qor-bench-install-" + std::to_string(::getpid()));
    // A value already set in the environment wins. Otherwise a program at /b/bench/x gets /b/bin:
    // one parent_path() drops the file name, the second drops its folder. This has to come before
    // the server is made.
    if (std::getenv("QOR_BIN_DIR") == nullptr) {
      const fs::path self = fs::read_symlink("/proc/self/exe");
      ::setenv("QOR_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
    }
    server = std::make_unique<qor::test_support::LoopbackServer>(root / "server");
    if (!server->ok()) std::abort();
    server->export_environment();

    // Random bytes, so the archive is as large as its content (Deflate still).
    std::mt19937 rng(7);
    std::vector<qor::test_support::TestEntry> entries;
    entries.push_back({"package.json", R"({"name":"com.bench.big","version":"1.0.0"})"});
    for (int i = 0; i < kFiles; ++i) {
      std::string data(kFileBytes, '\0');
      // The generator has a fixed seed, so the same file contents come out on each run and timings
      // stay comparable.
      for (char& c : data) c = static_cast<char>(rng() & 0xff);
      // File123 lands in Folder23; 5,000 files over 50 folders make 100 files in each.
      entries.push_back({"Runtime/Folder" + std::to_string(i % 50) + "/File" + std::to_string(i) + ".cs", data});
    }
    // The archive is kept in memory so that the bytes hashed for the listing are exactly the bytes
    // written to disk.
    const std::string bytes = qor::test_support::zip_bytes(entries);
    archive = server->files() / "big.zip";
    write(archive, bytes);

    const fs::path home = root / "home";
    // The package name and version here must match package.json in the archive and the request in
    // BM_VpmInstallFromHttps, and the URL must end in the file name given to the archive.
    write(root / "repo/repo.json",
          R"({"id":"com.bench","name":"Bench","packages":{"com.bench.big":{"versions":{"1.0.0":{)"
          R"("name":"com.bench.big","version":"1.0.0","url":"https://downloads.qor.test/files/big.zip",)"
          R"("zipSHA256":")" + qor::support::sha256_hex(bytes) + R"("}}}}})");
    write(home / "settings.json", R"({"userRepos":[{"localPath":")" + (root / "repo/repo.json").string() +
                                      R"(","id":"com.bench"}],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    project = root / "project";
    backend = std::make_unique<VpmBackend>(vpm_backend_open(qor::support::RootName::named(home)).value());
  }
  ~Fixture() {
    // The server is stopped first because its folder lies under root. Members are destroyed only
    // after this body, which would be after the removal.
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Leaves an empty Packages folder, so an earlier iteration's install cannot shorten the next
  // one. It changes only the disk, which lets it be const.
  void reset_project() const {
    fs::remove_all(project);
    fs::create_directories(project / "Packages");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VpmInstallFromHttps(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<PackageRequestV1> requests = {{"com.bench.big", "1.0.0"}};
  for (auto _ : state) {
    state.PauseTiming();
    f.reset_project();
    state.ResumeTiming();
    // Preview and apply are both timed. They take the same project and requests, and apply is also
    // handed the digest that the preview produced.
    auto preview = vpm_preview_changes(*f.backend, qor::support::RootName::named(f.project), requests);
    if (!preview) state.SkipWithError("preview failed");
    auto applied = vpm_apply_changes(*f.backend, qor::support::RootName::named(f.project), requests, preview->digest);
    if (!applied) state.SkipWithError("apply failed");
  }
  // One full-size iteration counts 5,000 x 10,240 = 51,200,000 bytes; package.json and the ZIP
  // overhead are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_VpmInstallFromHttps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));

void BM_UnzipCommandFromDisk(benchmark::State& state) {
  const Fixture& f = fixture();
  // The -o flag overwrites without asking, so the command can never stop at a prompt. unzip makes
  // the target folder itself, so it is only removed beforehand.
  const std::string command = "unzip -qq -o '" + f.archive.string() + "' -d '" + (f.root / "unzipped").string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.root / "unzipped");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_UnzipCommandFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));

void BM_ZipReaderExpandFromDisk(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.root / "expanded");
    fs::create_directories(f.root / "expanded");
    state.ResumeTiming();
    auto reader = zip::ZipReader::open(qor::support::RootName::named(f.archive));
    auto folder = qor::support::BeneathDir::open_root(qor::support::RootName::named(f.root / "expanded"));
    // The order of the tests matters: expand_zip dereferences both results, and is reached only
    // when both opened.
    if (!reader || !folder || !zip::expand_zip(*reader, *folder)) state.SkipWithError("expansion failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_ZipReaderExpandFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));

}  // namespace
}  // namespace qor_bench_vpm_install
