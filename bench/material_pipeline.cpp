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
//   Artifact         - a local VPM artifact of the generated package folder;
//   DirectImport     - direct import of every package of the source into a
//                      project through the stand-in editor (digests,
//                      extraction, materialisation by path);
//   LocalVpm         - a local VPM staging attempt of the same source through
//                      the stand-in (staging project, imports, package
//                      creation, artifact), the VPM calls answered at once.
// The two editor runs need QOR_BENCH_STANDIN (the stand-in editor program).
// Every benchmark reports the process's own peak resident memory
// (provider_peak_MB) beside the largest peak of the children it waited for
// (children_peak_MB: the stand-in editor runs): the script's /usr/bin/time
// peak is the larger of the two, which hides the provider's own share.
// Inputs: QOR_BENCH_SOURCE (source folder), QOR_BENCH_PACKAGE (the avatar
// package), QOR_BENCH_VPM_FOLDER (package folder), QOR_BENCH_WORK (scratch).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/digest.h"
#include "support/time.h"
#include "unity-bridge/io_error.h"
#include "orchestrator/process/runner.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "bench/support/bench_inputs.h"
#include "unity-bridge/material_exec/direct_import.h"
#include "unity-bridge/material_exec/local_vpm.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"
#include "unity-bridge/material_intake.h"
#include "unity-bridge/unitypackage_tar.h"

namespace qor_bench_material_pipeline {
namespace {

namespace fs = std::filesystem;
using namespace qor;

std::string bench_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The peaks so far, in MB, as counters of `state`.
void report_peak_memory(benchmark::State& state) {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["provider_peak_MB"] = static_cast<double>(self.ru_maxrss) / 1024.0;
  state.counters["children_peak_MB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}

// The import as it was before it streamed: each entry's data is gathered
// whole, then hashed and written. Kept only as the baseline of the mend.
bool stage_whole_entries(const bridge::PackageFile& archive, const support::BeneathDir& parent,
                         const std::string& destination) {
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
  // Written below the opened destination as the streamed import writes
  // (a fresh file and a rename each, no fsync), so only the reading differs.
  auto root = parent.make_folders(destination);
  if (!root) return false;
  bridge::TarPass pass;
  if (!pass.open(archive)) return false;
  std::string manifest;
  for (;;) {
    auto entry = pass.next();
    if (!entry) return false;
    if (!*entry) break;
    auto name = bridge::TarPass::path_text(**entry);
    if (!name) return false;
    if (archive_entry_filetype(**entry) == AE_IFDIR) {
      if (!root->make_folders(*name)) return false;
      continue;
    }
    if (const auto slash = name->rfind('/'); slash != std::string::npos) {
      if (!root->make_folders(std::string_view(*name).substr(0, slash))) return false;
    }
    std::string data;
    auto length = pass.stream_data(*name, UINT64_MAX, "", [&data](std::string_view block) {
      data += block;
      return std::expected<void, bridge::IoError>();
    });
    if (!length) return false;
    manifest += "sha256:" + support::sha256_hex(data) + "  " + *name + "\n";
    if (!root->write_file(*name, data, 0644, false)) return false;
  }
  return bool(root->write_file("manifest.sha256", manifest, 0644, false));
}

void BM_Inspect(benchmark::State& state) {
  const std::string source = bench_env("QOR_BENCH_SOURCE");
  if (source.empty()) return state.SkipWithError("QOR_BENCH_SOURCE not set");
  const auto root = support::RootName::named(source);
  for (auto _ : state) {
    auto r = bridge::inspect_material_source(root, "bench");
    if (!r) return state.SkipWithError(r.error().code.c_str());
    state.counters["packages"] = static_cast<double>(r->packages.size());
    std::size_t assets = 0;
    for (const auto& p : r->packages) assets += p.asset_paths.size();
    state.counters["asset_paths"] = static_cast<double>(assets);
  }
  report_peak_memory(state);
}

// The folder `path` names, opened (made when missing with `make`); the
// state skipped when it cannot be.
std::optional<support::BeneathDir> open_bench_root(benchmark::State& state, const fs::path& path, bool make) {
  const auto name = support::RootName::named(path);
  auto opened = make ? support::open_or_make_root(name) : support::BeneathDir::open_root(name);
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*opened);
}

// `path` without a trailing "/", so that its last name is the file's or
// the folder's own.
fs::path without_trailing_slash(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

template <bool Streamed>
void BM_Stage(benchmark::State& state) {
  const fs::path package = without_trailing_slash(bench_env("QOR_BENCH_PACKAGE"));
  const fs::path work = bench_env("QOR_BENCH_WORK");
  if (package.empty() || work.empty()) return state.SkipWithError("QOR_BENCH_PACKAGE / QOR_BENCH_WORK not set");
  // The package's folder and the scratch folder are opened once; each run
  // opens the package below its folder and stages into a folder of its own.
  const auto package_folder = open_bench_root(state, package.has_parent_path() ? package.parent_path() : ".", false);
  if (!package_folder) return;
  const auto work_root = open_bench_root(state, work, true);
  if (!work_root) return;
  int n = 0;
  for (auto _ : state) {
    const std::string destination = "stage-" + std::to_string(n++);
    auto archive = bridge::open_package_file(*package_folder, package.filename().string());
    if (!archive) return state.SkipWithError(archive.error().message.c_str());
    const bool ok = Streamed ? bool(bridge::import_unitypackage_to_staging(*archive, *work_root, destination))
                             : stage_whole_entries(*archive, *work_root, destination);
    if (!ok) return state.SkipWithError("staging failed");
    state.PauseTiming();
    fs::remove_all(work / destination);
    state.ResumeTiming();
  }
  report_peak_memory(state);
}

void BM_Artifact(benchmark::State& state) {
  const fs::path folder = without_trailing_slash(bench_env("QOR_BENCH_VPM_FOLDER"));
  const fs::path work = bench_env("QOR_BENCH_WORK");
  if (folder.empty() || work.empty()) return state.SkipWithError("QOR_BENCH_VPM_FOLDER / QOR_BENCH_WORK not set");
  // The package folder is read below its parent; each run's artifacts
  // folder is made below the scratch folder, as the build made it before.
  const auto parent = open_bench_root(state, folder.has_parent_path() ? folder.parent_path() : ".", false);
  if (!parent) return;
  const auto work_root = open_bench_root(state, work, true);
  if (!work_root) return;
  int n = 0;
  for (auto _ : state) {
    const std::string artifacts_name = "artifacts-" + std::to_string(n++);
    auto artifacts = work_root->make_folders(artifacts_name);
    if (!artifacts) return state.SkipWithError(artifacts.error().message.c_str());
    auto r = bridge::create_local_vpm_artifact(*parent, folder.filename().string(), *artifacts,
                                               "com.nw-d.qor.local.bench.000000000000", "0.1.0");
    if (!r) return state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    fs::remove_all(work / artifacts_name);
    state.ResumeTiming();
  }
  report_peak_memory(state);
}

// The inspected source as an approved plan, the stand-in runner and a target
// project holding the editor package's entry points.
struct EditorRun {
  orchestrator::MaterialIntakePlanV01 plan;
  std::shared_ptr<bridge::BridgeRunner> runner = std::make_shared<bridge::BridgeRunner>();
  bridge::TargetProject target;
  fs::path source, work;
  std::string error;

  // The run of the benchmark's environment, or none with the state skipped.
  static std::optional<EditorRun> prepare(benchmark::State& state) {
    const fs::path source = bench_env("QOR_BENCH_SOURCE");
    const fs::path work = bench_env("QOR_BENCH_WORK");
    if (source.empty() || work.empty() || bench_env("QOR_BENCH_STANDIN").empty()) {
      state.SkipWithError("QOR_BENCH_SOURCE / QOR_BENCH_WORK / QOR_BENCH_STANDIN not set");
      return std::nullopt;
    }
    EditorRun run(source, work);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return std::nullopt;
    }
    return run;
  }

  EditorRun(const fs::path& source_folder, const fs::path& work_folder)
      : target{"bench", support::RootName::named(work_folder / "target")}, source(source_folder), work(work_folder) {
    auto inspected = bridge::inspect_material_source(support::RootName::named(source), "bench");
    if (!inspected) {
      error = inspected.error().code;
      return;
    }
    plan.plan_id = "material-bench";
    plan.project_id = "bench";
    plan.source = std::move(*inspected);
    runner->editor_path = bench_env("QOR_BENCH_STANDIN");
    runner->time_limit = {1200, 0};
    runner->process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"}) {
      const fs::path file = target.root.path() / "Packages" / "com.nw-d.qor" / script;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "// entry\n";
    }
    fs::create_directories(target.root.path() / "Assets");
  }
};

class AcceptingVpm final : public bridge::MaterialVpm {
 public:
  std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(const support::BeneathDir&,
                                                                                 const support::RootName&,
                                                                                 const std::string&) const override {
    return RegistrationHold();
  }
  std::expected<std::string, orchestrator::AppErrorV1> preview_install(const support::BeneathDir&,
                                                                       const std::string&) const override {
    return "digest";
  }
  std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir&, const std::string&,
                                                                    const std::string&) const override {
    return KeptCopies{};
  }
  std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName&, const std::string&,
                                                               const support::BeneathDir*) const override {
    return {};
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1> resolve_project(
      const support::BeneathDir&) const override {
    return {};
  }
};

void BM_DirectImport(benchmark::State& state) {
  auto prepared = EditorRun::prepare(state);
  if (!prepared) return;
  EditorRun& run = *prepared;
  const auto source = support::RootName::named(run.source);
  for (auto _ : state) {
    bridge::DirectImportState imported;
    imported.expected_fingerprint = "v1:" + support::sha256_hex("|unsaved");  // the stand-in's
    auto r = bridge::import_packages_directly(*run.runner, run.plan, source, run.target, support::new_cancel_flag(),
                                              "", imported);
    if (!r) return state.SkipWithError(r.error().text.c_str());
    state.counters["asset_paths"] = static_cast<double>(imported.asset_paths.size());
  }
  report_peak_memory(state);
}

void BM_LocalVpm(benchmark::State& state) {
  auto prepared = EditorRun::prepare(state);
  if (!prepared) return;
  EditorRun& run = *prepared;
  const fs::path& work = run.work;
  bridge::MaterialPipelineContext context;
  context.bridge_runner = run.runner;
  context.packages = std::make_shared<AcceptingVpm>();
  // The staging projects (<work>/temp) and the package identities
  // (<work>/identities.json) are reached below the data folder.
  context.data_folder = support::RootName::named(work);
  context.clock = [] { return support::utc_now_text_millis(); };
  const auto source = open_bench_root(state, run.source, false);
  if (!source) return;
  const auto artifacts = open_bench_root(state, work / "artifacts", true);
  if (!artifacts) return;
  for (auto _ : state) {
    bridge::BridgeJobs jobs;
    orchestrator::LocalVpmEvidenceV01 evidence;
    std::vector<std::string> paths;
    auto r = bridge::run_local_vpm_staging_attempt(context, run.plan, "bench-attempt", *source, run.target,
                                                   *artifacts, support::RootName::named(work / "artifacts"), support::new_cancel_flag(), jobs, evidence, paths);
    if (!r) return state.SkipWithError(r.error().text.c_str());
    state.counters["asset_paths"] = static_cast<double>(paths.size());
  }
  report_peak_memory(state);
}

[[maybe_unused]] const bool inspect_registered = qor_bench::register_with_inputs(
    "Inspect", BM_Inspect, {"QOR_BENCH_SOURCE"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });
[[maybe_unused]] const bool stage_streamed_registered = qor_bench::register_with_inputs(
    "StageStreamed", BM_Stage<true>, {"QOR_BENCH_PACKAGE", "QOR_BENCH_WORK"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });
[[maybe_unused]] const bool stage_whole_registered = qor_bench::register_with_inputs(
    "StageWholeEntry", BM_Stage<false>, {"QOR_BENCH_PACKAGE", "QOR_BENCH_WORK"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });
[[maybe_unused]] const bool artifact_registered = qor_bench::register_with_inputs(
    "Artifact", BM_Artifact, {"QOR_BENCH_VPM_FOLDER", "QOR_BENCH_WORK"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });
[[maybe_unused]] const bool direct_registered = qor_bench::register_with_inputs(
    "DirectImport", BM_DirectImport, {"QOR_BENCH_SOURCE", "QOR_BENCH_WORK", "QOR_BENCH_STANDIN"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });
[[maybe_unused]] const bool local_vpm_registered = qor_bench::register_with_inputs(
    "LocalVpm", BM_LocalVpm, {"QOR_BENCH_SOURCE", "QOR_BENCH_WORK", "QOR_BENCH_STANDIN"}, "material_pipeline.sh",
    [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });

}  // namespace
}  // namespace qor_bench_material_pipeline
