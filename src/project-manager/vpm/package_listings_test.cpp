// The read-only package operations over small homes made by the tests: the
// package catalog, the repository catalog and the installed listings, each
// case as a row with its exact JSON or error.

#include "project-manager/vpm/package_listings.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::package_listings_test {
namespace {

using codec::encode_text;
using test_support::LoopbackServer;
using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// One version of a package in a listing: extra manifest members as JSON text.
struct Row {
  std::string package;
  std::string version;
  // Written without a leading comma, which listing() adds; an empty string adds nothing.
  std::string extra;
};

// Nests each row under its package and then its version, so rows of one package gather in one
// entry and a repeated version would replace the earlier one. The catalog expectations rely on
// packages keeping the order in which their rows first name them.
std::string listing(const std::string& id, const std::vector<Row>& rows) {
  support::json::Value doc = support::json::Value::object();
  doc["id"] = id;
  doc["name"] = "Listing " + id;
  doc["packages"] = support::json::Value::object();
  for (const Row& r : rows) {
    const std::string text = R"({"name":")" + r.package + R"(","version":")" + r.version + '"' +
                             (r.extra.empty() ? "" : "," + r.extra) + "}";
    // value() throws when a row's extra text is not valid JSON, so a mistyped row ends the test
    // instead of producing a different listing.
    doc["packages"][r.package]["versions"][r.version] = support::json::parse(text).value();
  }
  return support::json::write_compact(doc);
}

// "<code> <package|repoId|reason>" of an error, or the JSON of a result.
template <class T>
std::string outcome(const std::expected<T, VpmError>& r) {
  // Folds success and failure into one string, so a table row can hold either. The first parameter
  // that is not empty is appended; if all are empty the bare code is returned, as for a repository
  // id of "".
  if (r) return encode_text(*r);
  for (const char* p : {"package", "repoId", "reason"}) {
    if (const std::string v = param(r.error(), p); !v.empty()) return r.error().code + " " + v;
  }
  return r.error().code;
}

// A home with three local repositories (the third disabled), one local
// package folder and the two service listings hidden, so no case needs the
// network; and a project on Unity 2022.3.
class ListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each package sets up one rule: com.x.tool has a yanked version and a pre-release above its
    // newest stable one, com.x.unity needs a newer editor for 2.0.0, com.x.pre has a pre-release
    // above a stable version, and com.x.beta has pre-releases only.
    write_file(dir_ / "a/repo.json",
               listing("com.a", {{"com.x.tool", "1.2.0", R"("displayName":"Tool 1.2")"},
                                 {"com.x.tool", "1.10.0", R"("displayName":"Tool","description":"Does things")"},
                                 {"com.x.tool", "1.11.0", R"("yanked":true)"},
                                 {"com.x.tool", "2.0.0-beta.1", ""},
                                 {"com.x.shared", "1.0.0", R"("displayName":"Shared A")"},
                                 {"com.x.unity", "1.0.0", R"("unity":"2019.4")"},
                                 {"com.x.unity", "2.0.0", R"("unity":"2023.1")"},
                                 {"com.x.pre", "1.0.0", ""},
                                 {"com.x.pre", "1.1.0-rc.1", R"("displayName":"Pre RC")"},
                                 {"com.x.beta", "0.1.0-alpha", R"("displayName":"Beta A")"},
                                 {"com.x.beta", "0.2.0-alpha", R"("displayName":"Beta B","description":"b")"}}));
    // com.x.shared 1.0.0 is in both listings under different display names, which shows which
    // repository an answer was taken from.
    write_file(dir_ / "b/repo.json", listing("com.b", {{"com.x.shared", "1.0.0", R"("displayName":"Shared B")"},
                                                       {"com.x.only-b", "1.0.0", ""}}));
    write_file(dir_ / "c/repo.json", listing("com.c", {{"com.x.gone", "1.0.0", ""}}));
    write_file(dir_ / "local/package.json", R"({"name":"com.x.local","version":"0.5.0","displayName":"Local"})");
    // The settings still name com.c, so its absence from the answers is due to this state file
    // alone.
    ASSERT_TRUE(write_repo_state(named(home_.path()), {"com.c"}));
    save_settings(false);

    write_file(project() / "ProjectSettings/ProjectVersion.txt",
               "m_EditorVersion: 2022.3.22f1\nm_EditorVersionWithRevision: 2022.3.22f1 (abc)\n");
    // The dependencies are given unsorted and in mixed case, so the listing test can tell that
    // they were sorted, and by byte value.
    install("com.x.tool", "1.2.0", R"({"com.x.shared":"1.0.0","Zeta":"1.0.0","alpha":"1.0.0"})");
    install("com.x.unity", "1.0.0");
    install("com.x.pre", "1.0.0");
    install("com.x.gone", "1.0.0");
    // Higher than the 1.0.0 that repository b offers, for the case where the newest offer is older
    // than the installed version.
    install("com.x.only-b", "3.0.0");
    install("Zeta.pkg", "1.0.0");
    // A manifest that does not parse: the installed listings are expected to leave this folder out
    // and still return the other six packages.
    write_file(project() / "Packages/broken/package.json", "{");
  }

  // Replaces the whole settings file, so a test can switch pre-releases between two calls on the
  // same backend. Both service listings stay hidden in either state.
  void save_settings(bool prerelease) {
    std::string repos;
    for (const char* r : {"a", "b", "c"}) {
      // The separator goes in before each entry but the first, which keeps the array valid JSON.
      repos += std::string(repos.empty() ? "" : ",") + R"({"localPath":")" + (dir_ / r / "repo.json").string() +
               R"(","id":"com.)" + r + R"(","name":"Repo )" + r + R"("})";
    }
    write_file(home_ / "settings.json", R"({"userRepos":[)" + repos + R"(],"userPackageFolders":[")" +
                                            (dir_ / "local").string() + R"("],"showPrereleasePackages":)" +
                                            (prerelease ? "true" : "false") +
                                            R"(,"hideOfficialRepo":true,"hideCuratedRepo":true})");
  }

  // The dependencies are inserted as raw JSON, so they must be a complete object; the default is
  // an empty one.
  void install(const std::string& id, const std::string& version, const std::string& deps = "{}") {
    write_file(project() / "Packages" / id / "package.json",
               R"({"name":")" + id + R"(","version":")" + version + R"(","vpmDependencies":)" + deps + "}");
  }

  Named project() const { return named(dir_ / "proj"); }

  Scratch dir_;
  Scratch home_;
  // Opened from home_, which must therefore be declared before it. This happens before SetUp
  // writes the settings, so the tests rely on the operations reading them at each call.
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

// The display name follows the highest version even when that is not admitted. For com.x.tool it
// is null because 2.0.0-beta.1 has none, and com.x.pre shows "Pre RC" from 1.1.0-rc.1 with
// pre-releases off as well as on.
TEST_F(ListingsTest, PackageCatalogCases) {
  const std::string head = R"({"projectPath":")" + project().string() + R"(","packageId":")";
  struct Case {
    const char* id;
    bool prerelease;
    std::string expected;  // after head + id, or an error
  } cases[] = {
      // The same version from two repositories: two adjacent entries, the
      // display name from the last one.
      {"com.x.shared", false,
       R"(","displayName":"Shared B","source":"repo","installed":false,"updateAvailable":null,"versions":[)"
       R"({"version":"1.0.0","yanked":false,"compatible":true},{"version":"1.0.0","yanked":false,"compatible":true}],)"
       R"("cacheSourced":false})"},
      // Ascending by precedence (1.10.0 above 1.2.0); the yanked 1.11.0 and the
      // pre-release are listed but not offered as the update.
      {"com.x.tool", false,
       R"(","displayName":null,"source":"repo","installed":true,"updateAvailable":true,"versions":[)"
       R"({"version":"1.2.0","yanked":false,"compatible":true},{"version":"1.10.0","yanked":false,"compatible":true},)"
       R"({"version":"1.11.0","yanked":true,"compatible":true},{"version":"2.0.0-beta.1","yanked":false,"compatible":true}],)"
       R"("cacheSourced":false})"},
      {"com.x.pre", false,
       R"(","displayName":"Pre RC","source":"repo","installed":true,"updateAvailable":false,"versions":[)"
       R"({"version":"1.0.0","yanked":false,"compatible":true},{"version":"1.1.0-rc.1","yanked":false,"compatible":true}],)"
       R"("cacheSourced":false})"},
      {"com.x.pre", true,
       R"(","displayName":"Pre RC","source":"repo","installed":true,"updateAvailable":true,"versions":[)"
       R"({"version":"1.0.0","yanked":false,"compatible":true},{"version":"1.1.0-rc.1","yanked":false,"compatible":true}],)"
       R"("cacheSourced":false})"},
      // 2.0.0 asks for a newer Unity than the project's: listed as not
      // compatible and not the update.
      {"com.x.unity", false,
       R"(","displayName":null,"source":"repo","installed":true,"updateAvailable":false,"versions":[)"
       R"({"version":"1.0.0","yanked":false,"compatible":true},{"version":"2.0.0","yanked":false,"compatible":false}],)"
       R"("cacheSourced":false})"},
      {"com.x.local", false,
       R"(","displayName":"Local","source":"local","installed":false,"updateAvailable":null,"versions":[],)"
       R"("cacheSourced":false})"},
      // Only a disabled repository offers it.
      {"com.x.gone", false, "qor.vpm.no_matching_package com.x.gone"},
      {"com.nobody", false, "qor.vpm.no_matching_package com.nobody"},
  };
  for (const Case& c : cases) {
    // Written for each row, so that the pre-release switch of one row does not carry over to the
    // next.
    save_settings(c.prerelease);
    const auto r = vpm_catalog(backend_, project(), c.id);
    // Error rows hold the complete text, and the others only what follows the package id.
    const std::string want = c.expected.starts_with("qor.") ? c.expected : head + c.id + c.expected;
    EXPECT_EQ(outcome(r), want) << c.id << " prerelease " << c.prerelease;
    if (r) {
      // The first form must equal the second without its last member, so the expected text is cut
      // at the last cacheSourced and the brace is closed again.
      EXPECT_EQ(encode_text(package_catalog_v01(*r)), want.substr(0, want.rfind(",\"cacheSourced\"")) + "}");
    }
  }
}

TEST_F(ListingsTest, PackageCatalogProjectErrorsComeFirst) {
  // The package id is unknown as well, so getting the project error shows that the project is
  // loaded before the package is looked up.
  const auto r = vpm_catalog(backend_, named(dir_ / "nothing"), "com.nobody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.vpm.project_load_failed");
  EXPECT_EQ(r.error().correlation_id, "corr-vpm-lib");
  EXPECT_TRUE(param(r.error(), "reason").starts_with("loading project: ")) << param(r.error(), "reason");
  // The reason must name the Packages folder that could not be read, not just the project.
  EXPECT_NE(param(r.error(), "reason").find((dir_ / "nothing/Packages").string()), std::string::npos);
}

TEST_F(ListingsTest, RepositoryCatalogCases) {
  // com.x.tool counts 4 versions although its latest is 1.10.0, since the yanked one and the
  // pre-release count too. com.x.unity gives 2.0.0 because no project limits the Unity version.
  // com.x.beta has no admitted version, so its latest is null and its texts come from 0.2.0-alpha.
  const std::string a_all =
      R"({"repoId":"com.a","name":"Repo a","cached":true,"packages":[)"
      R"({"packageId":"com.x.tool","displayName":"Tool","description":"Does things","latestVersion":"1.10.0","versionCount":4},)"
      R"({"packageId":"com.x.shared","displayName":"Shared A","description":null,"latestVersion":"1.0.0","versionCount":1},)"
      R"({"packageId":"com.x.unity","displayName":null,"description":null,"latestVersion":"2.0.0","versionCount":2},)"
      R"({"packageId":"com.x.pre","displayName":null,"description":null,"latestVersion":"1.0.0","versionCount":2},)"
      R"({"packageId":"com.x.beta","displayName":"Beta B","description":"b","latestVersion":null,"versionCount":2}]})";
  // com.x.shared appears again here with this repository's own display name: the catalog does not
  // merge a package across repositories.
  const std::string b_all =
      R"({"repoId":"com.b","name":"Repo b","cached":true,"packages":[)"
      R"({"packageId":"com.x.shared","displayName":"Shared B","description":null,"latestVersion":"1.0.0","versionCount":1},)"
      R"({"packageId":"com.x.only-b","displayName":null,"description":null,"latestVersion":"1.0.0","versionCount":1}]})";
  // An absent repository id and an empty package list mean no filter. A package filter that
  // matches nothing in a repository leaves the repository in the answer with an empty list, as the
  // com.b row shows.
  struct Case {
    std::optional<std::string> repo_id;
    std::vector<std::string> packages;
    std::string expected;
  } cases[] = {
      {std::nullopt, {}, R"({"repos":[)" + a_all + "," + b_all + R"(],"cacheSourced":false})"},
      {std::nullopt,
       {"com.x.shared"},
       R"({"repos":[{"repoId":"com.a","name":"Repo a","cached":true,"packages":[)"
       R"({"packageId":"com.x.shared","displayName":"Shared A","description":null,"latestVersion":"1.0.0","versionCount":1}]},)"
       R"({"repoId":"com.b","name":"Repo b","cached":true,"packages":[)"
       R"({"packageId":"com.x.shared","displayName":"Shared B","description":null,"latestVersion":"1.0.0","versionCount":1}]}],)"
       R"("cacheSourced":false})"},
      {"com.b", {"com.x.tool"}, R"({"repos":[{"repoId":"com.b","name":"Repo b","cached":true,"packages":[]}],"cacheSourced":false})"},
      // The disabled repository is neither listed nor found.
      {"com.c", {}, "qor.vpm.repo_not_found com.c"},
      {"com.nobody", {}, "qor.vpm.repo_not_found com.nobody"},
  };
  for (const Case& c : cases) {
    const auto r = vpm_repository_catalog(backend_, c.repo_id, c.packages);
    EXPECT_EQ(outcome(r), c.expected) << c.repo_id.value_or("-");
    if (!r) {
      // The catalog's errors have a correlation id of their own, unlike the project errors checked
      // above.
      EXPECT_EQ(r.error().correlation_id, "corr-vpm-catalog");
    }
  }
}

TEST_F(ListingsTest, RepositoryCatalogWithPrereleasesOn) {
  save_settings(true);
  // The filter names com.x.beta first, but the answer keeps the listing's order. With pre-releases
  // on, 2.0.0-beta.1 becomes the chosen version of com.x.tool, and as it has no texts the display
  // name and description turn null.
  const auto r = vpm_repository_catalog(backend_, "com.a", {"com.x.beta", "com.x.tool"});
  EXPECT_EQ(outcome(r),
            R"({"repos":[{"repoId":"com.a","name":"Repo a","cached":true,"packages":[)"
            R"({"packageId":"com.x.tool","displayName":null,"description":null,"latestVersion":"2.0.0-beta.1","versionCount":4},)"
            R"({"packageId":"com.x.beta","displayName":"Beta B","description":"b","latestVersion":"0.2.0-alpha","versionCount":2}]}],)"
            R"("cacheSourced":false})");
}

TEST_F(ListingsTest, InstalledListings) {
  // Ids are sorted by byte value too, which puts "Zeta.pkg" before every "com." id.
  EXPECT_EQ(outcome(vpm_list_installed_packages(backend_, project())),
            R"([{"packageId":"Zeta.pkg","version":"1.0.0","dependencies":[]},)"
            R"({"packageId":"com.x.gone","version":"1.0.0","dependencies":[]},)"
            R"({"packageId":"com.x.only-b","version":"3.0.0","dependencies":[]},)"
            R"({"packageId":"com.x.pre","version":"1.0.0","dependencies":[]},)"
            R"({"packageId":"com.x.tool","version":"1.2.0","dependencies":["Zeta","alpha","com.x.shared"]},)"
            R"({"packageId":"com.x.unity","version":"1.0.0","dependencies":[]}])");
  // Only com.x.pre and com.x.tool depend on the pre-release switch. Zeta.pkg is offered nowhere
  // and com.x.gone only by the disabled repository, so both have null for the latest version and
  // the update. com.x.unity stays at 1.0.0 because 2.0.0 asks for Unity 2023.1 and the project is
  // on 2022.3.
  const auto with = [](bool pre) {
    return std::string(R"({"packages":[{"packageId":"Zeta.pkg","version":"1.0.0","dependencies":[],"latestVersion":null,"updateAvailable":null},)"
                       R"({"packageId":"com.x.gone","version":"1.0.0","dependencies":[],"latestVersion":null,"updateAvailable":null},)"
                       R"({"packageId":"com.x.only-b","version":"3.0.0","dependencies":[],"latestVersion":"1.0.0","updateAvailable":false},)") +
           (pre ? R"({"packageId":"com.x.pre","version":"1.0.0","dependencies":[],"latestVersion":"1.1.0-rc.1","updateAvailable":true},)"
                : R"({"packageId":"com.x.pre","version":"1.0.0","dependencies":[],"latestVersion":"1.0.0","updateAvailable":false},)") +
           R"({"packageId":"com.x.tool","version":"1.2.0","dependencies":["Zeta","alpha","com.x.shared"],"latestVersion":")" +
           (pre ? "2.0.0-beta.1" : "1.10.0") + R"(","updateAvailable":true},)"
           R"({"packageId":"com.x.unity","version":"1.0.0","dependencies":[],"latestVersion":"1.0.0","updateAvailable":false}],)"
           R"("cacheSourced":false})";
  };
  EXPECT_EQ(outcome(vpm_list_installed_with_updates(backend_, project())), with(false));
  // The same backend object is used again, so the changed answer shows that the settings are not
  // kept from the first call.
  save_settings(true);
  EXPECT_EQ(outcome(vpm_list_installed_with_updates(backend_, project())), with(true));

  // The first folder does not exist, and the second exists but has no Packages folder. Both must
  // fail rather than read as a project without packages.
  for (const auto& bad : {dir_ / "nothing", dir_ / "a"}) {
    EXPECT_TRUE(outcome(vpm_list_installed_packages(backend_, named(bad))).starts_with("qor.vpm.project_load_failed loading project: "));
    EXPECT_TRUE(outcome(vpm_list_installed_with_updates(backend_, named(bad))).starts_with("qor.vpm.project_load_failed loading project: "));
  }
}

// Registered local packages are offered next to the repositories' versions:
// the newest of the whole collection decides `latestVersion` and
// `updateAvailable`, as it decides what an install picks.
TEST_F(ListingsTest, LocalPackagesCountAsNewerVersions) {
  // The rows compare the installed version with local folders and with repository a, which offers
  // com.x.shared 1.0.0 and nothing for com.x.mine. With 1.0.0 installed and a local 1.5.0 the
  // update is 1.5.0; with 0.9.0 installed and a local 0.9.5 the repository's 1.0.0 wins.
  struct Case {
    const char* label;
    const char* id;
    const char* installed;
    std::vector<std::string> locals;  // package.json members after name, one folder each
    bool prerelease;
    const char* latest;  // "null" or the version
    const char* update;  // "null", "true" or "false"
  } cases[] = {
      {"newer local beside the installed local", "com.x.mine", "1.0.0", {R"("version":"1.0.0")", R"("version":"1.1.0")"}, false, "1.1.0", "true"},
      {"the installed local is the newest", "com.x.mine", "1.1.0", {R"("version":"1.1.0")", R"("version":"1.0.0")"}, false, "1.1.0", "false"},
      {"local above the repository's version", "com.x.shared", "1.0.0", {R"("version":"1.5.0")"}, false, "1.5.0", "true"},
      {"repository above the local", "com.x.shared", "0.9.0", {R"("version":"0.9.5")"}, false, "1.0.0", "true"},
      {"local pre-release, pre-releases off", "com.x.mine", "1.0.0", {R"("version":"2.0.0-rc.1")"}, false, "null", "null"},
      {"local pre-release, pre-releases on", "com.x.mine", "1.0.0", {R"("version":"2.0.0-rc.1")"}, true, "2.0.0-rc.1", "true"},
      {"local for a newer Unity", "com.x.mine", "1.0.0", {R"("version":"1.0.0")", R"("version":"3.0.0","unity":"2023.1")"}, false, "1.0.0", "false"},
  };
  for (const Case& c : cases) {
    // A new project for each row, so exactly one package is installed and the expected listing has
    // a single entry.
    Scratch proj;
    write_file(proj / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(proj / "Packages" / c.id / "package.json",
               std::string(R"({"name":")") + c.id + R"(","version":")" + c.installed + R"("})");
    std::string folders;
    for (std::size_t i = 0; i < c.locals.size(); ++i) {
      // The label is part of the path because several rows use the same package id; without it a
      // row could pick up folders written by an earlier one.
      const fs::path folder = dir_ / (std::string("locals-") + c.label) / std::to_string(i);
      write_file(folder / "package.json", std::string(R"({"name":")") + c.id + "\"," + c.locals[i] + "}");
      folders += (folders.empty() ? "\"" : ",\"") + folder.string() + "\"";
    }
    // Replaces the fixture's settings: only repository a and this row's folders remain, so nothing
    // else can supply a newer version.
    write_file(home_ / "settings.json", R"({"userRepos":[{"localPath":")" + (dir_ / "a/repo.json").string() +
                                            R"(","id":"com.a","name":"Repo a"}],"userPackageFolders":[)" + folders +
                                            R"(],"showPrereleasePackages":)" + (c.prerelease ? "true" : "false") +
                                            R"(,"hideOfficialRepo":true,"hideCuratedRepo":true})");
    // The word null must stay bare in the expected JSON, while a version has to be quoted.
    const std::string latest = std::string(c.latest) == "null" ? "null" : "\"" + std::string(c.latest) + "\"";
    EXPECT_EQ(outcome(vpm_list_installed_with_updates(backend_, named(proj.path()))),
              std::string(R"({"packages":[{"packageId":")") + c.id + R"(","version":")" + c.installed +
                  R"(","dependencies":[],"latestVersion":)" + latest + R"(,"updateAvailable":)" + c.update +
                  R"(}],"cacheSourced":false})")
        << c.label;
    // The catalog lists repository versions only, yet offers the local ones
    // as the update; a catalog of an installed package never reads null.
    const auto catalog = vpm_catalog(backend_, named(proj.path()), c.id);
    ASSERT_TRUE(catalog) << c.label << ": " << outcome(catalog);
    // Where the listing says null, the catalog says false: with 1.0.0 installed and only a local
    // 2.0.0-rc.1 while pre-releases are off, nothing is admitted. The comparison therefore turns
    // both "null" and "false" into false.
    EXPECT_EQ(catalog->update_available, std::optional<bool>(std::string(c.update) == "true")) << c.label;
  }
}

TEST_F(ListingsTest, EmptyProjectStillLoadsTheCollection) {
  // The Packages folder has to exist, since a project without it fails to load.
  fs::create_directories(dir_ / "empty/Packages");
  EXPECT_EQ(outcome(vpm_list_installed_packages(backend_, named(dir_ / "empty"))), "[]");
  EXPECT_EQ(outcome(vpm_list_installed_with_updates(backend_, named(dir_ / "empty"))), R"({"packages":[],"cacheSourced":false})");
  // Unreadable settings make the listing with updates fail although there is no package to look
  // up, which shows that the collection is loaded regardless. The plain listing below still
  // answers.
  write_file(home_ / "settings.json", "[");
  EXPECT_TRUE(outcome(vpm_list_installed_with_updates(backend_, named(dir_ / "empty"))).starts_with("qor.vpm.backend_unavailable loading VPM settings: "));
  EXPECT_EQ(outcome(vpm_list_installed_packages(backend_, named(dir_ / "empty"))), "[]");
}

TEST_F(ListingsTest, BadStateFileFailsTheListings) {
  write_file(home_ / ".qor/vpm-repo-state.json", "{");
  // The plain installed listing is left out here because it does not read the repository state.
  for (const std::string& got : {outcome(vpm_catalog(backend_, project(), "com.x.tool")),
                                 outcome(vpm_repository_catalog(backend_, std::nullopt, {})),
                                 outcome(vpm_list_installed_with_updates(backend_, project()))}) {
    EXPECT_TRUE(got.starts_with("qor.vpm.backend_unavailable reading the QOR repository state file: ")) << got;
  }
}

// The service listings and one user repository served by the loopback
// server with entity tags; a project with one package installed.
class ServedListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion, so that nothing below runs against a server that is not there.
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    write_file(server_.files() / "official?download",
               listing("com.vrchat.repos.official", {{"com.o.base", "1.0.0", ""}, {"com.o.base", "1.2.0", ""}}));
    write_file(server_.files() / "curated?download", listing("com.vrchat.repos.curated", {{"com.c.thing", "1.0.0", ""}}));
    write_file(server_.files() / "user.json", listing("com.u", {{"com.o.base", "1.10.0", ""}}));
    // The curated listing gets no tag, so the check for returned tags covers the official and the
    // user listing only.
    server_.set_etag("official?download", "\"o1\"");
    server_.set_etag("user.json", "\"u1\"");
    // Neither service listing is hidden, so all three sources take part. The local path is the
    // cache path derived from the address, which lets the test read back what the refresh stored.
    write_file(home_ / "settings.json", R"({"userRepos":[{"localPath":")" + user_cache().string() +
                                            R"(","url":"https://www.qor.test/user.json","id":"com.u","name":"U"}]})");
    // The official listing stops at this same version, so the update to 1.10.0 can only come from
    // the user repository. The project has no Unity version file, so every version counts as
    // compatible.
    write_file(project() / "Packages/com.o.base/package.json", R"({"name":"com.o.base","version":"1.2.0"})");
  }

  fs::path user_cache() const { return repo_cache_path(named(home_.path()), "https://www.qor.test/user.json"); }
  Named project() const { return named(dir_ / "proj"); }

  // The three answers that tell whether the cache served.
  std::vector<std::string> answers() {
    // Each call loads its inputs again, so one round of answers refreshes the listings more than
    // once.
    return {outcome(vpm_catalog(backend_, project(), "com.o.base")),
            outcome(vpm_repository_catalog(backend_, std::nullopt, {"com.o.base"})),
            outcome(vpm_list_installed_with_updates(backend_, project()))};
  }

  // Only the cacheSourced flag may differ between a fresh and a cached round. The catalog merges
  // the versions of both repositories, the curated repository stays with an empty list because of
  // the filter, and the user repository shows the name "U" from the settings instead of the one in
  // its listing.
  std::vector<std::string> expected(bool cache_sourced) const {
    const std::string cs = cache_sourced ? "true" : "false";
    return {
        R"({"projectPath":")" + project().string() +
            R"(","packageId":"com.o.base","displayName":null,"source":"repo","installed":true,"updateAvailable":true,)"
            R"("versions":[{"version":"1.0.0","yanked":false,"compatible":true},{"version":"1.2.0","yanked":false,"compatible":true},)"
            R"({"version":"1.10.0","yanked":false,"compatible":true}],"cacheSourced":)" + cs + "}",
        R"({"repos":[{"repoId":"com.vrchat.repos.official","name":"Listing com.vrchat.repos.official","cached":true,"packages":[)"
        R"({"packageId":"com.o.base","displayName":null,"description":null,"latestVersion":"1.2.0","versionCount":2}]},)"
        R"({"repoId":"com.vrchat.repos.curated","name":"Listing com.vrchat.repos.curated","cached":true,"packages":[]},)"
        R"({"repoId":"com.u","name":"U","cached":true,"packages":[)"
        R"({"packageId":"com.o.base","displayName":null,"description":null,"latestVersion":"1.10.0","versionCount":1}]}],)"
        R"("cacheSourced":)" + cs + "}",
        R"({"packages":[{"packageId":"com.o.base","version":"1.2.0","dependencies":[],"latestVersion":"1.10.0",)"
        R"("updateAvailable":true}],"cacheSourced":)" + cs + "}",
    };
  }

  // Points the test hosts at a port nobody listens on.
  static void take_server_down() { ::setenv("QOR_TEST_CONNECT_TO", "www.qor.test:443:127.0.0.1:1", 1); }

  Scratch dir_;
  Scratch home_;
  // Keeps its files below dir_, so dir_ must be declared first; members are destroyed in reverse
  // order, which also makes the folder outlive the server.
  LoopbackServer server_{dir_ / "server"};
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

TEST_F(ServedListingsTest, ReachableThenDownWithAndWithoutCaches) {
  EXPECT_EQ(answers(), expected(false));
  // The refresh stored each listing with its tag and sends the tag back.
  EXPECT_NE(read_file(user_cache()).find(R"("etag": "\"u1\"")"), std::string::npos) << read_file(user_cache());
  // Drops the requests of the first round, so the tags found below must have been sent in the
  // second.
  server_.clear_log();
  // An answer confirmed by its tag still counts as fresh: the flag stays false although a cached
  // copy exists.
  EXPECT_EQ(answers(), expected(false));
  const std::string log = server_.header_log();
  EXPECT_NE(log.find("  If-None-Match: \"o1\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  If-None-Match: \"u1\"\n"), std::string::npos) << log;

  take_server_down();
  // Nothing can be fetched now, so the same content must come from the copies stored above, with
  // the flag set.
  EXPECT_EQ(answers(), expected(true));

  // With the cached copies gone as well, no source is left, and all three operations must fail
  // instead of returning empty lists.
  fs::remove_all(home_ / "Repos");
  for (const std::string& got : answers()) {
    EXPECT_TRUE(got.starts_with("qor.vpm.backend_unavailable loading package cache: ")) << got;
  }
}

TEST_F(ServedListingsTest, RepositoryCatalogPlaceholders) {
  // The official listing is not served (the refresh fails) and was never
  // cached; the curated one is cached. A user repository whose cache is an
  // object but no listing, one with nothing, and a disabled one.
  fs::remove(server_.files() / "official?download");
  // The cache file holds the listing inside a "repo" member, unlike the bare document the server
  // delivers.
  write_file(curated_cache_path(named(home_.path())),
             R"({"repo":)" + listing("com.vrchat.repos.curated", {{"com.c.thing", "1.0.0", ""}}) + "}");
  write_file(home_ / "Repos/odd.json", R"({"packages":[]})");
  const auto settings_with = [&](const std::string& switches) {
    // These settings replace the ones from SetUp, so com.u is gone. The files none.json and
    // off.json are never written, and com.none has no address, so it is judged by its file alone.
    write_file(home_ / "settings.json",
               R"({"userRepos":[{"localPath":")" + (home_ / "Repos/odd.json").string() +
                   R"(","url":"https://www.qor.test/odd.json","id":"com.odd","name":"Odd"},{"localPath":")" +
                   (home_ / "Repos/none.json").string() + R"(","id":"com.none","name":null},{"localPath":")" +
                   (home_ / "Repos/off.json").string() + R"(","id":"com.off","name":"Off"}])" + switches + "}");
  };
  ASSERT_TRUE(write_repo_state(named(home_.path()), {"com.off"}));
  const std::string curated =
      R"({"repoId":"com.vrchat.repos.curated","name":"Listing com.vrchat.repos.curated","cached":true,"packages":[)"
      R"({"packageId":"com.c.thing","displayName":null,"description":null,"latestVersion":"1.0.0","versionCount":1}]})";
  // Stands for the official listing, which has neither an id nor a name while nothing of it is
  // loaded.
  const std::string placeholder = R"({"repoId":null,"name":null,"cached":false,"packages":[]})";
  // Readable but not a listing: the id and name are taken from the settings, and cached is true
  // although there are no packages.
  const std::string odd = R"({"repoId":"com.odd","name":"Odd","cached":true,"packages":[]})";
  const std::string none = R"({"repoId":"com.none","name":null,"cached":false,"packages":[]})";
  struct Case {
    // JSON members appended after the repository array, so a text that is not empty must begin
    // with a comma.
    std::string switches;
    std::optional<std::string> repo_id;
    std::string expected;
  } cases[] = {
      {"", std::nullopt, R"({"repos":[)" + curated + "," + placeholder + "," + odd + "," + none + R"(],"cacheSourced":true})"},
      {R"(,"hideOfficialRepo":true)", std::nullopt, R"({"repos":[)" + curated + "," + odd + "," + none + R"(],"cacheSourced":true})"},
      {"", "com.odd", R"({"repos":[)" + odd + R"(],"cacheSourced":true})"},
      {"", "com.none", R"({"repos":[)" + none + R"(],"cacheSourced":true})"},
      {"", "com.off", "qor.vpm.repo_not_found com.off"},
      // Null ids never match, not even the empty id.
      {"", "", "qor.vpm.repo_not_found"},
  };
  for (const Case& c : cases) {
    settings_with(c.switches);
    // The package filter thins out loaded repositories only; the placeholders stay. Loaded
    // repositories come first, then the service placeholder, then the user repositories in
    // settings order. Hiding the official listing removes its placeholder but leaves cacheSourced
    // true, as the server has no odd.json either.
    const auto r = vpm_repository_catalog(backend_, c.repo_id, {"com.c.thing"});
    EXPECT_EQ(outcome(r), c.expected) << c.switches << " " << c.repo_id.value_or("-");
  }
}

}  // namespace
}  // namespace qor::pm::vpm
