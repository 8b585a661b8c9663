#pragma once
// A task whose cancellation is requested from its `cancel_at`th question on,
// for cancellations that arrive while an operation is under way (a step
// start asks once, a Unity run once more, and so on).

#include <string>

#include "orchestrator/wyk_production/line_fixture_test_util.h"

namespace qor::orchestrator::testing {

class LateCancelTask final : public LineTask {
 public:
  explicit LateCancelTask(int cancel_at) : cancel_at_(cancel_at) {}
  const std::string& id() const override { return inner_.id(); }
  bool is_cancel_requested() override { return cancel_at_ > 0 && ++asked_ >= cancel_at_; }
  void report_progress(support::json::Value payload) override { inner_.report_progress(std::move(payload)); }
  TaskContext& context() override { return inner_.context(); }

 private:
  ScriptedLineTask inner_;
  int cancel_at_;  // 0: never
  int asked_ = 0;
};

}  // namespace qor::orchestrator::testing
