// One direct-mode material run of a generated avatar source into a large
// project through the stand-in editor (bench/plan_execution.sh makes both and
// sets the environment): the source check, the snapshot of the project's
// scopes, the import of every package, the validation and the build record,
// as execute_material_plan does them. The inspection and the plan are made
// before the timed run.
// Inputs: QOR_BENCH_SOURCE (source folder), QOR_BENCH_PROJECT (a Unity
// project holding the editor package's entry points), QOR_BENCH_WORK
// (scratch), QOR_BENCH_STANDIN (the stand-in editor program).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orchestrator/process/runner.h"
#include "support/cancel_flag.h"
#include "support/digest.h"
#include "support/fs/root_name.h"
#include "support/time.h"
#include "bench/support/bench_inputs.h"
#include "unity-bridge/material_exec/plan_execution.h"
#include "unity-bridge/material_intake.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor_bench_plan_execution {
namespace {

namespace fs = std::filesystem;
using namespace qor;

std::string plan_bench_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The project is never provisioned here; every VPM call is refused.
class RefusingVpm final : public bridge::MaterialVpm {
 public:
  static std::unexpected<orchestrator::AppErrorV1> refuse() {
    return std::unexpected(orchestrator::app_error_new("qor.vpm.backend_unavailable",
                                                       orchestrator::ErrorCategory::unavailable,
                                                       "errors.vpm.backendUnavailable", "bench"));
  }
  std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(const support::BeneathDir&,
                                                                                 const support::RootName&,
                                                                                 const std::string&) const override {
    return refuse();
  }
  std::expected<std::string, orchestrator::AppErrorV1> preview_install(const support::BeneathDir&,
                                                                       const std::string&) const override {
    return refuse();
  }
  std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir&, const std::string&,
                                                                    const std::string&) const override {
    return refuse();
  }
  std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName&, const std::string&,
                                                               const support::BeneathDir*) const override {
    return refuse();
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1> resolve_project(
      const support::BeneathDir&) const override {
    return refuse();
  }
};

void BM_DirectPlanRun(benchmark::State& state) {
  const fs::path source = plan_bench_env("QOR_BENCH_SOURCE");
  const fs::path project = plan_bench_env("QOR_BENCH_PROJECT");
  const fs::path work = plan_bench_env("QOR_BENCH_WORK");
  const std::string standin = plan_bench_env("QOR_BENCH_STANDIN");

  auto runner = std::make_shared<bridge::BridgeRunner>();
  runner->editor_path = standin;
  runner->time_limit = {1200, 0};
  runner->process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
  bridge::MaterialPipelineContext context;
  context.bridge_runner = runner;
  context.packages = std::make_shared<RefusingVpm>();
  context.records = qor::orchestrator::store_folder_at(work / "records");
  // The staging projects (<work>/temp) and the package identities
  // (<work>/identities.json) are reached below the data folder.
  context.data_folder = support::RootName::named(work);
  context.clock = [] { return support::utc_now_text_millis(); };

  auto inspected = bridge::inspect_material_source(support::RootName::named(source), "bench");
  if (!inspected) return state.SkipWithError(inspected.error().code.c_str());
  // The stand-in's fingerprint of a project without a scene.
  const std::string fingerprint = "v1:" + support::sha256_hex("|unsaved");
  auto plan = bridge::build_material_intake_plan(orchestrator::MaterialEntryMode::direct_unity_package, "bench",
                                                 fingerprint, *inspected, support::RootName::named(project), "bench");
  if (!plan) return state.SkipWithError(plan.error().code.c_str());
  const bridge::ApprovedMaterialPlan approved{*plan, orchestrator::RiskChoice::not_required, "bench"};
  const bridge::TargetProject target{"bench", support::RootName::named(project)};
  const auto source_root = support::RootName::named(source);
  const auto artifact_root = support::RootName::named(work / "artifacts");

  for (auto _ : state) {
    auto run = bridge::execute_material_plan(context, approved, source_root, target, artifact_root,
                                             support::new_cancel_flag());
    if (run.status != bridge::MaterialRunStatus::succeeded || run.replayed)
      return state.SkipWithError(run.error_code.value_or("replayed").c_str());
    state.counters["packages"] = static_cast<double>(approved.plan.source.packages.size());
    state.counters["steps"] = static_cast<double>(run.completed_steps.size());
  }
}

[[maybe_unused]] const bool registered = qor_bench::register_with_inputs(
    "DirectPlanRun", BM_DirectPlanRun, {"QOR_BENCH_SOURCE", "QOR_BENCH_PROJECT", "QOR_BENCH_WORK", "QOR_BENCH_STANDIN"},
    "plan_execution.sh", [](auto* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });

}  // namespace
}  // namespace qor_bench_plan_execution
