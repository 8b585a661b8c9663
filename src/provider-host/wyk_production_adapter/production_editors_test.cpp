// Production editor verification and listing, over editor folders whose
// executables report what a test reader says, and over the installed
// stand-in editor.

#include "provider-host/wyk_production_adapter/production_editors.h"

#include <gtest/gtest.h>

#include <map>

#include "provider-host/routes/environment/unity_license_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::host::production_editors_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ProductionEditor;
using test_support::TempDir;

// Version texts by executable path; an unknown executable cannot be read.
class TableReader final : public pm::EditorVersionReader {
 public:
  std::expected<std::vector<std::string>, std::string> read_version(const std::string& executable) const override {
    const auto it = texts.find(executable);
    // The failure path: executables that were never registered take it, which is how the tests get
    // an unreadable identity.
    if (it == texts.end()) return std::unexpected(std::string("no version resource on ") + executable);
    return it->second;
  }
  // Filled by `Editors::add`. An entry with an empty list is a successful read that gave no texts,
  // unlike a missing entry.
  std::map<std::string, std::vector<std::string>> texts;
};

// Spelled out here rather than taken from the adapter's constant, so a change to the user's
// sentence fails these tests.
constexpr std::string_view kUnavailable =
    "No verified 2022.3.22f1 / 2022.3.22f1c1 Editor. Prepare it in Avatar environment settings.";

// Editor folders in a temporary directory together with the reader that answers for them.
struct Editors {
  TempDir dir;
  TableReader reader;
  // Creates <root>/<folder>/Editor/Unity reporting `texts`; its executable.
  std::string add(const std::string& root, const std::string& folder, std::vector<std::string> texts) {
    // The file is empty: it only has to exist, and its version comes from the table. The key must
    // be the same path string that the verification hands to the reader.
    const fs::path exe = dir.write(root + "/" + folder + "/Editor/Unity", "");
    reader.texts[exe.string()] = std::move(texts);
    return exe.string();
  }
  std::string root(const std::string& name) const { return (dir.path() / name).string(); }
  // Uses the host's layout, which has to match the Editor/Unity folders that `add` creates.
  std::expected<ProductionEditor, orchestrator::AppErrorV1> verify(const std::string& path) const {
    return verify_production_editor(path, reader, pm::host_editor_layout());
  }
};

// Each case registers one executable with the given texts and states the accepted version, or none
// for a refusal.
TEST(ProductionEditors, OnlyTheTwoExactTextsPass) {
  Editors e;
  // In the third and fourth cases the text that counts comes first and then second, and its
  // changeset is dropped from the result. The two with a blank would pass if only the trimmed
  // version were compared. "2022.3.22f1c2" begins with an accepted text but goes on with "c2",
  // which is neither "_" nor "-".
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"2022.3.22f1"}, "2022.3.22f1"},
      {{"2022.3.22f1c1"}, "2022.3.22f1c1"},
      {{"2022.3.22f1_887be4894c44", "2022.3.22.0"}, "2022.3.22f1"},
      {{"2022.3.22.0", "2022.3.22f1c1_abc"}, "2022.3.22f1c1"},
      {{"2022.3.22f2"}, std::nullopt},
      {{"2022.3.22F1"}, std::nullopt},
      {{"2022.3.22f1 "}, std::nullopt},
      {{" 2022.3.22f1"}, std::nullopt},
      {{"2022.3.22f1c2"}, std::nullopt},
      {{"2019.4.31f1"}, std::nullopt},
      {{"not a version"}, std::nullopt},
  };
  // Numbers the folders e0, e1 and so on, so that no case overwrites the executable of another.
  int n = 0;
  for (const auto& [texts, accepted] : cases) {
    const std::string exe = e.add("root", "e" + std::to_string(n++), texts);
    const auto got = e.verify(exe);
    if (accepted) {
      ASSERT_TRUE(got) << texts[0];
      EXPECT_EQ(*got, (ProductionEditor{exe, *accepted}));
    } else {
      ASSERT_FALSE(got) << texts[0];
      EXPECT_EQ(got.error().code, "qor.wyk_production.editor_unavailable");
      EXPECT_EQ(std::get<std::string>(got.error().params->at("detail")), kUnavailable);
      // The sentence is the only parameter, so nothing of the verification's own error comes
      // through.
      EXPECT_EQ(got.error().params->size(), 1u);
    }
  }
}

// Three ways to name one installation must give the same executable path, since the listing finds
// duplicates by that path.
TEST(ProductionEditors, FolderOrExecutableGiveTheExecutable) {
  Editors e;
  const std::string exe = e.add("root", "2022.3.22f1", {"2022.3.22f1"});
  EXPECT_EQ(e.verify(e.root("root/2022.3.22f1"))->path, exe);
  EXPECT_EQ(e.verify(e.root("root/2022.3.22f1/Editor"))->path, exe);
  EXPECT_EQ(e.verify(exe)->path, exe);
  // No executable, no folder, an unreadable identity: the same refusal.
  e.dir.write("empty/Editor/readme.txt", "");
  // The file exists but is not in the reader's table, so it is the read that fails, not the search
  // for the executable.
  const std::string unreadable = e.dir.write("odd/Editor/Unity", "").string();
  for (const std::string& path : {e.root("empty"), e.root("missing"), unreadable}) {
    const auto got = e.verify(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().code, "qor.wyk_production.editor_unavailable");
    EXPECT_EQ(std::get<std::string>(got.error().params->at("detail")), kUnavailable);
  }
}

TEST(ProductionEditors, ListingOrderAndDuplicates) {
  Editors e;
  // The regional build is placed in C, whose path sorts before D, so ordering by path alone would
  // put it ahead of `d_plain` and fail the first check.
  const std::string c_regional = e.add("C", "2022.3.22f1c1", {"2022.3.22f1c1"});
  const std::string c_plain = e.add("C", "2022.3.22f1", {"2022.3.22f1"});
  const std::string d_plain = e.add("D", "2022.3.22f1", {"2022.3.22f1"});
  e.add("D", "2022.3.22f2", {"2022.3.22f2"});    // not production: left out
  e.add("D", "2021.3.1f1", {});                  // unreadable: left out
  // Takes root paths as `e.root` builds them; the reader and layout are the same for each call.
  const auto list = [&](std::optional<std::string> configured, std::vector<std::string> roots) {
    return list_production_editors_in(configured, roots, e.reader, pm::host_editor_layout());
  };
  // The c1 build sorts last whatever its path; the rest by path.
  EXPECT_EQ(list(std::nullopt, {e.root("D"), e.root("C")}),
            (std::vector<ProductionEditor>{{c_plain, "2022.3.22f1"}, {d_plain, "2022.3.22f1"},
                                           {c_regional, "2022.3.22f1c1"}}));
  // The configured editor, also installed under a root, is listed once.
  EXPECT_EQ(list(e.root("D/2022.3.22f1"), {e.root("D")}),
            (std::vector<ProductionEditor>{{d_plain, "2022.3.22f1"}}));
  // A configured editor that fails is left out; missing and unreadable roots give nothing.
  e.dir.write("file-root", "");
  // The three inputs fail in different ways: a configured path that does not exist, a root that
  // does not exist and a root that is a file. The result is an empty list, not an error.
  EXPECT_EQ(list(e.root("nowhere"), {e.root("missing"), e.root("file-root")}), std::vector<ProductionEditor>{});
}

TEST(ProductionEditors, TheInstalledStandInEditor) {
  TempDir dir;
  const fs::path root = testing::install_standin_editor(dir.path() / "Editors", "2022.3.22f1");
  const std::string exe = (root / "Editor" / "Unity").string();
  const pm::HostEditorVersionReader reader;
  const auto verified = verify_production_editor(root.string(), reader, pm::host_editor_layout());
  ASSERT_TRUE(verified) << std::get<std::string>(verified.error().params->at("detail"));
  EXPECT_EQ(*verified, (ProductionEditor{exe, "2022.3.22f1"}));
  // A second editor in the same root with a version that is not accepted; the listing below must
  // still return only the first.
  testing::install_standin_editor(dir.path() / "Editors", "2022.3.22f2");
  EXPECT_EQ(list_production_editors_in(std::nullopt, {(dir.path() / "Editors").string()}, reader,
                                       pm::host_editor_layout()),
            (std::vector<ProductionEditor>{{exe, "2022.3.22f1"}}));
}

}  // namespace
}  // namespace qor::host::production_editors_test
