// The known-packages table and its functions: material attribution, guide
// diagnostics, cached listings (a cache document and a bare listing), legacy
// paths and their normalisation, release lines, and the import decision.

#include "provider-host/wyk_production_adapter/known_packages.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/known_package_ids.h"
#include "project-manager/vpm/repo_cache.h"
#include "tests/support/temp_dir.h"

namespace qor::host::known_packages_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using D = KnownPackageDetection;

const std::vector<KnownPackage>& table() { return known_packages(); }

// The shader line gets two spaces of indent and a CRLF ending, while extra is appended as it
// stands, so the caller chooses its indent and line ends. An extra that opens with m_Shader:
// therefore forms a second shader line.
std::string material(std::string_view shader_line, std::string_view extra = "") {
  return "%YAML 1.1\r\nMaterial:\r\n  m_Name: M\r\n  " + std::string(shader_line) + "\r\n" + std::string(extra);
}

// The tests below address records by number, so a row that moves in the table breaks them as well
// as this one.
TEST(KnownPackages, TheTable) {
  ASSERT_EQ(table().size(), 11u);
  const std::vector<D> detection = {D::not_scanned, D::not_scanned, D::not_scanned, D::scanned,
                                    D::scanned,     D::not_scanned, D::scanned,     D::sdk_provided,
                                    D::scanned,     D::scanned,     D::scanned};
  for (std::size_t i = 0; i < 11; ++i) {
    const KnownPackage& p = table()[i];
    EXPECT_EQ(p.detection, detection[i]) << i;
    // Row 3 alone is decided by presence, so its import needs no matching shader GUIDs.
    EXPECT_EQ(p.guid_decision, i != 3) << i;
    EXPECT_TRUE(p.legacy_files.empty()) << i;
    EXPECT_FALSE(p.id.empty() || p.display_name.empty() || p.repository_index_url.empty() || p.homepage_url.empty() ||
                 p.licence_url.empty())
        << i;
    EXPECT_EQ(p.reviewed_on, i < 3 ? "2026-10-20" : "2026-10-18") << i;
    for (const auto& guid : p.asset_guids) EXPECT_EQ(guid.size(), 32u);
  }
  EXPECT_EQ(table()[3].display_name, "lilToon");
  EXPECT_EQ(table()[3].marker_keywords, std::vector<std::string>{"_lilToonVersion"});
  EXPECT_EQ(table()[7].id, "com.vrchat.base");
  EXPECT_EQ(table()[8].id, "com.vrchat.avatars");
  EXPECT_EQ(table()[8].display_name, "VRChat SDK - Avatars");
  EXPECT_EQ(table()[9].id, "nadena.dev.modular-avatar");
  // Recipes pin Modular Avatar and the avatars SDK under the same ids.
  EXPECT_EQ(table()[9].id, orchestrator::MODULAR_AVATAR_PACKAGE_ID);
  EXPECT_EQ(table()[8].id, orchestrator::AVATARS_SDK_PACKAGE_ID);
  EXPECT_EQ(table()[10].display_name, "Non-Destructive Modular Framework");
  EXPECT_EQ(table()[4].version_guid_sets.size(), 6u);
  EXPECT_EQ(table()[4].version_guid_sets[5].version, "10.0");
  EXPECT_EQ(table()[4].version_guid_sets[5].guids.back(), "fa7f9dc5d41366249bd0098f22c3c1cd");
  EXPECT_EQ(table()[6].asset_guids.size(), 84u);
  EXPECT_EQ(table()[6].asset_guids.back(), "ffa6a9ecd57d50a4db625f7ed4fabeeb");
  EXPECT_EQ(table()[7].asset_guids,
            (std::vector<std::string>{"051a0ed2f2aedd741aa8186ae92f97e0", "e765db0afa7ecfc44ade2e4e2491f65a"}));
  EXPECT_EQ(table()[5].licence, "Proprietary/EULA");
  EXPECT_EQ(table()[5].homepage_url, table()[4].homepage_url);
  EXPECT_EQ(table()[5].licence_url, table()[4].homepage_url);
  // A cached listing is found by its repository URL, so the two records of each pair share one
  // cache file.
  for (auto [a, b] : {std::pair{7, 8}, std::pair{4, 5}, std::pair{9, 10}})
    EXPECT_EQ(table()[a].repository_index_url, table()[b].repository_index_url);
  // Rows 3, 4 and 6 are the legacy-install candidates; row 3's folder.
  const auto candidates = legacy_install_candidates(table(), std::nullopt);
  // Rows 8, 9 and 10 are scanned too but give no candidate, so scanned detection alone is not
  // enough. The index into candidates also differs from the table position: candidates[2] is row
  // 6.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].position, 3u);
  EXPECT_EQ(candidates[0].legacy_folders, std::vector<std::string>{"assets/liltoon"});
  EXPECT_EQ(candidates[1].position, 4u);
  EXPECT_EQ(candidates[2].position, 6u);
}

TEST(KnownPackages, MaterialAttribution) {
  const auto vrc = known_package_for_material(
      table(), material("m_Shader: {fileID: 4800000, guid: E765DB0AFA7ECFC44ADE2E4E2491F65A, type: 3}"));
  // The material writes the GUID in upper case; it matches the lower-case table entry and comes
  // back lower-cased.
  EXPECT_EQ(vrc, (MaterialAttribution{7, "e765db0afa7ecfc44ade2e4e2491f65a"}));
  // A marker anywhere wins over the shader GUID of another record, even in
  // text that is not valid UTF-8.
  const auto lil = known_package_for_material(
      table(), material("m_Shader: {fileID: 4800000, guid: e765db0afa7ecfc44ade2e4e2491f65a, type: 3}",
                        "  - \xff_lilToonVersion: 44\n"));
  // The marker picks row 3, yet the GUID returned is still the one on the shader line, which
  // belongs to row 7. A caller must not take the GUID as proof of the position.
  EXPECT_EQ(lil, (MaterialAttribution{3, "e765db0afa7ecfc44ade2e4e2491f65a"}));
  // Only the first m_Shader line counts: a 31-digit GUID there means none.
  EXPECT_EQ(known_package_for_material(
                table(), material("m_Shader: {fileID: 4800000, guid: e765db0afa7ecfc44ade2e4e2491f65, type: 3}",
                                  "m_Shader: {fileID: 4800000, guid: e765db0afa7ecfc44ade2e4e2491f65a}\n")),
            std::nullopt);
  // A version-set GUID of row 4; a GUID ending the line; tabs before the key.
  EXPECT_EQ(known_package_for_material(table(), "\tm_Shader: {guid:  D141019541E4E44479FBD71AD42A2CF6  }"),
            (MaterialAttribution{4, "d141019541e4e44479fbd71ad42a2cf6"}));
  // A shader line without a guid gives nothing when no marker is present.
  EXPECT_EQ(known_package_for_material(table(), "m_Shader: {fileID: 46}\n"), std::nullopt);
  // The key must be m_Shader: itself, so a line starting with Shader: is not read even though its
  // GUID is in row 7.
  EXPECT_EQ(known_package_for_material(table(), "Shader: {guid: e765db0afa7ecfc44ade2e4e2491f65a}\n"), std::nullopt);
  // A known GUID of no record gives nothing.
  EXPECT_EQ(known_package_for_material(table(), material("m_Shader: {guid: 00000000000000000000000000000000}")),
            std::nullopt);
}

std::string row4(std::string_view guid) { return material("m_Shader: {fileID: 4800000, guid: " + std::string(guid) + ", type: 3}"); }
// These GUIDs belong to version sets of row 4 and resolve to 8.1, 9.2 and 9.3, as the messages
// expected below show.
constexpr std::string_view k81 = "034460dc851505a42baca2ba6514f9f0";
constexpr std::string_view k92 = "00a679886ff24e74585a2a9d37b3c8d7";
constexpr std::string_view k93 = "21e56665a7e45184b9013fb9e4f7bc96";

TEST(KnownPackages, GuideDiagnostics) {
  // Checks the code and severity of each diagnostic on the way and returns just the texts, so a
  // test can compare count, order and wording in one step.
  const auto messages = [](const std::vector<std::string>& materials, const std::map<std::string, std::string>& installed) {
    std::vector<std::string> out;
    for (const auto& d : package_guide_diagnostics(table(), materials, installed)) {
      EXPECT_EQ(d.code, "wyk.package.guide");
      EXPECT_EQ(d.severity, orchestrator::DiagnosticSeverity::warning);
      out.push_back(d.message);
    }
    return out;
  };
  const std::string poi = table()[4].display_name;
  const std::string poi_home = table()[4].homepage_url;
  const std::string lil_home = table()[3].homepage_url;
  const std::string poi_id = table()[4].id;
  using V = std::vector<std::string>;
  // The SDK's own shader is never guided.
  EXPECT_EQ(messages({material("m_Shader: {guid: E765DB0AFA7ECFC44ADE2E4E2491F65A}")}, {}), V{});
  // The GUID 1 is too short to count, so the marker alone attributes this material.
  EXPECT_EQ(messages({material("m_Shader: {guid: 1}", "_lilToonVersion")}, {}),
            V{"1 material needs lilToon; get it from " + lil_home + "."});
  // Both materials fall under one position, so they give one diagnostic with a count of 2 and the
  // plural wording.
  EXPECT_EQ(messages({material("", "_lilToonVersion"), material("", "_lilToonVersion")}, {}),
            V{"2 materials need lilToon; get it from " + lil_home + "."});
  // Installed and without version sets: nothing to guide.
  EXPECT_EQ(messages({material("", "_lilToonVersion")}, {{table()[3].id, "1.8.0"}}), V{});
  // Two needed versions never match one installed line.
  EXPECT_EQ(messages({row4(k93), row4(k92)}, {{poi_id, "9.3.1"}}),
            V{"2 materials need " + poi + " 9.2 and 9.3; get it from " + poi_home + "."});
  EXPECT_EQ(messages({row4(k93), row4(k93)}, {{poi_id, "9.3.1"}}), V{});
  // Here the installed line is 9.2 while 9.3 is needed; the message names the needed version and
  // not the installed one.
  EXPECT_EQ(messages({row4(k93)}, {{poi_id, "9.2.0"}}),
            V{"1 material needs " + poi + " 9.3; get it from " + poi_home + "."});
  // The count is of materials and the list is of distinct versions: four materials, two of them on
  // 9.3, give three versions in ascending order.
  EXPECT_EQ(messages({row4(k93), row4(k81), row4(k92), row4(k93)}, {}),
            V{"4 materials need " + poi + " 8.1, 9.2 and 9.3; get it from " + poi_home + "."});
  // Both attributed: in position order.
  EXPECT_EQ(messages({row4(k93), material("", "_lilToonVersion")}, {}).size(), 2u);
  // Row 3 comes before row 4 although its material is passed second. The 23 characters compared
  // end inside the name lilToon.
  EXPECT_EQ(messages({row4(k93), material("", "_lilToonVersion")}, {})[0].substr(0, 23), "1 material needs lilToo");

  // A not_scanned record is guided even when installed.
  KnownPackage guided;
  guided.id = "g";
  guided.display_name = "Guided";
  guided.homepage_url = "https://example.invalid/g";
  guided.detection = D::not_scanned;
  // The material passed below is this marker and nothing else: attribution by marker needs no
  // shader line.
  guided.marker_keywords = {"_guided"};
  EXPECT_EQ(package_guide_diagnostics(std::vector<KnownPackage>{guided}, {"_guided"}, {{"g", "1.0.0"}})[0].message,
            "1 material needs Guided; get it from https://example.invalid/g.");
}

TEST(KnownPackages, GuidVersionIsTheLastSetHoldingIt) {
  KnownPackage p;
  // b is in the first two sets and resolves to 2.0, the later of them; the set after it, 3.0,
  // lacks b and does not matter.
  p.version_guid_sets = {{"1.0", {"a", "b"}}, {"2.0", {"b"}}, {"3.0", {"c"}}};
  EXPECT_EQ(known_package_guid_version(p, "a"), "1.0");
  EXPECT_EQ(known_package_guid_version(p, "b"), "2.0");
  EXPECT_EQ(known_package_guid_version(p, "z"), std::nullopt);
}

struct Vpm {
  TempDir dir;
  // The VPM folder sits one level below the temp root, which lets the link test keep its target
  // outside the folder and open the folder through its parent.
  fs::path folder() const { return dir.path() / "vpm"; }
  // Writing again for the same URL replaces the listing, which lets one test go through several
  // listings.
  void cache(std::string_view url, std::string_view text) const {
    test_support::write_file(pm::vpm::repo_cache_path(folder(), url), text);
  }
};

// Covers the shapes a version may use: an array of paths, an object whose member names are the
// paths and whose values are ignored, entries that are not texts (7 and null), which are skipped,
// and a plain text in place of a list, which adds nothing. The listing sits under repo, as in a
// cache document.
constexpr std::string_view kWrapped = R"({
  "repo": {"id": "x", "packages": {
    "com.example.foo": {"versions": {
      "1.0.0": {"legacyFolders": {"Assets\\Foo\\": "guid-1"}, "legacyFiles": ["Assets/Foo.dll", 7]},
      "1.1.0": {"legacyFolders": ["Assets/Foo", "Assets/Bar/", null], "legacyFiles": {"Assets/Foo.dll": ""}},
      "1.2.0": {"legacyFolders": "Assets/Ignored"}}},
    "com.example.novers": {"versions": {}},
    "com.example.flat": {}}},
  "headers": {"etag": "x"}, "qorVpmCache": {"etag": "\"e\""}})";

TEST(KnownPackages, LegacyPathsFromCachedListings) {
  Vpm vpm;
  const std::string url = "https://example.invalid/index.json";
  EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "com.example.foo"), std::nullopt);  // no file
  vpm.cache(url, kWrapped);
  const auto paths = read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "com.example.foo");
  // The three spellings expected below are in byte order: "/" (0x2F) sorts before "\" (0x5C),
  // which puts the backslash form last.
  ASSERT_TRUE(paths);
  // Duplicates go before normalisation: both spellings of Assets/Foo stay.
  EXPECT_EQ(paths->folders, (std::vector<std::string>{"Assets/Bar/", "Assets/Foo", "Assets\\Foo\\"}));
  // Foo.dll is listed by both 1.0.0 and 1.1.0, once in an array and once as a member name, and
  // comes out a single time.
  EXPECT_EQ(paths->files, (std::vector<std::string>{"Assets/Foo.dll"}));
  KnownPackage record;
  record.legacy_folders = {"Assets\\Own"};
  record.legacy_files = {"Assets\\Own.txt"};
  // Cached lists replace the record's own paths and are not merged with them, so Own is absent.
  // Normalising turns both spellings of Foo into assets/foo, and the repeat stays.
  EXPECT_EQ(known_package_legacy_paths(record, paths),
            (LegacyPaths{{"assets/bar", "assets/foo", "assets/foo"}, {"assets/foo.dll"}}));
  EXPECT_EQ(known_package_legacy_paths(record, std::nullopt), (LegacyPaths{{"assets/own"}, {"assets/own.txt"}}));
  // An empty cached list falls back to the record's.
  EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "com.example.novers"), (LegacyPaths{}));
  EXPECT_EQ(known_package_legacy_paths(record, LegacyPaths{}), (LegacyPaths{{"assets/own"}, {"assets/own.txt"}}));
  // An empty versions object gives empty lists, as above, while a missing one gives nothing;
  // callers can tell the two apart.
  EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "com.example.flat"), std::nullopt);
  EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "com.example.absent"), std::nullopt);

  // A bare listing reads the same; broken files read as nothing.
  vpm.cache(url, R"({"packages": {"p": {"versions": {"1.0.0": {"legacyFiles": ["b", "a", "b"]}}}}})");
  EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p"), (LegacyPaths{{}, {"a", "b"}}));
  // All but the first parse as JSON and fail on their shape. A versions value of 3 makes the whole
  // listing unreadable, not just the paths of p.
  for (std::string_view broken : {"not json", "[]", R"({"packages": {"p": {"versions": 3}}})",
                                  R"({"repo": {"packages": 4}})"}) {
    vpm.cache(url, broken);
    EXPECT_EQ(read_repo_legacy_paths(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p"), std::nullopt) << broken;
    EXPECT_EQ(read_repo_listing(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url), std::nullopt) << broken;
  }
  // A link in the listing's place is not followed.
  const fs::path real = vpm.dir.write("elsewhere.json", R"({"packages": {"p": {"versions": {}}}})");
  // The last broken listing still lies at this path, and create_symlink fails on a path that
  // exists, so it is removed first. The link's target is a well-formed listing, which leaves the
  // link itself as the reason for reading nothing.
  fs::remove(pm::vpm::repo_cache_path(vpm.folder(), url));
  fs::create_symlink(real, pm::vpm::repo_cache_path(vpm.folder(), url));
  // This home is opened as a tree beneath its parent, unlike those above that are made from a root
  // name; each open can fail, so each result is checked before use.
  auto parent = support::BeneathDir::open_root(support::RootName::named(vpm.folder().parent_path()));
  ASSERT_TRUE(parent);
  auto ours = pm::vpm::VpmHome::open_tree(*parent, vpm.folder().filename().string());
  ASSERT_TRUE(ours);
  EXPECT_EQ(read_repo_listing(*ours, url), std::nullopt);
}

TEST(KnownPackages, CandidatesTakeTheCachedPaths) {
  Vpm vpm;
  // Only row 4's listing is cached, so rows 3 and 6 keep the paths of their records.
  vpm.cache(table()[4].repository_index_url,
            R"({"packages": {")" + table()[4].id + R"(": {"versions": {"9.3.0": {"legacyFolders": ["Assets/_Poi/"]}}}}})");
  const auto candidates = legacy_install_candidates(table(), pm::vpm::VpmHome(support::RootName::named(vpm.folder())));
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[1].legacy_folders, std::vector<std::string>{"assets/_poi"});
  // A folder owns a path only at a "/" boundary: assets/liltoonextra starts with the text
  // assets/liltoon but is another folder.
  EXPECT_EQ(legacy_path_owner(candidates, "assets/liltoonextra/a.shader"), std::nullopt);
  EXPECT_EQ(legacy_path_owner(candidates, "assets/liltoon/shader/a.shader"), 3u);
  EXPECT_EQ(legacy_path_owner(candidates, "assets/liltoon"), 3u);
  EXPECT_EQ(legacy_path_owner(candidates, "assets/_poi/x"), 4u);
  EXPECT_EQ(legacy_path_owner(candidates, "Assets/lilToon/a.shader"), std::nullopt);  // not normalised
  // The result is the candidate's table position, here 2, and not its index 0 in the list. A file
  // owns just the equal path, so the same text followed by /y has no owner.
  const std::vector<LegacyScanCandidate> with_file = {{2, {}, {"assets/x.dll"}}};
  EXPECT_EQ(legacy_path_owner(with_file, "assets/x.dll"), 2u);
  EXPECT_EQ(legacy_path_owner(with_file, "assets/x.dll/y"), std::nullopt);
}

TEST(KnownPackages, NormaliseLegacyPaths) {
  // Only ASCII letters change case, so Ä stays. Inputs made of separators alone end up empty and
  // are dropped, while a leading or doubled slash within a path is kept, as in /a and a//b.
  EXPECT_EQ(normalise_legacy_paths({"Assets\\Legacy\\", "Assets/Ä/", "/", "\\", "//\\/", "", "A//B", "/A",
                                    "Assets/MixedCase.DLL"}),
            (std::vector<std::string>{"assets/legacy", "assets/Ä", "a//b", "/a", "assets/mixedcase.dll"}));
  EXPECT_TRUE(normalise_legacy_paths({}).empty());
}

TEST(KnownPackages, ReleaseLinesAndTheLatestListedVersion) {
  EXPECT_EQ(release_line("3.10.2"), "3.10");
  EXPECT_EQ(release_line("10.0"), "10.0");
  EXPECT_EQ(release_line("9"), std::nullopt);
  EXPECT_EQ(release_line("9."), "9.");
  // Empty parts count as parts: the text before the first dot is empty here, and the line is .5.
  EXPECT_EQ(release_line(".5.1"), ".5");

  Vpm vpm;
  const std::string url = "https://example.invalid/v.json";
  vpm.cache(url, R"({"repo": {"packages": {"p": {"versions": {
      "1.2.0": {}, "1.2.10": {}, "1.2.3-beta": {}, "1.3.0": {}, "1.2.9": {}}}}}})");
  // Parts compare as numbers, so 1.2.10 beats 1.2.9 although it sorts before it as text.
  // 1.2.3-beta is left out for its "-", and 1.3.0 belongs to another line.
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p", "1.2"), "1.2.10");
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p", "1.3"), "1.3.0");
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p", "2.0"), std::nullopt);
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "q", "1.2"), std::nullopt);
  // Numeric parts: "+" allowed, a non-number counts 0, a prefix is smaller,
  // a later equal name wins.
  vpm.cache(url, R"({"packages": {"p": {"versions": {
      "1.2.+7": {}, "1.2.x": {}, "1.2.07": {}, "1.2": {}, "1.2.6.9": {}}}}})");
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "p", "1.2"), "1.2.07");
  EXPECT_EQ(latest_listed_version(pm::vpm::VpmHome(support::RootName::named(vpm.folder())), url, "none", "1.2"), std::nullopt);
}

// Records that are not scanned never install. A presence record installs once materials or a
// legacy copy show it, unless it is installed or pinned. A GUID record also needs the shaders of a
// legacy copy to be readable and known and, with version sets, a single version across materials,
// legacy copy and seen GUIDs.
TEST(KnownPackages, ImportDecisionEveryStep) {
  KnownPackage sets;  // guid decision with version sets
  sets.id = "sets";
  // ab is in both sets and so counts as 2.0, the later one; the rows that use ab depend on this.
  sets.version_guid_sets = {{"1.0", {"a1", "ab"}}, {"2.0", {"b1", "ab"}}};
  KnownPackage plain = sets;  // guid decision without version sets
  plain.id = "plain";
  plain.version_guid_sets = {};
  plain.asset_guids = {"p1", "p2"};
  KnownPackage presence = plain;  // presence decides
  presence.guid_decision = false;
  KnownPackage guided = plain;
  guided.detection = D::not_scanned;
  KnownPackage sdk = plain;
  sdk.detection = D::sdk_provided;
  // The position column of the rows indexes this list: 0 sets, 1 plain, 2 presence, 3 guided, 4
  // sdk.
  const std::vector<KnownPackage> t = {sets, plain, presence, guided, sdk};

  using S = std::set<std::string>;
  const LegacyEvidence none;
  // The copy is marked present whatever the GUIDs, so legacy({}) means files were found but no
  // .shader asset among them, which differs from none.
  const auto legacy = [](S shaders, bool unreadable = false) { return LegacyEvidence{true, std::move(shaders), unreadable}; };
  const std::optional<std::string> installed = "1.0.3";
  struct Row {
    std::string name;
    std::size_t position;
    S material;
    LegacyEvidence evidence;
    S seen;
    std::optional<std::string> installed;
    bool pinned;
    // Empty braces give the default decision: no install, no version, no legacy copy found.
    KnownPackageDecision expected;
  };
  // An installed presence record still reports the legacy copy, while a pinned GUID record returns
  // the default decision even with one. An unknown GUID such as zz is ignored among materials but
  // blocks the install when it comes from a legacy copy. Worked through for sets: materials a1 and
  // zz with a1 and q seen give only 1.0, so 1.0 is installed; material a1 with b1 seen gives 1.0
  // and 2.0, so nothing is.
  const std::vector<Row> rows = {
      {"not scanned", 3, {"p1"}, legacy({"p1"}), {}, {}, false, {}},
      {"sdk provided", 4, {"p1"}, legacy({"p1"}), {}, {}, false, {}},
      {"presence: materials", 2, {"x"}, none, {}, {}, false, {true, {}, false}},
      {"presence: legacy copy", 2, {}, legacy({}), {}, {}, false, {true, {}, true}},
      {"presence: installed keeps the copy found", 2, {"x"}, legacy({}), {}, installed, false, {false, {}, true}},
      {"presence: pinned", 2, {"x"}, none, {}, {}, true, {}},
      {"installed", 0, {"a1"}, none, {}, installed, false, {}},
      {"pinned", 1, {"p1"}, legacy({"p1"}), {}, {}, true, {}},
      {"no sets, materials", 1, {"zz"}, none, {}, {}, false, {true, {}, false}},
      {"no sets, nothing", 1, {}, none, {}, {}, false, {}},
      {"no sets, known legacy shaders", 1, {}, legacy({"p1", "p2"}), {}, {}, false, {true, {}, true}},
      {"no sets, unknown legacy shader", 1, {"p1"}, legacy({"p1", "zz"}), {}, {}, false, {}},
      {"no sets, unreadable legacy shader", 1, {}, legacy({"p1"}, true), {}, {}, false, {}},
      {"no sets, legacy without shaders", 1, {"p1"}, legacy({}), {}, {}, false, {}},
      {"sets, one version", 0, {"a1", "zz"}, none, {"a1", "q"}, {}, false, {true, "1.0", false}},
      {"sets, shared GUID takes the later set", 0, {"ab"}, none, {}, {}, false, {true, "2.0", false}},
      {"sets, two versions", 0, {"a1", "b1"}, none, {}, {}, false, {}},
      {"sets, seen elsewhere in another version", 0, {"a1"}, none, {"b1"}, {}, false, {}},
      {"sets, no versioned GUID", 0, {"zz"}, none, {}, {}, false, {}},
      {"sets, legacy copy of one version", 0, {"b1"}, legacy({"b1", "ab"}), {"b1"}, {}, false, {true, "2.0", true}},
      {"sets, legacy and materials disagree", 0, {"a1"}, legacy({"b1"}), {}, {}, false, {}},
      {"sets, legacy and seen disagree", 0, {}, legacy({"b1"}), {"a1"}, {}, false, {}},
      {"sets, legacy shader outside the sets", 0, {}, legacy({"b1", "zz"}), {}, {}, false, {}},
      {"sets, legacy of two versions", 0, {}, legacy({"a1", "b1"}), {}, {}, false, {}},
      {"sets, legacy unreadable", 0, {}, legacy({"b1"}, true), {}, {}, false, {}},
      {"sets, legacy without shaders", 0, {"a1"}, legacy({}), {}, {}, false, {}},
  };
  // The whole decision is compared, so a row also fails on a wrong version or copy flag, and its
  // name is printed.
  for (const Row& row : rows)
    EXPECT_EQ(decide_known_package(t, row.position, row.material, row.evidence, row.seen, row.installed, row.pinned),
              row.expected)
        << row.name;
}

}  // namespace
}  // namespace qor::host::known_packages_test
