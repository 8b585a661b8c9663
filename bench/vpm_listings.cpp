// The read-only VPM operations at scale: a package catalog and the installed
// listing with updates for a project of 150 installed packages over cached
// listings of 3,000 packages with 30 versions each (three local repositories
// of 1,000 packages), beside parsing the same listing files with nlohmann
// and with Python's json.load (timed inside Python, its start left out).
//
// The files live in /dev/shm when it exists. No request leaves the process:
// local repositories are read as they stand.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/concat_warnings.h"
#include "bench/support/bench_inputs.h"
#include "project-manager/vpm/package_listings.h"

namespace qor_bench_vpm_listings {
namespace {

namespace fs = std::filesystem;
using namespace qor::pm::vpm;

// Builds a synthetic package world on disk, then times queries over it and plain JSON parsing of
// the same listings. The shared Fixture writes the repositories, a settings file naming them, and
// a project whose installed packages are drawn from those repositories. The two query benchmarks
// open their backend before the timed loop, so only the queries count. The two parsing benchmarks
// take their paths from the fixture's listings, which ties their figures to the same bytes.
constexpr int kRepos = 3;
const int kPackagesPerRepo = qor_bench::sized(1000, 20);
const int kVersions = qor_bench::sized(30, 3);
// Must not exceed kPackagesPerRepo: the installed index also serves as the package number within a
// repository, so a larger value would install packages that no listing holds. 150 of 1,000 and 15
// of 20 both fit.
const int kInstalled = qor_bench::sized(150, 15);

// Listings, installed folders and the catalog query all take their names from here, so they agree.
// Repository 1 and package 7 give com.bench.r1.p7.
std::string package_name(int repo, int i) { return "com.bench.r" + std::to_string(repo) + ".p" + std::to_string(i); }

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
  fs::path root;
  fs::path home;
  fs::path project;
  std::vector<fs::path> listings;

  Fixture() {
    root = qor_bench::memory_folder() / ("qor-bench-vpm-" + std::to_string(::getpid()));
    home = root / "home";
    project = root / "project";
    std::string repos;
    for (int r = 0; r < kRepos; ++r) {
      std::string text = R"({"id":"com.bench.r)" + std::to_string(r) + R"(","name":"Bench","packages":{)";
      for (int p = 0; p < kPackagesPerRepo; ++p) {
        const std::string name = package_name(r, p);
        QOR_CONCAT_WARNINGS_OFF
        text += (p ? "," : "") + ('"' + name + R"(":{"versions":{)");
        for (int v = 0; v < kVersions; ++v) {
          // Thirty versions run from 1.0.0 to 1.29.0.
          const std::string version = "1." + std::to_string(v) + ".0";
          // The inner parentheses build a std::string first. Without them, the comma literal plus
          // a quote character would be pointer arithmetic. The closing braces in this text end the
          // dependencies and the version; those added after the loop end the versions and the
          // package.
          text += (v ? "," : "") + ('"' + version + R"(":{"name":")" + name + R"(","version":")" + version +
                                    R"(","displayName":"Package )" + std::to_string(p) +
                                    R"(","description":"A package for benchmarks","unity":"2022.3",)"
                                    R"("vpmDependencies":{"com.bench.base":"^1.0.0"}})");
        }
        QOR_CONCAT_WARNINGS_ON
        text += "}}";
      }
      // Closes the packages object and then the whole document.
      text += "}}";
      const fs::path file = root / ("repo" + std::to_string(r)) / "repo.json";
      write(file, text);
      listings.push_back(file);
      // Gathers one settings entry per repository, with a comma before each but the first. The
      // settings file can therefore be written only after this loop.
      repos += (r ? "," : "") + (R"({"localPath":")" + file.string() + R"(","name":"Bench"})");
    }
    write(home / "settings.json",
          R"({"userRepos":[)" + repos + R"(],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    write(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    // Index 7 goes to repository 7 % 3 = 1 as com.bench.r1.p7. The index is part of the name, so
    // no two installed packages collide. With 30 listed versions, the installed 1.3.0 has newer
    // ones up to 1.29.0.
    for (int i = 0; i < kInstalled; ++i) {
      const std::string name = package_name(i % kRepos, i);
      write(project / "Packages" / name / "package.json",
            R"({"name":")" + name + R"(","version":"1.3.0","vpmDependencies":{"com.bench.base":"^1.0.0"}})");
    }
  }
  ~Fixture() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_vpm_catalog(benchmark::State& state) {
  const VpmBackend backend = vpm_backend_open(qor::support::RootName::named(fixture().home)).value();
  for (auto _ : state) {
    // The package asked for is also an installed one, since 7 % 3 is 1.
    auto r = vpm_catalog(backend, qor::support::RootName::named(fixture().project), package_name(1, 7));
    if (!r) state.SkipWithError("catalog failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_vpm_catalog)->Unit(benchmark::kMillisecond);

void BM_vpm_list_installed_with_updates(benchmark::State& state) {
  const VpmBackend backend = vpm_backend_open(qor::support::RootName::named(fixture().home)).value();
  for (auto _ : state) {
    auto r = vpm_list_installed_with_updates(backend, qor::support::RootName::named(fixture().project));
    // The count check catches a listing that succeeds but drops packages, which would otherwise
    // look like a fast result.
    if (!r || r->packages.size() != static_cast<std::size_t>(kInstalled)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_vpm_list_installed_with_updates)->Unit(benchmark::kMillisecond);

// The floor: reading and parsing the same listing files, nothing more.
void BM_nlohmann_parse_listings(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& file : fixture().listings) {
      std::ifstream in(file, std::ios::binary);
      // The empty braces stand for the end-of-stream iterator, so the whole file is read into
      // memory; that read is timed along with the parse.
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      auto doc = nlohmann::ordered_json::parse(text);
      benchmark::DoNotOptimize(doc);
    }
  }
}
BENCHMARK(BM_nlohmann_parse_listings)->Unit(benchmark::kMillisecond);

// The anchor: Python's json.load of the same files, the best of five rounds
// per iteration, as Python's own clock measures it.
void BM_python_json_load_listings(benchmark::State& state) {
  // The script sits in single quotes for the shell, so its own strings must use double quotes.
  std::string command = "python3 -c 'import json, sys, time\n"
                        "best = None\n"
                        "for _ in range(5):\n"
                        "    t0 = time.perf_counter()\n"
                        "    for f in sys.argv[1:]:\n"
                        "        with open(f, \"rb\") as h: json.load(h)\n"
                        "    t = time.perf_counter() - t0\n"
                        "    best = t if best is None or t < best else best\n"
                        "print(best)'";
  // After -c, Python sees these paths as sys.argv[1:], which is what the inner loop walks.
  for (const fs::path& file : fixture().listings) command += " '" + file.string() + "'";
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double seconds = -1;
    // A pipe that did not open and output that is not a number both end as -1, so one test below
    // covers both. The pipe is closed before that test, so leaving the loop does not leak it.
    if (out == nullptr || std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
    if (out != nullptr) ::pclose(out);
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    // With manual time, this value alone is reported. Rounds of 30, 25, 27, 26 and 28 ms count as
    // 25 ms, however long the process took.
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_python_json_load_listings)->UseManualTime()->Iterations(qor_bench::sized(3, 1))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_vpm_listings
