// Material lighting and turntable checks at their largest: a lighting plan
// and apply over 512 material uses of 300 lilToon material files of 20 KB,
// beside `grep -c _LightMinLimit` over the same files; and checking the 60
// frames of a turntable of 640 KB each, beside `openssl dgst -sha256` of them. The
// command-line baselines read the same bytes; they do no parsing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/lighting_files.h"
#include "orchestrator/wyk_production/lighting_plan.h"
#include "orchestrator/wyk_production/turntable.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/fs/untrusted_file.h"

namespace qor_bench_lighting_release {
namespace {

namespace fs = std::filesystem;
using namespace qor::orchestrator;

// Materials 0 to 99 belong to the avatar and 100 to 299 to outfits, which is where the 200 entries
// of the apply benchmark come from. With 512 uses, materials 0 to 211 are used twice.
constexpr int kMaterials = 300;
constexpr int kUses = 512;
constexpr int kFrames = 60;

// Builds the files on the first call and gives back the same folder after that. Callers that must
// not time the build call it before their loop.
fs::path bench_root() {
  static const fs::path root = [] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qor-bench-lighting-{}", ::getpid());
    fs::remove_all(dir);
    const std::string filler(20 * 1024, ' ');
    for (int i = 0; i < kMaterials; ++i) {
      const fs::path file = dir / fmt::format("Assets/M/m{:03}.mat", i);
      fs::create_directories(file.parent_path());
      std::string text = "%YAML 1.1\nMaterial:\n  m_Floats:\n    - _lilToonVersion: 44\n";
      // The avatar's 100 files get a minimum of 0.05 and the outfits' files 0, so the two groups
      // differ and the plan has something to change. The split at 100 must agree with the owners
      // given in bench_line.
      text += fmt::format("    - _LightMinLimit: {}\n    - _LightMaxLimit: 1\n", i < 100 ? "0.05" : "0");
      text += "  m_Colors:\n    - _Color: {r: 1, g: 1, b: 1, a: 1}\n";
      while (text.size() < 20 * 1024) text += "    - _Pad: " + filler.substr(0, 60) + "\n";
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything reads it.
      std::ofstream(file, std::ios::binary) << text;
    }
    // Only the eight signature bytes are PNG; the rest is filler up to 640 KiB. That serves a
    // check of the signature and size, not a decoder.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(640 * 1024 - 8, 'x');
    for (int i = 0; i < kFrames; ++i) {
      // Two digits, frame-00 to frame-59; the reading loop in BM_TurntableFrames builds the same
      // names.
      const fs::path frame = dir / fmt::format(".qor/turntables/bench/frame-{:02}.png", i);
      fs::create_directories(frame.parent_path());
      std::ofstream(frame, std::ios::binary) << png;
    }
    return dir;
  }();
  // The fixture goes when the program ends.
  static const struct Remover {
    fs::path path;
    // Uses the error-code form, since an exception leaving a destructor would end the program.
    ~Remover() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remover{root};
  return root;
}

// The fixture's project, opened as the production work opens a line's.
qor::support::BeneathDir bench_project() {
  // Opens the root anew on each call. BM_LightingPlan calls it inside its loop, so there the
  // opening is part of the time; the other benchmarks open it once beforehand.
  return *qor::support::BeneathDir::open_root(qor::support::RootName::named(bench_root()));
}

// A finished run made by hand, holding just the material use facts that the lighting code reads.
ProductionRun bench_line() {
  ProductionRun line;
  line.run_id = "bench";
  line.phase = "succeeded";
  line.project_root = bench_root().string();
  line.result = qor::support::json::Value::object();
  auto& uses = line.result["facts"]["materialUse"];
  uses = qor::support::json::Value::array();
  for (int i = 0; i < kUses; ++i) {
    // Wraps round after 300: use 300 names material 0 again and use 511 names material 211.
    const int m = i % kMaterials;
    // Outfit materials are spread over seven sources; material 100 gives 100 % 7 = 2, so src-2.
    const std::string owner = m < 100 ? "avatar" : fmt::format("src-{}", m % 7);
    uses.push_back({{"owner", owner}, {"renderer", m == 0 ? "Body" : "Armature/Mesh"},
                    {"material", fmt::format("Assets/M/m{:03}.mat", m)}});
  }
  return line;
}

void BM_LightingPlan(benchmark::State& state) {
  const ProductionRun line = bench_line();
  for (auto _ : state) {
    // The whole chain is timed, from the run's facts through reading every material file to the
    // digest of the plan.
    const auto uses = read_material_use_facts(line).value();
    const auto facts = read_material_lighting_facts(bench_project(), uses).value();
    const LightingPlan plan = compose_lighting_plan(uses, facts);
    benchmark::DoNotOptimize(lighting_plan_digest(line, "fp", plan));
  }
}
BENCHMARK(BM_LightingPlan)->Unit(benchmark::kMillisecond);

// Writes the 200 outfit entries, verifies them, and writes them back.
void BM_LightingApply(benchmark::State& state) {
  const ProductionRun line = bench_line();
  const auto uses = read_material_use_facts(line).value();
  const qor::support::BeneathDir project = bench_project();
  const LightingPlan plan = compose_lighting_plan(uses, read_material_lighting_facts(project, uses).value());
  std::vector<LightingEntry> back;
  // The same entries with the current and proposed limits exchanged. Writing them restores the
  // files, so each pass starts from the state the plan was made for.
  for (const LightingEntry& e : plan.entries) back.push_back({e.material, e.source_id, e.proposed, e.current});
  for (auto _ : state) {
    // The order matters: the check has to see the new limits before they are written back. A
    // failure stops the chain and the loop, as the files may then no longer match the plan.
    if (!write_lighting_limits(project, plan.entries) || !verify_lighting_limits(project, plan.entries) ||
        !write_lighting_limits(project, back)) {
      state.SkipWithError("lighting apply failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(plan.entries.size());
}
BENCHMARK(BM_LightingApply)->Unit(benchmark::kMillisecond);

void BM_GrepCount(benchmark::State& state) {
  // The folder is quoted but the pattern stands outside the quotes, so that the shell expands it.
  const std::string command =
      fmt::format("grep -c _LightMinLimit '{}'/Assets/M/*.mat > /dev/null", bench_root().string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond);

void BM_TurntableFrames(benchmark::State& state) {
  // The frame count here must equal kFrames, the number of files the fixture wrote.
  const qor::support::json::Value reported = {{"folder", ".qor/turntables/bench"}, {"frames", 60u}, {"size", 512u}};
  const qor::support::BeneathDir project = bench_project();
  for (auto _ : state) {
    auto turntable = build_turntable(reported, project, "fp", "t");
    if (!turntable) state.SkipWithError("turntable refused");
    // Reading every frame as the frame query does.
    for (int i = 0; i < kFrames; ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      benchmark::DoNotOptimize(turntable_frame_path(project, "bench", index).value());
      // The limit passed is one byte above the largest frame size; the frames here are 640 KiB
      // each.
      benchmark::DoNotOptimize(qor::support::read_untrusted_beneath(
          project, fmt::format(".qor/turntables/bench/frame-{:02}.png", index), MAX_TURNTABLE_FRAME_BYTES + 1));
    }
  }
}
BENCHMARK(BM_TurntableFrames)->Unit(benchmark::kMillisecond);

void BM_OpensslDgstFrames(benchmark::State& state) {
  // Hashes all 60 frames in one process, so the figure includes one start of the shell and of
  // openssl.
  const std::string command =
      fmt::format("openssl dgst -sha256 '{}'/.qor/turntables/bench/*.png > /dev/null", bench_root().string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_OpensslDgstFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_lighting_release
