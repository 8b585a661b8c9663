/*
 * Drives the step functions, the Unity progress relay and the Unity recheck against a LineFixture,
 * which supplies a service, a movable clock and a scripted port. Apart from the cancelled begin,
 * the tests open a step with begin_line_step, move time or script the port, then call the function
 * under test. Results are checked in up to three places: the in-memory line, the document read
 * back with load_line, and the events the task collected. Progress per run id is shared through
 * service->progress, so several tests also check that its entry is gone afterwards.
 */
#include "orchestrator/wyk_production/line_steps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::line_steps_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

// The fixture clock's starting time. The expected end times below are this value plus the clock
// advances of the test, so changing it means changing those literals too.
constexpr std::string_view kStart = "2025-01-31T09:05:07.123Z";

TEST(LineSteps, BeginOnCancelledTaskChangesNothing) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  // Cancelling before the call shows that the cancel check comes ahead of every effect: no step is
  // added, no document is written and no event is published.
  task.request_cancel();
  const auto begun = begin_line_step(*f.service, line, task, "project", "Prepare");
  EXPECT_EQ(begun.error(), production_cancelled_error());
  EXPECT_TRUE(line.steps.empty());
  EXPECT_FALSE(std::filesystem::exists(f.data / "runs" / "r1.json"));
  EXPECT_TRUE(task.events().empty());
}

TEST(LineSteps, BeginClosesRunningStepSavesAndPublishes) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "project", "Prepare a managed work project").has_value());
  // 09:05:07.123 plus 1.5 s gives 09:05:08.623, the time expected as the end of the first step and
  // the start of the second.
  f.clock->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "materials", "Import the selected materials").has_value());
  ASSERT_EQ(line.steps.size(), 2u);
  EXPECT_EQ(line.steps[0], (ProductionStep{"project", "Prepare a managed work project", "succeeded", "",
                                           std::string(kStart), "2025-01-31T09:05:08.623Z"}));
  EXPECT_EQ(line.steps[1].state, "running");
  // Closing the old step and opening the new one share one timestamp, so consecutive steps leave
  // no gap between them.
  EXPECT_EQ(line.steps[1].started_at, line.steps[0].ended_at);
  // Comparing the whole line with the stored document shows that the save came after both steps
  // were changed, not between the two changes.
  EXPECT_EQ(load_line(*f.service, "r1").value(), line);
  const auto events = task.events();
  ASSERT_EQ(events.size(), 2u);
  // The event is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(support::json::write_compact(events[1]),
            R"({"operation":"wyk.production","runId":"r1","step":"materials","name":"Import the selected materials",)"
            R"("startedAt":"2025-01-31T09:05:08.623Z"})");
}

struct FinishCase {
  std::string name;
  std::expected<void, AppErrorV1> outcome;
  // Selects between the two cancel results. With sources on the line a cancel gives phase
  // "stopped" and clears the error; without them it gives phase "cancelled" and the error holds
  // the cancel code.
  bool imported;
  std::string phase;
  // An empty value means finish_line_step must clear the error. It is not compared in the success
  // row, where the old error has to stay.
  std::optional<std::string> error;
  std::string step_state;
  std::string step_detail;
};

TEST(LineSteps, FinishRecordsOutcome) {
  const AppErrorV1 failure = production_error("project_failed", "Template copy failed.");
  AppErrorV1 bare = production_error("x", "");
  bare.code = "qor.other.bare";
  // Without parameters the recorded text is the code alone, with no dash after it.
  bare.params.reset();
  AppErrorV1 several = bare;
  // "zeta" is written before "alpha" here, while the expected text lists alpha first: parameters
  // appear in name order, and a boolean is spelled "true".
  several.params = ParamMap{{"zeta", ParamValue{std::string("last")}}, {"alpha", ParamValue{true}}};
  const std::vector<FinishCase> cases = {
      {"success", {}, false, "ready", std::nullopt, "succeeded", ""},
      {"cancelled before import", std::unexpected(production_cancelled_error()), false, "cancelled",
       "qor.task.cancelled", "stopped", ""},
      {"cancelled after import", std::unexpected(production_cancelled_error()), true, "stopped", std::nullopt,
       "stopped", ""},
      {"production error", std::unexpected(failure), false, "failed",
       "qor.wyk_production.project_failed \u2014 detail: Template copy failed.", "failed",
       "qor.wyk_production.project_failed \u2014 detail: Template copy failed."},
      {"no parameters", std::unexpected(bare), false, "failed", "qor.other.bare", "failed", "qor.other.bare"},
      {"parameters by name", std::unexpected(several), false, "failed", "qor.other.bare \u2014 alpha: true; zeta: last",
       "failed", "qor.other.bare \u2014 alpha: true; zeta: last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = f.line("r1");
    // A leftover error makes the three results distinguishable: kept on success, cleared by a
    // cancel after import, replaced otherwise.
    line.error = "old";
    if (c.imported) line.sources = f.prepared_line("r1").sources;
    ScriptedLineTask task;
    ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());
    f.clock->advance(std::chrono::seconds(2));
    const auto finished = finish_line_step(*f.service, line, c.outcome);
    // When the save succeeds, finish_line_step hands back the outcome it was given, so a caller
    // can return its result directly.
    EXPECT_EQ(finished, c.outcome);
    if (c.outcome) line.phase = "ready";  // success leaves the phase to the operation
    EXPECT_EQ(line.phase, c.phase);
    if (c.outcome) {
      EXPECT_EQ(line.error, "old");
    } else {
      EXPECT_EQ(line.error, c.error);
    }
    EXPECT_EQ(line.steps.back().state, c.step_state);
    EXPECT_EQ(line.steps.back().detail, c.step_detail);
    EXPECT_EQ(line.steps.back().ended_at, "2025-01-31T09:05:09.123Z");
    // In the success row the phase was assigned in memory after the call, so only the failing rows
    // are compared with the stored document.
    if (!c.outcome) {
      EXPECT_EQ(load_line(*f.service, "r1").value(), line);
    }
  }
}

TEST(LineSteps, FailureAfterClosedStepMarksItFailedKeepingItsEnd) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "assembly", "Assemble").has_value());
  close_running_step(*f.service, line, "succeeded");
  const auto ended = line.steps.back().ended_at;
  // Moving the clock after the step was closed would expose a rewritten end time. The failure may
  // change the state and detail of the last step, but its end must stay at the moment the step
  // really closed.
  f.clock->advance(std::chrono::seconds(5));
  const AppErrorV1 failure = production_error("store_failed", "disk full");
  EXPECT_EQ(finish_line_step(*f.service, line, std::unexpected(failure)).error(), failure);
  EXPECT_EQ(line.steps.back().state, "failed");
  EXPECT_EQ(line.steps.back().detail, "qor.wyk_production.store_failed \u2014 detail: disk full");
  EXPECT_EQ(line.steps.back().ended_at, ended);
}

TEST(LineSteps, FinishReturnsSaveErrorWhenSaveFails) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());
  // begin_line_step has already saved the document as a file, so it must go before a folder can
  // take its name. A file cannot be renamed over a folder.
  std::filesystem::remove(f.data / "runs" / "r1.json");
  std::filesystem::create_directory(f.data / "runs" / "r1.json");  // the rename now fails
  const auto finished = finish_line_step(*f.service, line, std::unexpected(production_error("x", "y")));
  // The save error wins over the outcome passed in: the caller sees store_failed, not "x", because
  // the outcome could not be recorded.
  EXPECT_EQ(finished.error().code, "qor.wyk_production.store_failed");
}

TEST(LineSteps, LineProgressForTheLineQuery) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  EXPECT_FALSE(get_line_progress(*f.service, line).has_value());  // no step
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());
  // 2999 ms must show as 2 elapsed seconds: the value is cut down, not rounded.
  f.clock->advance(std::chrono::milliseconds(2999));
  auto progress = get_line_progress(*f.service, line);
  ASSERT_TRUE(progress.has_value());
  // usualSeconds is null because the only stored line, r1, has a running step, and only succeeded
  // steps count as history.
  EXPECT_EQ(support::json::write_compact(*progress),
            R"({"startedAt":"2025-01-31T09:05:07.123Z","name":"Inspect","step":"inspect","elapsedSeconds":2,)"
            R"("usualSeconds":null})");

  // A start in the future counts as no time; a key with history has a usual duration.
  ProductionRun done = f.line("r0");
  done.steps.push_back({"inspect", "Inspect", "succeeded", "", "2025-01-31T09:00:00.000Z", "2025-01-31T09:00:42.000Z"});
  // One sample of 42000 ms has itself as median, and (42000 + 500) / 1000 gives 42. Saving also
  // drops the cached durations, so the earlier empty history is not reused.
  ASSERT_TRUE(save_line(*f.service, done).has_value());
  // Changed in memory only. get_line_progress takes the step from the line passed in, so no save
  // is needed here.
  line.steps.back().started_at = "2025-02-01T00:00:00.000Z";
  progress = get_line_progress(*f.service, line);
  EXPECT_EQ((*progress)["elapsedSeconds"], 0);
  EXPECT_EQ((*progress)["usualSeconds"], 42);

  // While Unity works, its progress rides along.
  UnityProgress unity{UnityStage::importing, 3, 9, "2025-01-31T09:05:08.000Z"};
  (*f.service->progress.lock())["r1"] = unity;
  EXPECT_EQ(support::json::write_compact((*get_line_progress(*f.service, line))["unity"]),
            R"({"stage":"importing","current":3,"total":9,"lastActivityAt":"2025-01-31T09:05:08.000Z"})");

  // Only a running step has progress; a closed one yields nothing, whatever its result.
  for (const std::string state : {"succeeded", "failed"}) {
    line.steps.back().state = state;
    EXPECT_FALSE(get_line_progress(*f.service, line).has_value());
  }
  line.steps.back().state = "running";
  // An unreadable start time yields no progress at all, rather than an elapsed time of zero.
  line.steps.back().started_at = "not a time";
  EXPECT_FALSE(get_line_progress(*f.service, line).has_value());
}

TEST(LineSteps, RelayThrottlesTaskEventsButKeepsEveryReport) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());
  const std::size_t before = task.events().size();
  struct Report {
    // Waits are counted from the previous report, but throttling counts from the last published
    // event. The third row is therefore 200 + 1000 = 1200 ms after the first event, and the
    // seventh is 1100 + 13800 + 100 = 15000 ms after the fourth.
    int after_ms;  // since the previous report
    UnityProgress progress;
    bool published;
  };
  const std::string t1 = "2025-01-31T09:05:08.000Z", t2 = "2025-01-31T09:05:09.000Z";
  const std::vector<Report> reports = {
      {0, {UnityStage::importing, 1, 10, t1}, true},        // first report
      {200, {UnityStage::importing, 2, 10, t1}, false},     // counter, 200 ms later
      {1000, {UnityStage::importing, 3, 10, t1}, true},     // counter, 1.2 s after the last event
      {100, {UnityStage::compiling, 3, 10, t1}, true},      // stage change at once
      {1100, {UnityStage::compiling, 3, 10, t2}, false},    // activity only, 1.1 s
      {13800, {UnityStage::compiling, 3, 10, t2}, false},   // activity only, 14.9 s
      {100, {UnityStage::compiling, 3, 10, t2}, true},      // activity only, 15 s after the last event
      {5000, {UnityStage::compiling, 3, 10, t2}, false},    // nothing changed
  };
  {
    // The inner block ends the relay's life before the final check, because it is the relay's
    // destruction that removes the run's progress entry.
    LineUnityProgressRelay relay(*f.service, line, task);
    EXPECT_EQ(relay.step_key(), "inspect");
    std::size_t expected_events = before;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(i);
      // The relay's throttle follows the fixture's steady clock, which is moved separately from
      // the f.clock that stamps the steps.
      f.advance_steady(std::chrono::milliseconds(reports[i].after_ms));
      relay.report(reports[i].progress);
      if (reports[i].published) ++expected_events;
      ASSERT_EQ(task.events().size(), expected_events);
      // The shared entry is updated even when no event goes out, so a progress query can be more
      // recent than the last event.
      EXPECT_EQ(f.service->progress.lock()->at("r1"), reports[i].progress);
      if (reports[i].published) {
        const Value event = task.events().back();
        EXPECT_EQ(event["step"], "inspect");
        EXPECT_EQ(event["unity"], codec::encode(reports[i].progress));
      }
    }
    EXPECT_FALSE(relay.is_cancel_requested());
    task.request_cancel();
    EXPECT_TRUE(relay.is_cancel_requested());
  }
  EXPECT_TRUE(f.service->progress.lock()->empty());
}

TEST(LineSteps, RecheckTakesOutcomeAndFingerprint) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.revision = 4;
  // An old entry for "b" shows that the recheck replaces the fit changes and does not merge them,
  // since only "c" may remain.
  line.fit_changes = {{"b", {}, {"Armature/Old"}}};
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());

  UnityExchangeOutcome outcome = testing::fake_unity_outcome();
  outcome.prefabs = {line.prefabs[0]};
  outcome.facts["facts"]["fitChanges"] = Value::parse(R"([{"sourceId":"c","moved":[],"missing":["Hat/Brim"]}])");
  f.port->script.inspect_in_unity.push(outcome);
  f.port->script.unity_progress = {{UnityStage::bridge, std::nullopt, std::nullopt, "2025-01-31T09:05:07.000Z"}};
  ASSERT_TRUE(recheck_line_in_unity(*f.service, line, task).has_value());
  EXPECT_EQ(line.prefabs, outcome.prefabs);
  EXPECT_EQ(line.unity_fingerprint, "unity-fp");
  EXPECT_EQ(line.result, outcome.facts);
  EXPECT_EQ(line.fit_changes, (std::vector<GarmentFitChanges>{{"c", {}, {"Hat/Brim"}}}));
  // The observation time carries seven fraction digits where step times carry three, so the two
  // forms differ as text even for the same moment.
  EXPECT_EQ(line.observed_at, "2025-01-31T09:05:07.1230000Z");
  EXPECT_EQ(line.project_fingerprint, "project-fp");
  EXPECT_EQ(line.revision, 5u);
  // The fingerprint is read after the Unity inspection, so it describes the project as Unity left
  // it.
  EXPECT_EQ(f.port->operations(), (std::vector<std::string>{"inspect_in_unity", "project_fingerprint"}));
  EXPECT_EQ(f.port->calls()[0].step_key, "inspect");
  EXPECT_TRUE(f.service->progress.lock()->empty());
  // The fingerprint stage was published for the running step.
  EXPECT_EQ(task.events().back()["unity"]["stage"], "fingerprint");

  // A result without fit changes empties them.
  ASSERT_TRUE(recheck_line_in_unity(*f.service, line, task).has_value());
  // The entry for "c" from the first recheck must not linger when the new result reports none.
  EXPECT_TRUE(line.fit_changes.empty());
  EXPECT_EQ(line.revision, 6u);
}

TEST(LineSteps, RecheckRefusesAnotherEditorAndPassesPortErrors) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  ScriptedLineTask task;
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "inspect", "Inspect").has_value());
  // A copy of the whole line lets the checks below prove that a failed recheck changes nothing,
  // the revision included.
  const ProductionRun before = line;
  UnityExchangeOutcome other = testing::fake_unity_outcome();
  other.editor_version = "2022.3.22f1c1";
  // Emptied prefabs would show up in the comparison if the outcome were copied into the line
  // before the editor version was checked.
  other.prefabs = {};
  f.port->script.inspect_in_unity.push(other);
  EXPECT_TRUE(has_production_error(recheck_line_in_unity(*f.service, line, task).error(), "editor_drift",
                                   "Running Editor identity differs from the selected Editor."));
  EXPECT_EQ(line, before);

  const AppErrorV1 failed = production_error("unity_failed", "Unity exited with code 1.");
  f.port->script.inspect_in_unity.push(std::unexpected(failed));
  EXPECT_EQ(recheck_line_in_unity(*f.service, line, task).error(), failed);
  EXPECT_EQ(line, before);

  // A cancelled task stops the Unity run.
  task.request_cancel();
  EXPECT_EQ(recheck_line_in_unity(*f.service, line, task).error(), production_cancelled_error());

  // The revision cannot pass its greatest value.
  ScriptedLineTask fresh;
  // One more step would wrap this unsigned value to 0 and make a newer line look older, so the
  // recheck has to refuse. A fresh task is used because the other one stays cancelled.
  line.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(has_production_error(recheck_line_in_unity(*f.service, line, fresh).error(), "revision_invalid",
                                   "Run revision exhausted."));
  // None of the failing paths above may leave a progress entry behind.
  EXPECT_TRUE(f.service->progress.lock()->empty());
}

}  // namespace
}  // namespace qor::orchestrator::line_steps_test
