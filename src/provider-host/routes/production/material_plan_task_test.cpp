// The material task's body over a real task store: execute mode through the
// material pipeline and the stand-in editor in temporary projects, rollback
// mode over real snapshots and build records.

#include "provider-host/routes/production/material_plan_task.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "orchestrator/process/runner.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/project_snapshot.h"
#include "orchestrator/task_store/project_leases.h"
#include "project-manager/project_lock.h"
#include "project-manager/project_state_files.h"
#include "provider-host/host/host_test_util.h"
#include "support/codec/codec.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"
#include "unity-bridge/material_intake.h"
#include "orchestrator/store_folder_test_util.h"
#include "tests/support/source_texts.h"
#include "tests/support/stderr_capture.h"

namespace qor::host::material_plan_task_test {
namespace {

namespace fs = std::filesystem;

// Opens the folder as the handle the snapshot and kept-copy calls take in place of a path. The
// result is unwrapped without a check, so the folder must already exist when a test calls this.
support::BeneathDir opened(const fs::path& folder) {
  return support::BeneathDir::open_root(support::RootName::named(folder)).value();
}
namespace oc = orchestrator;
using oc::TaskState;

// 2025-06-01T12:00:00.000Z
constexpr std::int64_t kNowMs = 1748779200000;

// Makes the parent folders first and replaces what the file held, so a test can plant a file at
// any depth, in any order, or overwrite one that an earlier step left.
void put_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Results are compared as whole compact texts, so a comparison also pins the order of the keys and
// shows an absent value written as null rather than left out.
std::string compact(const Value& v) { return support::json::write_compact(v); }

// The pipeline never provisions here: every project is a Unity project.
class NoVpm final : public bridge::MaterialVpm {
 public:
  // One error serves every override below: std::unexpected converts to a std::expected of any
  // value type, so the return types may differ. A run that came to need the package manager would
  // end with this code instead of passing unnoticed.
  static std::unexpected<AppErrorV1> refuse() {
    return std::unexpected(app_error_new("qor.vpm.backend_unavailable", oc::ErrorCategory::unavailable,
                                         "errors.vpm.backendUnavailable", "t"));
  }
  std::expected<RegistrationHold, AppErrorV1> register_local_package(const support::BeneathDir&, const support::RootName&,
                                                                     const std::string&) const override {
    return refuse();
  }
  std::expected<std::string, AppErrorV1> preview_install(const support::BeneathDir&, const std::string&) const override {
    return refuse();
  }
  // Refusing here also means that no run in these tests reports kept copies through an install;
  // the settle test for kept copies plants them by hand.
  std::expected<KeptCopies, AppErrorV1> apply_install(const support::BeneathDir&, const std::string&,
                                                      const std::string&) const override {
    return refuse();
  }
  std::expected<void, AppErrorV1> create_project(const support::RootName&, const std::string&,
                                                               const support::BeneathDir*) const override {
    return refuse();
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, AppErrorV1> resolve_project(
      const support::BeneathDir&) const override {
    return refuse();
  }
};

// Answers the same text for any project, so a test that finds "v1:probed" in a result knows that
// the value came through the probe it passed in.
class FixedProbe final : public ProjectFingerprintProbe {
 public:
  std::expected<std::string, AppErrorV1> project_fingerprint(const ProjectFingerprintRequest&) override {
    return std::string("v1:probed");
  }
};

// The state a route would have set up before starting the body: an open store with a running task,
// its "running" entry, and a project folder. The body is then called directly, without the routes
// or the host loop.
struct TaskFixture : ::testing::Test {
  test_support::TempDir dir;
  fs::path project = dir / "Avatar";
  fs::path source = dir / "Kitsune";
  std::shared_ptr<oc::SqliteTaskStore> store;
  std::shared_ptr<ProductionService> production = std::make_shared<ProductionService>();
  // Time stands still unless a test sets it, so completion times and the millisecond suffixes of
  // recovery names can be compared exactly.
  std::shared_ptr<support::ManualClock> clock =
      std::make_shared<support::ManualClock>(support::SystemTime(std::chrono::milliseconds(kNowMs)));
  // The same flag goes into the "running" map and into the task's input, so setting it here is
  // what a cancel through the map would do.
  CancelFlag cancel = new_cancel_flag();

  void SetUp() override {
    auto opened = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    ASSERT_TRUE(opened);
    // Creating the store object and opening it are two steps; the task can be added only after the
    // second.
    ASSERT_TRUE(oc::task_store_open(**opened));
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*opened));
    // Walks the new task through preparing to running, the state in which the body finds it and
    // from which it can be completed.
    testing::add_task(*store, "task-1", "corr-1", {TaskState::preparing, TaskState::running});
    // Names the records folder without putting anything in it. A later test relies on this: it
    // takes the folder's absence as proof that no record was written.
    production->records = orchestrator::store_folder_at(dir / "records");
    // The body removes this entry as its last act but does not put it there; without this line,
    // the check that the entry is gone would prove nothing.
    production->running.lock()->emplace("task-1", cancel);
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      put_text(project / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    put_text(project / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    // The file the rollback tests follow: this text is what the snapshot holds and what a restore
    // has to bring back.
    put_text(project / "Assets" / "mine.txt", "the user's");
  }

  // Fills in what both modes share. The pipeline, the fingerprint probe and the recovering flag
  // keep their defaults, so a test that needs one sets it on the returned input; execute mode must
  // set the pipeline, which may not be null there.
  MaterialTaskInput input(MaterialTaskMode mode) {
    MaterialTaskInput in;
    in.project_root = support::testing::SourceTexts::record(project.string());
    in.provider_instance_id = "inst-1";
    in.task_id = "task-1";
    in.correlation_id = "corr-1";
    in.source_folder = support::testing::SourceTexts::record(source.string());
    in.artifact_output_root = support::testing::SourceTexts::record((dir / "artifacts").string());
    // One minute before the clock's time, so that a record with its start and completion times
    // swapped, or both taken from the clock, does not pass.
    in.started_at = "2025-06-01T11:59:00.000Z";
    in.recovery_decision_id = "decision-1";
    in.mode = std::move(mode);
    in.task_store = store;
    in.production = production;
    in.cancel_flag = cancel;
    in.clock = clock;
    return in;
  }
  // Reads the row from the store at each call, so it shows the state at that moment. The first
  // value() unwraps the store's answer, the second the task, which must exist.
  oc::StoredTask task() const { return oc::task_store_get_task(*store, "task-1").value().value(); }
  bool running_entry() { return production->running.lock()->contains("task-1"); }
  // A completion is queued here for the host loop, which does not run in these tests, so events
  // pile up and can be counted: one after the first task, two after the second.
  std::size_t queued_events() { return production->completed_events.lock()->size(); }
  // Counts the leases on all projects in the store, so a lease left behind under another project's
  // name would show as well.
  std::size_t leases() const { return oc::list_leased_projects(*store).value().size(); }
  // Every task ends with its guard given back and its "running" entry gone.
  void expect_let_go() {
    // Checked after the body has returned, on the same thread or after a join; before that the
    // entry may rightly still be there.
    EXPECT_FALSE(running_entry());
    EXPECT_EQ(leases(), 0u);
    // The guard's marker lies in the project, not in the store, so the lease count above cannot
    // stand for it.
    EXPECT_FALSE(fs::exists(pm::mutation_marker_path(project)));
  }
};

// ---- Execute mode.

struct ExecuteFixture : TaskFixture {
  // Kept as a pointer to a changeable context so that SetUp can fill it in; the task's input takes
  // it as a pointer to const.
  std::shared_ptr<bridge::MaterialPipelineContext> pipeline = std::make_shared<bridge::MaterialPipelineContext>();
  bridge::ApprovedMaterialPlan approved;

  void SetUp() override {
    TaskFixture::SetUp();
    auto runner = std::make_shared<bridge::BridgeRunner>();
    // The folder with the built programs comes from the environment. Run without it, each test of
    // this fixture stops here in SetUp instead of failing later with an editor that cannot be
    // started.
    const char* bin = std::getenv("QOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    runner->editor_path = fs::path(bin) / "unity-standin";
    runner->time_limit = {60, 0};
    // The editor's place is taken by a real child process, so the runs below go through process
    // start and exit as well.
    runner->process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    pipeline->bridge_runner = runner;
    pipeline->packages = std::make_shared<NoVpm>();
    // The pipeline and the task body must share one records folder: the replay test counts on the
    // second run finding the record the first one wrote.
    pipeline->records = production->records;
    pipeline->data_folder = support::RootName::named(dir.path());
    // The pipeline takes its time as ready text and has a clock of its own, apart from the task's;
    // both are set to the same moment.
    pipeline->clock = [] { return std::string("2025-06-01T12:00:00.000Z"); };
    // One package of one asset, as a gzip tar.
    const fs::path staged = dir / "package";
    // A Unity package holds one folder per asset, with the target path in "pathname" and the
    // content in "asset". This one should end up as Assets/Kitsune/body.fbx in the project.
    put_text(staged / "g0" / "pathname", "Assets/Kitsune/body.fbx");
    put_text(staged / "g0" / "asset", "mesh");
    fs::create_directories(source);
    // The single quotes keep a path with blanks in one piece for the shell, and -C makes the
    // entries start at g0/ instead of carrying the path of the temporary folder.
    const std::string tar = "tar czf '" + (source / "Kitsune.unitypackage").string() + "' -C '" + staged.string() +
                            "' g0/pathname g0/asset";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    // The source is inspected once the package is in place. The plan is built from this
    // inspection, so a file added to the source later makes the plan outdated, which the drift
    // case below uses.
    auto inspected = bridge::inspect_material_source(support::RootName::named(source), "corr-1");
    ASSERT_TRUE(inspected) << inspected.error().code;
    auto plan = bridge::build_material_intake_plan(oc::MaterialEntryMode::direct_unity_package, "proj-1",
                                                   "v1:" + support::sha256_hex("|unsaved"), *inspected,
                                                   support::RootName::named(project),
                                                   "corr-1");
    ASSERT_TRUE(plan) << plan.error().code;
    approved = {*plan, oc::RiskChoice::not_required, "corr-1"};
  }
  // Runs the body on the calling thread, so when this returns the task has ended and the store,
  // the queue and the project can be checked at once.
  void run() {
    auto in = input(MaterialExecutionRequest{approved});
    in.pipeline = pipeline;
    run_material_plan_task(std::move(in));
  }
  // Read from the plan rather than written out in the tests, because the builder chooses it.
  std::string plan_id() const { return approved.plan.plan_id; }
};

// Needs no store or project: the completion is worked out from the execution value and the
// correlation id alone, so each outcome can be given directly, including ones that are hard to
// bring about with a real run.
TEST(MaterialTaskOutcomes, StateErrorAndResultByOutcome) {
  using bridge::MaterialRunStatus;
  using bridge::RollbackOutcome;
  struct Case {
    std::string name;
    bridge::MaterialExecution execution;
    TaskState state;
    // Left empty for the outcomes whose completion must carry no error, success and cancellation.
    std::optional<std::pair<std::string, std::string>> error;  // code, message key
    std::string result;
    std::string detail = "";  // the error's detail parameter, when it has one
  };
  // The run's code may carry a text after it. "qor.material.rollback_failed: restore failed: x" is
  // cut at its first ": ", giving the code "qor.material.rollback_failed" and the detail "restore
  // failed: x", with the second colon kept. The result's errorCode keeps the whole text uncut. A
  // run without a code gets "qor.material.failed" in the error while its result still says null.
  const std::vector<Case> cases = {
      {"replayed",
       {"material-p", "c", {}, std::nullopt, "material-material-p", true, MaterialRunStatus::succeeded,
        RollbackOutcome::not_needed},
       TaskState::succeeded,
       std::nullopt,
       R"({"planId":"material-p","status":"succeeded","errorCode":null,"rollback":"not_needed",)"
       R"("buildRecordId":"material-material-p","replayed":true})"},
      {"failed with a provision code",
       {"material-p", "c", {}, "qor.material.provision_failed: target has no parent directory", "material-material-p",
        false, MaterialRunStatus::failed, RollbackOutcome::restored},
       TaskState::failed,
       std::pair<std::string, std::string>{"qor.material.provision_failed", "errors.material.provisionFailed"},
       R"({"planId":"material-p","status":"failed","errorCode":"qor.material.provision_failed: target has no )"
       R"(parent directory","rollback":"restored","buildRecordId":"material-material-p","replayed":false})",
       "target has no parent directory"},
      {"failed with a backend code",
       {"material-p", "c", {}, "qor.material.provision_failed: qor.vpm.template_missing", "material-material-p",
        false, MaterialRunStatus::failed, RollbackOutcome::restored},
       TaskState::failed,
       std::pair<std::string, std::string>{"qor.material.provision_failed", "errors.material.provisionFailed"},
       R"({"planId":"material-p","status":"failed","errorCode":"qor.material.provision_failed: )"
       R"(qor.vpm.template_missing","rollback":"restored","buildRecordId":"material-material-p","replayed":false})",
       "qor.vpm.template_missing"},
      {"failed with another code",
       {"material-p", "c", {}, "qor.material.rollback_failed: restore failed: x", "material-material-p", false,
        MaterialRunStatus::failed, RollbackOutcome::failed},
       TaskState::failed,
       std::pair<std::string, std::string>{"qor.material.rollback_failed", "errors.material.executionFailed"},
       R"({"planId":"material-p","status":"failed","errorCode":"qor.material.rollback_failed: restore failed: )"
       R"(x","rollback":"failed","buildRecordId":"material-material-p","replayed":false})",
       "restore failed: x"},
      {"failed without a code",
       {"material-p", "c", {}, std::nullopt, std::nullopt, false, MaterialRunStatus::failed,
        RollbackOutcome::not_needed},
       TaskState::failed,
       std::pair<std::string, std::string>{"qor.material.failed", "errors.material.executionFailed"},
       R"({"planId":"material-p","status":"failed","errorCode":null,"rollback":"not_needed",)"
       R"("buildRecordId":null,"replayed":false})"},
      {"cancelled",
       {"material-p", "c", {}, "qor.material.cancelled", "material-material-p", false, MaterialRunStatus::cancelled,
        RollbackOutcome::restored},
       TaskState::cancelled,
       std::nullopt,
       R"({"planId":"material-p","status":"cancelled","errorCode":"qor.material.cancelled","rollback":"restored",)"
       R"("buildRecordId":"material-material-p","replayed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto completion = material_execution_completion(c.execution, "corr-9");
    EXPECT_EQ(completion.state, c.state);
    ASSERT_TRUE(completion.result);
    EXPECT_EQ(compact(*completion.result), c.result);
    // Stops the test when only one side has an error, since the lines below read both without
    // asking again.
    ASSERT_EQ(completion.error.has_value(), c.error.has_value());
    if (!c.error) continue;
    EXPECT_EQ(completion.error->code, c.error->first);
    EXPECT_EQ(completion.error->message_key, c.error->second);
    EXPECT_EQ(completion.error->category, oc::ErrorCategory::external_failure);
    EXPECT_EQ(completion.error->correlation_id, "corr-9");
    ASSERT_TRUE(completion.error->params);
    // The whole map is compared, so a detail parameter that should not be there fails the case
    // just as a missing one does.
    oc::ParamMap params{{"planId", std::string("material-p")}};
    if (!c.detail.empty()) params.emplace("detail", c.detail);
    EXPECT_EQ(*completion.error->params, params);
  }
}

// Two tasks with the same approved plan: the first does the import, the second must find it done
// and answer from the stored record without a build of its own.
TEST_F(ExecuteFixture, RunThenReplayEndTheTaskSucceeded) {
  run();
  auto done = task();
  EXPECT_EQ(done.state, TaskState::succeeded);
  EXPECT_FALSE(done.error);
  ASSERT_TRUE(done.result);
  // The record's id follows from the plan's id, which is how a repeated plan can be matched to its
  // earlier record.
  const std::string record_id = "material-" + plan_id();
  EXPECT_EQ(compact(*done.result), R"({"planId":")" + plan_id() +
                                       R"(","status":"succeeded","errorCode":null,"rollback":"not_needed",)"
                                       R"("buildRecordId":")" + record_id + R"(","replayed":false})");
  EXPECT_EQ(queued_events(), 1u);
  EXPECT_TRUE(fs::exists(project / "Assets/Kitsune/body.fbx"));
  expect_let_go();

  // The same plan again, as a new task: answered from the record.
  testing::add_task(*store, "task-2", "corr-2", {TaskState::preparing, TaskState::running});
  // The second task needs its own row, its own id and its own "running" entry; the project, the
  // source and the records are left as the first run ended.
  auto in = input(MaterialExecutionRequest{approved});
  in.task_id = "task-2";
  in.pipeline = pipeline;
  production->running.lock()->emplace("task-2", cancel);
  run_material_plan_task(std::move(in));
  auto replay = oc::task_store_get_task(*store, "task-2").value().value();
  EXPECT_EQ(replay.state, TaskState::succeeded);
  EXPECT_EQ((*replay.result)["replayed"], true);
  // The same id as in the first result, so the replay points to the existing record instead of
  // making a second one.
  EXPECT_EQ((*replay.result)["buildRecordId"], record_id);
  EXPECT_EQ(queued_events(), 2u);
  // Both entries have to be gone, each removed by the run it belonged to.
  EXPECT_TRUE(production->running.lock()->empty());
}

// The project is let go before anything says the task has ended: held
// between the two steps, the guard's lease, lock and marker are gone while
// the journal still says "running" and nothing is queued; the run's own
// marker, which a start's settle reads after a kill here, is still there.
// Only then is the row completed, the marker removed, the "running" entry
// dropped and the completion queued.
TEST_F(ExecuteFixture, TheTaskIsFinishedForEveryReaderOnlyOnceItHasLetGo) {
  const fs::path holds = dir / "holds";
  ::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1);
  // Takes the variable away on every way out, including a failed ASSERT, which returns early. Left
  // set, it would still point later tests at a hold folder that belongs to this one.
  struct Unset {
    ~Unset() { ::unsetenv("QOR_TEST_HOLD_FOLDER"); }
  } unset;
  const fs::path run_marker = dir / "records" / "in-flight" / "task-1.json";
  // Made before the thread starts, so that the body finds the pipe when it comes to the step of
  // this name and stops there until it is released.
  test_support::FifoHold hold(holds / "material-task-let-go");
  std::thread task_thread([&] { run(); });
  // What is seen during the hold goes into plain values and is judged after the join. An ASSERT
  // that failed here would return with the thread still joinable, and destroying such a
  // std::thread ends the whole test program.
  const bool reached = hold.reached();
  const std::size_t queued_while_held = queued_events();
  const std::size_t leases_while_held = leases();
  const TaskState state_while_held = task().state;
  const bool marker_while_held = fs::exists(pm::mutation_marker_path(project));
  const bool run_marker_while_held = fs::exists(run_marker);
  const bool running_while_held = running_entry();
  // The project's lock is free for anyone who acts now.
  auto lock = pm::acquire_project_lock(support::RootName::named(project),
                                       pm::LockHolder{"provider", "default", 1, "another", "2025-06-01T12:00:00.000Z"});
  const bool lock_free = lock.has_value();
  // Given back before the run goes on, so the test's own lock cannot be mistaken for one the run
  // left behind.
  if (lock) (void)pm::release_project_lock(std::move(*lock));
  hold.release();
  task_thread.join();
  // Checked first: if the body did not come to the hold, the values gathered above say nothing
  // about the moment in question.
  ASSERT_TRUE(reached);
  EXPECT_EQ(state_while_held, TaskState::running);
  EXPECT_EQ(leases_while_held, 0u);
  EXPECT_FALSE(marker_while_held);
  EXPECT_TRUE(lock_free);
  EXPECT_TRUE(run_marker_while_held);
  EXPECT_TRUE(running_while_held);
  EXPECT_EQ(queued_while_held, 0u);
  EXPECT_EQ(task().state, TaskState::succeeded);
  EXPECT_EQ(queued_events(), 1u);
  EXPECT_FALSE(fs::exists(run_marker));
  expect_let_go();
  // Queued with a wake, so the loop need not wait out its time-out for it.
  pollfd woken{production->completed_events.wake_fd(), POLLIN, 0};
  // A time-out of 0 makes poll answer at once. It returns 1 only if the wake descriptor is already
  // readable, so a completion queued without a wake fails here instead of hanging.
  EXPECT_EQ(::poll(&woken, 1, 0), 1);
}

TEST_F(ExecuteFixture, CancelledAndFailedRuns) {
  {
    SCOPED_TRACE("cancelled before it began");
    // Set before the body starts, so the run finds the request at its first look at the flag.
    set_cancel_flag(cancel);
    run();
    auto done = task();
    EXPECT_EQ(done.state, TaskState::cancelled);
    EXPECT_FALSE(done.error);
    EXPECT_EQ((*done.result)["status"], "cancelled");
    // A cancelled task has no error, but its result still carries the run's code, so a reader of
    // the result can tell why the run stopped.
    EXPECT_EQ((*done.result)["errorCode"], "qor.material.cancelled");
    expect_let_go();
  }
  {
    SCOPED_TRACE("the source changed");
    // A second task is needed because the first has ended, and an ended task cannot be completed
    // again.
    testing::add_task(*store, "task-2", "corr-2", {TaskState::preparing, TaskState::running});
    // One more package beside the planned one is enough: the source no longer matches what was
    // inspected, although the planned file itself is unchanged.
    fs::copy_file(source / "Kitsune.unitypackage", source / "Extra.unitypackage");
    auto in = input(MaterialExecutionRequest{approved});
    in.task_id = "task-2";
    in.correlation_id = "corr-2";
    in.pipeline = pipeline;
    // The fixture's flag is still set from the part above; with it this run would end as cancelled
    // before the drift could show.
    in.cancel_flag = new_cancel_flag();
    run_material_plan_task(std::move(in));
    auto done = oc::task_store_get_task(*store, "task-2").value().value();
    EXPECT_EQ(done.state, TaskState::failed);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->code, "qor.material.source_drift");
    EXPECT_EQ(done.error->message_key, "errors.material.executionFailed");
    EXPECT_EQ(done.error->correlation_id, "corr-2");
    // The drift code has no text after it, so planId stands alone and there is no detail
    // parameter.
    EXPECT_EQ(*done.error->params, (oc::ParamMap{{"planId", plan_id()}}));
    EXPECT_EQ((*done.result)["errorCode"], "qor.material.source_drift");
    // The refusal has to come before the import, so nothing of the package may be in the project.
    EXPECT_FALSE(fs::exists(project / "Assets/Kitsune/body.fbx"));
  }
}

// The record of a build of plan p1 that failed after its snapshot S1.
oc::BuildRecordV01 failed_record() {
  // Each part a recovery or a settle may change is filled in here, so that a test can see whether
  // it was carried over, replaced or dropped.
  oc::BuildRecordV01 failed;
  failed.schema_version = "0.1";
  failed.record_id = "material-p1";
  failed.task_id = "task-0";
  failed.correlation_id = "corr-0";
  failed.plan_id = "p1";
  failed.plan_hash = "sha256:" + std::string(64, 'a');
  failed.status = oc::BuildStatus::failed;
  failed.started_at = "2025-06-01T10:00:00.000Z";
  failed.completed_at = "2025-06-01T10:01:00.000Z";
  failed.project_id = "proj-1";
  failed.project_identity = "sha256:" + std::string(64, 'b');
  failed.initial_project_fingerprint = "v1:before";
  failed.final_project_fingerprint = "v1:after";
  failed.unity_editor_version = "2022.3.22f1";
  // A recovery copies this evidence with the last flag turned to true; a settle test starts from
  // evidence in which that flag has no value yet.
  failed.snapshot = oc::BuildSnapshotEvidenceV01{"S1", true, true, false};
  // The jobs and the package evidence below belong to the failed build alone. They are given so
  // that the recovery test can see them left out of the new record.
  failed.bridge_jobs = {{"p1-import-0", "MaterializeExtractedPackage", "Succeeded", {}, {}}};
  failed.local_vpm = oc::LocalVpmEvidenceV01{"a", "b", "c", "d", "e", "f", "g"};
  failed.result_code = "qor.material.failed";
  return failed;
}

// ---- Rollback mode.

struct RollbackFixture : TaskFixture {
  // Copied into the request by run(), so a test may change it up to that call, as the one with the
  // long record id does.
  oc::BuildRecordV01 failed;

  void SetUp() override {
    TaskFixture::SetUp();
    // Taken while mine.txt still holds the user's text. After the changes below it would keep the
    // failed build's text, and a restore would bring back nothing of the user's.
    ASSERT_TRUE(oc::create_project_snapshot(opened(project), "S1", {"Assets", "Packages", "ProjectSettings"}));
    // What the failed build left behind.
    put_text(project / "Assets" / "mine.txt", "changed by the failed build");
    // Not in the snapshot, so putting the saved files back is not enough: the restore must also
    // take this one out of Assets.
    put_text(project / "Assets" / "left.txt", "left by the failed build");
    failed = failed_record();
  }
  // The probe and the recovering flag are set together, as for a task that production.recover
  // started; in these tests a result has a project inspection only then.
  void run(std::string snapshot_id = "S1", bool recovering = false) {
    auto in = input(MaterialRollbackRequest{std::move(snapshot_id), failed});
    if (recovering) {
      in.fingerprint_probe = std::make_shared<FixedProbe>();
      in.recovering = true;
    }
    run_material_plan_task(std::move(in));
  }
};

TEST_F(RollbackFixture, SupersedesAnEarlierQuarantineRestoresAndRecords) {
  // An earlier restore of S1 has used the quarantine's name already. What it set aside must be
  // moved out of the way and kept, not overwritten or mixed with the new one.
  put_text(project / ".qor" / "recovery" / "S1" / "Assets" / "old.txt", "an earlier restore's");
  run();
  auto done = task();
  EXPECT_EQ(done.state, TaskState::succeeded);
  EXPECT_FALSE(done.error);
  // The failed record's id, "-recover-" and the clock's milliseconds:
  // material-p1-recover-1748779200000. The folder of the older quarantine gets the same number as
  // its suffix.
  const std::string id = "material-p1-recover-" + std::to_string(kNowMs);
  EXPECT_EQ(compact(*done.result), R"({"recovered":"rollback","restored":true,"snapshotId":"S1","buildRecordId":")" +
                                       id + R"(","recoveryDecisionId":"decision-1"})");
  EXPECT_TRUE(fs::exists(project / ".qor/recovery" / ("S1.superseded-" + std::to_string(kNowMs)) / "Assets/old.txt"));
  EXPECT_EQ(test_support::read_file(project / "Assets/mine.txt"), "the user's");
  EXPECT_FALSE(fs::exists(project / "Assets/left.txt"));

  auto record = oc::read_build_record_v01(production->records, id);
  ASSERT_TRUE(record);
  // Starts as a copy of the failed record, so every field not set below must come through
  // unchanged, the plan, the project and both fingerprints among them.
  oc::BuildRecordV01 expected = failed;
  expected.record_id = id;
  expected.task_id = "task-1";
  expected.correlation_id = "corr-1";
  expected.status = oc::BuildStatus::recovered;
  // The start is the time given in the input and the completion is the clock's, one minute apart.
  expected.started_at = "2025-06-01T11:59:00.000Z";
  expected.completed_at = "2025-06-01T12:00:00.000Z";
  expected.recovered_from_record_id = "material-p1";
  expected.recovery_decision_id = "decision-1";
  // The snapshot is the same; the last flag, false in the failed record, is now true.
  expected.snapshot = oc::BuildSnapshotEvidenceV01{"S1", true, true, true};
  // The recovery ran no editor job and used no package evidence, so it must not claim those of the
  // build it undid.
  expected.bridge_jobs.clear();
  expected.local_vpm.reset();
  expected.result_code = "qor.material.recovered";
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(queued_events(), 1u);
  expect_let_go();
}

TEST_F(RollbackFixture, AClockBefore1970CountsAsZero) {
  // Five seconds before 1970. Turned into an unsigned number as it is, -5000 would become a huge
  // value in the names below; it has to be 0.
  clock->set(support::SystemTime(std::chrono::milliseconds(-5000)));
  put_text(project / ".qor" / "recovery" / "S1" / "Assets" / "old.txt", "x");
  run();
  EXPECT_EQ(task().state, TaskState::succeeded);
  EXPECT_TRUE(fs::is_directory(project / ".qor/recovery/S1.superseded-0"));
  EXPECT_EQ((*task().result)["buildRecordId"], "material-p1-recover-0");
  // Even one nanosecond before 1970 counts as 0. After 1970 the part below a millisecond is
  // dropped: 1,999,999 ns is 1.999999 ms and gives 1, not 2.
  EXPECT_EQ(recovery_millis(support::SystemTime(std::chrono::nanoseconds(-1))), 0u);
  EXPECT_EQ(recovery_millis(support::SystemTime(std::chrono::nanoseconds(1'999'999))), 1u);
}

TEST_F(RollbackFixture, ARecordIdPastItsLimitIsNotWritten) {
  // 120 characters, with "-recover-" (9) and 13 digits of milliseconds added, make an id of 142.
  // The id is refused only when the record is to be written, which is after the restore.
  failed.record_id = std::string(120, 'r');
  run();
  auto done = task();
  EXPECT_EQ(done.state, TaskState::failed);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->code, "qor.material.record_failed");
  EXPECT_EQ(done.error->message_key, "errors.material.recordFailed");
  EXPECT_EQ(done.error->category, oc::ErrorCategory::external_failure);
  EXPECT_FALSE(done.error->params);
  // The two outcomes are told apart: the files are back, the record is not stored. The task as a
  // whole fails, so that the missing record is noticed, but nobody is told that the project is
  // still broken.
  EXPECT_EQ(compact(*done.result),
            R"({"recovered":"rollback","restored":true,"recordPersisted":false,"detail":"invalid build record id"})");
  EXPECT_EQ(test_support::read_file(project / "Assets/mine.txt"), "the user's");  // stays restored
  EXPECT_TRUE(fs::is_directory(project / ".qor/recovery/S1"));                    // and quarantined
  expect_let_go();
}

TEST_F(RollbackFixture, ARefusedRestoreWritesNoRecord) {
  run("S2");  // never taken
  auto done = task();
  EXPECT_EQ(done.state, TaskState::failed);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->code, "qor.material.rollback_failed");
  EXPECT_EQ(done.error->message_key, "errors.material.executionFailed");
  EXPECT_EQ(done.error->correlation_id, "corr-1");
  EXPECT_EQ(compact(*done.result),
            R"({"recovered":"rollback","restored":false,"detail":"snapshot is outside this project"})");
  // Not even the records folder was made, so the body stopped at the refused restore before it
  // came to the record.
  EXPECT_FALSE(fs::exists(production->records.path()));
  // A refused restore must leave the failed build's files as they are, not half put back.
  EXPECT_EQ(test_support::read_file(project / "Assets/mine.txt"), "changed by the failed build");
  expect_let_go();
}

// The project is moved aside and the user's copy of it, snapshot and all,
// put at its name once the task holds it: the restore refuses, and neither
// folder is touched.
TEST_F(RollbackFixture, AReplacedProjectIsNeitherRestoredNorWrittenInto) {
  const fs::path holds = dir / "holds";
  ::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("QOR_TEST_HOLD_FOLDER"); }
  } unset;
  const fs::path fox = dir / "Fox";
  // Copied with its .qor folder, so snapshot S1 exists under this folder too. A restore that went
  // by the path alone would find all it needs and succeed in the wrong project.
  fs::copy(project, fox, fs::copy_options::recursive);
  put_text(fox / "Assets" / "fur.txt", "the fox's own");
  // The whole tree is kept for comparison, so any file the restore added, changed or removed in
  // the user's copy would show.
  const auto fox_before = test_support::tree_contents(fox);
  const fs::path aside = dir / "Kitsune-aside";
  {
    test_support::FifoHold hold(holds / "material-rollback-held");
    // The body blocks at the hold, so it needs a thread of its own while this one swaps the
    // folders.
    std::thread task_thread([&] { run(); });
    const bool reached = hold.reached();
    // The swap counts only while the body holds the project. If the hold was not reached the
    // folders stay put, and the ASSERT after the join fails the test.
    if (reached) {
      // A rename moves the name, not the folder: what the body opened before is now at the "aside"
      // path, while the project's path leads to the other folder.
      fs::rename(project, aside);
      fs::rename(fox, project);
    }
    hold.release();
    task_thread.join();
    ASSERT_TRUE(reached);
  }
  auto done = task();
  EXPECT_EQ(done.state, TaskState::failed);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->code, "qor.material.rollback_failed");
  EXPECT_EQ(compact(*done.result), R"({"recovered":"rollback","restored":false,)"
                                   R"("detail":"the project folder was replaced while the run held it"})");
  EXPECT_EQ(test_support::tree_contents(project), fox_before);
  EXPECT_EQ(test_support::read_file(aside / "Assets/mine.txt"), "changed by the failed build");
  // Nothing was set aside in the run's own folder either, so the restore gave up before its first
  // move.
  EXPECT_FALSE(fs::exists(aside / ".qor/recovery"));
}

TEST_F(RollbackFixture, ProjectInspectionOnlyWithEvidence) {
  run("S1", true);
  auto with = task();
  ASSERT_TRUE(with.result);
  ASSERT_TRUE(with.result->contains("projectInspection"));
  // The inspection is added after the other keys, so that part of the result reads the same with
  // or without it.
  EXPECT_EQ(std::prev(with.result->end()).key(), "projectInspection");
  const auto& inspection = (*with.result)["projectInspection"];
  EXPECT_EQ(inspection["projectFingerprint"], "v1:probed");
  EXPECT_EQ(inspection["observedAt"], "2025-06-01T12:00:00.000Z");
  // These two values are made up during the run, so the test asks only that they are there.
  EXPECT_TRUE(inspection.contains("inspectionId") && inspection.contains("leaseGeneration"));
  expect_let_go();

  testing::add_task(*store, "task-2", "corr-2", {TaskState::preparing, TaskState::running});
  // The same rollback without the probe and the recovering flag; input() leaves both at their
  // defaults.
  auto in = input(MaterialRollbackRequest{"S1", failed});
  in.task_id = "task-2";
  // Removes the quarantine the first rollback made, so the second does not begin by setting that
  // one aside.
  fs::remove_all(project / ".qor/recovery");
  run_material_plan_task(std::move(in));
  auto without = oc::task_store_get_task(*store, "task-2").value().value();
  ASSERT_TRUE(without.result);
  EXPECT_FALSE(without.result->contains("projectInspection"));
}

TEST_F(RollbackFixture, ARefusedGuardFailsTheTaskWithoutAResult) {
  // The text stops in the middle of a key, so it cannot be read as JSON and does not tell which
  // run left it. The guard refuses instead of taking the project over.
  put_text(pm::mutation_marker_path(project), "{\"markerVer");  // a torn marker of a run cut short
  run();
  auto done = task();
  EXPECT_EQ(done.state, TaskState::failed);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->code, "qor.project.inspect_required");
  // The refusal comes before either mode has begun, so there is no outcome to report, only the
  // error.
  EXPECT_FALSE(done.result);
  EXPECT_EQ(queued_events(), 1u);
  // Checked one by one, because expect_let_go would also ask that the project has no mutation
  // marker, and this test planted one.
  EXPECT_FALSE(running_entry());
  EXPECT_EQ(leases(), 0u);
  EXPECT_EQ(test_support::read_file(project / "Assets/mine.txt"), "changed by the failed build");  // untouched
}

TEST_F(RollbackFixture, ACompletionTheStoreRefusesIsReportedAndEverythingIsGivenBack) {
  // The task ended meanwhile: completing it again is refused.
  ASSERT_TRUE(complete_task_by_id(*store, "task-1", {TaskState::cancelled, std::nullopt, std::nullopt}));
  // Has to be in place before the run, since the refused completion is told on standard error
  // while the body is running.
  test_support::StderrCapture capture;
  run();
  const std::string err = capture.text();
  EXPECT_EQ(err, "QOR provider: material task task-1 could not be completed: task task-1 is terminal\n");
  EXPECT_EQ(task().state, TaskState::cancelled);
  // No event may be queued: the host loop would announce an end that the store did not accept.
  EXPECT_EQ(queued_events(), 0u);
  expect_let_go();
}

// ---- A run cut off by the provider's end, settled at the next start.

// What a run of plan p1 keeps as its marker once it has begun: the record it
// would write had it failed there, naming the snapshot about to be taken.
struct SettleFixture : ::testing::Test {
  // There is no task store here. A settle works from the records folder and the project alone and
  // returns the task's result for its caller to store.
  test_support::TempDir dir;
  fs::path project = dir / "Avatar";
  fs::path records = dir / "records";
  // The folder's place comes from the code under test, and the file's name is the id of the task
  // that is settled.
  fs::path marker_file = material_run_marker_folder(orchestrator::store_folder_at(records)).path() / "task-1.json";
  fs::path snapshot = project / ".qor/snapshots/material-p1-recovery";
  bridge::MaterialRunMarker marker;

  void SetUp() override {
    put_text(project / "Assets" / "mine.txt", "the user's");
    oc::BuildRecordV01 record = failed_record();
    record.task_id = "task-1";
    record.correlation_id = "corr-1";
    // From here on, what a run cannot know at its beginning is emptied: when it ended, the final
    // fingerprint, the editor jobs and the package evidence.
    record.completed_at.clear();
    record.final_project_fingerprint.reset();
    record.bridge_jobs.clear();
    record.local_vpm.reset();
    record.snapshot = oc::BuildSnapshotEvidenceV01{"material-p1-recovery", true, false, std::nullopt};
    record.result_code = "qor.task.interrupted";
    // The prefix tells which extraction folders belong to the run. "p1-import-0" starts with it;
    // "p1-r2-import-0", from a later attempt at the same plan, does not.
    marker = {project.string(), "p1-import-", record, folder_of(project)};
    put_text(marker_file, codec::encode_text(marker));
  }
  // Device and inode tell one folder from another put at the same path. EXPECT is used because an
  // ASSERT needs a function that returns nothing.
  static bridge::MaterialRunFolder folder_of(const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  // Called without an instance id and without a place for kept copies, so both of those parameters
  // take their defaults.
  std::optional<Value> settle() {
    return settle_interrupted_material_run(orchestrator::store_folder_at(records), "task-1", "2025-06-01T12:00:00.000Z");
  }
  // The record settle stores: the marker's, completed now.
  oc::BuildRecordV01 settled_record() const {
    oc::BuildRecordV01 record = marker.record;
    record.completed_at = "2025-06-01T12:00:00.000Z";
    return record;
  }
  // Leaves out the marker folder, which lies among the records, and gives an empty list when the
  // records folder itself is not there.
  std::vector<std::string> stored_records() const {
    std::vector<std::string> names;
    if (fs::exists(records))
      for (const auto& entry : fs::directory_iterator(records))
        if (entry.path().filename() != "in-flight") names.push_back(entry.path().filename().string());
    return names;
  }
};

constexpr std::string_view kInterrupted =
    R"({"planId":"p1","status":"failed","errorCode":"qor.task.interrupted","rollback":"failed",)"
    R"("buildRecordId":"material-p1","replayed":false})";

TEST_F(SettleFixture, AFinishedSnapshotIsNamedAndOnlyTheRunsOwnExtractionsGo) {
  // A snapshot taken to its end has its manifest, and that file is what makes it count as
  // finished.
  ASSERT_TRUE(oc::create_project_snapshot(opened(project), "material-p1-recovery", {"Assets"}));
  for (const char* name : {"p1-import-0", "p1-import-1"}) put_text(project / ".qor/imports" / name / "asset", "x");
  // Another plan's, and a later attempt's of the same plan.
  for (const char* name : {"p2-import-0", "p1-r2-import-0"}) put_text(project / ".qor/imports" / name / "asset", "x");

  const auto result = settle();
  ASSERT_TRUE(result);
  EXPECT_EQ(compact(*result), kInterrupted);
  auto stored = oc::read_build_record_v01(orchestrator::store_folder_at(records), "material-p1");
  ASSERT_TRUE(stored) << stored.error().message;
  // The snapshot is still named in the stored record, so a later rollback can be pointed at it.
  EXPECT_EQ(*stored, settled_record());
  EXPECT_TRUE(fs::is_regular_file(snapshot / "manifest.json"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(project / ".qor/imports")) left.push_back(entry.path().filename());
  // A directory listing comes in no fixed order.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"p1-r2-import-0", "p2-import-0"}));
  // Asks about the name itself without following a link, so that a dangling link left there would
  // also count as still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker_file)));
  // Settled once: a second look finds nothing left to settle.
  EXPECT_FALSE(settle());
}

// The records folder lies in the data folder: a link planted in its place
// leads nowhere. What the link reaches is never read, and a file there that
// is no marker (the user's note under the marker's name) is not removed as
// an unreadable marker would be.
TEST_F(SettleFixture, ALinkAtTheRecordsFolderIsNotFollowed) {
  const fs::path users = dir / "users-folder";
  put_text(users / "records/in-flight/task-1.json", "the user's note");
  // SetUp has put a valid marker in the real folder; the folder goes entirely, so that the link
  // can take its name.
  fs::remove_all(records);
  fs::create_directory_symlink(users / "records", records);

  EXPECT_FALSE(settle());
  EXPECT_EQ(test_support::read_file(users / "records/in-flight/task-1.json"), "the user's note");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(users / "records")) names.push_back(entry.path().filename());
  // The listing shows that no record was written through the link either.
  EXPECT_EQ(names, std::vector<std::string>{"in-flight"});
}

// A kill before the snapshot was whole: a folder cut off before its manifest,
// or none yet. What stands at the manifest's name must be a file.
TEST_F(SettleFixture, AnUnfinishedSnapshotIsRemovedAndNotNamed) {
  struct Case {
    std::string name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"no snapshot folder yet", [] {}},
      {"files copied, no manifest", [&] { put_text(snapshot / "Assets/mine.txt", "the user's"); }},
      {"a folder at the manifest's name", [&] { fs::create_directories(snapshot / "manifest.json"); }},
      {"a link at the manifest's name",
       [&] {
         // The target exists and is a regular file, so a check that followed the link would take
         // this snapshot for a finished one.
         put_text(dir / "elsewhere.json", "{}");
         fs::create_directories(snapshot);
         fs::create_symlink(dir / "elsewhere.json", snapshot / "manifest.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with empty records. The record of the case before would otherwise be kept
    // as it is under the same id, and this case's own would not be seen.
    fs::remove_all(records);
    put_text(marker_file, codec::encode_text(marker));
    c.leave();
    const auto result = settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(compact(*result), kInterrupted);
    oc::BuildRecordV01 expected = settled_record();
    // An unfinished snapshot cannot be restored from, so the record must not offer it; the rest
    // equals the marker's record.
    expected.snapshot.reset();
    auto stored = oc::read_build_record_v01(orchestrator::store_folder_at(records), "material-p1");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker_file)));
    EXPECT_EQ(test_support::read_file(project / "Assets/mine.txt"), "the user's");
  }
  // Removing the snapshot folder removes the link in it, not the file the link points to.
  EXPECT_EQ(test_support::read_file(dir / "elsewhere.json"), "{}");
}

// Only the folder the run held is settled, and under its lock. What stands
// at the project's name otherwise (the user's backup of the project put
// there, another project, nothing) is left as it is; so is the run's own
// folder while someone else holds it, and a project the marker names no
// folder of. The record names the run's snapshot as the marker does, so
// that a rollback finds it once the run's folder is back.
TEST_F(SettleFixture, OnlyTheFolderTheRunHeldIsSettledUnderItsLock) {
  struct Case {
    std::string name;
    std::function<void()> act;
  };
  const fs::path real = dir / "Avatar-real";
  // Declared outside the cases so that the lock taken in one of them outlives that call and is
  // still held while settle runs.
  std::optional<pm::ProjectLock> other_holder;
  const std::vector<Case> cases = {
      {"a backup put at the name",
       [&] {
         // The run's own folder keeps its inode under the new name. The copy has the same path and
         // nearly the same files but another inode, and that is all that tells them apart.
         fs::rename(project, real);
         fs::copy(real, project, fs::copy_options::recursive);
         fs::remove_all(project / ".qor/snapshots");
       }},
      {"nothing at the name", [&] { fs::rename(project, real); }},
      {"the run's folder held by another",
       [&] {
         auto lock = pm::acquire_project_lock(support::RootName::named(project),
                                              pm::LockHolder{"provider", "default", 1, "another", "t"});
         ASSERT_TRUE(lock);
         other_holder.emplace(std::move(*lock));
       }},
      {"a marker that names no folder",
       [&] {
         bridge::MaterialRunMarker old = marker;
         // With no device and inode to compare, no folder can be recognised as the run's, so the
         // project is left alone although it is the right one.
         old.project_folder.reset();
         put_text(marker_file, codec::encode_text(old));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    fs::remove_all(real);
    put_text(marker_file, codec::encode_text(marker));
    // Cut off in the middle of the snapshot, an extraction made.
    put_text(snapshot / "Assets/mine.txt", "the user's");
    put_text(project / ".qor/imports/p1-import-0/asset", "x");
    // Taken before the case moves anything, as the value to fall back on when no folder is left at
    // the project's name.
    const auto before = test_support::tree_contents(project);
    c.act();
    const fs::path at_name = fs::exists(project) ? project : fs::path();
    // Taken again after the case has acted, because the backup has had its snapshots removed and
    // no longer equals the first listing.
    const auto found = at_name.empty() ? before : test_support::tree_contents(project);
    test_support::StderrCapture capture;
    const auto result = settle();
    const std::string err = capture.text();
    ASSERT_TRUE(result);
    EXPECT_EQ(compact(*result), kInterrupted);
    auto stored = oc::read_build_record_v01(orchestrator::store_folder_at(records), "material-p1");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, settled_record());
    if (!at_name.empty()) {
      EXPECT_EQ(test_support::tree_contents(project), found);
    } else {
      // With nothing at the name, settling must not create a folder there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
    }
    // The run's own folder is wherever the case has left it: moved aside, or still in its place.
    const fs::path runs = fs::exists(real) ? real : project;
    EXPECT_TRUE(fs::exists(runs / ".qor/snapshots/material-p1-recovery/Assets/mine.txt"));
    EXPECT_TRUE(fs::exists(runs / ".qor/imports/p1-import-0/asset"));
    // The same words are expected in all four cases, the one where the folder is right but locked
    // by another included.
    EXPECT_NE(err.find("QOR provider: the project of interrupted task task-1 is not the folder its run held"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker_file)));
    // Given back only after settle has been checked, and before the next case, which needs the
    // project free again.
    if (other_holder) {
      ASSERT_TRUE(pm::release_project_lock(std::move(*other_holder)));
      other_holder.reset();
    }
    if (fs::exists(real)) {
      fs::remove_all(project);
      fs::rename(real, project);
    }
    // Clears the snapshot and the extraction of this case, so that the next one plants its own
    // from nothing.
    fs::remove_all(project / ".qor");
    // Read again from the folder now at the name, so the next marker fits it. Renaming there and
    // back does not change the two numbers.
    marker.project_folder = folder_of(project);
  }
}

// The run was cut off after its install kept the user's copy, before its
// record named it: the settle names the copy in its result and in its
// error's params, and the copy's marker goes only once the caller lets go
// of what the stored answer named, never while another holds the project.
TEST_F(SettleFixture, ACopyKeptButNotNamedIsNamedAndLetGoOfOnlyOnceFree) {
  const fs::path keep = project / ".qor/kept-packages";
  put_text(keep / "copy-abc123/com.user.mine/Runtime/mine.cs", "// the user's\n");
  // The marker lies beside the copy, not in it, and says which package was kept and under what
  // entry. While it exists, the copy counts as not yet named to the user.
  put_text(keep / "copy-abc123.unnamed", R"({"packageId":"com.user.mine","entry":"com.user.mine"})");
  const auto kept = test_support::tree_contents(keep / "copy-abc123");
  NamedKeptCopies named;
  TaskCompletion completion;
  completion.error = app_error_new("qor.task.interrupted", oc::ErrorCategory::external_failure,
                                   "errors.task.interrupted", "corr-1");
  // The last argument collects what was named. The caller hands it on once the answer is stored,
  // so that a crash in between leads to a second naming instead of none.
  completion.result =
      settle_interrupted_material_run(orchestrator::store_folder_at(records), "task-1", "2025-06-01T12:00:00.000Z", {},
                                      &named);
  ASSERT_TRUE(completion.result);
  const std::string list =
      R"([{"packageId":"com.user.mine","folder":")" + (keep / "copy-abc123/com.user.mine").string() + R"("}])";
  // The expected text is the plain interrupted result with its closing brace cut off, the list
  // added as the last key and the brace put back.
  EXPECT_EQ(compact(*completion.result),
            std::string(kInterrupted).substr(0, kInterrupted.size() - 1) + R"(,"keptCopies":)" + list + "}");
  name_kept_copies_in_error(completion);
  ASSERT_TRUE(completion.error->params);
  // The parameter is the list written as one JSON text, not a structured value, and the same
  // characters as in the result.
  EXPECT_EQ(completion.error->params->at("keptCopies"), oc::ParamValue{list});
  // Naming alone does not remove the marker: at this point nothing has been stored that a reader
  // could see.
  EXPECT_TRUE(fs::exists(keep / "copy-abc123.unnamed"));

  {
    auto other = pm::acquire_project_lock(support::RootName::named(project),
                                          pm::LockHolder{"provider", "default", 1, "another", "t"});
    ASSERT_TRUE(other);
    // The call takes the names by move, so they are spent even though it could not take the lock;
    // the second call below therefore gets its own.
    let_go_of_named_kept_copies(std::move(named));
    EXPECT_TRUE(fs::exists(keep / "copy-abc123.unnamed")) << "dropped while another held the project";
    ASSERT_TRUE(pm::release_project_lock(std::move(*other)));
  }
  // The places are relative to the opened project folder, while the result shown to the user has
  // the full path.
  let_go_of_named_kept_copies({opened(project), {".qor/kept-packages/copy-abc123/com.user.mine"}});
  EXPECT_FALSE(fs::exists(keep / "copy-abc123.unnamed"));
  // Letting go removes the marker alone; the user's files in the copy stay as they were.
  EXPECT_EQ(test_support::tree_contents(keep / "copy-abc123"), kept);
}

// The run wrote its own record before the kill came: that record tells what
// the run did, and it stays as it was written.
TEST_F(SettleFixture, ARecordAlreadyStoredUnderTheIdIsKept) {
  ASSERT_TRUE(oc::create_project_snapshot(opened(project), "material-p1-recovery", {"Assets"}));
  oc::BuildRecordV01 own = settled_record();
  // Three fields are made to differ from what settle would write, so an overwritten record could
  // not go unnoticed.
  own.status = oc::BuildStatus::succeeded;
  own.completed_at = "2025-06-01T11:00:00.000Z";
  own.result_code = "qor.material.succeeded";
  ASSERT_TRUE(oc::write_build_record_v01(orchestrator::store_folder_at(records), own));
  const std::string bytes = test_support::read_file(records / "material-p1.json");

  const auto result = settle();
  ASSERT_TRUE(result);
  // The returned result tells of the interrupted task and does not follow the stored record, which
  // says succeeded here.
  EXPECT_EQ(compact(*result), kInterrupted);
  EXPECT_EQ(test_support::read_file(records / "material-p1.json"), bytes);
  EXPECT_EQ(stored_records(), (std::vector<std::string>{"material-p1.json"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker_file)));
}

// A name taken by what is not a record (the temporary file of a record write
// the kill cut short, a folder) refuses the write as a stored record would:
// nothing is named that cannot be read, and the marker stays.
TEST_F(SettleFixture, ARecordThatCannotBeWrittenIsSaidAndTheMarkerKept) {
  struct Case {
    std::string name;
    fs::path taken;
    bool folder;
    // A part of the message that must appear, so that the maintainer reading standard error learns
    // which name was in the way.
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the temporary file of a cut-off write", records / ".material-p1.tmp", false, ".material-p1.tmp"},
      {"a folder at the record's name", records / "material-p1.json", true, "material-p1.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    put_text(marker_file, codec::encode_text(marker));
    if (c.folder) fs::create_directories(c.taken);
    else put_text(c.taken, "{\"schemaVer");
    test_support::StderrCapture capture;
    const auto result = settle();
    const std::string err = capture.text();
    // The text after << is built only when the check fails, and then there is a result to read.
    EXPECT_FALSE(result) << compact(*result);
    EXPECT_TRUE(err.starts_with("QOR provider: the record of interrupted task task-1 could not be written: ")) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    // The marker is the only trace of the run as long as no record exists, so it has to stay for a
    // later start to try again.
    EXPECT_TRUE(fs::is_regular_file(marker_file));
    EXPECT_FALSE(oc::read_build_record_v01(orchestrator::store_folder_at(records), "material-p1"));
  }
}

// A marker that does not say which run it was settles nothing and is
// removed; one that is no file is left where it is, unread, without waiting.
TEST_F(SettleFixture, AMarkerThatIsNotAMarkerSettlesNothing) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    // True for a regular file that cannot be used as a marker, false for a name that holds
    // something other than a file.
    bool removed;
  };
  // Gives back a function that writes the text later. The text is captured by copy because the
  // outer call has ended by the time the case is run.
  const auto text = [&](std::string bytes) { return [&, bytes] { put_text(marker_file, bytes); }; };
  auto bad_id = marker;
  // The id becomes a file name in the records folder; this one would lead to the folder above it.
  bad_id.record.record_id = "../material-p1";
  auto no_id = marker;
  no_id.record.record_id.clear();
  const std::vector<Case> cases = {
      {"cut off", text(codec::encode_text(marker).substr(0, 40)), true},
      {"not an object", text("[]"), true},
      {"no record", text(R"({"projectRoot":"/p","importPrefix":"p1-import-"})"), true},
      {"a record id that is a path", text(codec::encode_text(bad_id)), true},
      {"an empty record id", text(codec::encode_text(no_id)), true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker_file.c_str(), 0600), 0); }, false},
      {"a link to a marker",
       [&] {
         // The target is a complete, valid marker, so it is the link alone that makes settle
         // refuse it.
         put_text(dir / "a-marker.json", codec::encode_text(marker));
         fs::create_symlink(dir / "a-marker.json", marker_file);
       },
       false},
  };
  // A finished snapshot and an extraction of this run are in place, so a settle that went on in
  // spite of the bad marker would change the project or store a record.
  ASSERT_TRUE(oc::create_project_snapshot(opened(project), "material-p1-recovery", {"Assets"}));
  put_text(project / ".qor/imports/p1-import-0/asset", "x");
  const auto project_before = test_support::tree_contents(project);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    // The FIFO and the link need the folder to exist already; only put_text makes it by itself.
    fs::create_directories(marker_file.parent_path());
    c.plant();
    EXPECT_FALSE(settle());
    // Looks at the name without following it, so the link counts as present whatever it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(marker_file)), !c.removed);
    EXPECT_EQ(stored_records(), std::vector<std::string>{});
    EXPECT_EQ(test_support::tree_contents(project), project_before);
  }
  fs::remove_all(records);
  EXPECT_FALSE(settle()) << "no marker at all";
  // Looking for a marker must not create the records folder as a side effect.
  EXPECT_FALSE(fs::exists(records));
}

}  // namespace
}  // namespace qor::host::material_plan_task_test
