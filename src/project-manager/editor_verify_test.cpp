/*
 * Exercises editor verification on folders built for each test, from the path handed in to the
 * version and target class that come out. A reader with a canned answer isolates the folder search
 * and the version parsing, and later tests put the real readers on top of a JSON file standing
 * beside the executable. Refusals are compared as whole error values, so code, message and path
 * are all part of the contract. The last test runs an external program to install editors and
 * therefore needs the built binaries.
 */
#include "project-manager/editor_verify.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qor::pm::editor_verify_test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the folders one test creates are not
// seen by another.
class EditorVerify : public ::testing::Test {
 protected:
  EditorVerify() : root_(tmp_.path()) {}

  // Creates an empty executable at `name`, with `resource` beside it when given.
  std::string exe(const std::string& name, const std::optional<std::string>& resource = std::nullopt) {
    // The parent folders must exist before the stream is opened, because an ofstream creates a
    // file but not its folder. The file stays empty: the readers under test take the version from
    // the sidecar or the folder name, not from the executable's bytes.
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    if (resource) std::ofstream(p.string() + ".version-resource.json") << *resource;
    return p.string();
  }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  // Builds the smallest resource that names a version. It lists no translations, so the reader has
  // to fall back to 040904b0, the one block present here.
  static std::string product(const std::string& version) {
    return R"({"strings":{"040904b0":{"ProductVersion":")" + version + R"("}}})";
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from tmp_.path().
  test_support::TempDir tmp_;
  fs::path root_;
};

// Gives the same answer for whatever executable it is asked about. A test using it therefore
// depends only on how the path is resolved and how the texts are judged, not on any file content.
struct FixedReader : EditorVersionReader {
  std::expected<std::vector<std::string>, std::string> answer;
  explicit FixedReader(std::expected<std::vector<std::string>, std::string> a) : answer(std::move(a)) {}
  std::expected<std::vector<std::string>, std::string> read_version(const std::string&) const override {
    return answer;
  }
};

// Each row pairs a given path with the root and executable expected from it. A folder spelled
// exactly "Editor" is stepped over, so R/Editor gives root R, while S/editor stays its own root
// and its Unity.exe is found by the second attempt, directly in the folder. U holds both
// candidates and shows that the one below Editor wins.
TEST_F(EditorVerify, DerivesTheRootFromWhatWasGiven) {
  const auto windows = windows_editor_layout();
  const FixedReader reader(std::vector<std::string>{"2022.3.22f1"});
  exe("R/Editor/Unity.exe");
  exe("S/editor/Unity.exe");
  exe("T/Unity.exe");
  exe("U/Editor/Unity.exe");
  exe("U/Unity.exe");
  exe("V/tool.bin");
  const struct {
    std::string given, root, executable;
  } cases[] = {
      {"R/Editor/Unity.exe", "R", "R/Editor/Unity.exe"},  // the file inside Editor
      {"R/Editor", "R", "R/Editor/Unity.exe"},            // the Editor folder
      {"R/Editor/", "R", "R/Editor/Unity.exe"},
      {"R", "R", "R/Editor/Unity.exe"},                   // the root itself
      {"S/editor", "S/editor", "S/editor/Unity.exe"},     // lower case is not skipped
      {"S/editor/Unity.exe", "S/editor", "S/editor/Unity.exe"},
      {"T", "T", "T/Unity.exe"},
      {"U", "U", "U/Editor/Unity.exe"},                   // Editor/ is tried first
      {"V/tool.bin", "V", "V/tool.bin"},                  // a file's name is not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The reader's answer is the same for all rows, so the version and target checks below confirm
    // that the way a path was given has no influence on the verdict.
    const auto v = verify_editor_root(at(c.given), reader, windows);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->root, at(c.root));
    EXPECT_EQ(v->executable, at(c.executable));
    EXPECT_EQ(v->version.text, "2022.3.22f1");
    EXPECT_EQ(v->target.target_class, orchestrator::EditorTargetClass::production_target);
  }
}

TEST_F(EditorVerify, ReadsTheVersionTexts) {
  const auto windows = windows_editor_layout();
  const std::string exe_path = exe("E/Editor/Unity.exe");
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    Texts texts;
    std::string version;  // empty: not an editor
    std::string guidance;
  } cases[] = {
      {"changeset suffix", {"2022.3.22f1_b4e1a2c3"}, "2022.3.22f1", "qor.env_managers.editor_production_target"},
      {"space suffix", {" 2022.3.6f1 (abc) "}, "2022.3.6f1", "qor.env_managers.editor_migration_source"},
      {"hyphen suffix", {"2022.3.22f1c1-x_y"}, "2022.3.22f1c1", "qor.env_managers.editor_china_distribution"},
      {"later text", {"1.2.3.4", "2021.3.1f1"}, "2021.3.1f1", "qor.env_managers.editor_off_target"},
      {"whole text first", {"2022.3.21f1"}, "2022.3.21f1", "qor.env_managers.editor_off_target"},
      {"four numbers", {"2022.3.22.1"}, "", ""},
      {"prefix fails too", {"2022.3_22f1", "x 2022.3.22f1"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = verify_editor_root(at("E"), FixedReader(c.texts), windows);
    if (c.version.empty()) {
      ASSERT_FALSE(v);
      std::string joined;
      // Rebuilds the list as the error message prints it, in reading order and with the separator
      // only between texts: the last row gives "2022.3_22f1 | x 2022.3.22f1". All rejected texts
      // appear, not just the last one.
      for (const auto& t : c.texts) joined += (joined.empty() ? "" : " | ") + t;
      EXPECT_EQ(v.error(), (EditorVerifyError{"qor.editor_verify.not_an_editor",
                                              "version resource readable but no complete Unity editor version in: " +
                                                  joined,
                                              exe_path}));
      continue;
    }
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->version.text, c.version);
    EXPECT_EQ(v->target.guidance_code, c.guidance);
  }
}

// Covers the failures that come before any version is parsed. The error carries a path only once
// an executable has been found, so the first two refusals have none and the reader's failure names
// the file.
TEST_F(EditorVerify, Refusals) {
  const auto windows = windows_editor_layout();
  // The Editor folder exists but holds nothing, which separates "no executable" from "no such
  // target".
  fs::create_directories(root_ / "empty" / "Editor");
  const std::string exe_path = exe("F/Editor/Unity.exe");
  const FixedReader ok(std::vector<std::string>{"2022.3.22f1"});
  EXPECT_EQ(verify_editor_root(at("missing"), ok, windows).error(),
            (EditorVerifyError{"qor.editor_verify.target_missing", at("missing") + " does not exist", std::nullopt}));
  EXPECT_EQ(verify_editor_root(at("empty"), ok, windows).error(),
            (EditorVerifyError{"qor.editor_verify.exe_missing",
                               "no Unity.exe under " + at("empty") + " (tried Editor/Unity.exe, Unity.exe)",
                               std::nullopt}));
  // Two names in the layout make four attempts. The message lists them in search order: both names
  // below Editor first, then both in the folder itself.
  EXPECT_EQ(verify_editor_root(at("empty"), ok, host_editor_layout()).error().message,
            "no Unity or Unity.exe under " + at("empty") +
                " (tried Editor/Unity, Editor/Unity.exe, Unity, Unity.exe)");
  // The reader's own message is passed on unchanged; only the code and the executable's path are
  // added.
  EXPECT_EQ(verify_editor_root(at("F"), FixedReader(std::unexpected(std::string("reader says no"))), windows).error(),
            (EditorVerifyError{"qor.editor_verify.identity_unreadable", "reader says no", exe_path}));
}

TEST_F(EditorVerify, VersionResourceReader) {
  const VersionResourceReader reader;
  const struct {
    const char* name;
    std::optional<std::string> resource;
    std::expected<std::vector<std::string>, std::string> want;  // message without the path
  } cases[] = {
      {"no resource", std::nullopt, std::unexpected(std::string("no version resource on {} (GetLastError via size=0)"))},
      {"unreadable", "{", std::unexpected(std::string("GetFileVersionInfoW failed for {}"))},
      {"no strings", R"({"translations":[[1033,1200]]})",
       std::unexpected(std::string("version resource present but no ProductVersion/FileVersion string on {}"))},
      {"default translation", R"({"strings":{"040904B0":{"productversion":"2022.3.22f1_x\u0000\u0000","FileVersion":"2022.3.22.1"}}})",
       std::vector<std::string>{"2022.3.22f1_x", "2022.3.22.1"}},
      {"translations in order, product first, no repeats",
       R"({"translations":[[1041,932],[1033,1200],[7]],
           "strings":{"040904b0":{"ProductVersion":" 2022.3.22f1 ","FileVersion":"2022.3.22f1"},
                      "041103a4":{"ProductVersion":"2022.3.22f1","FileVersion":"9.9.9.9"},
                      "080404b0":{"ProductVersion":"2019.4.31f1"}}})",
       std::vector<std::string>{"2022.3.22f1", "9.9.9.9"}},
      {"an empty translation list is the default", R"({"translations":[],"strings":{"040904b0":{"FileVersion":"1"}}})",
       std::vector<std::string>{"1"}},
      {"blank values are skipped", R"({"strings":{"040904b0":{"ProductVersion":" \u0000","FileVersion":""}}})",
       std::unexpected(std::string("version resource present but no ProductVersion/FileVersion string on {}"))},
  };
  // Numbers the folders r0, r1 and so on, so that a case without a resource cannot pick up the
  // sidecar of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = exe("r" + std::to_string(n++) + "/Unity.exe", c.resource);
    // A copy is needed because the table is const and the expected message is completed below.
    auto want = c.want;
    if (!want) {
      // The path is known only after the file has been created, so the table holds a two-character
      // placeholder. Each expected error contains exactly one; with none, find would return npos
      // and replace would throw.
      const auto brace = want.error().find("{}");
      want = std::unexpected(want.error().replace(brace, 2, path));
    }
    EXPECT_EQ(reader.read_version(path), want);
  }
}

TEST_F(EditorVerify, HostReaderAndLayout) {
  // The sidecar wins over the Hub folder name.
  exe("Hub/2021.3.1f1/Editor/Unity", product("2022.3.22f1_abc"));
  // Without it, the Hub folder name.
  exe("Hub/2022.3.22f1/Editor/Unity");
  // The folder name is handed on as a version text without being judged by the reader. The refusal
  // therefore comes from the parsing step, as not_an_editor rather than identity_unreadable.
  exe("Hub/not-a-version/Editor/Unity");
  // A bare Unity.exe without a resource is not taken on its folder's word.
  exe("Hub/2022.3.6f1/Editor/Unity.exe");
  // Named like an editor but not inside an Editor folder, so the folder-name fallback does not
  // apply.
  exe("Loose/Unity");

  auto v = verify_editor_at(at("Hub/2021.3.1f1"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->version.text, "2022.3.22f1");
  EXPECT_EQ(v->executable, at("Hub/2021.3.1f1/Editor/Unity"));

  v = verify_editor_at(at("Hub/2022.3.22f1/Editor/Unity"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->root, at("Hub/2022.3.22f1"));
  EXPECT_EQ(v->version.text, "2022.3.22f1");

  EXPECT_EQ(verify_editor_at(at("Hub/not-a-version")).error(),
            (EditorVerifyError{"qor.editor_verify.not_an_editor",
                               "version resource readable but no complete Unity editor version in: not-a-version",
                               at("Hub/not-a-version/Editor/Unity")}));
  // The host layout looks for Editor/Unity first and reaches Unity.exe only because that file is
  // absent. The folder name 2022.3.6f1 would parse, yet it is not consulted for this executable
  // name.
  const std::string bare = at("Hub/2022.3.6f1/Editor/Unity.exe");
  EXPECT_EQ(verify_editor_at(at("Hub/2022.3.6f1")).error(),
            (EditorVerifyError{"qor.editor_verify.identity_unreadable",
                               "no version resource on " + bare + " (GetLastError via size=0)", bare}));
  EXPECT_EQ(verify_editor_at(at("Loose")).error().code, "qor.editor_verify.identity_unreadable");
}

// The stand-in editor installed in the Hub's layout, as tests of other
// components start it: verification reads what the installation wrote.
TEST_F(EditorVerify, InstalledStandinEditors) {
  // The relative "bin" fallback works only when the test is started from the folder that contains
  // it.
  const char* bin = std::getenv("QOR_BIN_DIR");
  const std::string standin = (fs::path(bin ? bin : "bin") / "unity-standin").string();
  const struct {
    std::string version;
    bool resource;
    orchestrator::EditorTargetClass target;
  } cases[] = {
      {"2022.3.22f1", true, orchestrator::EditorTargetClass::production_target},
      {"2022.3.22f1", false, orchestrator::EditorTargetClass::production_target},
      {"2022.3.6f1", true, orchestrator::EditorTargetClass::migration_source},
      {"2021.3.5f1", false, orchestrator::EditorTargetClass::other_unity_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.resource ? " with" : " without") + " its version resource");
    // Separate trees are needed because 2022.3.22f1 is installed twice; in a shared tree the
    // sidecar of the first installation could serve the case that must do without one.
    const fs::path editors = root_ / (c.resource ? "with" : "without");
    const std::string command = standin + " --install " + editors.string() + " " + c.version +
                                (c.resource ? "" : " --no-version-resource") + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // This local hides the fixture's exe() helper for the rest of the loop body.
    const std::string exe = (editors / c.version / "Editor" / "Unity").string();
    if (c.resource) {
      const auto texts = VersionResourceReader().read_version(exe);
      ASSERT_TRUE(texts) << texts.error();
      // Repeated texts are dropped by the reader, so two entries mean that the product and file
      // versions differ.
      ASSERT_EQ(texts->size(), 2u);
      EXPECT_TRUE(texts->at(0).starts_with(c.version + "_")) << texts->at(0);
    } else {
      // Proves that no resource is there, so the version verified below can only have come from
      // the Hub folder's name.
      EXPECT_EQ(VersionResourceReader().read_version(exe).error(),
                "no version resource on " + exe + " (GetLastError via size=0)");
    }
    const auto v = verify_editor_at((editors / c.version).string());
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->executable, exe);
    EXPECT_EQ(v->version.text, c.version);
    EXPECT_EQ(v->target.target_class, c.target);
  }
}

}  // namespace
}  // namespace qor::pm
