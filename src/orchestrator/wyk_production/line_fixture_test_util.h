#pragma once
// Test fixtures for production lines: a service over a private data folder,
// the scripted fake port, pinned clocks, a scripted task and scripted fits
// and lighting, plus small line documents to start from.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "orchestrator/wyk_production/line_adjustments.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::testing {

// A task whose cancellation the test sets and whose progress events it reads.
class ScriptedLineTask final : public LineTask {
 public:
  explicit ScriptedLineTask(std::string id = "task-1") : context_{std::move(id), nullptr} {}
  const std::string& id() const override { return context_.task_id; }
  bool is_cancel_requested() override { return cancelled_.load(); }
  void report_progress(support::json::Value payload) override;
  TaskContext& context() override { return context_; }

  void request_cancel() { cancelled_ = true; }
  std::vector<support::json::Value> events() const;

 private:
  TaskContext context_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::vector<support::json::Value> events_;  // guarded by mutex_
};

// Fits and lighting as the test scripts them.
class ScriptedAdjustments final : public LineAdjustmentSource {
 public:
  std::vector<AppliedFit> fits;
  std::vector<MaterialLighting> lighting;
  std::vector<AppliedFit> collect_applied_fits(const support::RootName&, const ProductionRun&,
                                               const AssemblySelection&, const std::vector<RecipeFit>&) override {
    return fits;
  }
  std::vector<MaterialLighting> read_line_material_lighting(const support::RootName&, const ProductionRun&) override {
    return lighting;
  }
};

// The wall clock starts at 2025-01-31T09:05:07.123Z.
struct LineFixture {
  LineFixture();

  // The steady clock reading the service sees.
  void advance_steady(std::chrono::milliseconds by) { steady_ms += by.count(); }

  test_support::TempDir dir;
  std::filesystem::path data;  // dir / "wyk-production"
  // The data folder as the service names it.
  support::RootName data_root() const { return support::RootName::named(data); }
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<std::atomic<long long>> steady_ms_shared;
  std::atomic<long long>& steady_ms;
  std::shared_ptr<FakeProductionPort> port;
  std::shared_ptr<ScriptedAdjustments> adjustments;
  std::shared_ptr<WykProductionService> service;

  // The projectRoot the store binds `run_id` to.
  std::string project_root(std::string_view run_id) const;
  // A minimal line `run_id` in phase "ready", bound to its project.
  ProductionRun line(std::string_view run_id) const;
  // A line with sources a (avatar), b (outfit), c (outfit), d (dependency),
  // observed prefabs for each and phase "ready".
  ProductionRun prepared_line(std::string_view run_id) const;
  // Writes `text` as runs/<name> in the data folder.
  void write_run_file(std::string_view name, std::string_view text) const;
};

// A selection of avatar "Assets/A/Avatar.prefab" with outfits from b and c.
AssemblySelection two_outfit_selection();

// The production error `code` carries `detail`.
bool has_production_error(const AppErrorV1& error, std::string_view code, std::string_view detail);

}  // namespace qor::orchestrator::testing
