/*
 * Checks what a production decision leaves behind: its reply, the stored task, the running map and
 * the queued events. A fixture seeds the records that a confirmation reads and swaps the
 * process-wide starter for one that only records its input, so no material run begins unless a
 * test starts it by hand. The last test does so, passing a recorded input to
 * run_material_task_thread on a thread of its own with a clock that throws. The starter is shared
 * state, so the fixture restores it on destruction.
 */
#include "provider-host/routes/production/production_decisions.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/task_store/domain_records.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/host/shutdown.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "orchestrator/store_folder_test_util.h"
#include "tests/support/source_texts.h"

namespace qor::host::production_decisions_test {
namespace {

namespace oc = orchestrator;
using support::json::write_compact;

// A plan (risky or not) with its planning task, plan and inspection records,
// and the material task starter replaced by one that records its input.
struct DecisionFixture {
  testing::HostFixture host;
  std::vector<MaterialTaskInput> started;
  // What the replaced starter reports. The input is recorded either way, so a test of a failed
  // start can still read the task id from it.
  bool start_fails = false;
  bool ends_at_once = false;  // the run ends before the starter returns
  // Taken by the member initializer, which runs before the constructor body replaces the starter.
  MaterialTaskStarter previous = material_task_starter();

  // Seeds in the order in which the pieces refer to each other: the planning task first, then the
  // inspection and the plan, which both name "prod-plan" as their task. The plan's binding names
  // the inspection as "insp-1".
  explicit DecisionFixture(bool risky) {
    host.state.production = std::make_shared<ProductionService>();
    host.state.production->records = orchestrator::store_folder_at(host.dir / "records");
    auto& store = *host.state.task_store;
    testing::add_task(store, "prod-plan", "c-plan", {oc::TaskState::preparing, oc::TaskState::running});
    oc::MaterialIntakePlanV01 plan;
    plan.schema_version = "0.2";
    plan.plan_id = "material-0123456789abcdef";
    plan.project_id = "proj-1";
    plan.risk_decision_required = risky;
    TaskCompletion done;
    done.state = oc::TaskState::succeeded;
    done.result = codec::encode(plan);
    EXPECT_TRUE(complete_task_by_id(store, "prod-plan", done));
    // The paths sit in the record's binding, not in its document, which is stored as a bare "{}".
    // The gate test expects exactly these three in the task's input.
    Value inspection = Value::object();
    inspection["sourceFolder"] = "/src";
    inspection["projectRoot"] = "/work/Kitsune";
    inspection["artifactOutputRoot"] = "/artifacts";
    EXPECT_TRUE(oc::task_store_insert_domain_record(store, "insp-1", "inspection", "prod-plan", "{}",
                                                    write_compact(inspection), "2026-01-01T00:00:00.000Z"));
    // Revision 4 is the number that confirm() sends back as observedRevision.
    EXPECT_TRUE(oc::task_store_insert_domain_record(store, "plan-1", "plan", "prod-plan", write_compact(done.result.value()),
                                                    R"({"inspectionId":"insp-1","revision":4})",
                                                    "2026-01-01T00:00:00.000Z"));
    // The lambda keeps a pointer to this fixture, so the fixture must stay where it was built
    // until its destructor puts the old starter back.
    material_task_starter() = [this](MaterialTaskInput input) {
      if (ends_at_once) {
        TaskCompletion done;
        done.state = oc::TaskState::succeeded;
        done.result = Value::object();
        // This must come before the push below, which moves the input and its task id away.
        EXPECT_TRUE(complete_task_by_id(*host.state.task_store, input.task_id, done));
      }
      started.push_back(std::move(input));
      return !start_fails;
    };
  }
  // Without this the global starter would go on holding a lambda that points at a destroyed
  // fixture, and the next decision would call it.
  ~DecisionFixture() { material_task_starter() = previous; }

  // Names the plan by its record id "plan-1", not by the plan_id inside the document. The closing
  // false selects a confirmation rather than a recovery.
  std::expected<Value, RouteErrorSpec> confirm(const std::string& command, const std::string& risk) {
    Value params = Value::object();
    params["planId"] = "plan-1";
    params["observedRevision"] = 4;
    params["riskChoice"] = risk;
    return handle_production_decision(host.state, testing::envelope("", params), RequestIds{"r", "c"}, command, false);
  }
};

TEST(ProductionDecisions, TheRiskGateStartsOnlyAffirmedRiskyPlans) {
  // Each row holds whether the plan is risky, the risk word sent, and whether a run must start. A
  // plan that needs no decision starts for all four words, even "cancel"; a risky one starts for
  // two.
  const std::vector<std::tuple<bool, std::string, bool>> cases = {
      {true, "snapshot_and_continue", true}, {true, "continue", true}, {true, "cancel", false},
      {true, "not_required", false},         {false, "snapshot_and_continue", true}, {false, "continue", true},
      {false, "cancel", true},               {false, "not_required", true},
  };
  for (const auto& [risky, word, starts] : cases) {
    // A fresh store for each row, so that reusing the command id "cmd" is not taken for a replay
    // of the row before.
    DecisionFixture f(risky);
    auto answer = f.confirm("cmd", word);
    ASSERT_EQ(answer.has_value(), starts) << risky << " " << word;
    EXPECT_EQ(f.started.size(), starts ? 1u : 0u);
    if (!starts) {
      EXPECT_EQ(answer.error().code, "qor.production.invalid_params");
      // Nothing was admitted either.
      auto row = oc::task_store_get_task(*f.host.state.task_store, "prod-04dc5b213632");
      // The lookup itself has to succeed and find no row; a store error would fail the check
      // rather than pass as an absent task.
      EXPECT_TRUE(row && !*row);
      continue;
    }
    const auto& input = f.started.front();
    // A confirmation fills the execution alternative of the mode, which carries the approved risk
    // word on to the run.
    const auto* execute = std::get_if<MaterialExecutionRequest>(&input.mode);
    ASSERT_TRUE(execute);
    EXPECT_EQ(codec::word(execute->approved.risk_choice), word);
    EXPECT_EQ(input.project_root.text(), "/work/Kitsune");
    EXPECT_EQ(input.source_folder.text(), "/src");
    EXPECT_EQ(input.artifact_output_root.text(), "/artifacts");
    EXPECT_FALSE(input.recovering);
    // The running map holds the very flag the task was given.
    auto running = f.host.state.production->running.lock();
    // The entry is still present because the recording starter does not run the task body, whose
    // end would remove it.
    ASSERT_EQ(running->count(input.task_id), 1u);
    EXPECT_EQ(running->at(input.task_id), input.cancel_flag);
  }
}

TEST(ProductionDecisions, AThreadThatCannotStartEndsItsTaskFailed) {
  DecisionFixture f(false);
  f.start_fails = true;
  auto answer = f.confirm("cmd", "continue");
  // The decision still answers with a task and not an error; the failed start shows only in that
  // task's state.
  ASSERT_TRUE(answer) << answer.error().code;
  const std::string task_id = f.started.at(0).task_id;
  EXPECT_EQ((*answer)["value"]["task"]["state"], "failed");
  EXPECT_TRUE(f.host.state.production->running.lock()->empty());
  auto row = oc::task_store_get_task(*f.host.state.task_store, task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, oc::TaskState::failed);
  ASSERT_TRUE((*row)->error);
  EXPECT_EQ((*row)->error->code, "qor.production.stage_failed");
  // The shell hears of the failure.
  EXPECT_EQ(f.host.state.production->completed_events.lock()->size(), 1u);
}

// A run that ends before its answer is written (a replayed plan ends at once)
// leaves the answer as the task was admitted: running, at its third revision.
TEST(ProductionDecisions, TheAnswerShowsTheTaskAsAdmittedHoweverFastItsRunEnds) {
  DecisionFixture f(false);
  f.ends_at_once = true;
  auto answer = f.confirm("cmd", "continue");
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ((*answer)["value"]["task"]["state"], "running");
  EXPECT_EQ((*answer)["value"]["task"]["revision"], 3);
  // The stored row has already moved on to succeeded, so the running state in the answer cannot
  // have come from reading the row after the start.
  auto row = oc::task_store_get_task(*f.host.state.task_store, f.started.at(0).task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, oc::TaskState::succeeded);
}

// A clock that fails as an exhausted allocator would.
class ThrowingClock final : public support::Clock {
 public:
  support::SystemTime now() const override { throw std::bad_alloc(); }
};

// An exception that escapes the material task's body (here the clock's, as
// the guard is taken) ends the task failed with an internal error instead of
// ending the provider: its event is queued and its "running" entry removed,
// and a marker its run had left becomes the failed build record that a
// rollback needs.
TEST(ProductionDecisions, AnExceptionInTheMaterialTaskEndsItFailed) {
  DecisionFixture f(false);
  // A real confirmation admits the task and fills its running entry, which gives the thread body
  // something to end and to remove.
  ASSERT_TRUE(f.confirm("cmd", "continue"));
  MaterialTaskInput input = std::move(f.started.at(0));
  const std::string task_id = input.task_id;
  std::filesystem::create_directories(f.host.dir / "project");
  // The confirmed input points at /work/Kitsune. The run is given a folder under the fixture's own
  // directory instead, and the marker below names the same root.
  input.project_root = support::testing::SourceTexts::record((f.host.dir / "project").string());
  bridge::MaterialRunMarker marker;
  marker.project_root = input.project_root.text();
  marker.import_prefix = "material-0123456789abcdef-import-";
  oc::BuildRecordV01& record = marker.record;
  record.schema_version = "0.1";
  record.record_id = "material-0123456789abcdef-r1";
  record.task_id = task_id;
  record.correlation_id = "c";
  record.plan_id = "material-0123456789abcdef";
  // Only the form matters here: the prefix followed by 64 hexadecimal characters.
  record.plan_hash = "sha256:" + std::string(64, 'a');
  record.status = oc::BuildStatus::failed;
  record.started_at = "2026-01-01T00:00:00.000Z";
  record.project_id = "proj-1";
  // The marker is filed under the task id, which ties it to the interrupted run when that run is
  // settled.
  ASSERT_TRUE(oc::publish_record_text(material_run_marker_folder(f.host.state.production->records), task_id,
                                      codec::encode_text(marker), oc::RecordPublish::replace));
  input.clock = std::make_shared<ThrowingClock>();
  // An exception leaving a std::thread's function would terminate the whole process, so getting
  // past this line is itself part of the check. The join also makes the reads below wait for the
  // thread's last writes.
  std::thread(run_material_task_thread, std::move(input)).join();

  auto row = oc::task_store_get_task(*f.host.state.task_store, task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, oc::TaskState::failed);
  ASSERT_TRUE((*row)->error);
  EXPECT_EQ((*row)->error->code, "qor.production.stage_failed");
  EXPECT_EQ((*row)->error->category, oc::ErrorCategory::internal);
  ASSERT_TRUE((*row)->result);
  // The result names the record that was inside the marker, and the next check reads that record
  // back from the records folder.
  EXPECT_EQ((*(*row)->result)["buildRecordId"], "material-0123456789abcdef-r1");
  EXPECT_TRUE(oc::read_build_record_v01(f.host.state.production->records, "material-0123456789abcdef-r1"));
  EXPECT_TRUE(f.host.state.production->running.lock()->empty());
  EXPECT_EQ(f.host.state.production->completed_events.lock()->size(), 1u);
}

}  // namespace
}  // namespace qor::host::production_decisions_test
