/*
 * Runs the whole job against real stores in a temporary folder, with the editor bridge alone
 * replaced by a fake. A test writes a recipe and a plan through Fixture, sets what the fake runner
 * answers, and then calls failure() for the encoded error or record() for the build record read
 * back from disk. Clock and ids are fixed, so errors and records can be compared as exact text,
 * member order included. Most tests are tables whose rows each get a new Fixture, so no stored
 * document or id carries over from one row to the next.
 */
#include "provider-host/routes/production/plan_job.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/build_record_store.h"
#include "provider-host/routes/production/plan_hash.h"
#include "tests/support/source_texts.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::host::plan_job_test {
namespace {

namespace oc = orchestrator;
namespace json = support::json;
using json::Value;
using Selection = oc::EditorSelection;

// A broken literal in a test is reported with its text, and the default value returned lets the
// remaining checks run.
Value read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Answers every run with `result`, or with `failure` when set; keeps the
// commands it was given.
struct FakeRunner final : bridge::BridgeCommandRunner {
  // Mutable because the interface's run is const, yet the fake has to keep what it was given.
  mutable std::vector<bridge::BridgeCommand> commands;
  bridge::UnityResult result;
  std::optional<oc::UnityRunFailure> failure;
  bridge::BridgeRunOutcome run(const bridge::BridgeProject&, const bridge::BridgeCommand& command) const override {
    // Kept before the failure is looked at, so failed runs count as well. An empty list therefore
    // proves that the job stopped before the bridge.
    commands.push_back(command);
    if (failure) return std::unexpected(*failure);
    return result;
  }
};

// Dereferences without a check, so the text must be one that parses as a Unity version.
oc::UnityVersion version(std::string_view text) { return *oc::parse_unity_version(text); }

struct Fixture {
  test_support::TempDir dir;
  // Shared with every input made by the fixture, which lets a test change the answer before the
  // run and read the commands after it.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  // The version is read from the path text; the tests have no editor there, and the file is never
  // started.
  Selection selection{Selection::Configured{"/opt/editors/2022.3.22f1/Editor/Unity"}};
  int ids = 0;

  Fixture() {
    runner->result.status = bridge::UnityResultStatus::succeeded;
    // An object without `steps` is a success that reports no steps, so a plan without jobs runs
    // through with no deviations.
    runner->result.data = Value::object();
  }

  // Stores `members` (an object text) as plan "p-1" of recipe "r-1",
  // approved, with the hash of its content unless `hash` is given.
  void plan(std::string_view members, std::optional<Value> hash = std::nullopt) {
    // The members replace defaults whole and are not merged: a fingerprint of {} drops the
    // expected project fingerprint.
    Value doc = read(members);
    Value full = read(R"({"schemaVersion":"0.3","planId":"p-1","recipeId":"r-1","recipeRevision":1,)"
                      R"("fingerprint":{"expectedProjectFingerprint":"v1:abc"}})");
    for (auto& [key, value] : doc.items()) full[key] = value;
    if (!full.contains("status")) full["status"] = "approved";
    // A null status stands for a plan without that member, since the object text has no other way
    // to take a default out.
    if (full["status"].is_null()) full.erase("status");
    // Hashed after the last change to the content; a member altered after this line would make the
    // job refuse the plan.
    full["planHash"] = hash ? *hash : Value(compute_plan_hash(full));
    // Written straight into the store's folder under its plan id, so a plan can be stored in
    // states that the job must refuse.
    test_support::write_file(dir / "plans/p-1.json", json::write_pretty(full));
  }

  void recipe(std::string_view content, int revisions = 1) {
    oc::RecipeDocumentStore store{orchestrator::store_folder_at(dir / "recipes"), support::new_system_clock()};
    // Each write passes the revision it expects to find, starting at 0, and stores the next one.
    // With `revisions` of 2 the loop passes 0 and 1 and leaves the recipe at revision 2.
    for (int r = 0; r < revisions; ++r) ASSERT_TRUE(oc::write_recipe_document(store, "r-1", read(content), r));
  }

  // The steps text may be any JSON, including null, which is how the case of an editor without a
  // step list is made.
  void steps(std::string_view steps_text, bridge::UnityResultStatus status = bridge::UnityResultStatus::succeeded) {
    runner->result.status = status;
    runner->result.data = read(std::string(R"({"steps":)") + std::string(steps_text) + "}");
  }

  // The stores are opened by folder, so it does not matter whether documents are written before or
  // after this call, as long as they exist when the job runs. The id function keeps a pointer to
  // the fixture, which must outlive the input.
  PlanExecutionInput input() {
    PlanExecutionInput in;
    in.editor_selection = selection;
    in.project_root = support::testing::SourceTexts::configured((dir / "work").string());
    in.plan_id = "p-1";
    in.correlation_id = "c-9";
    in.recipes = oc::RecipeDocumentStore{orchestrator::store_folder_at(dir / "recipes"), support::new_system_clock()};
    in.plans = orchestrator::store_folder_at(dir / "plans");
    in.records = orchestrator::store_folder_at(dir / "records");
    in.evidence = orchestrator::store_folder_at(dir / "evidence");
    in.bridge_runner = runner;
    in.now_text = [] { return std::string("2026-01-02T03:04:05.006Z"); };
    // Ids count up over the life of the fixture: the first run takes id-1 for the command and id-2
    // for the build.
    in.new_id = [this] { return "id-" + std::to_string(++ids); };
    return in;
  }

  // The failure's AppErrorV1 as JSON text, or "ok".
  std::string failure() {
    // Encodes the complete error, so a comparison covers category, message key, parameters and
    // correlation id along with the code.
    auto r = run_plan_job(input());
    if (r) return "ok";
    return json::write_compact(codec::encode(r.error()));
  }

  // The published record of a run that succeeded.
  Value record() {
    // Reads the record back through the store under the returned buildId, so the tests see what
    // was published and not what the job held in memory.
    auto r = run_plan_job(input());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code);
    // The task result is itself optional, so both layers are checked before the id is read.
    if (!r || !*r) return Value();
    auto found = oc::find_build_record(orchestrator::store_folder_at(dir / "records"), (**r)["buildId"].get<std::string>());
    EXPECT_TRUE(found && found->has_value());
    return found && found->has_value() ? **found : Value();
  }
};

// Spells out the encoded error with its members in order. `params` is left out altogether when
// empty, and the correlation id is the one set by Fixture::input.
std::string error_text(std::string_view code, std::string_view category, std::string_view key,
                       std::string_view params = "") {
  return std::string(R"({"schemaVersion":1,"code":")") + std::string(code) + R"(","category":")" +
         std::string(category) + R"(","messageKey":")" + std::string(key) + "\"" +
         (params.empty() ? "" : std::string(R"(,"params":)") + std::string(params)) +
         R"(,"recoverable":false,"retryable":false,"correlationId":"c-9"})";
}

TEST(PlanJob, RefusesPlansItMustNotRun) {
  {
    // Nothing is stored at all, and the missing plan is reported before the missing recipe.
    Fixture f;
    EXPECT_EQ(f.failure(), error_text("qor.plan.not_found", "validation", "errors.plan.notFound"));
  }
  struct Case {
    const char* plan;
    // JSON text that replaces the stored hash; without it the plan gets its correct one. The bare
    // 7 shows that a hash that is not text counts as a mismatch.
    std::optional<const char*> hash;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"status":"draft"})", std::nullopt,
       error_text("qor.plan.not_approved", "conflict", "errors.plan.notApproved", R"({"status":"draft"})")},
      {R"({"status":null})", std::nullopt,
       error_text("qor.plan.not_approved", "conflict", "errors.plan.notApproved", R"({"status":"unknown"})")},
      {R"({})", "7", error_text("qor.plan.hash_mismatch", "conflict", "errors.plan.hashMismatch")},
      {R"({})", R"("sha256:00")", error_text("qor.plan.hash_mismatch", "conflict", "errors.plan.hashMismatch")},
      {R"({"recipeId":""})", std::nullopt,
       error_text("qor.recipe.store_failed", "internal", "errors.recipe.storeFailed",
                  R"({"detail":"invalid recipe id"})")},
      {R"({"recipeId":"r-2"})", std::nullopt, error_text("qor.recipe.not_found", "validation", "errors.recipe.notFound")},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Recipe r-1 exists in each row, so a refusal comes from the plan under test. The row that
    // names r-2 passes the hash check and fails at the recipe lookup.
    f.recipe("{}");
    f.plan(c.plan, c.hash ? std::optional<Value>(read(*c.hash)) : std::nullopt);
    EXPECT_EQ(f.failure(), c.expected) << c.plan;
    // A refused plan must not lead to any command for the editor.
    EXPECT_TRUE(f.runner->commands.empty());
  }
}

TEST(PlanJob, ChecksTheRecipeRevisionAsTheWholeNumberThePlanGives) {
  struct Case {
    const char* revision;
    int stored;
    bool runs;
  };
  // `stored` is the revision the recipe really has. The values 2.5 and -1 do not count as
  // revisions and are read as 1, so they run against a recipe at 1. The text "2" is read as 1 too
  // and conflicts with the stored 2, while 3 conflicts as itself.
  for (const Case& c : {Case{"2", 2, true}, Case{"2.5", 1, true}, Case{"-1", 1, true}, Case{"\"2\"", 2, false},
                        Case{"3", 2, false}}) {
    Fixture f;
    f.recipe("{}", c.stored);
    f.plan(std::string(R"({"recipeRevision":)") + c.revision + "}");
    if (c.runs) {
      // The record keeps the plan's own value, so 2.5 is expected back even though the comparison
      // used 1.
      EXPECT_EQ(f.record()["recipeRevision"], read(c.revision)) << c.revision;
    } else {
      // Both revisions are written with a decimal part, since error parameters hold them as
      // doubles. The expected one is 3 for the plan that says 3 and 1 for the one that holds text.
      EXPECT_EQ(f.failure(), error_text("qor.recipe.revision_conflict", "conflict", "errors.recipe.revisionConflict",
                                        std::string(R"({"currentRevision":)") + std::to_string(c.stored) +
                                            R"(.0,"expectedRevision":)" + (c.revision[0] == '3' ? "3" : "1") + ".0}"))
          << c.revision;
    }
  }
}

TEST(PlanJob, HoldsTheEditorSelectionAgainstTheRecipeConstraint) {
  using Failure = oc::EditorSelectionFailure;
  // The encoded parameters list detail before requiredVersion. The version is the parsed text, so
  // a constraint with spaces around it appears without them.
  const auto unmet = [](std::string_view required, std::string_view detail) {
    return error_text("qor.job.environment_unmet", "validation", "errors.job.environmentUnmet",
                      std::string(R"({"detail":")") + std::string(detail) + R"(","requiredVersion":")" +
                          std::string(required) + "\"}");
  };
  struct Case {
    const char* constraint;
    Selection selection;
    std::string expected;
  };
  // The rows go through the alternatives of the selection: a confirmed editor that matches, one
  // that differs by a suffix and one whose path names no version, then a detected editor, then the
  // three ways to have none. A detected editor with the very version required is still refused.
  const Case cases[] = {
      {R"(" 2022.3.22f1 ")", Selection{Selection::Configured{"/e/2022.3.22f1/Editor/Unity"}}, "ok"},
      {R"("2022.3.22f1")", Selection{Selection::Configured{"/e/2022.3.22f1c1/Editor/Unity"}},
       unmet("2022.3.22f1", "the confirmed editor carries version 2022.3.22f1c1, but the recipe requires 2022.3.22f1")},
      {R"(" 2022.3.22f1 ")", Selection{Selection::Configured{"/e/current/Editor/Unity"}},
       unmet("2022.3.22f1",
             "the confirmed editor path carries no parseable Unity version; the constraint cannot be verified and "
             "the editor is never silently used")},
      {R"("2022.3.22f1")", Selection{Selection::Found{oc::InstalledEditor{version("2022.3.22f1"), "/e/2022.3.22f1"}}},
       unmet("2022.3.22f1",
             "the detected production-target editor (2022.3.22f1) awaits the first-use confirmation in setup; "
             "production execution stays unavailable")},
      {R"("2022.3.22f1")", Selection{Selection::Unavailable{Failure{Failure::NotDetected{}}}},
       unmet("2022.3.22f1", "no Unity editor installation detected on this machine")},
      {R"("2022.3.22f1")",
       Selection{Selection::Unavailable{Failure{Failure::NoProductionTarget{{"2019.4.31f1", "2022.3.6f1"}}}}},
       unmet("2022.3.22f1",
             "the detected editors are off target: 2019.4.31f1, 2022.3.6f1; install the production target or "
             "confirm a verified editor in setup")},
      {R"("2022.3.22f1")", Selection{Selection::Unavailable{Failure{Failure::DetectionFailed{"cannot read"}}}},
       error_text("qor.job.environment_check_failed", "external_failure", "errors.job.environmentCheckFailed",
                  R"({"detail":"cannot read"})")},
      // No constraint that reads as a version: the selection is not looked at.
      {R"("2022.3")", Selection{Selection::Unavailable{Failure{Failure::NotDetected{}}}}, "ok"},
      {"7", Selection{Selection::Unavailable{Failure{Failure::NotDetected{}}}}, "ok"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.selection = c.selection;
    // The constraint is inserted as raw JSON, which is why text rows carry their own quotes and
    // the row with 7 tests a number.
    f.recipe(std::string(R"({"environment":{"unityVersionConstraint":)") + c.constraint + "}}");
    f.plan("{}");
    // The expected "ok" means that the whole job ran through to its published record, not just
    // that the editor check passed.
    EXPECT_EQ(f.failure(), c.expected) << c.constraint;
  }
}

TEST(PlanJob, FailuresAroundTheBridgeRun) {
  {
    Fixture f;
    f.recipe("{}");
    // The override drops the expected project fingerprint, so the job passes its own checks and
    // fails while the command is prepared.
    f.plan(R"({"fingerprint":{}})");
    EXPECT_EQ(f.failure(), error_text("qor.job.command_failed", "internal", "errors.job.commandFailed",
                                      R"({"detail":"实跑必须提供 expectedProjectFingerprint（乐观锁）"})"));
  }
  {
    Fixture f;
    f.recipe("{}");
    f.plan("{}");
    // The runner gives no result here, unlike a result with a failed status, so the job must
    // answer with an error and not with a record.
    f.runner->failure = oc::UnityRunFailure::exit_status(3);
    EXPECT_EQ(f.failure(), error_text("qor.job.bridge_failed", "external_failure", "errors.job.bridgeFailed",
                                      R"x({"detail":"Unity exited unsuccessfully (Some(3))"})x"));
  }
  {
    Fixture f;
    f.recipe("{}");
    f.plan("{}");
    PlanExecutionInput in = f.input();
    // Cleared on the input because the fixture sets a work project each time; plan and recipe are
    // valid, so the missing project is the sole reason to stop.
    in.project_root = {};
    auto r = run_plan_job(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "qor.job.plan_file_failed");
    EXPECT_TRUE(f.runner->commands.empty());
  }
  {
    // An evidence file that does not read fails the listing after the run.
    Fixture f;
    f.recipe("{}");
    f.plan("{}");
    // A lone brace is not valid JSON, so listing the evidence folder fails.
    test_support::write_file(f.dir / "evidence/e-1.json", "{");
    auto r = run_plan_job(f.input());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "qor.record.store_failed");
    // The single command shows that the editor had already run when the listing failed.
    EXPECT_EQ(f.runner->commands.size(), 1u);
  }
}

// The deviation walk, one case per line: the plan's jobs, the editor's steps
// and status, the records' statuses and the deviations as "kind jobId: detail".
TEST(PlanJob, HoldsTheEditorsStepsAgainstThePlannedJobs) {
  using S = bridge::UnityResultStatus;
  struct Case {
    int jobs;
    const char* steps;
    S status;
    std::vector<std::string> records;
    std::vector<std::string> deviations;
  };
  // In the second row the failure at j2 explains the pending steps after it, so the closing
  // deviation alone remains. In the third the pending step comes first and counts as a guard skip;
  // without a warning text it gets the default detail. The fifth has one step too many, which is
  // reported against the last job, j2, and adds no closing deviation because both jobs have
  // records.
  const Case cases[] = {
      {3, "null", S::rejected, {}, {"partial_completion j1: receipt prefix covers 0 of 3 planned jobs (top-level status: failed)"}},
      {4,
       R"([{"status":"executed"},{"status":"failed"},{"status":"pending"},{"status":"pending"}])",
       S::failed,
       {"succeeded", "failed"},
       {"partial_completion j3: receipt prefix covers 2 of 4 planned jobs (top-level status: failed)"}},
      {2,
       R"([{"status":"pending"},{"status":"executed"}])",
       S::succeeded,
       {"succeeded"},
       {"guard_skip j1: bridge skipped this job before execution",
        "partial_completion j2: receipt prefix covers 1 of 2 planned jobs (top-level status: succeeded)"}},
      // A step without a text status is passed over; its job stays unrecorded.
      {3,
       R"([{"status":"skipped","warning":"guard said no"},{"status":7},{"status":"executed"}])",
       S::succeeded,
       {"succeeded"},
       {"guard_skip j1: guard said no",
        "partial_completion j2: receipt prefix covers 1 of 3 planned jobs (top-level status: succeeded)"}},
      {2,
       R"([{"status":"executed"},{"status":"executed"},{"status":"executed"}])",
       S::succeeded,
       {"succeeded", "succeeded"},
       {"partial_completion j2: bridge returned 3 steps but the plan declares 2 jobs; surplus steps have no planned identity"}},
      {0, R"([{"status":"executed"}])", S::succeeded, {},
       {"partial_completion null: bridge returned 1 steps but the plan declares 0 jobs; surplus steps have no planned identity"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.recipe("{}");
    std::string jobs;
    for (int i = 1; i <= c.jobs; ++i) {
      // The jobs are named j1, j2 and so on in plan order, which lets the expected texts name
      // them.
      jobs += (i > 1 ? "," : "") + std::string(R"({"jobId":"j)") + std::to_string(i) + R"(","kind":"k"})";
    }
    f.plan(R"({"jobs":[)" + jobs + "]}");
    f.steps(c.steps, c.status);
    // Even a rejected or failed editor status leads to a published record, so each row can read
    // one back.
    const Value record = f.record();
    std::vector<std::string> records, deviations;
    for (const Value& r : record["jobs"]) records.push_back(r["status"].get<std::string>());
    for (const Value& d : record["planDeviations"]) {
      const Value& id = d["jobId"];
      // A null id is printed as the word null, as expected for surplus steps of a plan without
      // jobs.
      deviations.push_back(d["deviationKind"].get<std::string>() + " " +
                           (id.is_string() ? id.get<std::string>() : json::write_compact(id)) + ": " +
                           d["detail"].get<std::string>());
    }
    // Whole lists are compared, so an extra or missing entry and a changed order fail as well.
    EXPECT_EQ(records, c.records) << c.steps;
    EXPECT_EQ(deviations, c.deviations) << c.steps;
  }
}

TEST(PlanJob, RecordsTheSourceEachStepConsumed) {
  struct Case {
    const char* declared;  // the job's inputs
    const char* step_source;
    const char* used;
    const char* deviation;  // "" for none
  };
  // The first row swaps a declared source for another and expects a deviation. In the second the
  // step reports nothing, so the declaration is recorded without fallbackUsed, with the last
  // member moved into the gap. The fourth has a number as digest: it is kept in the record but
  // reads as null in the message. In the last row warehouseItemId alone differs, and that is no
  // deviation.
  const Case cases[] = {
      {R"({"resolvedSource":{"sourceKind":"generated_vpm","artifactSha256":"Y","warehouseItemId":"W","fallbackUsed":true}})",
       R"({"sourceKind":"original","artifactSha256":"X"})",
       R"({"sourceKind":"original","artifactSha256":"X","warehouseItemId":null})",
       "receipt consumed sourceKind=original artifactSha256=X but the plan declares generated_vpm"},
      {R"({"resolvedSource":{"sourceKind":"generated_vpm","fallbackUsed":true,"artifactSha256":"Y","warehouseItemId":"W"}})",
       "null", R"({"sourceKind":"generated_vpm","warehouseItemId":"W","artifactSha256":"Y"})", ""},
      {"{}", "null", R"({"sourceKind":"original","artifactSha256":null})", ""},
      {"{}", R"({"artifactSha256":7})", R"({"sourceKind":null,"artifactSha256":7,"warehouseItemId":null})",
       "receipt consumed sourceKind=unknown artifactSha256=null but the plan declares no declared source"},
      {R"({"resolvedSource":{"sourceKind":"original","artifactSha256":"X"}})",
       R"({"sourceKind":"original","artifactSha256":"X","warehouseItemId":"W"})",
       R"({"sourceKind":"original","artifactSha256":"X","warehouseItemId":"W"})", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.recipe("{}");
    f.plan(std::string(R"({"jobs":[{"jobId":"j1","kind":"k","inputs":)") + c.declared + "}]}");
    f.steps(std::string(R"([{"status":"executed","resolvedSource":)") + c.step_source + "}]");
    const Value record = f.record();
    // Compared as text because the member order matters too: a source built from the step has a
    // fixed order, while a declared one keeps the order its removal left.
    EXPECT_EQ(json::write_compact(record["jobs"][0]["resolvedSourceUsed"]), c.used) << c.declared;
    // Looking at the first entry is enough: one executed step for one job leaves no skip and no
    // shortfall, so a source deviation is the only kind that can arise.
    const std::string deviation = record["planDeviations"].empty()
                                      ? ""
                                      : record["planDeviations"][0]["detail"].get<std::string>();
    EXPECT_EQ(deviation, c.deviation) << c.declared;
  }
}

TEST(PlanJob, WritesTheWholeRecordAndTheTaskResult) {
  Fixture f;
  f.recipe(R"({"title":"T"})");
  // One job succeeds and one fails below, so the record must show both shapes side by side.
  f.plan(R"({"jobs":[{"jobId":"j1","kind":"k"},{"jobId":"j2","kind":"k"}],"environmentId":"env","localResolutionId":"lr"})");
  f.runner->result.changed_paths = {"Assets/A.prefab"};
  // The warning alone raises the outcome to "succeeded_with_warnings". No diagnostic is an error,
  // which is why the failed job's rejectReason is expected to be "unknown".
  f.runner->result.diagnostics = {{"w.1", oc::DiagnosticSeverity::warning, "careful"},
                                  {"e.1", oc::DiagnosticSeverity::info, "fine"}};
  f.runner->result.snapshot_id = "snap-1";
  // The bridge status stays succeeded although a step failed, because the outcome is taken from
  // the run's status and diagnostics and not from its steps.
  f.steps(R"([{"status":"executed"},{"status":"failed"}])");
  auto result = run_plan_job(f.input());
  // The second check covers the optional inside the result, which is dereferenced just below.
  ASSERT_TRUE(result && *result);
  // Ids: the command id first, then the build id.
  EXPECT_EQ(json::write_compact(**result),
            R"({"buildId":"id-2","status":"succeeded_with_warnings","jobsRecorded":2,"deviationsRecorded":0})");
  ASSERT_EQ(f.runner->commands.size(), 1u);
  EXPECT_EQ(f.runner->commands[0].command_id, "job-id-1");
  // The plan file is named after the command id, so each run stages its plan under a name of its
  // own.
  EXPECT_TRUE(std::filesystem::exists(f.dir / "work/.qor/bridge/plan-job-id-1.json"));
  auto stored = oc::find_build_record(orchestrator::store_folder_at(f.dir / "records"), "id-2");
  ASSERT_TRUE(stored && stored->has_value());
  // The hash depends on the defaults the fixture merged in, so it is computed from the stored plan
  // and not written out here.
  Value plan = read(test_support::read_file(f.dir / "plans/p-1.json"));
  const std::string hash = compute_plan_hash(plan);
  // Expected on the failed job alone; the successful one must have an empty list.
  const std::string diags = R"([{"code":"w.1","severity":"warning","message":"careful"},{"code":"e.1","severity":"info","message":"fine"}])";
  // Begins with the quote that closes the `kind` text and ends with the one that opens the status,
  // so the pieces join into valid JSON only in the order used below.
  const std::string job_common = R"(","commandId":"job-id-1","planHash":")" + hash +
                                 R"(","dryRun":false,"replayed":false,"status":")";
  // Neither job declares a source and neither step reports one, so both records get the default
  // original source with a null digest. The path list is that of the run, repeated for each job.
  const std::string source = R"(,"resolvedSourceUsed":{"sourceKind":"original","artifactSha256":null},"changedPaths":["Assets/A.prefab"],"diagnostics":)";
  // The whole record is compared as one text, so a member that is added, dropped or moved fails
  // here.
  EXPECT_EQ(json::write_compact(**stored),
            R"({"schemaVersion":"0.3","buildId":"id-2","recipeId":"r-1","recipeRevision":1,"planId":"p-1","planHash":")" +
                hash + R"(","planSchemaVersion":"0.3","environmentId":"env","startedAt":"2026-01-02T03:04:05.006Z",)"
                R"("finishedAt":"2026-01-02T03:04:05.006Z","status":"succeeded_with_warnings","inputs":{"recipeDigest":")" +
                json::digest_json_value(read(R"({"title":"T"})")) + R"(","localResolutionDigest":")" +
                local_resolution_digest(plan) + R"(","planHash":")" + hash + R"("},"jobs":[{"jobId":"j1","kind":"k)" +
                job_common + "succeeded\"" + source + R"([]},{"jobId":"j2","kind":"k)" + job_common + "failed\"" +
                source + diags + R"(,"rejectReason":"unknown"}],"planDeviations":[],)"
                R"("recoveryPoints":[{"snapshotId":"snap-1","phase":"pre_job","createdAt":"2026-01-02T03:04:05.006Z"}],)"
                R"("evidenceSummary":{"evidenceIds":[]}})");
}

}  // namespace
}  // namespace qor::host::plan_job_test
