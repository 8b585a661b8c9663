// The local reusable mode end to end as the provider wires it: the material
// context of the production face, the stand-in editor and the real VPM
// backend on the provider data folder's VPM home. Most homes here list no
// repositories and hide the service listings, so everything stays on this
// computer: the generated package is registered as a local package folder,
// previewed and installed into the target project from there. A fresh home
// fetches the service listings, here from the loopback server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "project-manager/vpm/vpm_settings.h"
#include "provider-host/faces/material_vpm.h"
#include "provider-host/faces/service_faces.h"
#include "support/digest.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "unity-bridge/material_exec/local_vpm.h"
#include "tests/support/source_texts.h"

namespace qor::host::material_vpm_standin_test {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kLocalOnlySettings = R"({"hideOfficialRepo":true,"hideCuratedRepo":true})";

fs::path standin_editor() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return fs::absolute(fs::path(bin != nullptr ? bin : "bin") / "unity-standin");
}

struct Fixture {
  test_support::TempDir dir;
  fs::path data = dir / "data";
  fs::path home = data / "vpm-env";
  fs::path source = dir / "source";
  fs::path artifacts = dir / "artifacts";
  fs::path target_root = dir / "target";
  bridge::TargetProject target{"proj-1", support::RootName::named(target_root)};
  std::optional<ProductionFace> face;
  orchestrator::MaterialIntakePlanV01 plan;
  bridge::CancelFlag cancel = support::new_cancel_flag();
  bridge::BridgeJobs jobs;
  orchestrator::LocalVpmEvidenceV01 evidence;
  Paths asset_paths;

  Fixture() {
    FaceEnvironment env = process_face_environment();
    env.read_env = support::testing::SourceTexts::environment([this](std::string_view name) -> std::optional<std::string> {
      if (name == "QOR_UNITY_EDITOR") return standin_editor().string();
      if (name == "QOR_PROVIDER_DATA") return data.string();
      return std::nullopt;
    });
    face = build_production_face(env);
    write_file(home / "settings.json", kLocalOnlySettings);
    write_file(target_root / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(target_root / "Packages/manifest.json", R"({"dependencies":{}})");
    plan.plan_id = "material-0123456789abcdef";
    plan.project_id = "proj-1";
    plan.source.display_name = "Kitsune Avatar";
  }

  // A Unity package of one asset (with its .meta) per path, added to the plan.
  void package(const std::string& name, const Paths& paths) {
    const fs::path tree = dir / ("tree-" + name);
    int n = 0;
    for (const auto& p : paths) {
      const fs::path entry = tree / (name + std::to_string(n++));
      write_file(entry / "pathname", p);
      write_file(entry / "asset", "data of " + p);
      write_file(entry / "asset.meta", "guid: " + entry.filename().string() + "\n");
    }
    const fs::path file = source / (name + ".unitypackage");
    fs::create_directories(source);
    ASSERT_EQ(std::system(("tar czf '" + file.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
    orchestrator::SourcePackageEvidenceV01 evidence;
    evidence.relative_path = file.filename().string();
    evidence.sha256 = *support::sha256_file_prefixed(file);
    plan.source.packages.push_back(evidence);
  }

  std::expected<void, bridge::MaterialFailure> attempt(const std::string& token) {
    auto from = support::open_or_make_root(support::RootName::named(source));
    auto into = support::open_or_make_root(support::RootName::named(artifacts));
    EXPECT_TRUE(from && into);
    return bridge::run_local_vpm_staging_attempt(*face->material, plan, token, *from, target, *into,
                                                 support::RootName::named(artifacts), cancel, jobs, evidence,
                                                 asset_paths);
  }

  support::BeneathDir open_artifacts() const {
    return *support::BeneathDir::open_root(support::RootName::named(artifacts));
  }

  support::json::Value json(const fs::path& file) const {
    auto doc = support::json::parse(read_file(file));
    return doc ? *doc : support::json::Value();
  }
  Paths registered_folders() const {
    Paths out;
    const auto settings = json(home / "settings.json");
    for (const auto& f : settings["userPackageFolders"]) out.push_back(f.get<std::string>());
    return out;
  }
  bool staging_left() const {
    const fs::path root = data / "temp";
    return fs::exists(root) && !fs::is_empty(root);
  }
};

TEST(MaterialVpmStandin, RegisterPreviewApplyThroughTheBackend) {
  Fixture f;
  ASSERT_TRUE(f.face && f.face->material);
  f.package("avatar", {"Assets/Kitsune/body.fbx", "Assets/Kitsune/Icon.META"});
  f.package("outfit", {"Assets/Coat/coat.prefab"});
  auto r = f.attempt("corr-1");
  ASSERT_TRUE(r) << r.error().text;

  const std::string id = f.evidence.package_id;
  const auto artifact = bridge::open_local_vpm_artifact(f.open_artifacts(), id, "0.1.0");
  ASSERT_TRUE(artifact) << artifact.error().message;
  EXPECT_EQ(f.evidence.tree_sha256, artifact->tree_digest);
  // Registered where the backend keeps local packages: the artifact's folder.
  EXPECT_EQ(f.registered_folders(), (Paths{fs::canonical(artifact->package_root).string()}));

  // Installed into the target: the package folder and both manifests' entries.
  const fs::path installed = f.target_root / "Packages" / id;
  EXPECT_EQ(read_file(installed / "Runtime/Kitsune/body.fbx"), "data of Assets/Kitsune/body.fbx");
  EXPECT_EQ(read_file(installed / "package.json"), read_file(artifact->package_root / "package.json"));
  const auto manifest = f.json(f.target_root / "Packages/vpm-manifest.json");
  EXPECT_EQ(manifest["dependencies"][id]["version"], "0.1.0") << support::json::write_compact(manifest);
  EXPECT_EQ(manifest["locked"][id]["version"], "0.1.0") << support::json::write_compact(manifest);
  EXPECT_EQ(read_file(f.target_root / "Packages/manifest.json"), R"({"dependencies":{}})");

  // Every asset path the attempt reports is a file the backend installed.
  ASSERT_EQ(f.asset_paths.size(), 4u);
  for (const auto& p : f.asset_paths) EXPECT_TRUE(fs::is_regular_file(f.target_root / p)) << p;
  EXPECT_FALSE(f.staging_left());

  // Once more: the same artifact, still one registration, still installed.
  f.jobs.clear();
  auto again = f.attempt("corr-2");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(f.evidence.archive_sha256, artifact->archive_digest);
  EXPECT_EQ(f.registered_folders().size(), 1u);
  EXPECT_EQ(f.json(f.target_root / "Packages/vpm-manifest.json")["locked"][id]["version"], "0.1.0");
}

// A refusal of the backend is the attempt's failure text as the backend's
// code (a registration's with the reason that names the file of ours in
// its way); the target stays untouched and the retry takes the stored
// artifact.
TEST(MaterialVpmStandin, BackendRefusalsUnchangedAndRetryReusesTheArtifact) {
  struct Case {
    std::string name;
    std::string file;  // below the fixture's folder, made unreadable JSON for the first attempt
    std::string code;
    std::string detail = "";  // after the code in the failure text
  };
  const std::vector<Case> cases = {
      {"registration", "data/vpm-env/settings.json", "qor.vpm.local_package_register_failed",
       ": loading isolated VPM settings: settings.json: EOF while parsing an object at line 1 column 1"},
      {"preview", "target/Packages/vpm-manifest.json", "qor.vpm.preview_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.package("avatar", {"Assets/A/a.txt"});
    const fs::path broken = f.dir / c.file;
    const bool existed = fs::exists(broken);
    const std::string good = read_file(broken);
    write_file(broken, "{");
    auto refused = f.attempt("corr-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.code + c.detail);
    EXPECT_EQ(refused.error().kind, bridge::MaterialFailureKind::failed);
    EXPECT_EQ(f.evidence, orchestrator::LocalVpmEvidenceV01{});
    EXPECT_FALSE(f.staging_left());

    // The artifact stays; the backend answers the same code when asked itself.
    std::string id;
    for (const auto& entry : fs::directory_iterator(f.artifacts))
      if (entry.is_directory()) id = entry.path().filename().string();
    const auto artifact = bridge::open_local_vpm_artifact(f.open_artifacts(), id, "0.1.0");
    ASSERT_TRUE(artifact) << artifact.error().message;
    std::string direct = "ok";
    if (c.name == "registration") {
      if (auto r = f.face->vpm->register_local_package(artifact->package_root.string()); !r) direct = r.error().code;
    } else if (auto r = f.face->vpm->preview_changes(support::RootName::named(f.target_root), {{id, std::nullopt}}); !r) {
      direct = r.error().code;
    }
    EXPECT_EQ(direct, c.code);
    EXPECT_FALSE(fs::exists(f.target_root / "Packages" / id));
    const auto archive_time = fs::last_write_time(artifact->archive_path);

    if (existed) {
      write_file(broken, good);
    } else {
      fs::remove(broken);
    }
    f.jobs.clear();
    auto retried = f.attempt("corr-1-r2");
    ASSERT_TRUE(retried) << retried.error().text;
    EXPECT_EQ(f.evidence.package_id, id);
    EXPECT_EQ(f.evidence.archive_sha256, artifact->archive_digest);
    EXPECT_EQ(fs::last_write_time(artifact->archive_path), archive_time);
    EXPECT_EQ(f.registered_folders(), (Paths{fs::canonical(artifact->package_root).string()}));
    EXPECT_EQ(read_file(f.target_root / "Packages" / id / "Runtime/A/a.txt"), "data of Assets/A/a.txt");
  }
}

// The backend's home is a tree of ours below the data folder: a link at it,
// or at a name inside it, is never followed. The run refuses with the
// registration's code, the user's file the link leads to keeps its bytes,
// and nothing is installed.
TEST(MaterialVpmStandin, LinksInTheHomeOfOursAreRefused) {
  struct Case {
    std::string name;
    std::string link;  // below the data folder, made a link to the user's `target`
    std::string target;
  };
  const std::vector<Case> cases = {
      {"linked home", "vpm-env", "users-home"},
      {"linked settings", "vpm-env/settings.json", "users-home/settings.json"},
  };
  const std::string users = R"({ "userRepos": [], "hideOfficialRepo" : true, "hideCuratedRepo":true })";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.package("avatar", {"Assets/A/a.txt"});
    write_file(f.dir / "users-home/settings.json", users);
    fs::remove_all(f.home);
    fs::create_directories(f.home);
    fs::remove_all(f.data / c.link);
    fs::create_symlink(f.dir / c.target, f.data / c.link);
    auto refused = f.attempt("corr-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "qor.vpm.local_package_register_failed: loading isolated VPM settings: reading " +
                                        (f.home / "settings.json").string() + ": Too many levels of symbolic links");
    EXPECT_EQ(read_file(f.dir / "users-home/settings.json"), users);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "users-home"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(f.target_root / "Packages/vpm-manifest.json"));
  }
}

// The generated package is registered below the artifacts folder the run
// opened, and installed as the registration opened it. A link put on the
// way (at the artifacts folder's own name, or at the package's folder inside
// it), before or after the registration, leads to a look-alike of the
// user's: that is neither registered nor installed, and keeps its bytes. A
// link below the artifacts folder before the registration is refused by it.
TEST(MaterialVpmStandin, ThePackageIsRegisteredAndInstalledAsOpened) {
  struct Case {
    std::string name;
    bool inside;        // the link replaces the package's id folder, else the artifacts folder itself
    std::string point;  // where the run waits while the link is put
  };
  const std::vector<Case> cases = {
      {"linked artifacts folder before registering", false, "vpm-package-opened"},
      {"linked package folder before registering", true, "vpm-package-opened"},
      {"linked artifacts folder before installing", false, "vpm-package-registered"},
      {"linked package folder before installing", true, "vpm-package-registered"},
  };
  struct Unset {
    ~Unset() { ::unsetenv("QOR_TEST_HOLD_FOLDER"); }
  } unset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.package("avatar", {"Assets/A/a.txt"});
    const fs::path holds = f.dir / "holds";
    ::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1);
    test_support::FifoHold hold(holds / c.point);
    std::expected<void, bridge::MaterialFailure> result;
    std::thread run([&] { result = f.attempt("corr-1"); });

    std::string id;
    fs::path before;  // the package folder's real path when the run waits
    fs::path ours;    // where it is once moved aside
    const fs::path lookalike = f.dir / "users/lookalike";
    const auto below = [&](const fs::path& top) { return c.inside ? top / "0.1.0" : top / id / "0.1.0"; };
    // Made on the test's thread while the run waits: nothing here may throw
    // past the join.
    const auto swap = [&]() -> std::string {
      std::error_code e;
      for (const auto& entry : fs::directory_iterator(f.artifacts, e))
        if (entry.is_directory() && entry.path().filename().string()[0] != '.') id = entry.path().filename().string();
      const fs::path linked = c.inside ? f.artifacts / id : f.artifacts;
      const fs::path moved = linked.string() + "-moved";
      before = fs::canonical(below(linked), e);
      if (!e) fs::rename(linked, moved, e);
      if (!e) ours = fs::canonical(below(moved), e);
      if (!e) fs::create_directories(lookalike.parent_path(), e);
      if (!e) fs::copy(moved, lookalike, fs::copy_options::recursive, e);
      if (!e) fs::create_symlink(lookalike, linked, e);
      return e ? e.message() : "";
    };
    if (hold.reached()) {
      EXPECT_EQ(swap(), "");
    }
    write_file(below(lookalike) / "theirs.txt", "the user's");
    hold.release();
    run.join();
    ASSERT_FALSE(id.empty());
    const fs::path installed = f.target_root / "Packages" / id;
    EXPECT_EQ(read_file(below(lookalike) / "theirs.txt"), "the user's");
    if (c.inside && c.point == "vpm-package-opened") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, "qor.vpm.local_package_invalid");
      EXPECT_EQ(read_file(f.home / "settings.json"), kLocalOnlySettings);  // nothing registered
      EXPECT_FALSE(fs::exists(installed));
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;

    // The path stored is the open folder's own when it was registered.
    EXPECT_EQ(f.registered_folders(), (Paths{(c.point == "vpm-package-opened" ? ours : before).string()}));
    EXPECT_EQ(read_file(installed / "package.json"), read_file(ours / "package.json"));
    EXPECT_FALSE(fs::exists(installed / "theirs.txt"));
  }
}

// A fresh home shows the service listings: the preview and the apply fetch
// them. Offline, the preview falls back to the listings kept from the last
// fetch but the apply plans again with a fresh fetch only, so it refuses
// (with the loading step's code); that code is the attempt's failure.
TEST(MaterialVpmStandin, FreshHomeFetchesTheServiceListings) {
  test_support::TempDir server_dir;
  test_support::LoopbackServer server(server_dir.path());
  ASSERT_TRUE(server.ok());
  std::vector<std::string> script;
  for (const char* name : {"official", "curated"}) {
    const std::string id = std::string("com.vrchat.repos.") + name;
    script.push_back(std::string("www.qor.test\t/") + name + "?download\tbody={\"id\":\"" + id +
                     "\",\"name\":\"" + name + "\",\"url\":\"https://www.qor.test/" + name +
                     "?download\",\"packages\":{}}");
  }
  server.set_script(script);
  server.export_environment();
  struct Unset {
    ~Unset() {
      ::unsetenv("QOR_TEST_CONNECT_TO");
      ::unsetenv("QOR_TEST_CA_FILE");
    }
  } unset;

  Fixture f;
  fs::remove(f.home / "settings.json");
  f.package("avatar", {"Assets/A/a.txt"});
  auto r = f.attempt("corr-1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(server.log().find("/official?download"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("/curated?download"), std::string::npos) << server.log();
  const std::string id = f.evidence.package_id;
  EXPECT_EQ(read_file(f.target_root / "Packages" / id / "Runtime/A/a.txt"), "data of Assets/A/a.txt");

  ::setenv("QOR_TEST_CONNECT_TO", "www.qor.test:443:127.0.0.1:1", 1);
  fs::remove_all(f.target_root / "Packages" / id);
  fs::remove(f.target_root / "Packages/vpm-manifest.json");
  f.jobs.clear();
  auto offline = f.attempt("corr-2");
  ASSERT_FALSE(offline);
  EXPECT_FALSE(fs::exists(f.target_root / "Packages" / id));
  // The backend's own answers to the same calls: the preview from the kept
  // listings, the apply refused with the attempt's text as its code.
  const auto preview = f.face->vpm->preview_changes(support::RootName::named(f.target_root), {{id, std::nullopt}});
  ASSERT_TRUE(preview) << preview.error().code;
  const auto apply = f.face->vpm->apply_changes(support::RootName::named(f.target_root), {{id, std::nullopt}}, preview->digest);
  ASSERT_FALSE(apply);
  EXPECT_EQ(offline.error().text, apply.error().code);
  EXPECT_EQ(apply.error().code, "qor.vpm.preview_failed");

  // Online again, the retry installs the artifact the refused attempt stored.
  const auto archive_time = fs::last_write_time(f.artifacts / (id + "-0.1.0.zip"));
  server.export_environment();
  f.jobs.clear();
  auto retried = f.attempt("corr-2-r2");
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(fs::last_write_time(f.artifacts / (id + "-0.1.0.zip")), archive_time);
  EXPECT_EQ(read_file(f.target_root / "Packages" / id / "Runtime/A/a.txt"), "data of Assets/A/a.txt");
}

}  // namespace
}  // namespace qor::host::material_vpm_standin_test
