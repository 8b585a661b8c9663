/*
 * Checks the byte-level reader and replacer on literal texts and the path and number rules on
 * tables, then runs resolving, writing and verifying against real files in a temporary project.
 * The fixtures put limit texts into a fixed material unchanged, so a test can compare a whole file
 * with the expected one. Error cases check the code, and where the wording matters, the full
 * sentence. The link cases need a file system on which symbolic links can be created.
 */
#include "orchestrator/wyk_production/lighting_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orchestrator/production_docs/lighting_value.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "tests/support/failing_writes.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::lighting_files_test {
namespace {

using testing::has_production_error;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. Binary mode keeps line ends as
// given, which matters for tests that compare bytes.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds one line for each limit plus the marker, so the result reads as lilToon and each limit can
// be replaced. The limit texts go in verbatim: "1.0" stays "1.0", which lets a test see whether a
// file was respelled.
std::string liltoon_mat(std::string_view min, std::string_view max) {
  return fmt::format("%YAML 1.1\nMaterial:\n  m_Floats:\n    - _LightMinLimit: {}\n    - _LightMaxLimit: {}\n"
                     "    - _lilToonVersion: 44\n",
                     min, max);
}

TEST(LightingFiles, ReplaceKeepsCrIndentationAndEveryOtherByte) {
  // Packs the fragile cases into one text: CR LF line ends, two blanks after the replaced value, a
  // tab on either side of the neighbouring key, and a last line without LF. Only 0.05 may differ
  // in the result.
  const std::string text = "a: 1\r\n    - _LightMinLimit: 0.05  \r\n\t- _LightMaxLimit:\t1\r\ntrailing";
  const auto out = replace_mat_property(text, LIGHT_MIN_KEY, "0.05", "0.1");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a: 1\r\n    - _LightMinLimit: 0.1  \r\n\t- _LightMaxLimit:\t1\r\ntrailing");
}

TEST(LightingFiles, ReplaceRefusesTwoLinesOrAChangedValue) {
  const std::string two = "- _LightMaxLimit: 1\n- _LightMaxLimit: 1\n";
  EXPECT_TRUE(has_production_error(replace_mat_property(two, LIGHT_MAX_KEY, "1", "2").error(), "material_invalid",
                                   "A material must carry exactly one _LightMaxLimit line; found 2."));
  // The first line matches the expected "1" but the second holds 3, so the mismatch is reported
  // before the number of lines is judged. The two equal lines above get through the comparison and
  // fail on the count instead.
  const std::string differ = "- _LightMaxLimit: 1\n- _LightMaxLimit: 3\n";
  EXPECT_TRUE(has_production_error(replace_mat_property(differ, LIGHT_MAX_KEY, "1", "2").error(), "material_changed",
                                   "The _LightMaxLimit value changed since the review. Plan the lighting again."));
  EXPECT_TRUE(has_production_error(replace_mat_property("x\n", LIGHT_MIN_KEY, "1", "2").error(), "material_invalid",
                                   "A material must carry exactly one _LightMinLimit line; found 0."));
  // Byte comparison: "1.0" in the file is not the reviewed "1".
  EXPECT_TRUE(has_production_error(replace_mat_property("- _LightMinLimit: 1.0", LIGHT_MIN_KEY, "1", "2").error(),
                                   "material_changed",
                                   "The _LightMinLimit value changed since the review. Plan the lighting again."));
}

TEST(LightingFiles, ReadsOneValueByTable) {
  struct Case {
    std::string text;
    std::optional<std::string> min;
  };
  // std::nullopt and "" mean different things here: no single property line against a line with an
  // empty value. The near misses are two spaces after the dash, text before the dash and a longer
  // key. The byte FF is not valid UTF-8 and comes back as U+FFFD.
  const std::vector<Case> cases = {
      {"    - _LightMinLimit: 0.05\n    - _LightMaxLimit: 1\n", "0.05"},
      {"    - _LightMinLimit: 0.05\r\n    - _LightMaxLimit: 1\r\n", "0.05"},
      {"- _LightMinLimit: 0.05\n- _LightMinLimit: 0.05\n", std::nullopt},
      {"- _LightMinLimit:\n", ""},
      {"\t \t- _LightMinLimit: \t 2 \t", "2"},
      {"-  _LightMinLimit: 2\n", std::nullopt},
      {"x - _LightMinLimit: 2\n", std::nullopt},
      {"- _LightMinLimitX: 2\n", std::nullopt},
      {"- _LightMinLimit: \xff\n", "\xEF\xBF\xBD"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_lighting_value(c.text, LIGHT_MIN_KEY), c.min) << c.text;
  EXPECT_EQ(read_lighting_value(cases[0].text, LIGHT_MAX_KEY), "1");
}

TEST(LightingFiles, MaterialPathsByTable) {
  // The last two rows sit on the length limit: 7 bytes of "Assets/", 4085 letters and 4 bytes of
  // ".mat" make 4096, and one letter more is refused. C2 85 encodes the control character U+0085,
  // while C3 A9 is an ordinary letter and passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Assets/a.mat", true},
      {"Assets/A/B.MAT", true},
      {"Assets/a.Mat", true},
      {"assets/a.mat", false},
      {"Assets/../a.mat", false},
      {"Assets/./a.mat", false},
      {"Assets//a.mat", false},
      {"Assets/a./b.mat", false},
      {"Assets/a /b.mat", false},
      {"Assets/a:b.mat", false},
      {"Assets/a\\b.mat", false},
      {"Assets/a|b.mat", false},
      {"Assets/a\tb.mat", false},
      {"Assets/a\x7f.mat", false},
      {"Assets/a\xC2\x85.mat", false},
      {"Assets/\xC3\xA9.mat", true},
      {"Assets/a.png", false},
      {".mat", false},
      {"Assets/" + std::string(4085, 'a') + ".mat", true},
      {"Assets/" + std::string(4086, 'a') + ".mat", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(is_valid_material_path(path), valid) << path.substr(0, 40);
}

TEST(LightingFiles, LightingValuesByTable) {
  // This grammar is narrower than the one is_same_limit reads: "+1", "1.", ".5" and "inf" are
  // refused here although they compare as numbers there. The two rows of ones place the length
  // limit between 64 and 65 characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},   {"0.05", true}, {"-1", true},  {"1e5", true},  {"1E-5", true}, {"+1", false},
      {"01", false}, {"1.", false},  {".5", false}, {"", false},    {" 1", false}, {"inf", false},
      {"nan", false}, {"1e", false}, {std::string(64, '1'), true}, {std::string(65, '1'), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_lighting_value(text), valid) << text;
}

TEST(LightingFiles, SameLimitByTable) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // "1e999" overflows to infinity and so equals "inf". "nan(1)" does not parse, so the two equal
  // texts match by bytes, whereas "nan" parses and is unequal even to itself. "0x10" is no number
  // in this grammar and is compared with "16" as text.
  const std::vector<Case> cases = {
      {"1", "1.0", true},      {"+1", "1", true},        {"1e0", "1", true},      {"0.05", "5e-2", true},
      {"INF", "infinity", true}, {"-Inf", "-inf", true}, {"nan", "nan", false},  {"NaN", "1", false},
      {"1 ", "1", false},      {"abc", "abc", true},     {"abc", "abd", false},   {"1e999", "inf", true},
      {"nan(1)", "nan(1)", true}, {"0x10", "16", false}, {"-0", "0", true},       {"5.", ".5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_same_limit(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The project as the material work opens it.
support::BeneathDir opened(const fs::path& root) {
  // The result is dereferenced without a check, so the project folder has to exist before this is
  // called; the tests write their files first.
  return *support::BeneathDir::open_root(support::RootName::named(root));
}

TEST(LightingFiles, ResolveTakesEveryNameBelowTheProjectWithoutALink) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "project";
  write_bytes(root / "Assets/In/a.mat", liltoon_mat("0", "1"));
  write_bytes(dir.path() / "outside/b.mat", liltoon_mat("0", "1"));
  // Three kinds of link: a folder link leading out of the project, one that stays inside it, and a
  // link in the place of the file. All three must be refused alike, so a target inside the project
  // earns no exception.
  fs::create_directory_symlink(dir.path() / "outside", root / "Assets/Linked");
  fs::create_directory_symlink(root / "Assets/In", root / "Assets/Inner");
  fs::create_symlink(root / "Assets/In/a.mat", root / "Assets/c.mat");
  const support::BeneathDir project = opened(root);
  EXPECT_EQ(resolve_material_file(project, "Assets/In/a.mat").value(), "Assets/In/a.mat");
  // The number 40 is the Linux value of ELOOP, so this text holds on that platform.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string material;
    std::string reason;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // A link on the way, inside the project or out of it, or at the file.
      {"Assets/Inner/a.mat", "material_unreadable", "Assets/Inner/a.mat: " + loop},
      {"Assets/Linked/b.mat", "material_unreadable", "Assets/Linked/b.mat: " + loop},
      {"Assets/c.mat", "material_unreadable", "Assets/c.mat: " + loop},
      {"Assets/none.mat", "material_unreadable", "Assets/none.mat: No such file or directory (os error 2)"},
      {"Assets/../../outside/b.mat", "result_invalid", "A material path leaves the work project: Assets/../../outside/b.mat"},
      {"/etc/passwd", "result_invalid", "A material path leaves the work project: /etc/passwd"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(has_production_error(resolve_material_file(project, c.material).error(), c.reason, c.detail))
        << c.material;
  }
  // Calls the reader without resolving first, which shows that opening the file refuses a link on
  // the way by itself.
  auto bytes = read_material_bytes(project, "Assets/Linked/b.mat", "Assets/Linked/b.mat");
  EXPECT_TRUE(has_production_error(bytes.error(), "material_unreadable", "Assets/Linked/b.mat: " + loop));
  EXPECT_EQ(open_material_project(support::RootName::named(dir.path()), (dir.path() / "gone").string()).error().code,
            "qor.wyk_production.project_missing");
}

TEST(LightingFiles, WriteAndVerifyEntries) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "project";
  write_bytes(root / "Assets/a.mat", liltoon_mat("0", "1"));
  write_bytes(root / "Assets/b.mat", liltoon_mat("0.1", "1.0"));
  // A user's own file under the name a fixed temporary name would take.
  write_bytes(root / "Assets/a.pending", "mine");
  // The first entry changes only its minimum. In the second, "1.0" and "1" are the same number, so
  // nothing is to be written although the texts differ.
  const std::vector<LightingEntry> entries = {
      {"Assets/a.mat", "src-b", {"0", "1"}, {"0.05", "1"}},
      {"Assets/b.mat", "src-c", {"0.1", "1.0"}, {"0.1", "1"}},
  };
  // Taken before the write, because equal bytes alone could not show that b.mat was left
  // unwritten.
  const auto before_b = fs::last_write_time(root / "Assets/b.mat");
  const support::BeneathDir project = opened(root);
  ASSERT_TRUE(write_lighting_limits(project, entries).has_value());
  EXPECT_EQ(read_bytes(root / "Assets/a.mat"), liltoon_mat("0.05", "1"));
  EXPECT_EQ(read_bytes(root / "Assets/a.pending"), "mine");
  // Equal in number: the file is neither changed nor rewritten.
  EXPECT_EQ(read_bytes(root / "Assets/b.mat"), liltoon_mat("0.1", "1.0"));
  EXPECT_EQ(fs::last_write_time(root / "Assets/b.mat"), before_b);
  // b.mat still says "1.0" while "1" was proposed, so this also shows that verifying compares
  // numbers rather than text.
  EXPECT_TRUE(verify_lighting_limits(project, entries).has_value());
  // The current limits match the file but the proposed minimum was not written; verifying looks at
  // the proposed ones alone.
  const std::vector<LightingEntry> other = {{"Assets/a.mat", "", {"0.05", "1"}, {"0.2", "1"}}};
  EXPECT_TRUE(has_production_error(verify_lighting_limits(project, other).error(), "lighting_unverified",
                                   "Assets/a.mat does not hold the reviewed lighting limits."));
  // A stale review: the file no longer holds the current value.
  EXPECT_EQ(write_lighting_limits(project, {{"Assets/a.mat", "", {"0", "1"}, {"0.3", "1"}}}).error().code,
            "qor.wyk_production.material_changed");
  // The refused write must leave the result of the earlier successful one in place.
  EXPECT_EQ(read_bytes(root / "Assets/a.mat"), liltoon_mat("0.05", "1"));
}

TEST(LightingFiles, FailedWriteKeepsTheFileAndStopsTheWalk) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "project";
  const std::string failing_name = "Assets/b.mat";
  // Has to stay in scope until the walk is over, since the failure it arranges is what the test
  // observes.
  const test_support::FailingWrites failing("b.mat");
  write_bytes(root / "Assets/a.mat", liltoon_mat("0", "1"));
  write_bytes(root / failing_name, liltoon_mat("0", "1"));
  write_bytes(root / "Assets/c.mat", liltoon_mat("0", "1"));
  const LightingLimits current{"0", "1"}, proposed{"0.5", "1"};
  // The failing entry stands in the middle so that both sides can be seen: the file before it
  // keeps its new limits, and the one after it is not reached.
  const auto written = write_lighting_limits(
      opened(root), {{"Assets/a.mat", "", current, proposed}, {failing_name, "", current, proposed},
             {"Assets/c.mat", "", current, proposed}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "qor.wyk_production.material_unwritable");
  EXPECT_EQ(read_bytes(root / "Assets/a.mat"), liltoon_mat("0.5", "1"));
  EXPECT_EQ(read_bytes(root / failing_name), liltoon_mat("0", "1"));
  EXPECT_EQ(read_bytes(root / "Assets/c.mat"), liltoon_mat("0", "1"));
}

}  // namespace
}  // namespace qor::orchestrator::lighting_files_test
