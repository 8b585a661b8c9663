#pragma once
// A task that reads the saved line document each time it is asked about
// cancellation, so a test sees what the shell would see while an operation
// is under way (a step start asks once, a Unity run once more, and so on).

#include <optional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::testing {

class SavedLineWatchTask final : public LineTask {
 public:
  SavedLineWatchTask(const WykProductionService& service, std::string run_id)
      : service_(service), run_id_(std::move(run_id)) {}
  const std::string& id() const override { return inner_.id(); }
  bool is_cancel_requested() override {
    auto line = load_line(service_, run_id_);
    seen_.push_back(line ? std::optional(std::move(*line)) : std::nullopt);
    return false;
  }
  void report_progress(support::json::Value payload) override { inner_.report_progress(std::move(payload)); }
  TaskContext& context() override { return inner_.context(); }

  // The saved line at each question, in order (none when it did not load).
  const std::vector<std::optional<ProductionRun>>& seen() const { return seen_; }

 private:
  const WykProductionService& service_;  // outlives the task
  const std::string run_id_;
  ScriptedLineTask inner_;
  std::vector<std::optional<ProductionRun>> seen_;
};

}  // namespace qor::orchestrator::testing
