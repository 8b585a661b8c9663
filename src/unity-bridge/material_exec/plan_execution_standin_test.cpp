// Material plan execution against the stand-in editor in temporary
// projects: real packages, snapshots, restores and build records; the VPM
// backend scripted.

#include "unity-bridge/material_exec/plan_execution.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "orchestrator/process/runner.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "support/digest.h"
#include "support/expansion_bound.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/material_intake.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::bridge::plan_execution_standin_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::MaterialIntakeStepKind;
using Step = MaterialIntakeStepKind;
using Steps = std::vector<MaterialIntakeStepKind>;
using Texts = std::vector<std::string>;
using testing::TarEntry;

// The stand-in's fingerprint of a project with no scene.
const std::string kFingerprint = "v1:" + support::sha256_hex("|unsaved");

// Makes the parent folders first, so a test can name a file anywhere under a project, and
// truncates, so a second write replaces the file. damage_snapshot relies on that to change a file
// already in a snapshot.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The stand-in needs the editor package's entry scripts to answer.
void make_unity_project(const fs::path& root) {
  for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
    write_text(root / "Packages" / "com.nw-d.qor" / script, "// entry\n");
  // The version in this text is what the direct run's record must give back as
  // unity_editor_version.
  write_text(root / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  fs::create_directories(root / "Assets");
}

// Records every command and runs it in the stand-in; `after` sees each
// command once it has run.
class RecordingRunner final : public BridgeCommandRunner {
 public:
  BridgeRunner real;
  // The bridge interface makes run const, so the log has to be mutable. Tests read the command ids
  // from here and clear it between runs when only the later run counts.
  mutable std::vector<BridgeCommand> sent;
  std::function<void(const BridgeCommand&)> after;
  BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const override {
    sent.push_back(command);
    auto outcome = real.run(project, command);
    if (after) after(command);
    return outcome;
  }
};

// Creates projects the way the backend would (the entry scripts included);
// a scripted error fails the call.
class ScriptedVpm final : public MaterialVpm {
 public:
  // One text per call, in call order, logged before any scripted failure, so a refused call shows
  // up too. "create" and "resolve" add the paths they were given.
  mutable Texts calls;
  // The artifact folder that register_local_package saw. apply_install copies from it, so
  // registering has to come first.
  mutable fs::path registered;
  // The keys are the bare words passed to failure: "register", "preview", "apply", "create" and
  // "resolve". A call without an entry succeeds.
  std::map<std::string, orchestrator::AppErrorV1> errors;  // call name -> error
  // What a resolve that succeeds as a call still reports as not resolved, as package and code;
  // empty means that everything resolved.
  std::vector<std::pair<std::string, std::string>> unresolved;
  std::function<void()> on_create;

  std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(const support::BeneathDir& artifacts,
                                                                                 const support::RootName&,
                                                                                 const std::string& below) const override {
    calls.push_back("register");
    // Kept for apply_install: the package folder is `below` inside the artifact folder.
    registered = artifacts.path() / below;
    if (auto failed = failure("register"); !failed) return std::unexpected(failed.error());
    return RegistrationHold();
  }
  std::expected<std::string, orchestrator::AppErrorV1> preview_install(const support::BeneathDir&,
                                                                       const std::string&) const override {
    calls.push_back("preview");
    if (auto e = failure("preview"); !e) return std::unexpected(e.error());
    // A fixed digest is enough, because apply_install here ignores the one it is handed.
    return "digest-1";
  }
  // Installs the registered folder as the package, as the backend would.
  std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir& project,
                                                                    const std::string& id,
                                                                    const std::string&) const override {
    calls.push_back("apply");
    if (auto e = failure("apply"); !e) return std::unexpected(e.error());
    // The copy puts real package files under Packages/<id>, so the validation that follows has
    // assets to find in the project. The empty result below says that no copies of the user's were
    // kept.
    fs::copy(registered, project.path() / "Packages" / id, fs::copy_options::recursive);
    return {};
  }
  std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName& parent, const std::string& name,
                                                               const support::BeneathDir*) const override {
    // Logs the parent and the name apart, which shows how the target's root was split:
    // <dir>/work/Kitsune gives "create <dir>/work Kitsune".
    calls.push_back("create " + parent.path().string() + " " + name);
    // The types match here, so the failed result is returned as it is; the calls that return a
    // value have to wrap the error again.
    if (auto e = failure("create"); !e) return e;
    make_unity_project(parent.path() / name);
    if (on_create) on_create();
    return {};
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1> resolve_project(
      const support::BeneathDir& project) const override {
    calls.push_back("resolve " + project.path().string());
    if (auto e = failure("resolve"); !e) return std::unexpected(e.error());
    return unresolved;
  }

 private:
  // Turns the scripted table into a result: the error stored under `name`, or success when there
  // is none. Looking it up on each call lets a test add errors after the fixture is built.
  std::expected<void, orchestrator::AppErrorV1> failure(const std::string& name) const {
    if (auto found = errors.find(name); found != errors.end()) return std::unexpected(found->second);
    return {};
  }
};

// Builds a backend error in which only the code and the optional "reason" parameter vary, since
// those are the parts the provisioning cases look for in the failure text.
orchestrator::AppErrorV1 vpm_error(std::string code, std::optional<std::string> reason = std::nullopt) {
  auto error = orchestrator::app_error_new(code, orchestrator::ErrorCategory::external_failure, "errors.vpm.x",
                                           "corr-vpm");
  if (reason) error = orchestrator::app_error_with_param(std::move(error), "reason", *reason);
  return error;
}

// One temporary world for a run: a source folder with two packages, a project, a record store and
// an approved plan. Members initialise in the order they are declared, so `dir` must stay first,
// `root` above `target`, and `dir` is also removed last. The runner and the VPM backend are shared
// with `context`, so a test can rescript them after construction and the run sees the change.
struct Fixture {
  test_support::TempDir dir;
  fs::path source = dir / "source";
  fs::path root = dir / "work" / "Kitsune";
  TargetProject target{"proj-1", testing::root_named(root)};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ScriptedVpm> vpm = std::make_shared<ScriptedVpm>();
  MaterialPipelineContext context;
  ApprovedMaterialPlan approved;
  CancelFlag cancel = support::new_cancel_flag();

  // With `provisioned` false the root is left as an empty folder, so the plan built at the end has
  // to include provisioning. The packages must be written before plan(), which inspects them.
  explicit Fixture(bool provisioned = true,
                   orchestrator::MaterialEntryMode mode = orchestrator::MaterialEntryMode::direct_unity_package) {
    runner->real.editor_path = testing::standin_program();
    runner->real.time_limit = {60, 0};
    runner->real.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    context.bridge_runner = runner;
    context.packages = vpm;
    // Nothing in the setup creates this folder. Tests take its absence after a run as proof that
    // no record was written.
    context.records = orchestrator::store_folder_at(dir / "records");
    context.data_folder = testing::root_named(dir.path());
    // A fixed time keeps the clock from making any difference between runs.
    context.clock = [] { return std::string("2026-12-18T01:02:03.456Z"); };
    if (provisioned) make_unity_project(root);
    else fs::create_directories(root);
    fs::create_directories(source);
    package("avatar", {"Assets/Kitsune/body.fbx", "Assets/Kitsune/tex.png"});
    package("outfit", {"Assets/Coat/coat.prefab"});
    plan(mode);
  }
  // Writes a real archive with a pathname and an asset entry for each path, under a made-up guid:
  // the fixture's avatar package gets avatar0/pathname, avatar0/asset, avatar1/pathname and
  // avatar1/asset. Calling it again with the same name replaces the package, which is how a test
  // changes the source after planning.
  void package(const std::string& name, const Texts& paths) {
    std::vector<TarEntry> entries;
    int n = 0;
    for (const auto& p : paths) {
      // The index keeps the guids of one package apart and the package name keeps them apart
      // between packages.
      const std::string guid = name + std::to_string(n++);
      entries.push_back({guid + "/pathname", p});
      entries.push_back({guid + "/asset", "data of " + p});
    }
    testing::write_unitypackage(source / (name + ".unitypackage"), entries);
  }
  // Returns void because the ASSERT macros can only leave a void function. It inspects the source
  // as it is now, so changes made to the packages later count as drift against this plan.
  void plan(orchestrator::MaterialEntryMode mode) {
    auto inspected = inspect_material_source(testing::root_named(source), "corr-1");
    ASSERT_TRUE(inspected) << inspected.error().code;
    auto plan = build_material_intake_plan(mode, target.project_id, kFingerprint, *inspected, target.root, "corr-1");
    ASSERT_TRUE(plan) << plan.error().code;
    approved = {*plan, orchestrator::RiskChoice::not_required, "corr-1"};
  }
  // Passes no journal, so the default empty one is used. It may be called more than once on one
  // fixture: the project, the records and the snapshots stay, and that is what the replay and
  // later-attempt tests build on.
  MaterialExecution run() {
    return execute_material_plan(context, approved, testing::root_named(source), target,
                                 testing::root_named(dir / "artifacts"), cancel);
  }
  const std::string& plan_id() const { return approved.plan.plan_id; }
  std::string record_id(int attempt = 1) const { return material_build_record_id(plan_id(), attempt); }
  // Uses EXPECT and falls back to an empty record, since ASSERT cannot be used in a function that
  // returns a value. A missing record is reported with its id and the caller's checks then fail
  // without reading an absent value.
  orchestrator::BuildRecordV01 record(const std::string& id) const {
    auto read = orchestrator::read_build_record_v01(context.records, id);
    EXPECT_TRUE(read) << id;
    return read ? *read : orchestrator::BuildRecordV01{};
  }
  Texts sent_ids() const {
    Texts out;
    for (const auto& c : runner->sent) out.push_back(c.command_id);
    return out;
  }
  // A stand-in answer for one command id.
  void scenario(const std::string& command_id, const std::string& json) {
    write_text(root / ".qor" / "standin" / (command_id + ".json"), json);
  }
  // Takes the full snapshot id, which for a run is its build record id followed by "-recovery".
  fs::path snapshot(const std::string& id) const { return root / ".qor" / "snapshots" / id; }
};

// The steps of a direct plan on a project that already exists: no provisioning and no VPM step
// between the snapshot and the validation.
const Steps kDirectSteps = {Step::verify_source, Step::create_snapshot, Step::import_unity_packages,
                            Step::validate_minimum_structure, Step::write_build_record};

// Checks one full run field by field, then runs the same fixture again, so the replay meets
// exactly the record the first run wrote.
TEST(PlanExecutionStandin, DirectRunRecordsItsEvidenceAndAReplayDoesNothing) {
  Fixture f;
  // This choice is what brings UserSettings into the snapshot; the layout file written next gives
  // that scope something to copy.
  f.approved.risk_choice = orchestrator::RiskChoice::snapshot_and_continue;
  write_text(f.root / "UserSettings" / "Layouts" / "default.dwlt", "layout");
  const auto r = f.run();
  EXPECT_EQ(r.status, MaterialRunStatus::succeeded);
  EXPECT_EQ(r.rollback, RollbackOutcome::not_needed);
  EXPECT_EQ(r.error_code, std::nullopt);
  EXPECT_EQ(r.completed_steps, kDirectSteps);
  EXPECT_EQ(r.build_record_id, f.record_id());
  EXPECT_FALSE(r.replayed);
  EXPECT_EQ(r.correlation_id, "corr-1");
  EXPECT_TRUE(fs::exists(f.root / "Assets/Coat/coat.prefab"));
  EXPECT_TRUE(fs::exists(f.snapshot(f.record_id() + "-recovery") / "UserSettings"));

  const auto record = f.record(f.record_id());
  EXPECT_EQ(record.status, orchestrator::BuildStatus::succeeded);
  EXPECT_EQ(record.result_code, "qor.material.succeeded");
  EXPECT_EQ(record.task_id, "corr-1");
  EXPECT_EQ(record.correlation_id, "corr-1");
  EXPECT_EQ(record.plan_hash, f.approved.plan.plan_hash);
  EXPECT_EQ(record.risk_choice, orchestrator::RiskChoice::snapshot_and_continue);
  EXPECT_EQ(record.project_id, "proj-1");
  EXPECT_TRUE(record.project_identity && record.project_identity->starts_with("sha256:"));
  EXPECT_EQ(record.initial_project_fingerprint, kFingerprint);
  EXPECT_EQ(record.final_project_fingerprint, kFingerprint);
  EXPECT_EQ(record.unity_editor_version, "2022.3.22f1");
  // Verified, no restore attempted, and therefore no restore outcome at all rather than a false
  // one.
  EXPECT_EQ(record.snapshot,
            (orchestrator::BuildSnapshotEvidenceV01{f.record_id() + "-recovery", true, false, std::nullopt}));
  EXPECT_FALSE(record.local_vpm);
  ASSERT_TRUE(record.validation);
  EXPECT_EQ(record.validation->level, "minimum_structure");
  // The paths come sorted across packages, not grouped by package: the coat from "outfit" stands
  // before the two files from "avatar".
  EXPECT_EQ(record.validation->expected_assets_loaded,
            (Texts{"Assets/Coat/coat.prefab", "Assets/Kitsune/body.fbx", "Assets/Kitsune/tex.png"}));
  EXPECT_EQ(record.validation->diagnostic_codes, (Texts{"validation.minimum_structure_passed"}));
  const std::string p = f.plan_id();
  // One import command per package, numbered from 0 in plan order, then a single validation for
  // all of them.
  EXPECT_EQ(f.sent_ids(), (Texts{p + "-import-0", p + "-import-1", p + "-validate"}));
  // An ASSERT, because the next line indexes the third job and must not run on a shorter list.
  ASSERT_EQ(record.bridge_jobs.size(), 3u);
  EXPECT_EQ(record.bridge_jobs[2].operation, "ValidateAssetPaths");

  // The same plan, project and source again: nothing runs, nothing is written.
  const auto replay = f.run();
  // Compares the whole result, so a replay must report success and the old record's id, with no
  // steps, no error, no rollback and no kept copies.
  EXPECT_EQ(replay, (MaterialExecution{p, "corr-1", {}, std::nullopt, f.record_id(), true,
                                       MaterialRunStatus::succeeded, RollbackOutcome::not_needed}));
  // Still the three commands of the first run. Together with the missing attempt 2 snapshot and
  // the single file in the record folder, this shows the replay stopped before any step.
  EXPECT_EQ(f.runner->sent.size(), 3u);
  EXPECT_FALSE(fs::exists(f.snapshot(f.record_id(2) + "-recovery")));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.context.records.path()), fs::directory_iterator()), 1);
}

// Only snapshot_and_continue adds UserSettings, and it goes last. The other choices give the base
// scopes, `cancel` included.
TEST(PlanExecutionStandin, SnapshotScopesFollowTheRiskChoice) {
  const Texts base = {"Assets", "Packages", "ProjectSettings", "vpm-manifest.json"};
  Texts with_user = base;
  with_user.push_back("UserSettings");
  for (auto [choice, scopes] : std::vector<std::pair<orchestrator::RiskChoice, Texts>>{
           {orchestrator::RiskChoice::snapshot_and_continue, with_user},
           {orchestrator::RiskChoice::continue_, base},
           {orchestrator::RiskChoice::cancel, base},
           {orchestrator::RiskChoice::not_required, base}}) {
    // The plan itself stays empty: the scopes must follow from the risk choice alone.
    ApprovedMaterialPlan approved;
    approved.risk_choice = choice;
    EXPECT_EQ(snapshot_scopes(approved), scopes);
  }
}

// Each case uses up attempt 1 in a different way, then one run must succeed as attempt 2 and carry
// that number in its record id, snapshot id and import commands.
TEST(PlanExecutionStandin, LaterAttemptsTakeTheNextIdEverywhere) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> before;  // leaves attempt 1 taken
    std::string project_id;
  };
  const std::vector<Case> cases = {
      {"after a failed run",
       [](Fixture& f) {
         f.scenario(f.plan_id() + "-validate", R"({"result": {"status": "failed"}})");
         ASSERT_EQ(f.run().status, MaterialRunStatus::failed);
         // The validation command has the same id in each attempt, so the scripted failure has to
         // be removed or the second run would fail on it too.
         fs::remove(f.root / ".qor" / "standin" / (f.plan_id() + "-validate.json"));
       },
       "proj-1"},
      {"after a success for another project",
       [](Fixture& f) {
         Fixture other;
         // Both fixtures now write to one record store while keeping their own projects. The other
         // run leaves a successful record for "proj-1" under the shared plan id.
         other.context.records = f.context.records;
         // The case only means something if both fixtures, in different temporary folders, arrive
         // at the same plan id.
         ASSERT_EQ(other.approved.plan.plan_id, f.plan_id());
         ASSERT_EQ(other.run().status, MaterialRunStatus::succeeded);
       },
       "proj-2"},
      {"after a run that snapshotted but wrote no record",
       [](Fixture& f) { fs::create_directories(f.snapshot(f.record_id() + "-recovery") / "Assets"); }, "proj-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Changed after the plan was built, so the plan id stays the same and only the target differs.
    // With "proj-2" the stored success for "proj-1" must not count as a replay.
    f.target.project_id = c.project_id;
    c.before(f);
    // Drops the commands of the first attempt, so the list below holds only those of the second.
    f.runner->sent.clear();
    const auto r = f.run();
    EXPECT_EQ(r.status, MaterialRunStatus::succeeded) << r.error_code.value_or("");
    EXPECT_EQ(r.build_record_id, "material-" + f.plan_id() + "-attempt2");
    const std::string p = f.plan_id();
    // The imports carry "-r2" and the validation does not, which is why a stored answer for the
    // validation would be met again.
    EXPECT_EQ(f.sent_ids(), (Texts{p + "-r2-import-0", p + "-r2-import-1", p + "-validate"}));
    EXPECT_EQ(f.record(f.record_id(2)).snapshot->snapshot_id, "material-" + p + "-attempt2-recovery");
    EXPECT_TRUE(fs::is_directory(f.snapshot("material-" + p + "-attempt2-recovery")));
  }
}

TEST(PlanExecutionStandin, AnUnreadableRecordEndsTheSearch) {
  Fixture f;
  // The file has the name of attempt 1's record but cannot be parsed, so it is neither a success
  // to replay nor a failed attempt to step over.
  write_text(f.context.records.path() / (f.record_id() + ".json"), "{ not a record");
  const auto r = f.run();
  // Its id is taken: the write of the new record meets the file.
  EXPECT_EQ(r.status, MaterialRunStatus::failed);
  EXPECT_TRUE(r.error_code->starts_with("qor.material.record_failed: ")) << *r.error_code;
  EXPECT_TRUE(fs::is_directory(f.snapshot(f.record_id() + "-recovery")));
  EXPECT_EQ(r.build_record_id, std::nullopt);
  // The import and the validation had succeeded, so a record that cannot be written does not undo
  // them.
  EXPECT_EQ(r.rollback, RollbackOutcome::not_needed);
  EXPECT_TRUE(fs::exists(f.root / "Assets/Coat/coat.prefab"));  // left changed
  // The next run passes over the id whose snapshot is there.
  EXPECT_EQ(f.run().build_record_id, f.record_id(2));
}

TEST(PlanExecutionStandin, EarlyEndsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    MaterialRunStatus status;
    std::string code;
    Steps steps;
  };
  // The cases stop ever later. A flag set beforehand ends the run with no step done; a changed
  // package fails the source check itself; a plan id with a space passes that check, but the
  // snapshot id derived from it is refused, so verify_source is listed.
  const std::vector<Case> cases = {
      {"cancelled before the source check", [](Fixture& f) { support::set_cancel_flag(f.cancel); },
       MaterialRunStatus::cancelled, "qor.material.cancelled", {}},
      {"source changed", [](Fixture& f) { f.package("outfit", {"Assets/Coat/other.prefab"}); },
       MaterialRunStatus::failed, "qor.material.source_drift", {}},
      {"snapshot refused",
       [](Fixture& f) { f.approved.plan.plan_id = "bad id"; },
       MaterialRunStatus::failed, "qor.material.snapshot_failed: invalid identifier", {Step::verify_source}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const auto r = f.run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.rollback, RollbackOutcome::not_needed);
    EXPECT_EQ(r.completed_steps, c.steps);
    EXPECT_EQ(r.build_record_id, std::nullopt);
    EXPECT_TRUE(f.runner->sent.empty());
    // Not even the record folder is made, since these runs end before a snapshot exists.
    EXPECT_FALSE(fs::exists(f.context.records.path()));
  }
}

// A source past the expansion bound, or a direct import that would not fit
// on the project's disk, is refused before the snapshot: the project is
// never touched.
TEST(PlanExecutionStandin, ExtractionsPastTheirBoundEndBeforeTheSnapshot) {
  // Makes a disk probe that reports the same free space for whatever path it is asked about, so
  // the result does not depend on the machine running the test.
  const auto disk_of = [](std::uint64_t free) {
    return [free](const fs::path&) { return std::optional<std::uint64_t>(free); };
  };
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string code;  // the start of the failure text
  };
  const std::vector<Case> cases = {
      {"a package turned into a bomb",
       [](Fixture& f) {
         // Zeros compress to almost nothing, so an asset one byte past the floor is enough to
         // break the expansion bound. The path is the one planned; only the size is out of bounds.
         testing::write_unitypackage(f.source / "outfit.unitypackage",
                                     {{"g1/pathname", "Assets/Coat/coat.prefab"},
                                      {"g1/asset", std::string(support::EXPANSION_RATIO_FLOOR + 1, '\0')}});
       },
       "qor.material.archive_invalid"},
      {"the project's disk is nearly full",
       [&](Fixture& f) { f.context.disk_space = disk_of(platform::DISK_HEADROOM_BYTES + 10); },
       "qor.material.archive_invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    // Taken after arrange and compared after the run, so any file the run left in the project,
    // under .qor as well, would show.
    const auto before = testing::tree(f.root);
    const auto r = f.run();
    EXPECT_EQ(r.status, MaterialRunStatus::failed);
    EXPECT_TRUE(r.error_code && r.error_code->starts_with(c.code)) << r.error_code.value_or("");
    EXPECT_EQ(r.rollback, RollbackOutcome::not_needed);
    EXPECT_TRUE(r.completed_steps.empty());
    EXPECT_TRUE(f.runner->sent.empty());
    EXPECT_EQ(testing::tree(f.root), before);
    EXPECT_FALSE(fs::exists(f.context.records.path()));
  }
  Fixture f;
  // Ten bytes above the headroom, which is less than the first package needs, so the text names
  // avatar.unitypackage and the second package is not reached.
  f.context.disk_space = disk_of(platform::DISK_HEADROOM_BYTES + 10);
  // Both sides are cut to 100 bytes. The code with its colon and space takes 30 of them, which
  // leaves 70 for the package path and the start of the reason.
  EXPECT_EQ(f.run().error_code.value_or("").substr(0, 100),
            ("qor.material.archive_invalid: " + (f.source / "avatar.unitypackage").string() +
             ": archive does not fit on the project's disk: ")
                .substr(0, 100));
  // With room enough the same run goes through.
  Fixture roomy;
  // The shift is done in 64 bits because 2^40 does not fit in a 32-bit int.
  roomy.context.disk_space = disk_of(std::uint64_t{1} << 40);
  EXPECT_EQ(roomy.run().status, MaterialRunStatus::succeeded);
}

// A snapshot file of the run changed after it was taken: the restore refuses
// it before it touches the project.
void damage_snapshot(const Fixture& f) {
  // The test must have put Assets/mine.txt in the project before the run, so that the snapshot
  // holds it. It applies to attempt 1 only.
  write_text(f.snapshot(f.record_id() + "-recovery") / "Assets" / "mine.txt", "not what was taken");
}

// After the snapshot each ending, cancelled or failed, must try one restore and still write a
// record. The cases differ in what goes wrong and in whether the restore works.
TEST(PlanExecutionStandin, FailuresAfterTheSnapshotRestoreAndRecord) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    MaterialRunStatus status;
    RollbackOutcome rollback;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"cancelled before validation",
       [](Fixture& f) {
         // Waits for the second and last import, so the flag is first seen between the imports and
         // the validation, when there are changes to undo.
         f.runner->after = [&f](const BridgeCommand& c) {
           if (c.command_id == f.plan_id() + "-import-1") support::set_cancel_flag(f.cancel);
         };
       },
       MaterialRunStatus::cancelled, RollbackOutcome::restored, "qor.material.cancelled"},
      {"validation reports loadedAssetPaths [1]",
       [](Fixture& f) { f.scenario(f.plan_id() + "-validate", R"({"result": {"data": {"loadedAssetPaths": [1]}}})"); },
       MaterialRunStatus::failed, RollbackOutcome::restored,
       "qor.material.bridge_failed: validate success carries no usable loadedAssetPaths evidence"},
      {"validation with loadedAssetPaths not a list",
       [](Fixture& f) {
         f.scenario(f.plan_id() + "-validate", R"({"result": {"data": {"loadedAssetPaths": "Assets/A"}}})");
       },
       MaterialRunStatus::failed, RollbackOutcome::restored,
       "qor.material.bridge_failed: validate success carries no usable loadedAssetPaths evidence"},
      {"validation with an error diagnostic",
       [](Fixture& f) {
         // The warning comes first and must be passed over: the text names v.bad, not v.warn. The
         // empty loadedAssetPaths is a valid list, so the diagnostic is the only reason to fail.
         f.scenario(f.plan_id() + "-validate",
                    R"({"result": {"diagnostics": [{"code": "v.warn", "severity": "warning", "message": "m"},
                      {"code": "v.bad", "severity": "error", "message": "m"}], "data": {"loadedAssetPaths": []}}})");
       },
       MaterialRunStatus::failed, RollbackOutcome::restored, "qor.material.bridge_failed: v.bad"},
      {"the restore fails",
       [](Fixture& f) {
         // The rejected validation starts the rollback, but the reported text is the restore's: a
         // failed rollback replaces the error that led to it.
         f.scenario(f.plan_id() + "-validate", R"({"result": {"status": "rejected"}})");
         f.runner->after = [&f](const BridgeCommand&) { damage_snapshot(f); };
       },
       MaterialRunStatus::failed, RollbackOutcome::failed,
       "qor.material.rollback_failed: restore failed: snapshot does not match its manifest"},
      {"the restore fails after a cancellation",
       [](Fixture& f) {
         // Seen before the second package.
         f.runner->after = [&f](const BridgeCommand&) {
           // Together these end as failed, not cancelled: a cancellation keeps its status only if
           // the project could be put back.
           damage_snapshot(f);
           support::set_cancel_flag(f.cancel);
         };
       },
       MaterialRunStatus::failed, RollbackOutcome::failed,
       "qor.material.rollback_failed: restore failed: snapshot does not match its manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Written before the run so that it is in the snapshot. It serves both as the file a restore
    // must bring back and as the one damage_snapshot alters.
    write_text(f.root / "Assets" / "mine.txt", "the user's");
    c.arrange(f);
    const auto r = f.run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.rollback, c.rollback);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.build_record_id, f.record_id());
    EXPECT_EQ(r.completed_steps.back(), Step::write_build_record);
    const auto record = f.record(f.record_id());
    EXPECT_EQ(record.status,
              c.status == MaterialRunStatus::cancelled ? orchestrator::BuildStatus::cancelled
                                                       : orchestrator::BuildStatus::failed);
    // The record's result code is built from the status alone, such as "qor.material.failed",
    // while the specific reason is in the error code of the result.
    EXPECT_EQ(record.result_code, std::string("qor.material.") + std::string(material_run_status_word(c.status)));
    EXPECT_EQ(record.snapshot->restore_attempted, true);
    EXPECT_EQ(record.snapshot->restore_succeeded, c.rollback == RollbackOutcome::restored);
    EXPECT_FALSE(record.validation);
    // Checked only after a successful restore: what the run imported is gone and the user's own
    // file is still there.
    if (c.rollback == RollbackOutcome::restored) {
      EXPECT_FALSE(fs::exists(f.root / "Assets/Coat/coat.prefab"));
      EXPECT_TRUE(fs::exists(f.root / "Assets/mine.txt"));
    }
  }
}

TEST(PlanExecutionStandin, ARecordThatCannotBeWrittenLeavesTheProjectChanged) {
  Fixture f;
  // A plain file where the record folder belongs makes the write fail, while the steps before it
  // are unaffected.
  write_text(f.context.records.path(), "a file, not a folder");
  const auto r = f.run();
  EXPECT_EQ(r.status, MaterialRunStatus::failed);
  EXPECT_TRUE(r.error_code->starts_with("qor.material.record_failed: ")) << *r.error_code;
  EXPECT_EQ(r.rollback, RollbackOutcome::not_needed);
  EXPECT_EQ(r.build_record_id, std::nullopt);
  // The last completed step is the validation, because a step that fails is not listed.
  EXPECT_EQ(r.completed_steps.back(), Step::validate_minimum_structure);
  EXPECT_TRUE(fs::exists(f.root / "Assets/Coat/coat.prefab"));
}

TEST(PlanExecutionStandin, BothModesProvisionedAndNot) {
  using Mode = orchestrator::MaterialEntryMode;
  // The local mode also starts with import_unity_packages, then builds, previews and installs the
  // package.
  const Steps local = {Step::import_unity_packages, Step::create_local_vpm_package, Step::preview_vpm_install,
                       Step::apply_vpm_install};
  for (auto mode : {Mode::direct_unity_package, Mode::local_reusable_vpm}) {
    for (bool provisioned : {true, false}) {
      SCOPED_TRACE(std::string(mode == Mode::direct_unity_package ? "direct" : "local") +
                   (provisioned ? ", provisioned" : ", not provisioned"));
      Fixture f(provisioned, mode);
      const auto r = f.run();
      ASSERT_EQ(r.status, MaterialRunStatus::succeeded) << r.error_code.value_or("");
      Steps steps = {Step::verify_source, Step::create_snapshot};
      if (!provisioned) steps.push_back(Step::provision_project);
      if (mode == Mode::direct_unity_package) steps.push_back(Step::import_unity_packages);
      else steps.insert(steps.end(), local.begin(), local.end());
      steps.push_back(Step::validate_minimum_structure);
      steps.push_back(Step::write_build_record);
      EXPECT_EQ(r.completed_steps, steps);

      Texts calls;
      // A project that exists needs no create or resolve call. For a new one both come before the
      // package calls, because the install needs a project to go into.
      if (!provisioned)
        calls = {"create " + (f.dir / "work").string() + " Kitsune", "resolve " + f.root.string()};
      if (mode == Mode::local_reusable_vpm) calls.insert(calls.end(), {"register", "preview", "apply"});
      EXPECT_EQ(f.vpm->calls, calls);

      const auto record = f.record(f.record_id());
      const std::string p = f.plan_id();
      const Texts ids = f.sent_ids();
      // Holds both ways: the inspection is the first command exactly when the project was created
      // by the run. The empty test comes first so that front() is not called on an empty list.
      EXPECT_EQ(!provisioned, !ids.empty() && ids.front() == p + "-provision-inspect");
      EXPECT_EQ(record.local_vpm.has_value(), mode == Mode::local_reusable_vpm);
      if (mode == Mode::local_reusable_vpm) EXPECT_EQ(record.final_project_fingerprint, std::nullopt);
      else EXPECT_EQ(record.final_project_fingerprint, kFingerprint);
      ASSERT_TRUE(record.validation);
      EXPECT_FALSE(record.validation->expected_assets_loaded.empty());
    }
  }
}

TEST(PlanExecutionStandin, ProvisioningFailures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    MaterialRunStatus status;
    std::string code;
  };
  // A create error brings its reason into the text after the code, while a resolve error gives the
  // code alone, so "disk" does not appear. In each case the snapshot already exists, so the run
  // restores and records.
  const std::vector<Case> cases = {
      {"create refused with a reason",
       [](Fixture& f) { f.vpm->errors["create"] = vpm_error("qor.vpm.template_missing", "no template"); },
       MaterialRunStatus::failed, "qor.material.provision_failed: qor.vpm.template_missing: no template"},
      {"create refused without a reason",
       [](Fixture& f) { f.vpm->errors["create"] = vpm_error("qor.vpm.template_missing"); },
       MaterialRunStatus::failed, "qor.material.provision_failed: qor.vpm.template_missing"},
      {"cancelled after the project was made",
       [](Fixture& f) { f.vpm->on_create = [&f] { support::set_cancel_flag(f.cancel); }; },
       MaterialRunStatus::cancelled, "qor.material.cancelled"},
      {"resolve fails", [](Fixture& f) { f.vpm->errors["resolve"] = vpm_error("qor.vpm.apply_failed", "disk"); },
       MaterialRunStatus::failed, "qor.material.provision_failed: qor.vpm.apply_failed"},
      {"resolve leaves entries",
       [](Fixture& f) {
         // Two entries are left, and only the first is named in the failure text.
         f.vpm->unresolved = {{"com.a", "qor.vpm.no_matching_package"}, {"com.b", "qor.vpm.no_matching_package"}};
       },
       MaterialRunStatus::failed, "qor.material.provision_failed: com.a: qor.vpm.no_matching_package"},
      {"the new project reports no fingerprint",
       [](Fixture& f) {
         // Written once the project exists and before it is inspected. The number 3 is not a
         // string, so it counts as no fingerprint.
         f.vpm->on_create = [&f] {
           f.scenario(f.plan_id() + "-provision-inspect", R"({"result": {"data": {"projectFingerprint": 3}}})");
         };
       },
       MaterialRunStatus::failed, "qor.material.provision_failed: provisioned project reported no fingerprint"},
      {"the inspection is rejected",
       [](Fixture& f) {
         // A rejection by the editor keeps the bridge's own code and is not rewritten as a
         // provisioning failure.
         f.vpm->on_create = [&f] {
           f.scenario(f.plan_id() + "-provision-inspect", R"({"result": {"status": "rejected"}})");
         };
       },
       MaterialRunStatus::failed, "qor.material.bridge_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false);
    c.arrange(f);
    const auto r = f.run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.rollback, RollbackOutcome::restored);
    EXPECT_EQ(r.build_record_id, f.record_id());
    // provision_project is missing even where the project was created, because the step counts as
    // done only after the resolve and the inspection succeed.
    EXPECT_EQ(r.completed_steps, (Steps{Step::verify_source, Step::create_snapshot, Step::write_build_record}));
  }
}

// The match is on the first 29 bytes, the exact length of "qor.material.provision_failed". The
// same text with an X after it still matches; with its last letter missing it has 28 bytes and
// does not.
TEST(PlanExecutionStandin, MessageKeyByTable) {
  const std::string provision = "errors.material.provisionFailed";
  const std::string execution = "errors.material.executionFailed";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"qor.material.provision_failed: target has no parent directory", provision},
      {"qor.material.provision_failed", provision},
      {"qor.material.provision_failedX", provision},
      {std::nullopt, execution},
      {"qor.material.provision_faile", execution},
      {"qor.material.snapshot_failed: invalid identifier", execution},
      {"qor.material.cancelled", execution},
      {"", execution},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(material_message_key(code), key) << code.value_or("<none>");
}

}  // namespace
}  // namespace qor::bridge::plan_execution_standin_test
