// Package changes end to end over small homes and projects made by the
// tests: plans as tables, the preview and removal errors with their exact
// texts, installs of archives built here and served by the loopback HTTPS
// server, hostile archives and links, and concurrent or killed applies.

#include "project-manager/vpm/vpm_changes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "project-manager/vpm/vpm_changes_test_util.h"
#include "support/hex_hash.h"

namespace qor::pm::vpm::vpm_changes_test {
namespace {

using testing::ChangesFixture;
using testing::param;
using testing::read_file;
using testing::tree_hash;
using testing::write_file;

using Requests = std::vector<PackageRequestV1>;

// GoogleTest builds a new fixture for each test. Within a test the state carries on, so the table
// loops below call reset_project themselves.
class ChangesTest : public ChangesFixture {};

TEST_F(ChangesTest, AddPlans) {
  // One preview, rendered by summary() to a single line: "+" is an install, "-" a removal with its
  // reason in brackets, "!" a conflict, followed by legacy files, legacy folders and
  // "destructive".
  struct Case {
    const char* label;
    // Takes the fixture as an argument, so the lambdas in the table need no capture. An empty one
    // means the project as reset_project leaves it.
    std::function<void(ChangesTest&)> setup;
    Requests requests;
    std::string expected;  // summary(), or "<code> <param>" of the error
  };
  // Most cases turn on one chain: com.a needs com.b in ^1.0.0, and com.b 1.2.0 needs com.c in
  // ~1.0. The repository also has com.b 2.0.0, but ^1.0.0 ends below 2.0.0, so 1.2.0 is the newest
  // that fits. A locked com.b 1.0.0 lies within the range and is left alone, while a locked 2.0.0
  // lies outside and is replaced.
  const std::vector<Case> cases = {
      {"transitive install: ranges met by the newest satisfying versions", {}, {{"com.a", {}}},
       "+com.a@1.0.0 +com.b@1.2.0 +com.c@1.0.5"},
      {"a locked version that satisfies the range stays",
       [](ChangesTest& t) { t.installed("com.b", "1.0.0", true); }, {{"com.a", {}}}, "+com.a@1.0.0"},
      {"a locked version the range excludes is replaced",
       [](ChangesTest& t) { t.installed("com.b", "2.0.0", true); }, {{"com.a", {}}},
       "+com.a@1.0.0 +com.b@1.2.0 +com.c@1.0.5"},
      {"a requested version a dependent's range excludes: conflict",
       [](ChangesTest& t) { t.install_a_chain(); }, {{"com.b", "2.0.0"}},
       "+com.b@2.0.0 -com.c(Unused) !com.b destructive"},
      {"a locked package nothing reaches any more: Unused only",
       [](ChangesTest& t) {
         // The last argument says whether the manifest also lists the package among its
         // dependencies. com.c is listed and stays.
         t.installed("com.c", "1.0.0", true);
         // Locked but neither listed nor needed by another package, so the planner drops it
         // although the request does not mention it.
         t.installed("com.orphan", "1.0.0", false);
       },
       {{"com.c", "1.0.0"}}, "-com.orphan(Unused)"},
      {"legacy package, folder and file",
       [](ChangesTest& t) { t.legacy_project(); }, {{"com.new", {}}},
       "+com.new@2.0.0 -com.old(Legacy) files[Assets/old.txt] folders[Assets/OldSdk] destructive"},
      {"a pre-release range admits the pre-release", {}, {{"com.needspre", {}}},
       "+com.needspre@1.0.0 +com.pre@1.1.0-beta.1"},
      {"a plain range does not", {}, {{"com.needsplain", {}}}, "+com.needsplain@1.0.0 +com.pre@1.0.0"},
      {"a pre-release asked for by version", {}, {{"com.onlypre", "1.0.0-beta.1"}}, "+com.onlypre@1.0.0-beta.1"},
      {"a dependency nothing satisfies", {}, {{"com.missingdep", {}}},
       "qor.vpm.preview_failed no version of com.nothere satisfies \"^1.0.0\" (needed by com.missingdep)"},
      {"only pre-releases and no version asked", {}, {{"com.onlypre", {}}}, "qor.vpm.no_matching_package com.onlypre"},
      {"A exists, B does not", {}, {{"com.a", {}}, {"com.nothere", {}}}, "qor.vpm.no_matching_package com.nothere"},
      {"1.x fails before any lookup", {}, {{"com.nothere", {}}, {"com.a", "1.x"}}, "qor.vpm.no_matching_package 1.x"},
      {"an unknown exact version", {}, {{"com.b", "9.9.9"}}, "qor.vpm.no_matching_package com.b"},
      {"a local package", {}, {{"com.local", {}}}, "+com.local@0.5.0"},
  };
  for (const Case& c : cases) {
    // Without this, packages locked by one case would be kept or removed in the plan of the next.
    reset_project();
    if (c.setup) c.setup(*this);
    // Preview alone: no case here changes the project, and errors are compared through the same
    // text as plans.
    EXPECT_EQ(summary(vpm_preview_changes(backend_, project(), c.requests)), c.expected) << c.label;
  }
}

TEST_F(ChangesTest, PreviewEdgeCases) {
  // Nothing to change: the empty summary and its digest.
  installed("com.c", "1.0.5", true);
  // com.c is already locked at exactly the version asked for, so the plan has no items. That is a
  // successful preview with a digest of its own, not an error.
  auto empty = vpm_preview_changes(backend_, project(), {{"com.c", "1.0.5"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(codec::encode_text(*empty),
            R"({"items":[],"conflicts":[],"removeLegacyFiles":[],"removeLegacyFolders":[],"destructive":false,)"
            R"("digest":"975bc3a9961dfc1e"})");
  // The document that is hashed is not the answer sent out: its legacy lists have shorter names,
  // and it holds neither "destructive" nor the digest. Writing it out here pins both the text and
  // the hash; a renamed key or an added space would make every confirmed digest drift.
  const std::string empty_doc = R"({"items":[],"conflicts":[],"legacyFiles":[],"legacyFolders":[]})";
  EXPECT_EQ(empty_doc.size(), 63u);
  EXPECT_EQ(support::hash_fnv1a64(empty_doc), "975bc3a9961dfc1e");

  // The same plan in another request order has the same digest.
  reset_project();
  legacy_project();
  // The requests are the same and just their order differs. The plan must not depend on it, or a
  // caller that sorts its requests differently between preview and change would be refused.
  auto one = vpm_preview_changes(backend_, project(), {{"com.a", {}}, {"com.new", {}}});
  auto two = vpm_preview_changes(backend_, project(), {{"com.new", {}}, {"com.a", {}}});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->digest, two->digest);
  EXPECT_EQ(codec::encode_text(one->items[0]), R"({"kind":"install","packageId":"com.a","version":"1.0.0","reason":null})");
  // The installs of com.a, com.b, com.c and com.new come first, which puts the removal of com.old
  // at index 4. A removal carries a reason and no version, an install the reverse.
  EXPECT_EQ(codec::encode_text(one->items[4]), R"({"kind":"remove","packageId":"com.old","version":null,"reason":"Legacy"})");

  // The version error's shape.
  auto bad = vpm_preview_changes(backend_, project(), {{"com.a", "1.x"}});
  // It shares its code with a request nothing matches; the message key tells the two apart.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message_key, "errors.vpm.versionInvalid");
  EXPECT_EQ(bad.error().category, orchestrator::ErrorCategory::validation);
  EXPECT_EQ(bad.error().correlation_id, "corr-vpm-preview");

  // A project that cannot be loaded.
  auto gone = vpm_preview_changes(backend_, named(dir_ / "nowhere"), {{"com.a", {}}});
  // Settings and listings load before the project, so reaching the "loading project" step also
  // shows that those went well. Load failures carry corr-vpm-lib, while errors of the requests
  // carry corr-vpm-preview.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "qor.vpm.preview_failed");
  EXPECT_EQ(gone.error().correlation_id, "corr-vpm-lib");
  EXPECT_TRUE(param(gone.error(), "reason").starts_with("loading project: ")) << param(gone.error(), "reason");
}

TEST_F(ChangesTest, ApplyInstallsArchivesAndWritesTheManifestLast) {
  installed("com.b", "2.0.0", true);  // replaced: its range is not met
  // A file that com.b 1.2.0 does not have. It must be gone from Packages and turn up in the kept
  // copy, which shows that the folder is replaced whole and not written over.
  write_file(project() / "Packages/com.b/stale.txt", "old");
  auto preview = vpm_preview_changes(backend_, project(), {{"com.a", {}}});
  ASSERT_TRUE(preview);
  auto applied = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest);
  ASSERT_TRUE(applied) << param(applied.error(), "reason");
  // The answer lists what was planned, in the preview's form. com.b appears as an install alone,
  // although an older folder made way for it.
  EXPECT_EQ(support::json::write_compact((*applied)["applied"]),
            R"([{"kind":"install","packageId":"com.a","version":"1.0.0","reason":null},)"
            R"({"kind":"install","packageId":"com.b","version":"1.2.0","reason":null},)"
            R"({"kind":"install","packageId":"com.c","version":"1.0.5","reason":null}])");
  EXPECT_EQ(read_file(project() / "Packages/com.b/Runtime/com.b.cs"), "// com.b 1.2.0\n");
  EXPECT_FALSE(fs::exists(project() / "Packages/com.b/stale.txt"));
  // The copy of com.b was none the installer put there: kept, not deleted.
  const auto& kept = (*applied)["keptCopies"];
  ASSERT_EQ(kept.size(), 1u) << support::json::write_compact(*applied);
  EXPECT_EQ(kept[0]["packageId"], "com.b");
  EXPECT_EQ(read_file(fs::path(kept[0]["folder"].get<std::string>()) / "stale.txt"), "old");
  auto manifest = support::json::parse(read_file(project() / "Packages/vpm-manifest.json"));
  ASSERT_TRUE(manifest);
  // com.b was not requested, so its dependency entry stays at 2.0.0 while the locked version below
  // moves to 1.2.0. com.a, which was requested, is added after it.
  EXPECT_EQ(support::json::write_compact((*manifest)["dependencies"]),
            R"({"com.b":{"version":"2.0.0"},"com.a":{"version":"1.0.0"}})");
  EXPECT_EQ(support::json::write_compact((*manifest)["locked"]),
            R"({"com.b":{"version":"1.2.0","dependencies":{"com.c":"~1.0"}},)"
            R"("com.a":{"version":"1.0.0","dependencies":{"com.b":"^1.0.0"}},"com.c":{"version":"1.0.5"}})");
  // A key the installer has no use for must survive the rewriting of the manifest.
  EXPECT_EQ((*manifest)["keep"], "me");
  // Names starting with ".qor-" must not remain beside the packages once an apply has succeeded.
  for (const auto& e : fs::directory_iterator(project() / "Packages")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qor-")) << e.path();
  }
  // Applied again, the plan is empty: the same request now drifts.
  auto again = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "qor.vpm.preview_drift");
}

TEST_F(ChangesTest, ApplyWithLegacyDeletesOnlyWhatThePreviewListed) {
  legacy_project();
  // The project has a link, Assets/linked, that must not lead a deletion out of it. The hash is
  // taken before the preview, so both calls are covered.
  const std::string outside_before = tree_hash(dir_ / "outside");
  auto preview = vpm_preview_changes(backend_, project(), {{"com.new", {}}});
  ASSERT_TRUE(preview);
  auto applied = vpm_apply_changes(backend_, project(), {{"com.new", {}}}, preview->digest);
  ASSERT_TRUE(applied) << param(applied.error(), "reason");
  EXPECT_FALSE(fs::exists(project() / "Assets/OldSdk"));
  EXPECT_FALSE(fs::exists(project() / "Assets/old.txt"));
  EXPECT_FALSE(fs::exists(project() / "Packages/com.old"));
  EXPECT_TRUE(fs::exists(project() / "Assets/keep.txt"));
  // is_symlink looks at the link itself, so this shows that the link is still there; the hash
  // below shows that the tree outside is unchanged.
  EXPECT_TRUE(fs::is_symlink(project() / "Assets/linked"));
  EXPECT_EQ(tree_hash(dir_ / "outside"), outside_before);
  EXPECT_TRUE(fs::exists(dir_ / "x"));
}

TEST_F(ChangesTest, DriftLeavesTheProjectUntouched) {
  auto preview = vpm_preview_changes(backend_, project(), {{"com.a", {}}});
  ASSERT_TRUE(preview);
  std::string upper = preview->digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
  // A digest made of digits alone would be the same in upper case, and the letter-case check would
  // then test nothing.
  ASSERT_NE(upper, preview->digest);
  struct Case {
    const char* label;
    std::string digest;
  };
  // substr(1) drops the first of the 16 characters. The refusal must hold for a digest that is
  // almost right as well as for one from another plan.
  for (const Case& c : {Case{"letter case", upper}, Case{"one character short", preview->digest.substr(1)}}) {
    // Taken anew for each case, so a change is blamed on the case that made it.
    const std::string before = tree_hash(project());
    auto r = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, c.digest);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().code, "qor.vpm.preview_drift") << c.label;
    EXPECT_EQ(r.error().correlation_id, "corr-vpm-apply") << c.label;
    EXPECT_FALSE(r.error().params) << c.label;
    EXPECT_EQ(tree_hash(project()), before) << c.label;
  }
  // A package installed after the review.
  installed("com.c", "1.0.5", true);
  const std::string before = tree_hash(project());
  auto r = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.vpm.preview_drift");
  EXPECT_EQ(tree_hash(project()), before);
}

// First archives whose contents must be refused, then links in the project at the places an apply
// would write to. In both halves the whole scratch folder has to stay as it was.
TEST_F(ChangesTest, HostileArchivesAndLinksChangeNothing) {
  using test_support::TestEntry;
  struct Case {
    const char* label;
    std::vector<TestEntry> entries;
    const char* reason_part;
    // Set for the one case without a bad entry, where the archive is served under a digest that is
    // not its own.
    bool wrong_digest = false;
  };
  // The backslash case expects the \"..\" error, so backslashes have to count as separators too.
  // In the link case 0120777 is the Unix mode of a symbolic link (0120000) with all permission
  // bits.
  const std::vector<Case> cases = {
      {"parent", {{"../x", "evil"}}, "\"..\" in name"},
      {"absolute", {{"/x", "evil"}}, "absolute name"},
      {"drive", {{"C:\\x", "evil"}}, "drive letter"},
      {"backslash parent", {{"a\\..\\..\\x", "evil"}}, "\"..\" in name"},
      {"link", {{"l", "/etc/passwd", 0, 0120777}}, "link entries"},
      {"method", {{"b.bin", "data", 12}}, "compression method 12"},
      {"digest", {}, "does not match zipSHA256", true},
  };
  for (const Case& c : cases) {
    reset_project();
    // An installed older version gives a failed install something to damage: the old folder must
    // still be there afterwards.
    installed("com.c", "1.0.0", true);
    // Each archive starts with a valid package.json, so the entry added after it, or the wrong
    // digest, is what gets it refused.
    std::vector<TestEntry> entries = {{"package.json", R"({"name":"com.c","version":"1.0.5"})"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    serve_archive("com.c", "1.0.5", entries, c.wrong_digest);
    auto preview = vpm_preview_changes(backend_, project(), {{"com.c", "1.0.5"}});
    // The preview plans from the listing, so a bad archive does not show until the apply.
    ASSERT_TRUE(preview) << c.label;
    // Covers the folder above the project, because an entry such as "../x" would land beside the
    // place it is unpacked to. Taken after the preview, so the comparison shows the apply's
    // effects alone.
    const std::string before = tree_hash(dir_.path());
    auto r = vpm_apply_changes(backend_, project(), {{"com.c", "1.0.5"}}, preview->digest);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().code, "qor.vpm.apply_failed") << c.label;
    EXPECT_EQ(r.error().correlation_id, "corr-vpm-apply") << c.label;
    EXPECT_NE(param(r.error(), "reason").find(c.reason_part), std::string::npos) << param(r.error(), "reason");
    EXPECT_EQ(tree_hash(dir_.path()), before) << c.label;
  }
  // An archive with nothing wrong in it, so a refusal below can come from the link and from
  // nothing else.
  serve_archive("com.c", "1.0.5", {{"package.json", R"({"name":"com.c","version":"1.0.5"})"}});
  // Links to outside the project where the apply would write.
  const std::vector<std::pair<const char*, std::function<void()>>> links = {
      {"package folder",
       [&] {
         // The target looks like an installed com.c 1.0.0, so the project loads and the plan is to
         // replace it. Following the link would then change files outside the project.
         write_file(dir_ / "outside/pkg/package.json", R"({"name":"com.c","version":"1.0.0"})");
         fs::create_symlink(dir_ / "outside/pkg", project() / "Packages/com.c");
       }},
      {"manifest",
       [&] {
         write_file(dir_ / "outside/manifest.json", R"({"dependencies":{},"locked":{}})");
         // create_symlink fails when the name is taken, so the manifest has to go first.
         fs::remove(project() / "Packages/vpm-manifest.json");
         fs::create_symlink(dir_ / "outside/manifest.json", project() / "Packages/vpm-manifest.json");
       }},
  };
  for (const auto& [label, setup] : links) {
    reset_project();
    setup();
    const std::string before = tree_hash(dir_.path());
    auto preview = vpm_preview_changes(backend_, project(), {{"com.c", "1.0.5"}});
    // A link at the manifest is refused already when the project is read.
    if (std::string_view(label) == "manifest") {
      ASSERT_FALSE(preview) << label;
      EXPECT_EQ(tree_hash(dir_.path()), before) << label;
      continue;
    }
    ASSERT_TRUE(preview) << label;
    // The package folder gets past the preview and is refused here, before the linked folder is
    // replaced or written to.
    auto r = vpm_apply_changes(backend_, project(), {{"com.c", "1.0.5"}}, preview->digest);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().code, "qor.vpm.apply_failed") << label;
    EXPECT_NE(param(r.error(), "reason").find("is a link"), std::string::npos) << label;
    EXPECT_EQ(tree_hash(dir_.path()), before) << label;
  }
}

TEST_F(ChangesTest, LocalPackagesAreCopiedWithoutTheirLinks) {
  // One link leads to a folder and one to a file. Following either while copying would put this
  // file's text into the project.
  write_file(dir_ / "outside/secret.txt", "secret");
  fs::create_symlink(dir_ / "outside", dir_ / "local/Runtime/folder-link");
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "local/Runtime/file-link");
  auto local = vpm_preview_changes(backend_, project(), {{"com.local", {}}});
  ASSERT_TRUE(local);
  ASSERT_TRUE(vpm_apply_changes(backend_, project(), {{"com.local", {}}}, local->digest));
  EXPECT_EQ(read_file(project() / "Packages/com.local/Runtime/Local.cs"), "// local\n");
  // symlink_status does not follow the link. A plain exists() would also be false for a copied
  // link whose target is missing, and the check would pass although the link had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project() / "Packages/com.local/Runtime/folder-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project() / "Packages/com.local/Runtime/file-link")));
}

TEST_F(ChangesTest, TwoThreadsApplyingOneProject) {
  auto preview = vpm_preview_changes(backend_, project(), {{"com.a", {}}});
  ASSERT_TRUE(preview);
  // Start as errors, because a default std::expected holds a value and a thread that never stored
  // its result would count as a success. Each thread writes its own element, and both are read
  // after the joins.
  std::expected<support::json::Value, VpmError> results[2] = {std::unexpected(VpmError{}),
                                                              std::unexpected(VpmError{})};
  std::thread a([&] { results[0] = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest); });
  std::thread b([&] {
    // The same folder under another spelling. The two calls have to exclude each other by the
    // folder and not by the text of its path.
    results[1] = vpm_apply_changes(backend_, named(project() / "Packages" / ".."), {{"com.a", {}}}, preview->digest);
  });
  a.join();
  b.join();
  // Whichever comes second finds the project changed, before or after its
  // wait for the first.
  ASSERT_EQ((results[0] ? 1 : 0) + (results[1] ? 1 : 0), 1);
  const auto& failed = results[0] ? results[1] : results[0];
  EXPECT_EQ(failed.error().code, "qor.vpm.preview_drift");
  // The winner's result must be whole: a manifest that parses and the new com.b in its place.
  EXPECT_TRUE(support::json::parse(read_file(project() / "Packages/vpm-manifest.json")));
  EXPECT_EQ(read_file(project() / "Packages/com.b/Runtime/com.b.cs"), "// com.b 1.2.0\n");
}

TEST_F(ChangesTest, CacheFedPreviewAndCacheOnly) {
  use_remote_repo();
  // This refresh also fills the cache that the next preview lives on once the server is gone.
  auto preview = vpm_preview_changes(backend_, project(), {{"com.a", {}}});
  ASSERT_TRUE(preview) << param(preview.error(), "reason");
  take_server_down();
  auto cached = vpm_preview_changes(backend_, project(), {{"com.a", {}}});
  ASSERT_TRUE(cached) << param(cached.error(), "reason");
  EXPECT_EQ(cached->digest, preview->digest);
  // The digest is the right one, so nothing but the failed refresh can stop this call. A change
  // must not fall back to the cache, even when the cache would give the very same plan.
  auto applied = vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "qor.vpm.preview_failed");
  EXPECT_EQ(applied.error().correlation_id, "corr-vpm-lib");
  EXPECT_TRUE(param(applied.error(), "reason").starts_with("loading package collection: "))
      << param(applied.error(), "reason");

  // Cache-only never refreshes; without a usable cache both fail alike.
  backend_ = configure_vpm_http_client(std::move(backend_)).value();
  // The cached listing of the remote repository. With it gone, cache-only mode has nothing left to
  // read.
  fs::remove(home_ / "Repos/remote.json");
  // Preview and change take the same cache-only branch, which is why the same step is expected of
  // both, unlike the refresh failure above.
  for (auto r : {vpm_preview_changes(backend_, project(), {{"com.a", {}}}).error(),
                 vpm_apply_changes(backend_, project(), {{"com.a", {}}}, preview->digest).error()}) {
    EXPECT_EQ(r.code, "qor.vpm.preview_failed");
    EXPECT_TRUE(param(r, "reason").starts_with("loading package cache: ")) << param(r, "reason");
  }
}

TEST_F(ChangesTest, RemovalPlansAndErrors) {
  install_a_chain();
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  // Removing com.a frees com.b and, through it, com.c, so both go as Unused. com.b alone is
  // refused because com.a stays and needs it. With com.zz, com.a and com.yy, just the two missing
  // ids are named, in the order given, and com.a is not removed on its own.
  const std::vector<Case> cases = {
      {{"com.a"}, "-com.a(Requested) -com.b(Unused) -com.c(Unused)"},
      {{"com.b"},
       "qor.vpm.preview_failed calculating removal preview: removing packages conflicts with the following packages: "
       "com.a"},
      {{"com.zz"},
       "qor.vpm.package_not_installed calculating removal preview: the following packages are not installed: com.zz "
       "[com.zz]"},
      {{"com.zz", "com.a", "com.yy"},
       "qor.vpm.package_not_installed calculating removal preview: the following packages are not installed: com.zz, "
       "com.yy [com.zz, com.yy]"},
  };
  for (const Case& c : cases) {
    auto r = vpm_preview_removal(backend_, project(), c.ids);
    std::string got = summary(r);
    // The bracketed part is the separate "packages" parameter, which the conflict error does not
    // have.
    if (!r && !param(r.error(), "packages").empty()) got += " [" + param(r.error(), "packages") + "]";
    EXPECT_EQ(got, c.expected);
    // Both refusals share the message key and the correlation id; callers tell them apart by the
    // code.
    if (!r) {
      EXPECT_EQ(r.error().message_key, "errors.vpm.removeFailed");
      EXPECT_EQ(r.error().correlation_id, "corr-vpm-remove");
    }
  }
  // Unlike an install, a removal reports this as project_load_failed, not preview_failed.
  auto gone = vpm_preview_removal(backend_, named(dir_ / "nowhere"), {"com.a"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "qor.vpm.project_load_failed");
  EXPECT_TRUE(param(gone.error(), "reason").starts_with("loading project: "));
}

TEST_F(ChangesTest, RemovalAppliesAndDrifts) {
  install_a_chain();
  auto preview = vpm_preview_removal(backend_, project(), {"com.a"});
  ASSERT_TRUE(preview);
  // Packages going as Requested or Unused do not make a plan destructive; the destructive plans in
  // the install table have a conflict or legacy items.
  EXPECT_FALSE(preview->destructive);
  const std::string before = tree_hash(project());
  // The first 15 of the 16 characters: a matching prefix is not enough.
  auto drift = vpm_remove_packages(backend_, project(), {"com.a"}, preview->digest.substr(0, 15));
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().code, "qor.vpm.preview_drift");
  EXPECT_EQ(drift.error().correlation_id, "corr-vpm-remove");
  EXPECT_EQ(tree_hash(project()), before);

  auto removed = vpm_remove_packages(backend_, project(), {"com.a"}, preview->digest);
  ASSERT_TRUE(removed) << param(removed.error(), "reason");
  // The folders were made by the test, not the installer: each is kept,
  // and named, whatever the reason of its removal.
  std::string answer = support::json::write_compact(*removed);
  // The copy folders have a random six-character ending, masked here so that the whole answer can
  // be compared as one text.
  answer = std::regex_replace(answer, std::regex("copy-[A-Za-z0-9]{6}"), "copy-X");
  const std::string kept = project().string() + "/.qor/kept-packages/copy-X/";
  // The removals come first and the kept copies after them, in the same order. The copies' folders
  // are absolute: the project's path joined with the place below it.
  EXPECT_EQ(answer, R"({"removed":[{"kind":"remove","packageId":"com.a","version":null,"reason":"Requested"},)"
                    R"({"kind":"remove","packageId":"com.b","version":null,"reason":"Unused"},)"
                    R"({"kind":"remove","packageId":"com.c","version":null,"reason":"Unused"}],)"
                    R"("keptCopies":[{"packageId":"com.a","folder":")" + kept + R"(com.a"},)"
                    R"({"packageId":"com.b","folder":")" + kept + R"(com.b"},)"
                    R"({"packageId":"com.c","folder":")" + kept + R"(com.c"}]})");
  for (const char* id : {"com.a", "com.b", "com.c"}) EXPECT_FALSE(fs::exists(project() / "Packages" / id)) << id;
  auto manifest = support::json::parse(read_file(project() / "Packages/vpm-manifest.json"));
  ASSERT_TRUE(manifest);
  // The lock entries of com.b and com.c have to go with com.a's, or the next load would expect
  // folders that are no longer there.
  EXPECT_EQ(support::json::write_compact((*manifest)["locked"]), "{}");

  // Removed by another tool before the removal: the preview's error.
  auto later = vpm_remove_packages(backend_, project(), {"com.a"}, preview->digest);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "qor.vpm.package_not_installed");
  EXPECT_TRUE(param(later.error(), "reason").starts_with("calculating removal preview: "));
}

// Kills an apply at several points of its run and checks that each package folder is entirely the
// old or entirely the new one, with a manifest that still loads.
TEST_F(ChangesTest, KilledApplyLeavesWholeFolders) {
  // Twelve local packages installed at 1.0.0, each replaced by 2.0.0.
  constexpr int kPackages = 12;
  Requests requests;
  std::string folders;
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = "com.k" + std::to_string(i);
    requests.push_back({id, "2.0.0"});
    installed(id, "1.0.0", true);
    // Every file says "old" here and "new" in the replacement, so a folder with some of each has a
    // hash that matches neither tree. Twenty files a package make such a mixture easier to catch.
    for (int f = 0; f < 20; ++f) write_file(project() / "Packages" / id / ("f" + std::to_string(f)), "old");
    const fs::path local = dir_ / "locals" / id;
    write_file(local / "package.json", R"({"name":")" + id + R"(","version":"2.0.0"})");
    for (int f = 0; f < 20; ++f) write_file(local / ("f" + std::to_string(f)), "new");
    // Builds the inside of a JSON array: quoted paths with a comma before each but the first.
    folders += (folders.empty() ? "\"" : ",\"") + local.string() + "\"";
  }
  write_settings(R"("userPackageFolders":[)" + folders + "]");
  std::vector<std::string> old_trees;
  std::vector<std::string> new_trees;
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = "com.k" + std::to_string(i);
    old_trees.push_back(tree_hash(project() / "Packages" / id));
    // Hashed from the source folders, so an installed package has to equal its source exactly to
    // count as new.
    new_trees.push_back(tree_hash(dir_ / "locals" / id));
  }
  auto preview = vpm_preview_changes(backend_, project(), requests);
  ASSERT_TRUE(preview);
  // One item a package: a replacement is one install, with no removal beside it.
  ASSERT_EQ(preview->items.size(), static_cast<std::size_t>(kPackages));

  // Copied before the first child runs. The timing run completes its apply, so without the
  // snapshot the later runs would find nothing left to replace.
  const fs::path snapshot = dir_ / "snapshot";
  fs::copy(project(), snapshot, fs::copy_options::recursive);
  fs::create_directories(dir_ / "tmp");
  // Applies in a child process, so the kill ends that process and not the test. The child leaves
  // through _exit, which skips destructors and exit handlers; otherwise it could clean up folders
  // the parent still uses.
  auto run_child = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      // A killed apply cannot remove its temporary folder: keep it in the scratch folder.
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      auto r = vpm_apply_changes(backend_, project(), requests, preview->digest);
      ::_exit(r ? 0 : 1);
    }
    return child;
  };
  // How long a whole apply takes here; the kills land at fractions of it.
  const long whole_us = testing::timed_child_run_us(run_child);
  ASSERT_GT(whole_us, 0);
  for (const double fraction : {0.4, 0.6, 0.8, 0.95}) {
    const auto delay_us = static_cast<long>(static_cast<double>(whole_us) * fraction);
    // Starts each round from the untouched project, or a package replaced in an earlier round
    // would pass without being tested.
    fs::remove_all(project());
    fs::copy(snapshot, project(), fs::copy_options::recursive);
    const pid_t child = run_child();
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes any more while the folders are hashed. One
    // that finished before its kill is fine too: its folders are all new.
    for (int i = 0; i < kPackages; ++i) {
      const std::string tree = tree_hash(project() / "Packages" / ("com.k" + std::to_string(i)));
      EXPECT_TRUE(tree == old_trees[i] || tree == new_trees[i]) << delay_us << " us, package " << i;
    }

    EXPECT_TRUE(support::json::parse(read_file(project() / "Packages/vpm-manifest.json"))) << delay_us;
    auto project_state = load_vpm_project(project());
    EXPECT_TRUE(project_state) << delay_us;
    if (project_state) {
      // Each of the twelve must still be found, at whichever version; a kill between taking the
      // old folder away and putting the new one in place would show as a smaller number.
      EXPECT_EQ(project_state->installed.size(), static_cast<std::size_t>(kPackages)) << delay_us;
    }
  }
}

}  // namespace
}  // namespace qor::pm::vpm
