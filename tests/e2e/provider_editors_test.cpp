// Unity editors through the real provider: the start-up notices of the
// editor selection over the Hub's default editors folder, and
// environment.verifyEditor over editors that carry a version resource, that
// sit in the Hub's layout, and that are not editors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "wire_lines.h"

namespace qor::e2e::provider_editors_test {
namespace {

namespace fs = std::filesystem;

// One temporary folder stands in for the home folder and also holds the journal and the data.
// Every call of options() names the same paths, so successive runs in a test see what earlier ones
// left there.
struct Provider {
  TempDir dir;
  std::string home() const { return dir.path().string(); }
  std::string editors() const { return (dir.path() / "Unity" / "Hub" / "Editor").string(); }
  // HOME points into the temporary folder, so the default editors folder is the one the test fills
  // and not that of the machine running it.
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}, {"HOME", home()}}};
  }
  // Makes the parent folders, replaces a file already there and returns its full path. The stream
  // is a temporary, closed at the end of its statement, so the bytes are on file before a program
  // starts. The path must be relative: joining an absolute one would drop the temporary folder.
  std::string write(const std::string& relative, const std::string& bytes = "") const {
    const auto p = dir.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

// Every correlation id is "c-1".
const wire_lines::Frames wire{.correlation = "c-1"};

// Expected after the editor notice in all three runs, whatever the selection found.
const std::string kOtherNotices =
    "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable\n";

// Three runs over one growing folder: no editors folder at all, then editors of other versions,
// then the production target added beside them.
TEST(ProviderEditors, SelectionNoticesOverTheDefaultEditorsFolder) {
  Provider p;
  auto o = run_program("qor_wyk_provider", p.options());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "QOR provider: no usable editor selection (NotDetected); job execution stays unavailable\n" +
                       kOtherNotices);

  // Empty files are enough here: the versions expected below appear in the folder names alone.
  p.write("Unity/Hub/Editor/2019.4.31f1/Editor/Unity");
  p.write("Unity/Hub/Editor/2022.3.6f1/Editor/Unity");
  p.write("Unity/Hub/Editor/2022.3.22f1c1/Editor/Unity");
  p.write("Unity/Hub/Editor/2023.1.0f1/Unity");  // no Editor folder
  o = run_program("qor_wyk_provider", p.options());
  EXPECT_EQ(o.status, 0);
  // Newest first, compared by number: 2022.3.22 comes before 2022.3.6, which plain descending text
  // order would reverse. 2023.1.0f1 would lead the list if its layout counted, so its absence
  // shows that it was passed over.
  EXPECT_EQ(o.err,
            "QOR provider: no usable editor selection (NoProductionTarget { observed_versions: "
            "[\"2022.3.22f1c1\", \"2022.3.6f1\", \"2019.4.31f1\"] }); job execution stays unavailable\n" +
                kOtherNotices);

  // Differs from the 2022.3.22f1c1 already present just by the missing suffix, so the match has to
  // be on the full version.
  p.write("Unity/Hub/Editor/2022.3.22f1/Editor/Unity");
  o = run_program("qor_wyk_provider", p.options());
  EXPECT_EQ(o.status, 0);
  // The path named is the version folder, not the executable in it. Finding the target still
  // leaves job execution unavailable.
  EXPECT_EQ(o.err, "QOR provider: production-target editor detected at " + p.editors() +
                       "/2022.3.22f1 (2022.3.22f1); job execution waits for the first-use confirmation in setup and "
                       "stays unavailable\n" +
                       kOtherNotices);
}

// Six requests go to one run, and each answer is checked by its position in the output.
TEST(ProviderEditors, VerifyEditor) {
  Provider p;
  // Carries its version resource beside it: the changeset suffix is cut off.
  const std::string resource_exe = p.write("tools/U/Editor/Unity.exe");
  // The resource file is named after the executable with a suffix added. "2022.3.22f1_0a1b2c3d"
  // must come back as "2022.3.22f1".
  p.write("tools/U/Editor/Unity.exe.version-resource.json",
          R"({"translations":[[1033,1200]],"strings":{"040904b0":)"
          R"({"ProductVersion":"2022.3.22f1_0a1b2c3d","FileVersion":"2022.3.22.1"}}})");
  // The Hub's layout without a resource: the Hub folder names the version.
  const std::string hub_exe = p.write("Unity/Hub/Editor/2022.3.22f1c1/Editor/Unity");
  // A bare Unity.exe is not taken on its folder's word.
  const std::string bare_exe = p.write("Unity/Hub/Editor/2022.3.6f1/Editor/Unity.exe");
  // A resource with no editor version in it.
  const std::string plain_exe = p.write("tools/P/Unity.exe");
  // "2022.3.22.1" has no release part such as "f1", so it cannot name an editor version; the
  // refusal quotes it.
  p.write("tools/P/Unity.exe.version-resource.json", R"({"strings":{"040904b0":{"FileVersion":"2022.3.22.1"}}})");
  const std::string root = p.dir.path().string();
  // The path is pasted into the JSON unescaped, and the newline ends the frame.
  auto verify = [](const std::string& id, const std::string& path) {
    return wire.request(id, "environment.verifyEditor", R"(,"params":{"path":")" + path + R"("})") + "\n";
  };
  // The paths enter at different depths on purpose: an editor's root for "a" and "c", its inner
  // Editor folder for "b", the executable itself for "d".
  auto o = run_program("qor_wyk_provider", p.options(),
                       verify("a", root + "/tools/U") + verify("b", root + "/Unity/Hub/Editor/2022.3.22f1c1/Editor") +
                           verify("c", root + "/Unity/Hub/Editor/2022.3.6f1") + verify("d", plain_exe) +
                           verify("e", root + "/tools/missing") + verify("f", root + "/tools"));
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << o.out;
  EXPECT_EQ(lines[0],
            wire.ok("a", R"({"verdict":"verified","editorRoot":")" + root + R"(/tools/U","exePath":")" + resource_exe +
                             R"(","version":"2022.3.22f1","classification":"production_target",)"
                             R"("guidanceCode":"qor.env_managers.editor_production_target",)"
                             R"("chinaDistribution":false,"schemaVersion":"0.1"})"));
  // The request named the inner Editor folder, yet editorRoot is the folder above it. The "c1"
  // suffix alone turns the target's number into another version and sets chinaDistribution.
  EXPECT_EQ(lines[1], wire.ok("b", R"({"verdict":"verified","editorRoot":")" + root +
                                       R"(/Unity/Hub/Editor/2022.3.22f1c1","exePath":")" + hub_exe +
                                       R"(","version":"2022.3.22f1c1","classification":"other_unity_version",)"
                                       R"("guidanceCode":"qor.env_managers.editor_china_distribution",)"
                                       R"("chinaDistribution":true,"schemaVersion":"0.1"})"));
  // A refusal is still a successful response; the verdict inside carries it. The raw string needs
  // its own delimiter because the text contains a parenthesis followed by a quote.
  EXPECT_EQ(lines[2], wire.ok("c", R"({"verdict":"refused","exePath":")" + bare_exe +
                                       R"(","code":"qor.editor_verify.identity_unreadable",)"
                                       R"("detail":"no version resource on )" +
                                       bare_exe + R"x( (GetLastError via size=0)","schemaVersion":"0.1"})x"));
  EXPECT_EQ(lines[3], wire.ok("d", R"({"verdict":"refused","exePath":")" + plain_exe +
                                       R"(","code":"qor.editor_verify.not_an_editor",)"
                                       R"("detail":"version resource readable but no complete Unity editor )"
                                       R"(version in: 2022.3.22.1","schemaVersion":"0.1"})"));
  // exePath is null when no executable was found, as here and in "f"; "c" and "d" name the one
  // they refused.
  EXPECT_EQ(lines[4], wire.ok("e", R"({"verdict":"refused","exePath":null,"code":"qor.editor_verify.target_missing",)"
                                   R"("detail":")" +
                                       root + R"(/tools/missing does not exist","schemaVersion":"0.1"})"));
  // The folder does hold editors deeper down, under U and P, but just the four listed places are
  // tried, with no search through subfolders.
  EXPECT_EQ(
      lines[5],
      wire.ok("f", R"({"verdict":"refused","exePath":null,"code":"qor.editor_verify.exe_missing",)"
                   R"("detail":"no Unity or Unity.exe under )" +
                       root +
                       R"x(/tools (tried Editor/Unity, Editor/Unity.exe, Unity, Unity.exe)","schemaVersion":"0.1"})x"));
}

}  // namespace
}  // namespace qor::e2e
