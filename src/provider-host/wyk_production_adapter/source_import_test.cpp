// The source import over a real BDL store, generated .unitypackage files
// (standalone and inside a ZIP archive) and a work project on disk: what is
// copied where, the staging folders, progress per item, every refusal, the
// replace-mode removals, and a legacy copy of a known package.

#include "provider-host/wyk_production_adapter/source_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/unitypackage_test_util.h"
#include "support/digest.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "support/json/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/zip_craft.h"

namespace qor::host::source_import_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::PreparedSource;
using orchestrator::SourceRole;
using support::json::Value;
using testing::LibraryFixture;
using testing::PackageAsset;
using testing::test_guid;
using test_support::TempDir;

using Imported = std::expected<std::vector<PreparedSource>, orchestrator::AppErrorV1>;

// "ok", or "<short code>: <detail>".
std::string outcome(const Imported& r) {
  if (r) return "ok";
  const std::string& code = r.error().code;
  // "qor.wyk_production." is 19 characters long, so "qor.wyk_production.asset_conflict" is shown
  // as "asset_conflict". A code from elsewhere, such as "qor.task.cancelled", is shown whole.
  const std::string shown = code.starts_with("qor.wyk_production.") ? code.substr(19) : code;
  // An error without params has no detail to read, so its code stands alone.
  return r.error().params ? shown + ": " + testing::error_detail(r.error()) : shown;
}

class SourceImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    line_.run_id = "line-1";
    // Shows up as "r7" in the staging folders of a replacement.
    line_.revision = 7;
    line_.project_root = root().string();
    // An import is refused without a step. The fixed key and start time let a progress event be
    // compared as literal text.
    line_.steps = {{"sources", "Import the chosen packages", "running", "", "2026-01-02T03:04:05Z", std::nullopt}};
    fs::create_directories(root() / "Assets");
  }

  // Lies below the fixture's data folder, because the import opens the work project from there.
  fs::path root() const { return lib_.data() / "Work"; }
  std::string file(const std::string& relative) const { return test_support::read_file(root() / relative); }

  // A standalone package copy of a new item `item_name` at `relative`,
  // chosen next; its source id.
  std::string choose(const std::string& item_name, const std::string& relative, const std::vector<PackageAsset>& assets,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // The bytes are hashed as generated, which gives the tests a SHA-256 to expect that does not
    // come from the import.
    const std::string bytes = testing::unitypackage_bytes(assets, extra);
    const auto copy = lib_.copy(lib_.item(item_name), relative, bytes);
    // The order of the calls is the order of the choices, so the n-th call, counted from 0, ends
    // up in staging folder n.
    line_.choices.push_back({copy.copy_id, SourceRole::auto_});
    package_sha_[copy.copy_id] = support::sha256_hex(bytes);
    return copy.copy_id;
  }

  // An empty project and a line without choices, pins or stored result.
  void start_over() {
    // Library items and recorded events survive this. Earlier items do no harm, since an import
    // takes up only what line_.choices names.
    fs::remove_all(root() / "Assets");
    fs::remove_all(root() / ".qor");
    line_.choices.clear();
    line_.package_pins.clear();
    line_.result = Value();
  }

  // The null pointer is what makes this a first import, which refuses files that are already
  // there.
  Imported import() { return import_local_sources(*lib_.store, lib_.trees(), line_, hooks_, nullptr); }
  // Passes a pointer even for an empty list, so the import still runs in replace mode.
  Imported replace(const std::vector<PreparedSource>& replaced) {
    return import_local_sources(*lib_.store, lib_.trees(), line_, hooks_, &replaced);
  }

  std::vector<std::string> progress_names() const {
    std::vector<std::string> names;
    for (const Value& event : events_) names.push_back(event["name"].get<std::string>());
    return names;
  }

  LibraryFixture lib_;
  orchestrator::ProductionRun line_;
  std::map<std::string, std::string> package_sha_;
  std::vector<Value> events_;
  // Without a cancellation hook nothing is polled; a test that needs one sets it itself.
  SourceImportHooks hooks_{nullptr, [this](Value event) { events_.push_back(std::move(event)); }};
};

TEST_F(SourceImportTest, ChosenPackagesLandUnderAssets) {
  // One package covers several rules: a path with backslashes, a folder asset without content, a
  // folder with no pathname and a loose file. The last two are skipped without an error.
  const std::string body = choose("Body Item", "Pkg/Body.unitypackage",
                                  {{test_guid(1), "Assets\\Tex\\a.png", "png-a", {}},
                                   {test_guid(2), "Assets/Tex", std::nullopt, {}},
                                   {test_guid(3), "Assets/Shared/s.txt", "shared", {}}},
                                  {{"ffffffffffffffffffffffffffffffff/asset", "no pathname"}, {"loose.txt", "x"}});
  // Brings the same GUID, path and content as the first package, which is no conflict.
  // "Assets/QORX" only begins like the reserved folder and must be accepted.
  const std::string hair = choose("Hair Item", "Hair.unitypackage",
                                  {{test_guid(3), "Assets/Shared/s.txt", "shared", {}},
                                   {test_guid(4), "Assets/QORX/a.png", "qorx", {}}});
  // The third input is a package inside a ZIP archive.
  const std::string inner = testing::unitypackage_bytes({{test_guid(5), " Assets/Extra/e.png \n", "extra", {}}});
  // Only the archive is stored as a copy, so the id of the package inside it has to be looked up
  // in the listing of local inputs.
  lib_.copy(lib_.item("Extra Item"), "Bundle.zip", test_support::zip_bytes({{"Pkg/Extra.unitypackage", inner}}));
  auto inputs = list_local_inputs(*lib_.store, lib_.trees().warehouse);
  ASSERT_TRUE(inputs.has_value());
  const auto embedded = std::ranges::find_if(*inputs, [](const auto& input) { return input.archive_entry.has_value(); });
  ASSERT_NE(embedded, inputs->end());
  line_.choices.push_back({embedded->source_id, SourceRole::outfit});

  auto imported = import();
  ASSERT_EQ(outcome(imported), "ok");
  // Paths are in byte order, so "Assets/QORX/..." comes before "Assets/Shared/...". The shared
  // file is listed under both sources, the folder asset under none. For the package in the archive
  // the hash is that of the inner package, not of the ZIP.
  const std::vector<PreparedSource> want = {
      {body, SourceRole::auto_, "Pkg/Body.unitypackage", "Body Item", package_sha_[body],
       {"Assets/Shared/s.txt", "Assets/Tex/a.png"}},
      {hair, SourceRole::auto_, "Hair.unitypackage", "Hair Item", package_sha_[hair],
       {"Assets/QORX/a.png", "Assets/Shared/s.txt"}},
      {embedded->source_id, SourceRole::outfit, embedded->name, "Extra Item", support::sha256_hex(inner),
       {"Assets/Extra/e.png"}},
  };
  EXPECT_EQ(*imported, want);

  EXPECT_EQ(file("Assets/Tex/a.png"), "png-a");
  EXPECT_EQ(file("Assets/Tex/a.png.meta"), "fileFormatVersion: 2\nguid: " + test_guid(1) + "\n");
  // All that a folder asset brings is its .meta file.
  EXPECT_TRUE(fs::is_regular_file(root() / "Assets/Tex.meta"));
  EXPECT_EQ(file("Assets/Shared/s.txt"), "shared");
  EXPECT_EQ(file("Assets/QORX/a.png"), "qorx");
  EXPECT_EQ(file("Assets/Extra/e.png"), "extra");
  // The staging folders stay after a successful import, one per choice, numbered from 0.
  for (const char* staging : {"prodjob-line-1-0", "prodjob-line-1-1", "prodjob-line-1-2"})
    EXPECT_TRUE(fs::is_regular_file(root() / ".qor/imports" / staging / "manifest.sha256")) << staging;

  EXPECT_EQ(progress_names(), (std::vector<std::string>{"Body Item", "Hair Item", "Extra Item"}));
  // Compared as text, so the order of the keys counts too. Only the name differs from the line's
  // step.
  EXPECT_EQ(support::json::write_compact(events_[0]),
            R"({"operation":"wyk.production","runId":"line-1","step":"sources","name":"Body Item",)"
            R"("startedAt":"2026-01-02T03:04:05Z"})");

  // A second first import finds every file already there.
  EXPECT_EQ(outcome(import()), "asset_conflict: Work project already contains Assets/Extra/e.png.");
}

TEST_F(SourceImportTest, StagingIdentifiers) {
  // Run "line-1", input 2 and, for the replacement, revision 7 from SetUp.
  EXPECT_EQ(import_staging_id(line_, 2, false), "line-1-2");
  EXPECT_EQ(import_staging_id(line_, 2, true), "line-1-r7-2");
}

TEST_F(SourceImportTest, ReplaceRemovesWhatIsNoLongerPlanned) {
  // One file that the next package drops and one that it brings again unchanged.
  choose("Old Item", "Old.unitypackage",
         {{test_guid(1), "Assets/Old/a.png", "old", {}}, {test_guid(2), "Assets/Keep/k.png", "keep", {}}});
  auto first = import();
  ASSERT_EQ(outcome(first), "ok");
  TempDir scratch;
  // Stands in for a work scene made after the first import; a replacement has to clear it away.
  test_support::write_file(root() / "Assets/QOR/Production.unity", "scene");
  test_support::write_file(root() / "Assets/QOR.meta", "meta");
  // Sits at a destination of the next package with other content. A first import would refuse it,
  // a replacement writes over it.
  test_support::write_file(root() / "Assets/Tex/a.png", "edited in the project");
  // A day in the past, so that a rewritten file would give itself away by a fresh modification
  // time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(root() / "Assets/Keep/k.png", old_time);

  line_.choices.clear();
  // k.png keeps its GUID and content, so the hashes match and the copy is skipped. a.png differs
  // from the edited file and is written.
  const std::string next = choose("New Item", "New.unitypackage",
                                  {{test_guid(2), "Assets/Keep/k.png", "keep", {}},
                                   {test_guid(3), "Assets/Tex/a.png", "new", {}}});
  auto replaced = replace(*first);
  ASSERT_EQ(outcome(replaced), "ok");
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ((*replaced)[0].asset_paths, (std::vector<std::string>{"Assets/Keep/k.png", "Assets/Tex/a.png"}));
  // The revision in the name keeps this apart from the first import's folder "prodjob-line-1-0".
  EXPECT_TRUE(fs::is_regular_file(root() / ".qor/imports/prodjob-line-1-r7-0/manifest.sha256"));

  // The emptied folder goes together with its .meta, not just the file in it.
  EXPECT_FALSE(fs::exists(root() / "Assets/Old"));
  EXPECT_FALSE(fs::exists(root() / "Assets/Old.meta"));
  EXPECT_FALSE(fs::exists(root() / "Assets/QOR"));
  EXPECT_FALSE(fs::exists(root() / "Assets/QOR.meta"));
  EXPECT_EQ(fs::last_write_time(root() / "Assets/Keep/k.png"), old_time);  // equal: left in place
  EXPECT_EQ(file("Assets/Tex/a.png"), "new");                              // different: overwritten

  // A link at a planned destination is neither hashed through nor written through.
  const fs::path outside = scratch.write("outside.png", "outside");
  fs::remove(root() / "Assets/Tex/a.png");
  fs::create_symlink(outside, root() / "Assets/Tex/a.png");
  // The link counts as something already there, so the file is to be hashed first, and that is
  // where it fails. The code is import_failed because the project's side failed; an unreadable
  // staged file would give source_invalid.
  const auto through_link = replace(*replaced);
  EXPECT_TRUE(outcome(through_link).starts_with("import_failed: ")) << outcome(through_link);
  EXPECT_EQ(test_support::read_file(outside), "outside");
  // Nor does a FIFO there hold the import.
  fs::remove(root() / "Assets/Tex/a.png");
  // Opening a FIFO to read normally waits for a writer, and there is none here, so a careless open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "Assets/Tex/a.png").c_str(), 0600), 0);
  const auto at_fifo = replace(*replaced);
  EXPECT_TRUE(outcome(at_fifo).starts_with("import_failed: ")) << outcome(at_fifo);
}

TEST_F(SourceImportTest, AnEmptyChoiceListStillClearsTheReplacedSources) {
  test_support::write_file(root() / "Assets/Old/a.png", "old");
  test_support::write_file(root() / "Assets/QOR/Production.unity", "scene");
  // Written by hand: no library item has the id "gone", which shows that replaced sources need not
  // be present any more.
  const std::vector<PreparedSource> earlier = {
      {"gone", SourceRole::auto_, "Old.unitypackage", "Old", std::string(64, 'a'), {"Assets/Old/a.png"}}};
  // With no choices the loop has nothing to do, and a first import succeeds with an empty result
  // and leaves Assets/QOR alone.
  auto nothing = import();
  ASSERT_EQ(outcome(nothing), "ok");
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(fs::exists(root() / "Assets/QOR"));
  // The same empty choice list in replace mode has an empty keep set, so everything the earlier
  // source brought is removed.
  auto replaced = replace(earlier);
  ASSERT_EQ(outcome(replaced), "ok");
  EXPECT_TRUE(replaced->empty());
  EXPECT_FALSE(fs::exists(root() / "Assets/Old"));
  EXPECT_FALSE(fs::exists(root() / "Assets/QOR"));
}

TEST(SourceImportRefusals, AssetPathsAndPackageContents) {
  struct Case {
    const char* label;
    std::vector<PackageAsset> assets;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expected;  // outcome(); a trailing "…" compares a prefix
  };
  // Shared by three cases: the folder itself, a path below it, and other letter cases all give the
  // same refusal, ahead of the path rule.
  const std::string reserved = "asset_conflict: Selected source uses the reserved WYK work-scene directory Assets/QOR.";
  // Each case is one package with a single reason for refusal. The collision cases need two
  // assets, because they arise only between planned files: the first between names that differ in
  // letter case, the second where one path is both a file and the parent of another.
  const std::vector<Case> cases = {
      {"a refused character", {{test_guid(1), "Assets/a?.png", "x", {}}}, {},
       "source_invalid: Only Assets/ package paths are supported: Assets/a?.png"},
      {"a segment ending in a dot", {{test_guid(1), "Assets/a./b.png", "x", {}}}, {},
       "source_invalid: Only Assets/ package paths are supported: Assets/a./b.png"},
      {"outside Assets", {{test_guid(1), "Library/a.png", "x", {}}}, {},
       "source_invalid: Only Assets/ package paths are supported: Library/a.png"},
      {"the work-scene folder in small letters", {{test_guid(1), "assets/QOR/Scene.unity", "x", {}}}, {}, reserved},
      {"the work-scene folder itself", {{test_guid(1), "Assets/QOR", std::nullopt, {}}}, {}, reserved},
      {"below it in another case", {{test_guid(1), "Assets/qor/x.png", "x", {}}}, {}, reserved},
      {"nothing but folders without a pathname", {}, {{test_guid(1) + "/", ""}, {test_guid(1) + "/asset", "x"}},
       "source_invalid: Pkg.unitypackage contains no supported Assets/ inputs."},
      {"paths equal but for letter case",
       {{test_guid(1), "Assets/Tex/A.png", "x", {}}, {test_guid(2), "Assets/Tex/a.png", "y", {}}}, {},
       "asset_conflict: Package paths collide on Windows: Assets/Tex/a.png"},
      {"a file where a folder goes",
       {{test_guid(1), "Assets/Tex", "x", {}}, {test_guid(2), "Assets/Tex/a.png", "y", {}}}, {},
       "asset_conflict: An asset file conflicts with a directory: assets/tex"},
      {"an invalid GUID folder", {{"123", "Assets/a.png", "x", {}}}, {}, "source_invalid: Invalid Unity asset GUID."},
      {"the VPM folder", {{test_guid(1), "Packages/com.x/a.cs", "x", {}}}, {}, "source_invalid: …"},
  };
  // Each case gets a library and project of its own, so what one refusal leaves in staging cannot
  // influence the next.
  for (const Case& c : cases) {
    LibraryFixture lib;
    orchestrator::ProductionRun line;
    line.run_id = "line-1";
    line.project_root = (lib.data() / "Work").string();
    line.steps = {{"sources", "Import", "running", "", std::nullopt, std::nullopt}};
    const auto copy = lib.copy(lib.item("Item"), "Pkg.unitypackage", testing::unitypackage_bytes(c.assets, c.extra));
    line.choices = {{copy.copy_id, SourceRole::auto_}};
    // Empty hooks: the import must work without a cancellation poll or a progress receiver.
    const std::string got = outcome(import_local_sources(*lib.store, lib.trees(), line, {}, nullptr));
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so three are cut off before the prefix is
      // compared.
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.label;
    }
    // The folder was not created beforehand, so its absence shows that the refusal came before the
    // first copy.
    EXPECT_FALSE(fs::exists(lib.data() / "Work/Assets")) << c.label;
  }
}

TEST_F(SourceImportTest, InputsThatCannotBeImported) {
  const std::string body = choose("Body Item", "Body.unitypackage", {{test_guid(1), "Assets/a.png", "a", {}}});
  // An id without a local input, placed second so that the first input is processed before the
  // failure.
  line_.choices.push_back({"cpy-gone", SourceRole::auto_});
  EXPECT_EQ(outcome(import()), "source_missing: Selected local input is no longer present.");
  // The first input was staged and stays so, since nothing is rolled back. The second failed at
  // the lookup, before staging, and copying starts only after all inputs have passed.
  EXPECT_TRUE(fs::exists(root() / ".qor/imports/prodjob-line-1-0"));
  EXPECT_FALSE(fs::exists(root() / ".qor/imports/prodjob-line-1-1"));
  EXPECT_FALSE(fs::exists(root() / "Assets/a.png"));

  line_.choices.pop_back();
  // Clears the folder the previous attempt left; otherwise the check below could not show that a
  // changed package is refused before it is staged.
  fs::remove_all(root() / ".qor");
  line_.recipe_source_hashes = {{body, std::string(64, '0')}};
  EXPECT_EQ(outcome(import()),
            "recipe_material_changed: Body.unitypackage changed after Recipe resolution. Restore the required "
            "original before retrying.");
  EXPECT_FALSE(fs::exists(root() / ".qor/imports/prodjob-line-1-0"));
  // With the matching hash back in place, the failures below can only come from the cancellation
  // and the missing step.
  line_.recipe_source_hashes = {{body, package_sha_[body]}};

  // Cancellation is polled before an input's package is touched.
  events_.clear();
  // Counts the polls to show that the import ends at the first error the hook returns.
  int polls = 0;
  hooks_.check_cancelled = [&]() -> std::expected<void, orchestrator::AppErrorV1> {
    ++polls;
    orchestrator::AppErrorV1 error;
    error.code = "qor.task.cancelled";
    return std::unexpected(error);
  };
  EXPECT_EQ(outcome(import()), "qor.task.cancelled");
  EXPECT_EQ(polls, 1);
  // The poll comes before the report, so not even the item's name was sent.
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(root() / ".qor/imports"));
  hooks_.check_cancelled = nullptr;

  // A line without a step is refused before anything happens.
  line_.steps.clear();
  EXPECT_EQ(outcome(import()), "import_failed: materials are imported inside their step");
  EXPECT_FALSE(fs::exists(root() / ".qor/imports"));
}

TEST_F(SourceImportTest, StagingLeftoversOfAnEarlierAttemptAreNeverImported) {
  // A complete asset folder in exactly the staging folder that the next import will use. The check
  // walks every folder it finds there, so this one would be imported if staging left it in place.
  const fs::path stale = root() / ".qor/imports/prodjob-line-1-0" / test_guid(9);
  test_support::write_file(stale / "pathname", "Assets/Stale.png");
  test_support::write_file(stale / "asset", "stale");
  test_support::write_file(stale / "asset.meta", "guid: " + test_guid(9) + "\n");
  choose("Body Item", "Body.unitypackage", {{test_guid(1), "Assets/a.png", "a", {}}});
  auto imported = import();
  ASSERT_EQ(outcome(imported), "ok");
  // The list shows that the leftover was not even planned, and the next check that it was not
  // copied.
  EXPECT_EQ((*imported)[0].asset_paths, std::vector<std::string>{"Assets/a.png"});
  EXPECT_FALSE(fs::exists(root() / "Assets/Stale.png"));
}

// lilToon's legacy copy (Assets/lilToon) with the package pinned or found
// installed: the copy is left out and nothing is installed.
TEST_F(SourceImportTest, LegacyCopyOfAnInstalledPackageIsLeftOut) {
  // Two separate ways to know the package: a pin on the line, or a version in the last bridge
  // answer stored in line_.result. start_over clears both, so each round tests one.
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "installed");
    start_over();
    if (pinned) {
      line_.package_pins = {{"jp.lilxyzw.liltoon", "1.10.3"}};
    } else {
      line_.result = Value::object({{"packageVersions", Value::object({{"jp.lilxyzw.liltoon", "1.10.3"}})}});
    }
    // The two entries below the legacy path differ in letter case and must both be left out. The
    // material uses lilToon but lies elsewhere, so it is imported as usual.
    choose(
        "Avatar Item", "Avatar.unitypackage",
        {{test_guid(1), "Assets/lilToon/Shader/lts.shader", "Shader \"lilToon\" {}", {}},
         {test_guid(2), "Assets/LILTOON/Editor/x.cs", "// editor", {}},
         {test_guid(3), "Assets/Avatar/Body.mat", "Material:\n  _lilToonVersion: 44\n", {}}});
    auto imported = import();
    ASSERT_EQ(outcome(imported), "ok");
    ASSERT_EQ(imported->size(), 1u);
    // Held-back entries that are dropped are missing from the source's list as well as from the
    // disk.
    EXPECT_EQ((*imported)[0].asset_paths, std::vector<std::string>{"Assets/Avatar/Body.mat"});
    EXPECT_TRUE(fs::exists(root() / "Assets/Avatar/Body.mat"));
    EXPECT_FALSE(fs::exists(root() / "Assets/lilToon"));
    EXPECT_FALSE(fs::exists(root() / "Assets/LILTOON"));
    // No settings file means that no VPM environment was set up, which an install would have
    // needed.
    EXPECT_FALSE(fs::exists(lib_.data() / "vpm-environment" / "settings.json"));
  }
}

// lilToon's legacy copy in a source while the line neither pins nor has the
// package: it is installed from its repository (the loopback server) and
// the copy is left out.
TEST_F(SourceImportTest, LegacyCopyBecomesAnInstall) {
  TempDir server_dir;
  // The server answers for the host of the package repository, so the install runs without the
  // real network.
  test_support::LoopbackServer server(server_dir.path(), {"lilxyzw.github.io"});
  ASSERT_TRUE(server.ok()) << "the loopback server did not start";
  // Has to come before the import, whose downloads must go to this server.
  server.export_environment();
  const std::string zip = test_support::zip_bytes(
      {{"package.json", R"({"name":"jp.lilxyzw.liltoon","version":"1.10.3"})"}, {"Shader/lts.shader", "lilToon"}});
  test_support::write_file(server.files() / "liltoon-1.10.3.zip", zip);
  // The listing carries the SHA-256 of the very bytes served above, so that the downloaded archive
  // matches it.
  test_support::write_file(
      server.files() / "vpm-repos/vpm.json",
      R"({"id":"jp.lilxyzw.vpm-repos","url":"https://lilxyzw.github.io/vpm-repos/vpm.json","packages":{)"
      R"("jp.lilxyzw.liltoon":{"versions":{"1.10.3":{"name":"jp.lilxyzw.liltoon","version":"1.10.3",)"
      R"("url":"https://downloads.qor.test/liltoon-1.10.3.zip","zipSHA256":")" +
          support::sha256_hex(zip) + R"("}}}}})");
  // The bare folder from SetUp is not enough here: the install writes below Packages/, so a full
  // work project takes its place.
  fs::remove_all(root());
  ASSERT_TRUE(host::testing::write_work_project_in_parent(line_).has_value());

  // Neither a pin nor a stored version is set, so the legacy shader and the material are the only
  // evidence, and the decision is to install.
  choose("Avatar Item", "Avatar.unitypackage",
         {{test_guid(1), "Assets/lilToon/Shader/lts.shader", "Shader \"lilToon\" {}", {}},
          {test_guid(2), "Assets/Avatar/Body.mat", "Material:\n  _lilToonVersion: 44\n", {}}});
  auto imported = import();
  ASSERT_EQ(outcome(imported), "ok");
  EXPECT_EQ((*imported)[0].asset_paths, std::vector<std::string>{"Assets/Avatar/Body.mat"});
  // The package now comes from Packages/, where the next check finds its shader, and the copy in
  // Assets/ is left out.
  EXPECT_FALSE(fs::exists(root() / "Assets/lilToon"));
  EXPECT_EQ(file("Packages/jp.lilxyzw.liltoon/Shader/lts.shader"), "lilToon");
  EXPECT_NE(file("Packages/vpm-manifest.json").find("jp.lilxyzw.liltoon"), std::string::npos);
  // The second name is the package's display name: an install reports progress of its own, after
  // all inputs.
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"Avatar Item", "lilToon"}));
}

// Poiyomi's legacy copy is imported after all when the decision keeps it:
// the package is pinned, or the copy's shader is of no known version.
TEST_F(SourceImportTest, LegacyCopyKeptByTheDecisionIsImported) {
  // In both rounds the held-back shader goes through the identity check after the decision and is
  // then copied like any other asset.
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "unknown shader");
    start_over();
    if (pinned) line_.package_pins = {{"com.poiyomi.toon", "9.0.1"}};
    const std::string shader = pinned ? "23f6705aff8bf964c87bfb3dd66ab345" : test_guid(7);
    choose("Avatar Item", "Avatar.unitypackage",
           {{test_guid(1), "Assets/Avatar/a.png", "a", {}},
            {shader, "Assets/_PoiyomiShaders/Shaders/Poi.shader", "Shader \"poi\" {}", {}}});
    auto imported = import();
    ASSERT_EQ(outcome(imported), "ok");
    // The shader was appended after the first sort, so the list is sorted again. "_" comes after
    // "A" in byte order, which puts it last.
    EXPECT_EQ((*imported)[0].asset_paths,
              (std::vector<std::string>{"Assets/Avatar/a.png", "Assets/_PoiyomiShaders/Shaders/Poi.shader"}));
    EXPECT_EQ(file("Assets/_PoiyomiShaders/Shaders/Poi.shader"), "Shader \"poi\" {}");
    // Keeping the copy means that nothing was installed.
    EXPECT_FALSE(fs::exists(lib_.data() / "vpm-environment" / "settings.json"));
  }
}

// An input that holds only a legacy copy still counts as importable.
TEST_F(SourceImportTest, AnInputOfOnlyALegacyCopyIsImportable) {
  // The pin makes the decision drop the copy, so in the end nothing of this input is left to copy.
  line_.package_pins = {{"jp.lilxyzw.liltoon", "1.10.3"}};
  choose("Shader Item", "Shader.unitypackage", {{test_guid(1), "Assets/lilToon/Shader/lts.shader", "s", {}}});
  auto imported = import();
  ASSERT_EQ(outcome(imported), "ok");
  // The input counted as importable because it added a held-back entry; its list is empty because
  // that entry was dropped later. A package with no assets at all is refused instead.
  EXPECT_TRUE((*imported)[0].asset_paths.empty());
}

// The port operations inside a real task: progress events name the item,
// and a cancelled task stops the import before anything is staged.
TEST_F(SourceImportTest, PortOperationsRunInsideTheirTask) {
  namespace oc = orchestrator;
  auto store = oc::SqliteTaskStore::create(support::RootName::named((lib_.dir.path() / "tasks.db").string()));
  ASSERT_TRUE(store);
  ASSERT_TRUE(oc::task_store_open(**store));
  auto runtime = testing::new_test_runtime(std::shared_ptr<oc::SqliteTaskStore>(std::move(*store)));
  WykProductionAdapter adapter(lib_.trees(), {}, std::nullopt, lib_.store, nullptr);
  choose("Body Item", "Body.unitypackage", {{test_guid(1), "Assets/a.png", "a", {}}});

  // Runs one port operation as the body of a task, waits until the runtime is idle, and returns
  // the result with the names of the progress events.
  auto run = [&](bool cancel, bool replacing) {
    // Subscribed before the task is submitted, so that no event is missed.
    oc::TaskEventReceiver events = oc::subscribe_task_events(*runtime);
    std::optional<Imported> result;
    auto submitted = oc::submit_plain_task(runtime, {std::nullopt, [&](oc::TaskContext& ctx) -> oc::TaskBodyResult {
      // Requested from inside the body, so the task is already running and the import itself has
      // to notice the cancellation at its first poll.
      if (cancel) (void)oc::request_task_cancellation(*ctx.runtime, ctx.task_id);
      // The empty list names nothing to remove, yet the call is still a replacement, with its own
      // staging name and its tolerance for files already there.
      result = replacing ? adapter.replace_sources(line_, {}, ctx) : adapter.import_sources(line_, ctx);
      return Value::object();
    }});
    EXPECT_TRUE(submitted);
    // The body writes to result by reference, so it may be read only after the task has ended.
    testing::settle_runtime(runtime);
    std::vector<std::string> names;
    oc::TaskEvent event;
    // The task is over and its events are waiting in the channel, so a timeout of zero is enough
    // to empty it.
    while (events.receive(event, std::chrono::milliseconds(0)) == support::Channel<oc::TaskEvent>::Status::item)
      if (event.kind == oc::TaskEventKind::progress) names.push_back(event.payload["name"].get<std::string>());
    return std::pair{std::move(*result), names};
  };

  const auto [cancelled, quiet] = run(true, false);
  EXPECT_EQ(outcome(cancelled), "qor.task.cancelled");
  EXPECT_TRUE(quiet.empty());
  EXPECT_FALSE(fs::exists(root() / ".qor/imports"));

  const auto [imported, names] = run(false, false);
  ASSERT_EQ(outcome(imported), "ok");
  EXPECT_EQ(names, std::vector<std::string>{"Body Item"});
  EXPECT_EQ(file("Assets/a.png"), "a");

  // Assets/a.png is still there from the run before. A first import would refuse it; the
  // replacement finds equal content and succeeds.
  const auto [replaced, again] = run(false, true);
  ASSERT_EQ(outcome(replaced), "ok");
  EXPECT_EQ(again, std::vector<std::string>{"Body Item"});
  EXPECT_TRUE(fs::exists(root() / ".qor/imports/prodjob-line-1-r7-0"));
}

}  // namespace
}  // namespace qor::host::source_import_test
