// A material run in the local reusable VPM mode as the provider wires it
// (the production face's material context, the real VPM backend on the
// provider data folder's home of ours, the stand-in editor), with 1 and with
// 1,000 local packages registered in that home: the run's time should not
// grow with the packages registered (the registrations of earlier runs).
//   LocalVpmRegistered/<n>/<apart> - one attempt: staging project, import,
//       package creation, the stored artifact taken again, registration,
//       preview, apply; the target's copy of the package removed between
//       attempts (untimed), so each one installs it.
// The n - 1 other packages are registered first through the backend, as
// runs register theirs: all below one artifacts folder (apart 0), or each
// below an artifacts folder of its own (apart 1). Self-contained: the
// source, the target and the home are made in /dev/shm where the machine has
// it (else in TMPDIR); the stand-in editor is taken from QOR_BIN_DIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/support/bench_inputs.h"
#include "provider-host/faces/service_faces.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "tests/support/unity_package_craft.h"
#include "unity-bridge/material_exec/local_vpm.h"
#include "unity-bridge/material_intake.h"
#include "tests/support/source_texts.h"

namespace qor_bench_local_vpm_registered {
namespace {

namespace fs = std::filesystem;
using namespace qor;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

fs::path bin_dir() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return bin != nullptr ? fs::path(bin) : fs::path("bin");
}

void BM_LocalVpmRegistered(benchmark::State& state) {
  const auto registered = static_cast<int>(state.range(0));
  // In memory where the machine allows: the figure is about the packages
  // registered, not about a disk busy with what the registering wrote.
  const fs::path work = qor_bench::memory_folder() / ("qor-bench-registered-" + std::to_string(registered));
  fs::remove_all(work);
  const fs::path data = work / "data";
  const fs::path source = work / "source";
  const fs::path target_root = work / "target";
  const fs::path artifacts = work / "artifacts";
  put(data / "vpm-env" / "settings.json", R"({"userRepos":[],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
    put(target_root / "Packages" / "com.nw-d.qor" / script, "// entry\n");
  put(target_root / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  put(target_root / "Packages" / "manifest.json", R"({"dependencies":{}})");
  fs::create_directories(target_root / "Assets");
  if (!test_support::write_unitypackage(work / "tree", source / "avatar.unitypackage", "avatar",
                                        {{"Assets/Kitsune/body.fbx", std::string(200000, 'm')},
                                         {"Assets/Kitsune/skin.png", std::string(100000, 'p')},
                                         {"Assets/Kitsune/Kitsune.prefab", "prefab"}}))
    return state.SkipWithError("writing the source package failed");

  host::FaceEnvironment env = host::process_face_environment();
  const std::string editor = fs::absolute(bin_dir() / "unity-standin").string();
  env.read_env = qor::support::testing::SourceTexts::environment([&](std::string_view name) -> std::optional<std::string> {
    if (name == "QOR_UNITY_EDITOR") return editor;
    if (name == "QOR_PROVIDER_DATA") return data.string();
    return std::nullopt;
  });
  const auto face = host::build_production_face(env);
  if (!face || !face->material) return state.SkipWithError("no production face");

  // The packages registered before, as earlier runs registered theirs.
  const bool apart = state.range(1) != 0;
  for (int i = 1; i < registered; ++i) {
    const std::string id = "com.nw-d.qor.local.earlier-" + std::to_string(i);
    const fs::path folder = apart ? work / ("earlier-" + std::to_string(i)) : work / "earlier";
    put(folder / id / "0.1.0" / "package.json", R"({"name":")" + id + R"(","version":"0.1.0"})");
    const auto root = support::BeneathDir::open_root(support::RootName::named(folder));
    if (!root) return state.SkipWithError(root.error().message.c_str());
    auto held = face->vpm->register_local_package_in(*root, support::RootName::named(folder), id + "/0.1.0");
    if (!held) return state.SkipWithError(held.error().code.c_str());
  }

  orchestrator::MaterialIntakePlanV01 plan;
  auto inspected = bridge::inspect_material_source(support::RootName::named(source), "bench");
  if (!inspected) return state.SkipWithError(inspected.error().code.c_str());
  plan.plan_id = "material-bench";
  plan.project_id = "bench";
  plan.source = std::move(*inspected);
  const bridge::TargetProject target{"bench", support::RootName::named(target_root)};
  const auto from = support::BeneathDir::open_root(support::RootName::named(source));
  const auto into = support::open_or_make_root(support::RootName::named(artifacts));
  if (!from || !into) return state.SkipWithError("opening the source or the artifacts failed");

  int n = 0;
  for (auto _ : state) {
    bridge::BridgeJobs jobs;
    orchestrator::LocalVpmEvidenceV01 evidence;
    std::vector<std::string> paths;
    auto r = bridge::run_local_vpm_staging_attempt(*face->material, plan, "bench-" + std::to_string(n++), *from,
                                                   target, *into, support::RootName::named(artifacts),
                                                   support::new_cancel_flag(), jobs, evidence, paths);
    if (!r) return state.SkipWithError(r.error().text.c_str());
    state.PauseTiming();
    fs::remove_all(target_root / "Packages" / evidence.package_id);
    fs::remove(target_root / "Packages" / "vpm-manifest.json");
    state.ResumeTiming();
  }
  state.counters["registered"] = registered;
  state.counters["roots"] = apart ? registered : 1;
  fs::remove_all(work);
}

BENCHMARK(BM_LocalVpmRegistered)
    ->Args({1, 0})
    ->Args({qor_bench::sized(1000, 10), 0})
    ->Args({qor_bench::sized(1000, 10), 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qor_bench::sized(20, 1));

}  // namespace
}  // namespace qor_bench_local_vpm_registered
