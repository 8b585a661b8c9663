// Local VPM materialisation and warehouse item materialisation against the
// stand-in editor, with the VPM operations scripted.

#include "unity-bridge/material_exec/local_vpm.h"

#include <gtest/gtest.h>

#include <map>
#include <fstream>

#include "orchestrator/process/runner.h"
#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::local_vpm_standin_test {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Paths = std::vector<std::string>;

// Records every command, then runs it in the stand-in.
class RecordingRunner final : public BridgeCommandRunner {
 public:
  // The runner that does the work; the fixture sets its editor path, time limit and process runner
  // before any command is sent.
  BridgeRunner real;
  // Filled before the run starts, so a command whose run fails is listed too. Mutable because
  // `run` is const in the interface.
  mutable std::vector<BridgeCommand> sent;
  BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const override {
    sent.push_back(command);
    return real.run(project, command);
  }
};

// Answers the VPM calls; a scripted error for a call name fails it once.
class ScriptedVpm final : public MaterialVpm {
 public:
  // One line per call, in call order: the call name, then its arguments separated by spaces. The
  // tests compare whole lines, so a change of this format changes their expectations.
  // `create_project` and `resolve_project` add nothing here.
  mutable std::vector<std::string> calls;
  mutable std::map<std::string, std::string> fail_once;  // call name -> error code
  std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(const support::BeneathDir& artifacts,
                                                                                 const support::RootName&,
                                                                                 const std::string& below) const override {
    // Recorded before the scripted failure is looked up, so a call that fails is counted as well.
    calls.push_back("register " + (artifacts.path() / below).string());
    if (auto e = failure("register")) return std::unexpected(*e);
    return RegistrationHold();
  }
  std::expected<std::string, orchestrator::AppErrorV1> preview_install(const support::BeneathDir& project,
                                                                       const std::string& id) const override {
    calls.push_back("preview " + project.path().string() + " " + id);
    if (auto e = failure("preview")) return std::unexpected(*e);
    // A fixed digest. It has to come back as the last word of the "apply" line, which shows that
    // the preview's answer is what gets applied.
    return "digest-1";
  }
  std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir& project,
                                                                    const std::string& id,
                                                                    const std::string& digest) const override {
    calls.push_back("apply " + project.path().string() + " " + id + " " + digest);
    if (auto e = failure("apply")) return std::unexpected(*e);
    return {};
  }
  std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName&, const std::string&,
                                                               const support::BeneathDir*) const override {
    return {};
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1> resolve_project(
      const support::BeneathDir&) const override {
    return {};
  }

 private:
  // The scripted error for this call name, or nullopt when none is set, in which case the call
  // succeeds.
  std::optional<orchestrator::AppErrorV1> failure(const std::string& name) const {
    auto found = fail_once.find(name);
    if (found == fail_once.end()) return std::nullopt;
    auto error = orchestrator::app_error_new(found->second, orchestrator::ErrorCategory::external_failure,
                                             "errors.vpm.x", "corr-vpm");
    // Erased only after the error was built, because the code text is read through the iterator.
    // With the entry gone the next call of the same name succeeds, which the retry test depends
    // on.
    fail_once.erase(found);
    return error;
  }
};

// Inputs, collaborators and outputs of an attempt, all below one temporary folder. Members are
// initialised in the order they are declared, so `dir` has to stay ahead of `source`, `artifacts`
// and `target`, which are built from it.
struct Fixture {
  test_support::TempDir dir;
  fs::path source = dir / "source";
  fs::path artifacts = dir / "artifacts";
  TargetProject target{"proj-1", testing::root_named(dir / "target")};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ScriptedVpm> vpm = std::make_shared<ScriptedVpm>();
  MaterialPipelineContext context;
  orchestrator::MaterialIntakePlanV01 plan;
  CancelFlag cancel = support::new_cancel_flag();
  // Together with `evidence` and `asset_paths` this is handed to every attempt and not reset in
  // between, so a second attempt in one test starts with what the first one left.
  BridgeJobs jobs;
  orchestrator::LocalVpmEvidenceV01 evidence;
  Paths asset_paths;

  Fixture() {
    runner->real.editor_path = testing::standin_program();
    runner->real.time_limit = {60, 0};
    runner->real.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    context.bridge_runner = runner;
    context.packages = vpm;
    // The temporary folder itself is the data folder, so the staging projects appear in its
    // `temp`, where `staging_root` looks.
    context.data_folder = testing::root_named(dir.path());
    context.clock = [] { return std::string("2026-12-18T01:02:03.456Z"); };
    fs::create_directories(source);
    fs::create_directories(target.root.path());
    plan.plan_id = "material-0123456789abcdef";
    // The command ids of an attempt begin with this id and not with the staging token.
    plan.project_id = "proj-1";
    plan.source.display_name = "Kitsune Avatar";
  }
  // A package of one asset (with its .meta) per path; added to the plan.
  fs::path package(const std::string& name, const Paths& paths) {
    std::vector<TarEntry> entries;
    int n = 0;
    for (const auto& p : paths) {
      // A folder name per asset: the package name and a running number, so "avatar" with two paths
      // gives avatar0 and avatar1.
      const std::string guid = name + std::to_string(n++);
      entries.push_back({guid + "/pathname", p});
      entries.push_back({guid + "/asset", "data of " + p});
      entries.push_back({guid + "/asset.meta", "guid: " + guid + "\n"});
    }
    const fs::path file = source / (name + ".unitypackage");
    testing::write_unitypackage(file, entries);
    orchestrator::SourcePackageEvidenceV01 evidence;
    evidence.relative_path = name + ".unitypackage";
    // Taken from the finished file, so the plan matches the bytes on disk. A test that changes the
    // file afterwards gets source drift unless it also renews this digest.
    evidence.sha256 = *support::sha256_file_prefixed(file);
    plan.source.packages.push_back(evidence);
    return file;
  }
  // Runs one attempt with the fixture's plan. The token is the one input that varies from call to
  // call; results land in the fixture's members.
  std::expected<void, MaterialFailure> attempt(const std::string& token = "corr-1") {
    return run_local_vpm_staging_attempt(context, plan, token, testing::open_test_root(source), target,
                                         testing::open_test_root(artifacts), support::RootName::named(artifacts), cancel, jobs,
                                         evidence, asset_paths);
  }
  // The ids of the commands sent so far, over all attempts of this fixture.
  Paths ids() const {
    Paths out;
    for (const auto& c : runner->sent) out.push_back(c.command_id);
    return out;
  }
  // Extra text for failed assertions: the last diagnostic of the last recorded job, or an empty
  // string when there is no job or it has no diagnostics.
  std::string last_diagnostic() const {
    if (jobs.empty() || jobs.back().diagnostics.empty()) return "";
    return jobs.back().diagnostics.back().code + ": " + jobs.back().diagnostics.back().message;
  }
  fs::path staging_root() const { return dir / "temp"; }
  // The `temp` folder may stay behind; only something inside it counts as left over. A folder that
  // was never made counts as nothing left.
  bool staging_left() const { return fs::exists(staging_root()) && !fs::is_empty(staging_root()); }
};

TEST(LocalVpmStandin, AttemptIdsAssetPathsEvidenceAndInstall) {
  Fixture f;
  // "Icon.META" checks that the ".meta" filter respects case: this asset must stay in the list,
  // while the ".meta" files written next to the assets must not show up.
  f.package("avatar", {"Assets/Kitsune/body.fbx", "Assets/Kitsune/Icon.META"});
  f.package("outfit", {"Assets/Coat/coat.prefab"});
  f.plan.source.declared_dependencies = {{"com.example.base", "^1.2.0"}};
  // A path that is there beforehand shows that the list is extended rather than replaced.
  f.asset_paths = {"Assets/earlier.txt"};
  auto r = f.attempt();
  ASSERT_TRUE(r) << r.error().text << " " << f.last_diagnostic();
  const std::string p = f.plan.plan_id;
  // Two packages give four commands, with the imports numbered from 1 here; a warehouse item
  // numbers them from 0.
  EXPECT_EQ(f.ids(), (Paths{p + "-stage-inspect", p + "-stage-import-1", p + "-stage-import-2", p + "-stage-vpm"}));
  ASSERT_EQ(f.jobs.size(), 4u);
  EXPECT_EQ(f.jobs[3].operation, "CreateLocalVpmPackage");
  const auto& create = f.runner->sent.back();
  // The editor works on the staging project, whose id is the target's with "-staging" added.
  EXPECT_EQ(create.project_id, "proj-1-staging");
  EXPECT_EQ(create.payload.staging_token, "corr-1");
  EXPECT_EQ(create.payload.package_version, "0.1.0");
  EXPECT_EQ(create.payload.package_display_name, "Kitsune Avatar");
  EXPECT_EQ(create.payload.package_dependencies, (std::vector<BridgePackageDependency>{{"com.example.base", "^1.2.0"}}));

  const std::string id = f.evidence.package_id;
  // Only the prefix is fixed in this test; the full id is taken from the evidence and used in the
  // checks below.
  ASSERT_TRUE(id.starts_with("com.nw-d.qor.local.")) << id;
  const std::string root = "Packages/" + id;
  // "Assets/" of the source has become "Runtime/" in the package. The order is that of plain byte
  // comparison, with capitals before small letters: "Icon.META" before "body.fbx", and "Runtime"
  // before "package.json".
  EXPECT_EQ(f.asset_paths, (Paths{"Assets/earlier.txt", root + "/Runtime/Coat/coat.prefab",
                                  root + "/Runtime/Kitsune/Icon.META", root + "/Runtime/Kitsune/body.fbx",
                                  root + "/package.json"}));
  // Opened again from the artifacts folder, so the digests in the evidence are compared with what
  // is really stored there.
  const auto artifact = open_local_vpm_artifact(testing::open_test_root(f.artifacts), id, "0.1.0");
  ASSERT_TRUE(artifact) << artifact.error().message;
  EXPECT_EQ(f.evidence, (orchestrator::LocalVpmEvidenceV01{id, "Kitsune Avatar", "0.1.0", artifact->manifest_digest,
                                                           artifact->tree_digest, artifact->archive_digest, "0.1.0"}));
  // The whole list is compared, so the order register, preview, apply is checked along with the
  // arguments. The artifact is registered, and the target project, not the staging one, gets the
  // install.
  EXPECT_EQ(f.vpm->calls, (Paths{"register " + artifact->package_root.string(),
                                 "preview " + f.target.root.path().string() + " " + id,
                                 "apply " + f.target.root.path().string() + " " + id + " digest-1"}));
  EXPECT_FALSE(f.staging_left());
}

// An empty package list is valid input: no import command is sent and the attempt still succeeds.
TEST(LocalVpmStandin, NoPackagesGoesFromInspectionToCreation) {
  Fixture f;
  auto r = f.attempt();
  // The stand-in's package holds only package.json.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(f.ids(), (Paths{f.plan.plan_id + "-stage-inspect", f.plan.plan_id + "-stage-vpm"}));
}

// Each case gets its own fixture and must end with the exact error text, default evidence and an
// empty staging folder, however far the attempt came.
TEST(LocalVpmStandin, FailuresKeepEvidenceAndRemoveStaging) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string text;
    // Cases that leave out the last two fields, drift and bad token, expect an ordinary failure
    // before any VPM call.
    MaterialFailureKind kind = MaterialFailureKind::failed;
    std::size_t vpm_calls = 0;
  };
  // The preview case expects two calls: the registration and the preview that fails, with no apply
  // after it. The drift case adds one byte to a file whose digest the plan already holds. "a.b" is
  // three characters long, hence "len 3".
  const std::vector<Case> cases = {
      {"backend error unchanged", [](Fixture& f) { f.vpm->fail_once["preview"] = "qor.vpm.preview_failed"; },
       "qor.vpm.preview_failed", MaterialFailureKind::failed, 2},
      {"cancel seen before the package", [](Fixture& f) { support::set_cancel_flag(f.cancel); },
       "qor.material.cancelled", MaterialFailureKind::cancelled, 0},
      {"drift", [](Fixture& f) { std::ofstream(f.source / "avatar.unitypackage", std::ios::app) << "x"; },
       "qor.material.source_drift"},
      {"bad token", [](Fixture&) {}, "qor.material.staging_failed: invalid staging session id (len 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.package("avatar", {"Assets/A/a.txt"});
    // Has to follow `package`: the drift case needs the file and its recorded digest to exist
    // first.
    c.arrange(f);
    auto r = f.attempt(c.name == "bad token" ? "a.b" : "corr-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text) << f.last_diagnostic();
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(f.vpm->calls.size(), c.vpm_calls);
    EXPECT_EQ(f.evidence, orchestrator::LocalVpmEvidenceV01{});
    EXPECT_FALSE(f.staging_left());
  }
}

// A retry after a failure at or after registration finds the artifact of
// the first attempt: the same tree is taken as it stands.
TEST(LocalVpmStandin, RetryReusesTheSameArtifact) {
  Fixture f;
  f.package("avatar", {"Assets/A/a.txt"});
  // The apply call comes after the artifact was stored and registered, so this attempt fails with
  // the artifact already in place.
  f.vpm->fail_once["apply"] = "qor.vpm.apply_failed";
  auto first = f.attempt("corr-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "qor.vpm.apply_failed");
  // A new token must still lead to the same tree, or this attempt would be refused as the third
  // one is.
  auto second = f.attempt("corr-1-r2");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(f.evidence.tree_sha256, open_local_vpm_artifact(testing::open_test_root(f.artifacts), f.evidence.package_id, "0.1.0")->tree_digest);

  // Another tree under the same id and version is still refused.
  std::ofstream(f.source / "avatar.unitypackage", std::ios::trunc);
  testing::write_unitypackage(f.source / "avatar.unitypackage",
                              {{"g/pathname", "Assets/A/b.txt"}, {"g/asset", "other"}});
  // Without the new digest the attempt would stop at source drift and never reach the stored
  // artifact.
  f.plan.source.packages[0].sha256 = *support::sha256_file_prefixed(f.source / "avatar.unitypackage");
  auto third = f.attempt("corr-1-r3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text, "qor.material.staging_failed: artifact already exists");
}

// A warehouse item goes through the same staging steps, but ends with the stored artifact.
TEST(WarehouseMaterialisationStandin, IdsByPositionNothingInstalledAndRepeat) {
  Fixture f;
  std::vector<WarehousePackageFile> files;
  for (const char* name : {"a", "b", "c"}) {
    // `package` is used for the file and its digest; the plan entry it also adds is not passed on
    // to the call under test.
    const fs::path file = f.package(name, {std::string("Assets/") + name + "/x.txt"});
    files.push_back({file, f.plan.source.packages.back().sha256});
  }
  auto r = materialize_warehouse_item(f.context, files, "Kitsune Avatar", testing::open_test_root(f.source),
                                    testing::open_test_root(f.artifacts), "gen-1", f.cancel);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(f.ids(), (Paths{"gen-1-stage-inspect", "gen-1-stage-import-0", "gen-1-stage-import-1",
                            "gen-1-stage-import-2", "gen-1-stage-vpm"}));
  // No target project is involved, so the staging project id comes from the token: "gen-1" gives
  // "gen-1-staging".
  EXPECT_EQ(f.runner->sent.back().project_id, "gen-1-staging");
  EXPECT_TRUE(f.runner->sent.back().payload.package_dependencies.empty());
  EXPECT_EQ(r->artifact, *open_local_vpm_artifact(testing::open_test_root(f.artifacts), r->package_id, "0.1.0"));
  // Neither registration nor install may have been asked for.
  EXPECT_TRUE(f.vpm->calls.empty());
  EXPECT_FALSE(f.staging_left());

  // The same item again into the same root: the same artifact.
  auto again = materialize_warehouse_item(f.context, files, "Kitsune Avatar", testing::open_test_root(f.source),
                                    testing::open_test_root(f.artifacts), "gen-2", f.cancel);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->artifact, r->artifact);

  // The token is refused even though the matching artifact is already stored.
  auto refused = materialize_warehouse_item(f.context, files, "Kitsune Avatar", testing::open_test_root(f.source),
                                    testing::open_test_root(f.artifacts), "a.b", f.cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "qor.material.staging_failed: invalid staging session id (len 3)");
}

}  // namespace
}  // namespace qor::bridge::local_vpm_standin_test
