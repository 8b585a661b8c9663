// The package collection from the cache, the newest-version rule and the
// project load, over small files made by the tests.

#include "project-manager/vpm/package_collection.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/vpm_project.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::package_collection_test {
namespace {

using testing::listing_json;
using testing::Scratch;
using testing::write_file;

// `extra` is raw JSON text of further members, without the leading comma: `"yanked":""` gives
// `{"name":"p","version":"1.9.0","yanked":""}`. The calls to value() throw when the text does not
// parse or makes no package version, so a mistyped case ends its test instead of passing
// unnoticed.
PackageVersion version(const std::string& text, const std::string& extra = "") {
  const std::string manifest = R"({"name":"p","version":")" + text + '"' + (extra.empty() ? "" : "," + extra) + "}";
  return package_version_from_manifest(support::json::parse(manifest).value(), "", "").value();
}

TEST(NewestVersion, Rule) {
  const std::vector<PackageVersion> all = {version("1.2.0"),
                                           version("1.10.0", R"("unity":"2022.3")"),
                                           version("1.11.0", R"("yanked":"broken build")"),
                                           version("1.9.0", R"("yanked":"")"),
                                           version("2.0.0-rc.1"),
                                           version("1.10.0+other", R"("unity":"2022")")};
  // These pointers lead into `all`, which is const and so never reallocates under them.
  std::vector<const PackageVersion*> ptrs;
  for (const auto& v : all) ptrs.push_back(&v);
  struct Case {
    std::optional<UnityYearRelease> unity;
    bool prerelease;
    std::string expected;  // version text, "" for none
  } cases[] = {
      {std::nullopt, false, "1.10.0"},  // the first of two equal versions; yanked 1.11.0 left out
      {std::nullopt, true, "2.0.0-rc.1"},
      {UnityYearRelease{2022, 3}, false, "1.10.0"},
      {UnityYearRelease{2022, 2}, false, "1.10.0+other"},  // "2022" counts as 2022.0
      {UnityYearRelease{2021, 3}, false, "1.9.0"},  // an empty yanked text yanks nothing
      {UnityYearRelease{2019, 4}, true, "2.0.0-rc.1"},
  };
  // For Unity 2021.3 both 1.10.0 builds ask for a newer editor, 1.11.0 is yanked and 2.0.0-rc.1 is
  // a pre-release. That leaves 1.2.0 and 1.9.0, and 9 beats 2. Versions compare by number, not as
  // text, or 1.9.0 would also beat 1.10.0 where no editor is given.
  for (const Case& c : cases) {
    // A null result means no version qualified; the comparison below turns it into "" to match
    // `expected`. A case without an editor version is printed as 0.0.
    const PackageVersion* got = newest_version(ptrs, c.unity, c.prerelease);
    EXPECT_EQ(got ? got->version_text : "", c.expected) << (c.unity ? c.unity->year : 0) << "." << (c.unity ? c.unity->release : 0);
  }
  // The yanked 1.11.0 is the only candidate here. Even with no editor bound and pre-releases
  // allowed the answer is null, not a yanked version as a last resort.
  EXPECT_EQ(newest_version({&all[2]}, std::nullopt, true), nullptr);
}

TEST(PackageCollection, FromCache) {
  Scratch home;
  VpmSettings settings;
  settings.raw = support::json::parse(R"({"hideCuratedRepo":true})").value();
  // Official not cached: the only source, so the load fails naming its file.
  auto none = load_package_collection_from_cache(settings, named(home.path()));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find(official_cache_path(named(home.path())).string()), std::string::npos) << none.error();

  // The official cache file holds its listing under a "repo" member, while the user's local
  // repository below is a bare listing. Both forms must load.
  write_file(official_cache_path(named(home.path())), R"({"repo":)" + listing_json(kOfficialRepoId, "com.o", "1.0.0") + "}");
  UserRepo broken;
  broken.local_path = (home / "Repos/broken.json").string();
  broken.id = "com.broken";
  settings.user_repos.push_back(broken);
  // A cut-off JSON text, so this cache exists but cannot be parsed. Unlike the load above, which
  // had no other source, this one has others that work and must still succeed.
  write_file(broken.local_path, "{");
  UserRepo local;
  local.local_path = (home / "repo/repo.json").string();
  local.name = "Mine";
  settings.user_repos.push_back(local);
  write_file(local.local_path, listing_json("com.mine", "com.m", "2.0.0"));
  // One folder with a good package, one whose version "one" is no version, and one that is never
  // created. Only the first may become a local package, and the other two must not fail the load.
  settings.user_package_folders = {(home / "pkg").string(), (home / "bad").string(), (home / "missing").string()};
  write_file(home / "pkg/package.json", R"({"name":"com.m","version":"3.0.0-local"})");
  write_file(home / "bad/package.json", R"({"name":"com.bad","version":"one"})");

  const auto got = load_package_collection_from_cache(settings, named(home.path()));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->repos.size(), 2u);  // the broken cache is left out
  EXPECT_EQ(got->repos[0].id, std::string(kOfficialRepoId));
  EXPECT_EQ(got->repos[0].url, official_repo_address());
  // The broken repository was added to the settings before this one, so "com.mine" is at index 1
  // only because the broken one takes no place in the result.
  EXPECT_EQ(got->repos[1].id, "com.mine");  // from the listing: the settings have none
  EXPECT_EQ(got->repos[1].name, "Mine");
  EXPECT_EQ(got->repos[1].url, std::nullopt);
  ASSERT_EQ(got->locals.size(), 1u);
  const FoundPackage found = find_package(*got, "com.m");
  // The repository's 2.0.0 and the folder's 3.0.0-local share an id but stay in separate lists;
  // neither hides the other.
  ASSERT_EQ(found.versions.size(), 1u);
  EXPECT_EQ(found.versions[0]->version_text, "2.0.0");
  ASSERT_EQ(found.locals.size(), 1u);
  EXPECT_EQ(found.locals[0]->package.version_text, "3.0.0-local");

  // No sources at all is an empty collection, not a failure.
  VpmSettings bare;
  // Both built-in repositories are hidden and `bare` lists no user repository, which leaves
  // nothing to read.
  bare.raw = support::json::parse(R"({"hideOfficialRepo":true,"hideCuratedRepo":true})").value();
  EXPECT_TRUE(load_package_collection_from_cache(bare, named(home.path())));
}

TEST(VpmProjectLoad, Cases) {
  Scratch dir;
  const fs::path p = dir.path();
  write_file(p / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  // "z" stands before "b" on purpose: the check of `vpm_dependencies` below expects the order of
  // the file, which a sorted result would not give.
  write_file(p / "Packages/a/package.json", R"({"name":"com.a","version":"1.0.0","vpmDependencies":{"z":">=1","b":"1"}})");
  write_file(p / "Packages/b/package.json", R"({"name":"com.b","version":"x"})");
  write_file(p / "Packages/c/package.json", "not json");
  // With `b` (a version that is none), `c` (not JSON) and this folder without a package.json,
  // three of the four folders hold no usable package. They are skipped without an error, so
  // `installed` has one entry.
  fs::create_directories(p / "Packages/empty");

  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no file
    std::string expected;                 // "" for success, else the error's start
  } cases[] = {
      {"no manifest", std::nullopt, ""},
      {"a manifest", R"({"dependencies":{"com.a":{"version":"1.0.0"}},"locked":{"com.a":{"version":"1.0.0","dependencies":{"b":"^1"}}}})", ""},
      {"not JSON", "{", "parsing " + (p / "Packages/vpm-manifest.json").string() + ": "},
      {"wrong shape", R"({"locked":{"com.a":{"version":1}}})",
       "parsing " + (p / "Packages/vpm-manifest.json").string() + ": locked.com.a.version is not a string"},
  };
  for (const Case& c : cases) {
    // Each case starts without the manifest of the one before. On the first pass there is no file
    // yet, and fs::remove then just returns false.
    fs::remove(p / "Packages/vpm-manifest.json");
    if (c.manifest) write_file(p / "Packages/vpm-manifest.json", *c.manifest);
    const auto got = load_vpm_project(named(p));
    if (!c.expected.empty()) {
      ASSERT_FALSE(got) << c.what;
      // Only the start is compared, because the "not JSON" case ends in the parser's own words.
      EXPECT_TRUE(got.error().starts_with(c.expected)) << c.what << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    ASSERT_EQ(got->installed.size(), 1u) << c.what;
    EXPECT_EQ(got->installed[0].package.package_id, "com.a");
    EXPECT_EQ(got->installed[0].vpm_dependencies, (std::vector<std::string>{"z", "b"}));
    EXPECT_EQ(got->unity_version, "2022.3.22f1");
    ASSERT_TRUE(got->unity);
    EXPECT_EQ(got->unity->year, 2022u);
    EXPECT_EQ(got->unity->release, 3u);
    if (c.manifest) {
      // The manifest's `{"com.a":{"version":"1.0.0"}}` is flattened to the pair com.a, 1.0.0.
      // Dependencies inside a locked entry already map an id straight to a range, as in "b" to
      // "^1".
      EXPECT_EQ(got->manifest.dependencies, (std::vector<std::pair<std::string, std::string>>{{"com.a", "1.0.0"}}));
      ASSERT_EQ(got->manifest.locked.size(), 1u);
      EXPECT_EQ(got->manifest.locked[0].dependencies, (std::vector<std::pair<std::string, std::string>>{{"b", "^1"}}));
    } else {
      EXPECT_TRUE(got->manifest.dependencies.empty());
    }
  }
  // The last case left its wrongly shaped manifest behind, which would make the next load fail for
  // a reason of its own.
  fs::remove(p / "Packages/vpm-manifest.json");
  fs::remove(p / "ProjectSettings/ProjectVersion.txt");
  const auto no_unity = load_vpm_project(named(p));
  ASSERT_TRUE(no_unity);
  // A project without ProjectVersion.txt still loads; only its editor version is unset.
  EXPECT_EQ(no_unity->unity_version, std::nullopt);

  // The Packages folder, by contrast, is required, and the error names that folder rather than the
  // project's.
  const auto missing = load_vpm_project(named(p / "elsewhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with((p / "elsewhere/Packages").string() + " is not a folder")) << missing.error();
}

}  // namespace
}  // namespace qor::pm::vpm
