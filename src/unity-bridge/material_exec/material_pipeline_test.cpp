/*
 * Exercises the road from the pipeline to the editor with no editor running: a scripted runner
 * hands back prepared outcomes in order and keeps the project and command of each run. A test
 * loads the script, makes the call, then compares the failure text, the evidence appended to the
 * jobs and the recorded command. One table covers the bridge operation itself, another the
 * fingerprint question built on it, where the same failure texts come back as application errors.
 * The remaining tests cover the shape of the inspection command, the uniqueness of its ids and the
 * cancel flag.
 */
#include "unity-bridge/material_exec/material_pipeline.h"
#include "unity-bridge/bridge_test_util.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "unity-bridge/identifier.h"

namespace qor::bridge::material_pipeline_test {
namespace {

// Answers each run with the next scripted outcome and keeps what it was asked.
class ScriptedRunner final : public BridgeCommandRunner {
 public:
  // Both members are mutable because run is const. The script must hold one outcome for each
  // expected run, since taking the front of an empty deque is undefined.
  mutable std::deque<BridgeRunOutcome> script;
  mutable std::vector<std::pair<BridgeProject, BridgeCommand>> calls;
  BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const override {
    calls.emplace_back(project, command);
    // Moved out before the pop, which destroys the element in the deque.
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

// The paths and the single warning are fixed so that the evidence copied from them can be compared
// word for word. Left out, `data` is null, which the "no data" row of the fingerprint table relies
// on.
UnityResult result_of(UnityResultStatus status, codec::Value data = nullptr) {
  UnityResult r;
  r.schema_version = 1;
  r.command_id = "c";
  r.status = status;
  r.changed_paths = {"Assets/A.prefab", "Assets/B.mat"};
  r.diagnostics = {orchestrator::Diagnostic{"qor.x", orchestrator::DiagnosticSeverity::warning, "note"}};
  r.data = std::move(data);
  return r;
}

// The project the commands run in: the tests' own folder, opened once.
const support::BeneathDir& project_folder() {
  // A static inside the function is built on first use, so the namespace-level kProject below can
  // refer to it while it is itself being initialised.
  static const support::BeneathDir folder = testing::open_test_root(".");
  return folder;
}
const BridgeProject kProject{"proj-1", project_folder()};
// No held folder is set, so commands for this target go to the folder its name opens.
const TargetProject kTarget{"proj-1", testing::root_named(".")};

BridgeCommand command_of(BridgeOperation op) {
  BridgeCommand c;
  c.command_id = "plan-1-import-1";
  c.operation = op;
  c.project_id = kProject.project_id;
  return c;
}

// The expected evidence_operation is read only when evidence_status is given.
struct OpCase {
  std::string name;
  BridgeRunOutcome outcome;
  BridgeOperation operation;
  std::string failure;  // empty: success
  std::string evidence_status;  // empty: nothing appended
  std::string evidence_operation;
};

TEST(MaterialBridgeOp, OutcomesTable) {
  using F = UnityRunFailure;
  // Rows with an unexpected value are runner failures and expect no evidence; rows built with
  // result_of expect an entry even when the result failed or was rejected. For exit status 3 the
  // runner failure's own text follows the code after ": ".
  std::vector<OpCase> cases = {
      {"success", result_of(UnityResultStatus::succeeded), BridgeOperation::import_unity_package, "", "Succeeded",
       "ImportUnityPackage"},
      {"timeout", std::unexpected(F::of(UnityRunFailureKind::timed_out)), BridgeOperation::import_unity_package,
       "qor.material.bridge_timeout", "", ""},
      {"stopped on request", std::unexpected(F::of(UnityRunFailureKind::cancelled)),
       BridgeOperation::import_unity_package, "qor.material.bridge_failed: Unity was stopped on request", "", ""},
      {"exit code 3", std::unexpected(F::exit_status(3)), BridgeOperation::create_local_vpm_package,
       "qor.material.bridge_failed: Unity exited unsuccessfully (Some(3))", "", ""},
      {"result missing", std::unexpected(F::of(UnityRunFailureKind::result_missing)),
       BridgeOperation::inspect_project, "qor.material.bridge_failed: Unity did not write a bridge result", "", ""},
      {"failed result", result_of(UnityResultStatus::failed), BridgeOperation::materialize_extracted_package,
       "qor.material.bridge_failed", "Failed", "MaterializeExtractedPackage"},
      {"rejected result", result_of(UnityResultStatus::rejected), BridgeOperation::create_local_vpm_package,
       "qor.material.bridge_rejected", "Rejected", "CreateLocalVpmPackage"},
      {"ft patch evidence", result_of(UnityResultStatus::succeeded), BridgeOperation::wyk_ft_patch, "", "Succeeded",
       "WykFtPatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.script.push_back(c.outcome);
    // One entry is there beforehand, so the test also shows that evidence is appended and not put
    // in place of what was gathered earlier: a size of 1 means nothing was added, and a new entry
    // lies at index 1.
    BridgeJobs jobs{orchestrator::BridgeJobEvidenceV01{"earlier", "InspectProject", "Succeeded", {}, {}}};
    const auto command = command_of(c.operation);
    auto r = run_material_bridge_op(runner, kProject, command, jobs);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].first.project_id, "proj-1");
    // The addresses are compared, not the contents: the recorded project is a copy, yet its root
    // must still be the very folder kProject refers to.
    EXPECT_EQ(&runner.calls[0].first.root, &kProject.root);
    EXPECT_EQ(runner.calls[0].second, command);  // passed unchanged
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.failure);
      EXPECT_EQ(r.error().kind, MaterialFailureKind::failed);  // never cancelled, even a stop on request
    }
    if (c.evidence_status.empty()) {
      EXPECT_EQ(jobs.size(), 1u);
    } else {
      ASSERT_EQ(jobs.size(), 2u);
      EXPECT_EQ(jobs[1].command_id, "plan-1-import-1");
      EXPECT_EQ(jobs[1].operation, c.evidence_operation);
      EXPECT_EQ(jobs[1].status, c.evidence_status);
      EXPECT_EQ(jobs[1].changed_paths, (std::vector<std::string>{"Assets/A.prefab", "Assets/B.mat"}));
      ASSERT_EQ(jobs[1].diagnostics.size(), 1u);
      EXPECT_EQ(jobs[1].diagnostics[0].code, "qor.x");
    }
  }
}

TEST(MaterialBridgeOp, InspectCommandIsAnEmptyDryRun) {
  ScriptedRunner runner;
  runner.script.push_back(result_of(UnityResultStatus::succeeded));
  BridgeJobs jobs;
  ASSERT_TRUE(run_inspect_project(runner, kProject, "run-7-inspect", jobs));
  const auto& sent = runner.calls.at(0).second;
  EXPECT_EQ(sent.schema_version, 1);
  EXPECT_EQ(sent.command_id, "run-7-inspect");
  EXPECT_EQ(sent.operation, BridgeOperation::inspect_project);
  EXPECT_EQ(sent.project_id, "proj-1");
  EXPECT_TRUE(sent.dry_run);
  // An inspection is the way to learn the fingerprint, so the command cannot be required to carry
  // one.
  EXPECT_FALSE(sent.expected_project_fingerprint);
  EXPECT_EQ(sent.payload, BridgePayload{});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].operation, "InspectProject");
}

// Copies of the flag share one state, so a request made through `flag` is seen through `holder`.
// Setting it twice must not switch it back, and a null flag counts as no request.
TEST(CancelFlag, OnlyEverTurnsOn) {
  auto flag = support::new_cancel_flag();
  auto holder = flag;
  EXPECT_FALSE(support::cancel_requested(flag));
  support::set_cancel_flag(flag);
  support::set_cancel_flag(flag);
  EXPECT_TRUE(support::cancel_requested(holder));
  EXPECT_FALSE(support::cancel_requested(nullptr));
}

// Only the runner and the clock are set. `packages` stays null, so this context suits fingerprint
// questions but not a plan that provisions a project or installs a package.
MaterialPipelineContext context_over(std::shared_ptr<ScriptedRunner> runner, std::string now) {
  MaterialPipelineContext context;
  context.bridge_runner = runner;
  context.clock = [now] { return now; };
  return context;
}

TEST(StagingProjectFingerprint, CommandIdsAreValidAndDistinctWithinOneMillisecond) {
  auto runner = std::make_shared<ScriptedRunner>();
  for (int i = 0; i < 2; ++i)
    runner->script.push_back(result_of(UnityResultStatus::succeeded, {{"projectFingerprint", "v1:abc"}}));
  // The clock stands still, so the time part of both ids is equal and only the counter can tell
  // them apart.
  auto context = context_over(runner, "2026-12-18T01:02:03.456Z");
  EXPECT_EQ(staging_project_fingerprint(context, kTarget, "corr-1"), "v1:abc");
  EXPECT_EQ(staging_project_fingerprint(context, kTarget, "corr-1"), "v1:abc");
  ASSERT_EQ(runner->calls.size(), 2u);
  const auto& first = runner->calls[0].second.command_id;
  const auto& second = runner->calls[1].second.command_id;
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    // The colons and the point of the time are turned into "-": 01:02:03.456Z becomes
    // 01-02-03-456Z, and the counter follows the last "-".
    EXPECT_TRUE(id.starts_with("project-inspect-2026-12-18T01-02-03-456Z-")) << id;
    EXPECT_TRUE(validate_identifier(id)) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
              std::string::npos);
  }
  EXPECT_TRUE(runner->calls[0].second.dry_run);
  EXPECT_EQ(runner->calls[0].second.operation, BridgeOperation::inspect_project);
}

TEST(StagingProjectFingerprint, ConcurrentIdsNeverRepeat) {
  std::vector<std::string> ids(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes to its own hundred slots, so no lock is needed: thread 2 at step 5
      // writes slot 205.
      for (int i = 0; i < 100; ++i) ids[t * 100 + i] = project_inspect_command_id("2026-12-18T01:02:03.456Z");
    });
  for (auto& th : threads) th.join();
  // A set drops duplicates, so equal sizes mean that all 400 ids differ.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(StagingProjectFingerprint, ErrorsTable) {
  using F = UnityRunFailure;
  struct Case {
    std::string name;
    BridgeRunOutcome outcome;
    std::string code;  // empty: answers the fingerprint below
    std::string fingerprint;
    std::string detail = "";  // empty: no parameters
  };
  // An empty text is still a fingerprint, while a number, another key or no data is a failure. The
  // rejected row carries a valid fingerprint on purpose: the status decides before the data is
  // looked at. In the exit code row the failure text is split at its first ": " into code and
  // detail.
  std::vector<Case> cases = {
      {"empty text is an answer", result_of(UnityResultStatus::succeeded, {{"projectFingerprint", ""}}), "", ""},
      {"number", result_of(UnityResultStatus::succeeded, {{"projectFingerprint", 7}}), "qor.material.bridge_failed", ""},
      {"missing", result_of(UnityResultStatus::succeeded, {{"other", "x"}}), "qor.material.bridge_failed", ""},
      {"no data", result_of(UnityResultStatus::succeeded), "qor.material.bridge_failed", ""},
      {"timeout", std::unexpected(F::of(UnityRunFailureKind::timed_out)), "qor.material.bridge_timeout", ""},
      {"rejected", result_of(UnityResultStatus::rejected, {{"projectFingerprint", "v1:x"}}),
       "qor.material.bridge_rejected", ""},
      {"exit code", std::unexpected(F::exit_status(3)), "qor.material.bridge_failed", "",
       "Unity exited unsuccessfully (Some(3))"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner for each row keeps an outcome left unused by one row from answering the next.
    auto runner = std::make_shared<ScriptedRunner>();
    runner->script.push_back(c.outcome);
    auto r = staging_project_fingerprint(context_over(runner, "2026-12-18T01:02:03.456Z"), kTarget, "corr-9");
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.fingerprint);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().category, orchestrator::ErrorCategory::external_failure);
    EXPECT_EQ(r.error().message_key, "errors.material.executionFailed");
    EXPECT_EQ(r.error().correlation_id, "corr-9");
    EXPECT_FALSE(r.error().recoverable);
    EXPECT_FALSE(r.error().retryable);
    if (c.detail.empty()) {
      EXPECT_FALSE(r.error().params);
    } else {
      ASSERT_TRUE(r.error().params);
      EXPECT_EQ(*r.error().params, (orchestrator::ParamMap{{"detail", c.detail}}));
    }
  }
}

}  // namespace
}  // namespace qor::bridge::material_pipeline_test
