#pragma once
// Recorded steps of a line's operations, their progress and cancellation.
// An operation loads the line, begins a step, works through the port, begins
// the next step, and so on, and hands its overall outcome to
// finish_line_step, which records it on the line and saves it. The line is
// saved at every step boundary, so the shell and a later start of the
// provider see how far the work came.
//
// Step states: "running", then exactly once "succeeded", "stopped" (the task
// was cancelled) or "failed". Times are millisecond texts of the service's
// wall clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/port.h"
#include "orchestrator/wyk_production/service.h"
#include "support/guarded.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// Begins step {key, name} on `line`: fails with production_cancelled_error
// (the line unchanged) when the task is cancelled; closes a running last step
// as "succeeded" at the new step's start time, appends the new step as
// "running", saves the line (its error returned; the step stays in memory)
// and publishes the step's progress.
std::expected<void, AppErrorV1> begin_line_step(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                std::string_view key, std::string_view name);

// Sets the last step's state to `state` and its end time to now, when it is
// "running"; otherwise changes nothing.
void close_running_step(const WykProductionService& service, ProductionRun& line, std::string_view state);

// "code" or "code — name: value; name: value" (parameters by name).
std::string production_failure_text(const AppErrorV1& error);

// Records `outcome` on the line and saves it: success closes the running step
// as "succeeded"; a cancellation closes it as "stopped" and sets `phase`
// "stopped" (sources imported, `error` cleared) or "cancelled" (`error` the
// code); any other error closes it as "failed", marks the last step failed
// with the failure text as `detail`, and sets `phase` "failed" and `error`.
// Returns the outcome, or the save's error when the save fails.
std::expected<void, AppErrorV1> finish_line_step(WykProductionService& service, ProductionRun& line,
                                                 std::expected<void, AppErrorV1> outcome);

// The line query's progress: none unless the last step is running with a
// readable start; else {startedAt, name, step, elapsedSeconds, usualSeconds
// (null without history), unity (while Unity works for the line)}.
std::optional<support::json::Value> get_line_progress(WykProductionService& service, const ProductionRun& line);

// Registers the "fingerprint" stage while a project fingerprint is computed;
// the registry entry is removed when the guard ends.
class FingerprintProgressGuard {
 public:
  FingerprintProgressGuard(WykProductionService& service, std::string run_id)
      : service_(service), run_id_(std::move(run_id)) {}
  ~FingerprintProgressGuard();
  FingerprintProgressGuard(const FingerprintProgressGuard&) = delete;
  FingerprintProgressGuard& operator=(const FingerprintProgressGuard&) = delete;

 private:
  WykProductionService& service_;  // outlives the guard
  const std::string run_id_;       // whose registry entry the guard removes
};

// Stores the "fingerprint" stage for the line and, when its last step is
// running, publishes the step's progress with it.
[[nodiscard]] FingerprintProgressGuard report_line_progress(WykProductionService& service, const ProductionRun& line,
                                                            LineTask& task);

// The relay the port receives for one Unity operation of a line's current
// step. Every report is kept in the service's progress registry; task events
// go out at once for the first report and a stage change, after 1 s for a
// counter change and after 15 s for an activity-only change. Removes the
// line's registry entry when destroyed. The line should have a step (one
// without serves an empty step).
class LineUnityProgressRelay final : public UnityProgressRelay {
 public:
  LineUnityProgressRelay(WykProductionService& service, const ProductionRun& line, LineTask& task);
  ~LineUnityProgressRelay() override;
  LineUnityProgressRelay(const LineUnityProgressRelay&) = delete;
  LineUnityProgressRelay& operator=(const LineUnityProgressRelay&) = delete;

  void report(const UnityProgress& progress) override;
  bool is_cancel_requested() override { return task_.is_cancel_requested(); }
  std::string_view step_key() const override { return step_.key; }

 private:
  struct Published {
    UnityProgress progress;
    std::chrono::steady_clock::time_point at;
  };
  WykProductionService& service_;  // outlives the relay
  LineTask& task_;                 // outlives the relay
  const std::string run_id_;       // the line's id
  const ProductionStep step_;      // the line's current step when the relay was made
  support::Guarded<std::optional<Published>> last_{"WYK progress"};  // the last published progress
};

// Rechecks the line in Unity inside a begun step: inspects through the port,
// refuses a run by another editor version (editor_drift, line unchanged),
// takes the prefabs, fingerprint, result and fit changes, stamps
// `observedAt`, records the project fingerprint and raises `revision`. Does
// not save.
std::expected<void, AppErrorV1> recheck_line_in_unity(WykProductionService& service, ProductionRun& line,
                                                      LineTask& task);

}  // namespace qor::orchestrator
