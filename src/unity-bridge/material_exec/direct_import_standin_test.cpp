// Direct package import against the stand-in editor: real package files,
// real extraction folders, the real bridge runner.

#include "unity-bridge/material_exec/direct_import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/process/runner.h"
#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::direct_import_standin_test {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// The stand-in's fingerprint of an untouched project.
const std::string kFingerprint = "v1:" + support::sha256_hex("|unsaved");

// Holds a project, a source folder and an empty plan in one temporary directory, together with the
// state the import updates. Members are initialised in the order they are declared, so dir must
// stay before source and root, and root before target.
struct Fixture {
  test_support::TempDir dir;
  fs::path source = dir / "source";
  fs::path root = dir / "project";
  TargetProject target{"proj-1", testing::root_named(root)};
  BridgeRunner runner;
  orchestrator::MaterialIntakePlanV01 plan;
  DirectImportState state;
  CancelFlag cancel = support::new_cancel_flag();

  Fixture() {
    runner.editor_path = testing::standin_program();
    runner.time_limit = {60, 0};
    runner.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"}) {
      const fs::path file = root / "Packages" / "com.nw-d.qor" / script;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "// entry\n";
    }
    fs::create_directories(root / "Assets");
    fs::create_directories(source);
    plan.plan_id = "material-0123456789abcdef";
    // The stale case further down shows the first command being rejected when this differs from
    // the project's fingerprint.
    state.expected_fingerprint = kFingerprint;
  }
  // A package holding one asset per path; added to the plan.
  void package(const std::string& name, const std::vector<std::string>& paths) {
    std::vector<TarEntry> entries;
    int n = 0;
    for (const auto& p : paths) {
      // Each asset gets its own folder in the archive: package "avatar" with two paths yields
      // avatar0 and avatar1. The same path in two packages therefore has two guids.
      const std::string guid = name + std::to_string(n++);
      entries.push_back({guid + "/pathname", p});
      entries.push_back({guid + "/asset", "data of " + p});
    }
    testing::write_unitypackage(source / (name + ".unitypackage"), entries);
    orchestrator::SourcePackageEvidenceV01 evidence;
    evidence.relative_path = name + ".unitypackage";
    // The digest is of the file as just written, so a test that changes the file afterwards causes
    // drift unless it records the digest again.
    evidence.sha256 = *support::sha256_file_prefixed(source / evidence.relative_path);
    plan.source.packages.push_back(evidence);
  }
  std::expected<void, MaterialFailure> run(const std::string& suffix = "") {
    return import_packages_directly(runner, plan, testing::root_named(source), target, cancel, suffix, state);
  }
  fs::path imports() const { return material_import_folder(root); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& job : state.bridge_jobs) out.push_back(job.command_id);
    return out;
  }
};

// One asset path is shared by both packages, which shows that the merged list drops duplicates
// across packages and not just within one.
TEST(DirectImportStandin, IdsChainingAssetPathsAndCleanup) {
  for (const std::string suffix : {"", "-r2"}) {
    SCOPED_TRACE(suffix);
    Fixture f;
    f.package("avatar", {"Assets/Av/body.fbx", "Assets/Shared/tex.png"});
    f.package("outfit", {"Assets/Shared/tex.png", "Assets/Out/coat.prefab"});
    // A provisioned project: one inspection already recorded.
    f.state.bridge_jobs.push_back({"prov-inspect", "InspectProject", "Succeeded", {}, {}});
    // Leftovers of an interrupted run.
    fs::create_directories(f.imports() / "old" / "g");
    std::ofstream(f.imports() / "stray.txt") << "x";
    ASSERT_TRUE(f.run(suffix));
    const std::string p = f.plan.plan_id + suffix;
    // Numbering counts the jobs already recorded. The provisioning inspection is job 0, so the
    // packages become 1 and 2, for example material-0123456789abcdef-r2-import-1 with the suffix.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"prov-inspect", p + "-import-1", p + "-import-2"}));
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(f.state.bridge_jobs[i].operation, "MaterializeExtractedPackage");
    EXPECT_EQ(f.state.asset_paths,
              (std::vector<std::string>{"Assets/Av/body.fbx", "Assets/Out/coat.prefab", "Assets/Shared/tex.png"}));
    EXPECT_EQ(f.state.final_fingerprint, kFingerprint);
    EXPECT_EQ(f.state.expected_fingerprint, kFingerprint);
    EXPECT_TRUE(fs::is_directory(f.imports()));
    EXPECT_TRUE(fs::is_empty(f.imports()));  // leftovers and this run's folders gone
  }
}

// The import folder is cleared before the loop over packages, so leftovers go even when there is
// nothing to import. The final fingerprint is set only inside that loop and stays empty here.
TEST(DirectImportStandin, EmptyPlanClearsLeftoversAndSendsNothing) {
  Fixture f;
  fs::create_directories(f.imports() / "left" / "g");
  f.state.expected_fingerprint = "v1:given";
  ASSERT_TRUE(f.run());
  EXPECT_TRUE(f.state.bridge_jobs.empty());
  EXPECT_EQ(f.state.expected_fingerprint, "v1:given");
  EXPECT_FALSE(f.state.final_fingerprint);
  EXPECT_TRUE(fs::is_empty(f.imports()));
}

TEST(DirectImportStandin, FirstCommandExpectsTheFingerprintHandedIn) {
  Fixture f;
  f.package("avatar", {"Assets/A.txt"});
  f.state.expected_fingerprint = "v1:" + std::string(64, '0');  // not the project's
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "qor.material.bridge_rejected");
  // A rejected command is still recorded as a job, which keeps its diagnostics for the caller.
  ASSERT_EQ(f.state.bridge_jobs.size(), 1u);
  EXPECT_EQ(f.state.bridge_jobs[0].status, "Rejected");
  EXPECT_EQ(f.state.bridge_jobs[0].diagnostics.at(0).code, "bridge.stale_project");
  EXPECT_FALSE(f.state.final_fingerprint);
  // The package had been extracted before the editor refused it, so this checks the removal on the
  // failure path.
  EXPECT_TRUE(fs::is_empty(f.imports()));
}

TEST(DirectImportStandin, DriftIsRefusedBeforeExtraction) {
  Fixture f;
  f.package("avatar", {"Assets/A.txt"});
  f.package("outfit", {"Assets/B.txt"});
  // Appended after package() has recorded the digest, so the second file no longer matches the
  // plan while the first still does.
  std::ofstream(f.source / "outfit.unitypackage", std::ios::app) << "changed";
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MaterialFailure::failed("qor.material.source_drift"));
  // No job was recorded beforehand, so the first id ends in 0. The second package fails its digest
  // check before a command is built, which leaves no id for it.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{f.plan.plan_id + "-import-0"}));  // the first stays materialised
  EXPECT_EQ(f.state.final_fingerprint, kFingerprint);
  EXPECT_TRUE(fs::is_empty(f.imports()));  // nothing extracted for the drifted one
}

// Each case starts from one good package, breaks one thing, and must fail before any command
// reaches the editor. Only the start of the text is compared, since its end can carry the reason
// given by the system or the archive reader.
TEST(DirectImportStandin, FailuresTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string text;  // prefix of the failure's text
    MaterialFailureKind kind = MaterialFailureKind::failed;
  };
  const std::vector<Case> cases = {
      {"cancel before the first package", [](Fixture& f) { support::set_cancel_flag(f.cancel); },
       "qor.material.cancelled", MaterialFailureKind::cancelled},
      {"missing package file", [](Fixture& f) { fs::remove(f.source / "avatar.unitypackage"); },
       "qor.material.archive_invalid: "},
      {"not a package",
       [](Fixture& f) {
         std::ofstream(f.source / "avatar.unitypackage", std::ios::trunc) << "plain text";
         // Recording the new digest lets the drift check pass, so the archive check is what has to
         // refuse the file.
         f.plan.source.packages[0].sha256 = *support::sha256_file_prefixed(f.source / "avatar.unitypackage");
       },
       "qor.material.archive_invalid: " + (fs::path("SOURCE") / "avatar.unitypackage").string()},
      // The digest, read beside the archive's check, is settled first.
      {"replaced by what is not a package",
       [](Fixture& f) { std::ofstream(f.source / "avatar.unitypackage", std::ios::trunc) << "plain text"; },
       "qor.material.source_drift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.package("avatar", {"Assets/A.txt"});
    c.arrange(f);
    auto r = f.run();
    ASSERT_FALSE(r);
    std::string expected = c.text;
    // The temporary folder is known only once this case's fixture exists, so the marker is
    // replaced here; 6 is its length.
    if (auto at = expected.find("SOURCE"); at != std::string::npos) expected.replace(at, 6, f.source.string());
    EXPECT_TRUE(r.error().text.starts_with(expected)) << r.error().text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(f.state.bridge_jobs.empty());
  }
}

// Runs the stand-in, then replaces the reported fingerprint (none: removed).
class FingerprintRewriter final : public BridgeCommandRunner {
 public:
  // Held by reference, so the wrapped runner must outlive this object.
  const BridgeRunner& real;
  std::optional<codec::Value> replacement;
  FingerprintRewriter(const BridgeRunner& r, std::optional<codec::Value> v) : real(r), replacement(std::move(v)) {}
  BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const override {
    auto outcome = real.run(project, command);
    // A failed run, or data that is not an object, is passed on as it came.
    if (outcome && outcome->data.is_object()) {
      if (replacement) outcome->data["projectFingerprint"] = *replacement;
      else outcome->data.erase("projectFingerprint");
    }
    return outcome;
  }
};

TEST(DirectImportStandin, ResultWithoutAFingerprintFailsAndCleansUp) {
  // One value for each way the check can fail: the key is absent, the text is empty, or the value
  // is not a string.
  const std::vector<std::optional<codec::Value>> replacements = {std::nullopt, codec::Value(""), codec::Value(7)};
  for (const auto& replacement : replacements) {
    SCOPED_TRACE(replacement ? replacement->dump() : "absent");
    Fixture f;
    f.package("avatar", {"Assets/A.txt"});
    f.package("outfit", {"Assets/B.txt"});
    FingerprintRewriter runner(f.runner, replacement);
    auto r = import_packages_directly(runner, f.plan, testing::root_named(f.source), f.target, f.cancel, "", f.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              MaterialFailure::failed("qor.material.bridge_failed: materialize reported no project fingerprint"));
    EXPECT_EQ(f.state.bridge_jobs.size(), 1u);  // the second package is never sent
    // The expectation is replaced only after the reported value has passed the check, so it still
    // holds the one handed in.
    EXPECT_EQ(f.state.expected_fingerprint, kFingerprint);
    EXPECT_FALSE(f.state.final_fingerprint);
    EXPECT_TRUE(fs::is_empty(f.imports()));
  }
}

}  // namespace
}  // namespace qor::bridge::direct_import_standin_test
