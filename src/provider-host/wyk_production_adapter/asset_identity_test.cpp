// Asset identity over unpacked asset folders written here: the GUID and
// metadata rules as a table, then what two packages may and may not share,
// folder assets, and material evidence.

#include "provider-host/wyk_production_adapter/asset_identity.h"

#include <gtest/gtest.h>

#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::host::asset_identity_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Holds 32 characters with letters among them, so the cases can vary its case, and dropping one
// character gives a GUID that is too short.
constexpr std::string_view kGuid = "0123456789abcdef0123456789abcdef";

// "ok", or "<short code>: <detail>".
std::string outcome(const std::expected<void, orchestrator::AppErrorV1>& r) {
  if (r) return "ok";
  // Cuts the common prefix, turning "qor.wyk_production.asset_conflict" into "asset_conflict". The
  // code must be at least as long as the prefix, since substr throws std::out_of_range past the
  // end.
  return r.error().code.substr(std::string_view("qor.wyk_production.").size()) + ": " + testing::error_detail(r.error());
}

// check_asset_identity with the test folder as the open work project.
std::expected<void, orchestrator::AppErrorV1> check_in(const fs::path& folder, std::string_view asset_path,
                                                       AssetImportState& state, std::vector<std::string>& paths) {
  // Going up two levels from `<temp>/<package>/<folder>` opens the temporary folder itself.
  // Several packages therefore lie below one project root, which comparing their files requires.
  auto project = support::BeneathDir::open_root(support::RootName::named(folder.parent_path().parent_path()));
  if (!project) return std::unexpected(orchestrator::AppErrorV1{});
  return check_asset_identity(*project, folder, asset_path, state, paths);
}

// An unpacked asset folder `<package>/<folder>` with the given files.
fs::path asset_folder(TempDir& dir, const std::string& package, const std::string& folder,
                      const std::optional<std::string>& meta, const std::optional<std::string>& content = "bytes") {
  // Passing nullopt leaves that file out: no `meta` gives an asset without metadata, no `content`
  // gives a folder asset. The folder is created either way, so a missing file is the only thing
  // such a case tests.
  const fs::path at = dir.path() / package / folder;
  fs::create_directories(at);
  if (meta) dir.write(package + "/" + folder + "/asset.meta", *meta);
  if (content) dir.write(package + "/" + folder + "/asset", *content);
  return at;
}

// Runs each row as a single asset with nothing imported before it, so the result depends on the
// folder name and metadata alone.
TEST(AssetIdentity, GuidAndMetadataRules) {
  struct Case {
    const char* label;
    std::string folder;
    std::optional<std::string> meta;
    std::string expected;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string path = "Assets/Tex/a.png";
  const std::string identity = "asset_conflict: Unity metadata identity differs from its package GUID: " + path;
  // The two bad folder names fail for different reasons: one has 31 characters, the other has 32
  // but ends in "g". The latter's metadata "guid: x" is never judged, because the folder name is
  // checked first. The rows with two "guid:" lines fail even where both hold the right value.
  const std::vector<Case> cases = {
      {"capital folder name, small letters in the metadata", upper, "guid: " + std::string(kGuid) + "\n", "ok"},
      {"carriage returns and blanks around the value", std::string(kGuid),
       "fileFormatVersion: 2\r\nguid:   " + std::string(kGuid) + "  \r\nTextureImporter:\r\n", "ok"},
      {"31 digits", std::string(kGuid).substr(1), "guid: " + std::string(kGuid).substr(1) + "\n",
       "source_invalid: Invalid Unity asset GUID."},
      {"a letter past f", std::string(kGuid).substr(1) + "g", "guid: x\n", "source_invalid: Invalid Unity asset GUID."},
      {"no guid line", std::string(kGuid), "fileFormatVersion: 2\n", identity},
      {"indented guid line does not count", std::string(kGuid), "  guid: " + std::string(kGuid) + "\n", identity},
      {"another GUID", std::string(kGuid), "guid: " + std::string(31, '0') + "1\n", identity},
      {"first guid line blank, the right one later", std::string(kGuid), "guid:   \nguid: " + std::string(kGuid) + "\n",
       identity},
      {"the same guid line twice", std::string(kGuid),
       "guid: " + std::string(kGuid) + "\nguid: " + std::string(kGuid) + "\n", identity},
      {"a prefix of the GUID", std::string(kGuid), "guid: " + std::string(kGuid).substr(0, 31) + "\n", identity},
      {"no metadata", std::string(kGuid), std::nullopt, "source_invalid: Read metadata for " + path + ": "},
      {"metadata not UTF-8", std::string(kGuid), std::string("guid: \xff\n"), "source_invalid: Read metadata for " + path + ": "},
  };
  for (const Case& c : cases) {
    // A new folder and state for each row keep a GUID claimed by one case from colliding with the
    // next, as most rows reuse kGuid.
    TempDir dir;
    const fs::path folder = asset_folder(dir, "p", c.folder, c.meta);
    AssetImportState state;
    std::vector<std::string> paths;
    const std::string got = outcome(check_in(folder, path, state, paths));
    // An expected text ending in ": " is only a prefix, because the cause after it comes from the
    // failed read and is not fixed by this table.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.label;
    }
    // Guards against a refused asset still being listed for its package.
    EXPECT_EQ(paths.size(), got == "ok" ? 1u : 0u) << c.label;
  }
}

// Feeds one shared state from several package folders, so each call is judged against what the
// earlier ones left behind. The order of the calls is part of the test.
TEST(AssetIdentity, WhatTwoPackagesMayShare) {
  TempDir dir;
  const std::string meta = "guid: " + std::string(kGuid) + "\n";
  AssetImportState state;
  std::vector<std::string> first, second;
  const fs::path a = asset_folder(dir, "one", std::string(kGuid), meta, "same");
  const fs::path b = asset_folder(dir, "two", std::string(kGuid), meta, "same");
  // The same asset in two packages: planned once, listed by both.
  ASSERT_EQ(outcome(check_in(a, "Assets/A.png", state, first)), "ok");
  // The GUID is known but at the same path, and both files hash equal, so the call succeeds
  // without changing the plan. The entries checked below still point into package "one".
  ASSERT_EQ(outcome(check_in(b, "Assets/A.png", state, second)), "ok");
  EXPECT_EQ(state.copy_plan.size(), 2u);
  EXPECT_EQ(state.copy_plan.at("Assets/A.png"), a / "asset");
  EXPECT_EQ(state.copy_plan.at("Assets/A.png.meta"), a / "asset.meta");
  EXPECT_EQ(first, std::vector<std::string>{"Assets/A.png"});
  EXPECT_EQ(second, std::vector<std::string>{"Assets/A.png"});

  // One GUID at a second path.
  const fs::path c = asset_folder(dir, "three", std::string(kGuid), meta, "same");
  // The GUID claim is refused before planning, so Assets/B.png never enters the copy plan.
  EXPECT_EQ(outcome(check_in(c, "Assets/B.png", state, second)),
            "asset_conflict: GUID " + std::string(kGuid) + " maps to both Assets/A.png and Assets/B.png.");

  // Different GUIDs at one path: equal bytes pass, different ones conflict.
  const std::string other = "ffffffffffffffffffffffffffffffff";
  const fs::path d = asset_folder(dir, "four", other, "guid: " + other + "\n", "same");
  // The contents are both "same" and pass, but each metadata text names its own GUID, so the bytes
  // differ and the conflict is reported at the ".meta" destination.
  EXPECT_EQ(outcome(check_in(d, "Assets/A.png", state, second)),
            "asset_conflict: Selected packages contain different files at Assets/A.png.meta. Choose compatible "
            "package versions.");
  const std::string third = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  // The folder is named by `third` while its metadata names kGuid. That fails before the GUID is
  // claimed or any file is planned.
  const fs::path e = asset_folder(dir, "five", third, meta, "changed");
  EXPECT_EQ(outcome(check_in(e, "Assets/C.png", state, second)),
            "asset_conflict: Unity metadata identity differs from its package GUID: Assets/C.png");
  const fs::path f = asset_folder(dir, "six", third, "guid: " + third + "\n", "changed");
  // An empty state limits the conflict to two assets, `a` and `f`. Both their contents and their
  // metadata differ, and the expected message names Assets/A.png because content is compared
  // first.
  AssetImportState fresh;
  std::vector<std::string> paths;
  ASSERT_EQ(outcome(check_in(a, "Assets/A.png", fresh, paths)), "ok");
  EXPECT_EQ(outcome(check_in(f, "Assets/A.png", fresh, paths)),
            "asset_conflict: Selected packages contain different files at Assets/A.png. Choose compatible package "
            "versions.");
}

// Covers the outcomes that differ by kind of asset: a folder plans only its metadata, a known
// material also leaves evidence, and an unknown material is listed like other content.
TEST(AssetIdentity, FolderAssetsAndMaterialEvidence) {
  TempDir dir;
  AssetImportState state;
  std::vector<std::string> paths;
  const fs::path folder = asset_folder(dir, "p", std::string(kGuid), "guid: " + std::string(kGuid) + "\n", std::nullopt);
  ASSERT_EQ(outcome(check_in(folder, "Assets/Tex", state, paths)), "ok");
  EXPECT_TRUE(paths.empty());
  // One entry instead of two shows that the absent `asset` file was skipped and not planned as a
  // missing source.
  ASSERT_EQ(state.copy_plan.size(), 1u);
  EXPECT_TRUE(state.copy_plan.contains("Assets/Tex.meta"));

  // A material with lilToon's marker, capital extension, no shader GUID.
  const std::string mat = "11111111111111111111111111111111";
  const fs::path body = asset_folder(dir, "p", mat, "guid: " + mat + "\n", "Material:\n  _lilToonVersion: 44\n");
  ASSERT_EQ(outcome(check_in(body, "Assets/Mat/Body.MAT", state, paths)), "ok");
  // The key 3 is lilToon's position in the default package table, which check_in uses by passing
  // no table. Reordering that table changes this number.
  ASSERT_TRUE(state.material_evidence.contains(3));
  // The entry exists with an empty set: the marker alone attributes the material, and no shader
  // GUID was found to store.
  EXPECT_TRUE(state.material_evidence.at(3).empty());
  EXPECT_EQ(state.material_evidence.size(), 1u);
  // A material of no known package leaves no evidence.
  const std::string plain = "22222222222222222222222222222222";
  const fs::path other = asset_folder(dir, "p", plain, "guid: " + plain + "\n", "Material:\n  m_Name: x\n");
  ASSERT_EQ(outcome(check_in(other, "Assets/Mat/Plain.mat", state, paths)), "ok");
  EXPECT_EQ(state.material_evidence.size(), 1u);
  // The folder asset "Assets/Tex" is absent, the two materials keep the order of the calls, and
  // ".MAT" keeps its capitals.
  EXPECT_EQ(paths, (std::vector<std::string>{"Assets/Mat/Body.MAT", "Assets/Mat/Plain.mat"}));
}

}  // namespace
}  // namespace qor::host::asset_identity_test
