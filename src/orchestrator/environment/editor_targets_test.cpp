/*
 * Pins the version grammar, its ordering, the target classes, the path and log scans and the
 * editor listing by example. Most tests walk a table of inputs and expected results, and the
 * scoped trace prints the input, so a failing row names itself. The classification and listing
 * tests build on the parsing rules checked first: a folder name counts as an editor when it parses
 * as a version. The listing tests create real folders, files and links below a temporary
 * directory.
 */
#include "orchestrator/environment/editor_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::editor_targets_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The expected fields of one accepted version. `text` is the spelling without its outer white
// space but otherwise unchanged: "2022.03.22f1" keeps its zero while `release` is 3. An empty
// `china` means that there is no c suffix, which is not the same as a revision of 0.
struct Parsed {
  std::string text;
  std::uint64_t year, release, patch;
  char letter;
  std::uint64_t build;
  std::optional<std::uint64_t> china;
};

TEST(UnityVersion, ParsesTheGrammar) {
  // Outer white space is dropped, U+3000 and U+00A0 included, but U+200B is not white space and
  // spoils the parse. A plus sign passes before the year, release, build and China revision, yet
  // "2022.3.+22f1" is refused. Numbers fill 64 bits: 18446744073709551615 is accepted, and one
  // more is refused instead of wrapping to 0.
  const std::pair<std::string, std::optional<Parsed>> cases[] = {
      {"2022.3.22f1", Parsed{"2022.3.22f1", 2022, 3, 22, 'f', 1, std::nullopt}},
      {" 2022.3.22f1c1 ", Parsed{"2022.3.22f1c1", 2022, 3, 22, 'f', 1, 1}},
      {"2022.3.22f1\n", Parsed{"2022.3.22f1", 2022, 3, 22, 'f', 1, std::nullopt}},
      {"\u3000 2021.3.1f1\u00a0", Parsed{"2021.3.1f1", 2021, 3, 1, 'f', 1, std::nullopt}},
      {"2022.3.2t3", Parsed{"2022.3.2t3", 2022, 3, 2, 't', 3, std::nullopt}},
      {"2022.+3.22f1", Parsed{"2022.+3.22f1", 2022, 3, 22, 'f', 1, std::nullopt}},
      {"+2022.3.22f+1c+2", Parsed{"+2022.3.22f+1c+2", 2022, 3, 22, 'f', 1, 2}},
      {"2022.03.22f1", Parsed{"2022.03.22f1", 2022, 3, 22, 'f', 1, std::nullopt}},
      {"6000.0.0b15", Parsed{"6000.0.0b15", 6000, 0, 0, 'b', 15, std::nullopt}},
      {"1.2.3a4", Parsed{"1.2.3a4", 1, 2, 3, 'a', 4, std::nullopt}},
      {"1.2.3p4", Parsed{"1.2.3p4", 1, 2, 3, 'p', 4, std::nullopt}},
      {"18446744073709551615.0.0f0", Parsed{"18446744073709551615.0.0f0", UINT64_MAX, 0, 0, 'f', 0, std::nullopt}},
      {"2022.3", std::nullopt},
      {"2022.3.22", std::nullopt},
      {"2022.3.22f", std::nullopt},
      {"2022.3.22F1", std::nullopt},
      {"2022.3.22f1c", std::nullopt},
      {"2022.3.22fc1", std::nullopt},
      {"2022.3.22f1.1", std::nullopt},
      {"2022.3.+22f1", std::nullopt},
      {"2022.3.22c1", std::nullopt},
      {"2022.3.22x1", std::nullopt},
      {"2022.-3.22f1", std::nullopt},
      {"2022.+.22f1", std::nullopt},
      {"2022..22f1", std::nullopt},
      {"2022.3.22f1c-1", std::nullopt},
      {"2022.3.f1", std::nullopt},
      {"18446744073709551616.0.0f0", std::nullopt},
      {"1.0.18446744073709551616f0", std::nullopt},
      {"", std::nullopt},
      {"\u200b2022.3.22f1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_unity_version(text);
    // A mismatch ends the whole test here, because the lines below dereference `got`, which would
    // be undefined on an empty optional.
    ASSERT_EQ(got.has_value(), want.has_value());
    // Rows that must be refused are done; from here on both optionals hold a value.
    if (!want) continue;
    EXPECT_EQ(got->text, want->text);
    EXPECT_EQ(got->year, want->year);
    EXPECT_EQ(got->release, want->release);
    EXPECT_EQ(got->patch, want->patch);
    EXPECT_EQ(got->letter, want->letter);
    EXPECT_EQ(got->build, want->build);
    EXPECT_EQ(got->china_revision, want->china);
    // The text parses again to the same record.
    EXPECT_EQ(parse_unity_version(got->text), got);
  }
}

TEST(UnityVersion, EqualityAndOrderIgnoreTheSpelling) {
  // Dereferences the result unchecked, so it may be given valid versions only.
  const auto v = [](std::string_view t) { return *parse_unity_version(t); };
  // Equality compares the parsed numbers: "03" and "3" both give release 3, although the two texts
  // differ.
  EXPECT_EQ(v("2022.03.22f1"), v("2022.3.22f1"));
  // The China mark and the letter do count for equality. Two versions can therefore be unequal
  // with neither newer than the other, so a false `is_newer` in both directions does not prove
  // them equal.
  EXPECT_NE(v("2022.3.22f1"), v("2022.3.22f1c1"));
  EXPECT_NE(v("2022.3.22f1"), v("2022.3.22b1"));
  // The letter and the China mark take no part in the order.
  EXPECT_FALSE(is_newer(v("2022.3.22f1"), v("2022.3.22b1")));
  EXPECT_FALSE(is_newer(v("2022.3.22b1"), v("2022.3.22f1")));
  EXPECT_FALSE(is_newer(v("2022.3.22f1c1"), v("2022.3.22f1")));
  // The build decides last, once year, release and patch are the same.
  EXPECT_TRUE(is_newer(v("2022.3.22f2"), v("2022.3.22f1")));
  // Fields compare as numbers: patch 100 beats 99, though "100" sorts before "99" as text. The
  // patch also outranks the build, so f9 does not help the older one.
  EXPECT_TRUE(is_newer(v("2022.3.100f1"), v("2022.3.99f9")));
  EXPECT_TRUE(is_newer(v("2022.10.0f1"), v("2022.9.99f1")));
  EXPECT_TRUE(is_newer(v("2023.1.0a1"), v("2022.3.99f9")));
}

TEST(EditorTarget, ClassifiesByTheFirstRuleThatApplies) {
  using C = EditorTargetClass;
  // The rows fix the precedence. The letter t wins even with a China suffix. The China finding
  // compares numbers, so "2022.03.22f1c1" gets it, but it needs the letter too: "2022.3.22b1c1" is
  // merely off target. The production target goes by the trimmed text: "2022.3.22f1\n" matches,
  // while "2022.03.22f1" parses to equal numbers and is still off target. Text that does not parse
  // gives no finding.
  const struct {
    std::string text;
    std::optional<EditorTargetFinding> want;
  } cases[] = {
      {"2022.3.22f1", EditorTargetFinding{C::production_target, "qor.env_managers.editor_production_target"}},
      {"2022.3.22f1\n", EditorTargetFinding{C::production_target, "qor.env_managers.editor_production_target"}},
      {"2022.3.22f1c1", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_china_distribution"}},
      {"2022.3.22f1c2", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_china_distribution"}},
      {"2022.3.22f1c0", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_china_distribution"}},
      {"2022.03.22f1c1", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_china_distribution"}},
      {"2022.3.6f1", EditorTargetFinding{C::migration_source, "qor.env_managers.editor_migration_source"}},
      {"2019.4.31f1", EditorTargetFinding{C::migration_source, "qor.env_managers.editor_migration_source"}},
      {"2022.3.21f1", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_off_target"}},
      {"2022.03.22f1", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_off_target"}},
      {"2022.3.22b1c1", EditorTargetFinding{C::other_unity_version, "qor.env_managers.editor_off_target"}},
      {"2022.3.22t1", EditorTargetFinding{C::tuanjie_family, "qor.env_managers.editor_tuanjie_unsupported"}},
      {"2022.3.22t1c1", EditorTargetFinding{C::tuanjie_family, "qor.env_managers.editor_tuanjie_unsupported"}},
      {"2022.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_editor_target_text(c.text), c.want);
  }
}

TEST(EditorTarget, WireWords) {
  using C = EditorTargetClass;
  // The words are written out as literals, so a changed spelling fails here even when every use of
  // the enumerators still compiles.
  EXPECT_EQ(editor_target_class_to_string(C::production_target), "production_target");
  EXPECT_EQ(editor_target_class_to_string(C::migration_source), "migration_source");
  EXPECT_EQ(editor_target_class_to_string(C::other_unity_version), "other_unity_version");
  EXPECT_EQ(editor_target_class_to_string(C::tuanjie_family), "tuanjie_family");
  EXPECT_EQ(dependency_kind_to_string(DependencyKind::shader), "shader");
  EXPECT_EQ(dependency_kind_to_string(DependencyKind::tool_package), "tool_package");
  EXPECT_EQ(dependency_kind_to_string(DependencyKind::avatar_base), "avatar_base");
  EXPECT_EQ(dependency_kind_to_string(DependencyKind::other), "other");
}

TEST(EditorTarget, DependencyKindMatchesByteForByte) {
  bdl::DependencyObservation row;
  row.dep_kind = "tool_package";
  // Without a wanted kind there is no filter, and the row matches whatever text it holds; the last
  // check repeats this with a spelling that fails the comparison.
  EXPECT_TRUE(dependency_kind_matches(std::nullopt, row));
  EXPECT_TRUE(dependency_kind_matches(DependencyKind::tool_package, row));
  EXPECT_FALSE(dependency_kind_matches(DependencyKind::shader, row));
  // Differs from the wire word by case alone, which is enough to lose the match.
  row.dep_kind = "Tool_Package";
  EXPECT_FALSE(dependency_kind_matches(DependencyKind::tool_package, row));
  EXPECT_TRUE(dependency_kind_matches(std::nullopt, row));
}

TEST(EditorTarget, VersionInPath) {
  // Both separators split a path, so a Windows path is understood on this host too. With two
  // version folders the later one wins: "/opt/2019.4.31f1/2022.3.22f1c1/" gives "2022.3.22f1c1",
  // and the trailing slash does no harm.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"C:\\Program Files\\Unity\\Hub\\Editor\\2022.3.22f1\\Editor\\Unity.exe", "2022.3.22f1"},
      {"/home/a/Unity/Hub/Editor/2021.3.1f1/Editor/Unity", "2021.3.1f1"},
      {"D:\\2022.3.22f1", "2022.3.22f1"},
      {"/opt/2019.4.31f1/2022.3.22f1c1/", "2022.3.22f1c1"},
      {"/opt/unity/Editor", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_unity_version_in_path(path), want);
  }
}

TEST(EditorTarget, LicenceLogLines) {
  using F = UnityLicenseLogFinding;
  // Phrases are found anywhere in the line, with case respected. The second row holds two known
  // phrases and reports the ULF one, so that check takes precedence over the general one.
  const std::pair<std::string, std::optional<F>> cases[] = {
      {"[Licensing::Module] Error: No ULF license found.", F::NoUlfLicense},
      {"No valid Unity Editor license found. No ULF license found", F::NoUlfLicense},
      {"x License is not active y", F::LicenseNotActive},
      {"No valid Unity Editor license found", F::NoValidEditorLicense},
      {"no ulf license found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(classify_unity_license_line(line), want);
  }
}

TEST(EditorTarget, SmallHelpers) {
  std::vector<std::string> list{"a"};
  push_unique_string(list, "b");
  // Already in the list, so nothing is added and "a" keeps its first place.
  push_unique_string(list, "a");
  // Comparison respects case: "B" is a new entry beside "b".
  push_unique_string(list, "B");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "B"}));

  // The parse result is dereferenced at once, so this literal has to stay valid JSON.
  const auto object = *support::json::parse(
      R"({"n":1200,"neg":-3,"f":1.5,"s":"x","e":"","z":null,"b":true,"a":[1],"o":{}})");
  EXPECT_EQ(json_field_as_text(object, "n"), "1200");
  EXPECT_EQ(json_field_as_text(object, "neg"), "-3");
  EXPECT_EQ(json_field_as_text(object, "f"), "1.5");
  EXPECT_EQ(json_field_as_text(object, "s"), "x");
  // An empty string, null, a boolean, an array, an object and an absent key all read as no value;
  // callers cannot tell them apart.
  for (const char* key : {"e", "z", "b", "a", "o", "missing"}) {
    EXPECT_EQ(json_field_as_text(object, key), std::nullopt) << key;
  }
  // A value that is not an object has no fields, and asking for one gives no value.
  EXPECT_EQ(json_field_as_text(support::json::Value::array(), "n"), std::nullopt);
}

// Creates missing parents as well, so one call can lay out a nested tree.
void make_dir(const fs::path& p) { fs::create_directories(p); }

// Reduces a listing to pairs of version text and folder name, leaving out the temporary root.
// `std::get` throws when the listing holds another alternative, which fails the calling test.
std::vector<std::pair<std::string, std::string>> listed(const EditorListing& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::get<std::vector<InstalledEditor>>(l)) {
    out.emplace_back(e.version.text, fs::path(e.path).filename().string());
  }
  return out;
}

TEST(InstalledEditors, ListsNewestFirstAndStable) {
  TempDir dir;
  const fs::path root = dir / "Editor";
  // Equally new versions keep the ascending byte order of their names.
  for (const char* name : {"2021.3.1f1", "2022.3.22f1c1", "2022.3.22f1", "2022.3.22b1", "2022.03.22f1c2"}) {
    make_dir(root / name / "Editor");
  }
  make_dir(root / "2023.1.0f1");                 // no Editor folder
  make_dir(root / "Hub" / "Editor");             // not a version
  std::ofstream(root / "2024.1.0f1");            // a file
  make_dir(dir / "target" / "Editor");
  // The version comes from the link's own name, 2020.1.1f1; the folder it leads to is called
  // "target" and supplies the Editor folder.
  fs::create_directory_symlink(dir / "target", root / "2020.1.1f1");  // a link to an editor counts

  // The four 2022.3.22 builds rank as equally new, so their bytes decide: "2022.0" sorts before
  // "2022.3", b before f, and "f1" before the longer "f1c1".
  EXPECT_EQ(listed(list_installed_editors(root.string())),
            (std::vector<std::pair<std::string, std::string>>{{"2022.03.22f1c2", "2022.03.22f1c2"},
                                                               {"2022.3.22b1", "2022.3.22b1"},
                                                               {"2022.3.22f1", "2022.3.22f1"},
                                                               {"2022.3.22f1c1", "2022.3.22f1c1"},
                                                               {"2021.3.1f1", "2021.3.1f1"},
                                                               {"2020.1.1f1", "2020.1.1f1"}}));
  const auto first = std::get<std::vector<InstalledEditor>>(list_installed_editors(root.string())).front();
  // `listed` keeps just the last path component, so the full path is checked here.
  EXPECT_EQ(first.path, (root / "2022.03.22f1c2").string());
}

TEST(InstalledEditors, MissingEmptyAndUnreadableFolders) {
  TempDir dir;
  // A folder that does not exist gives the same answer as one that holds no editor.
  EXPECT_EQ(list_installed_editors((dir / "missing").string()), EditorListing(NoEditors{}));
  make_dir(dir / "empty" / "Hub");
  EXPECT_EQ(list_installed_editors((dir / "empty").string()), EditorListing(NoEditors{}));
  std::ofstream(dir / "file");
  // A file in the folder's place is a read failure and not an empty listing; 20 is ENOTDIR on
  // Linux.
  EXPECT_EQ(list_installed_editors((dir / "file").string()),
            EditorListing(EditorsReadFailure{"Not a directory (os error 20)"}));
}

}  // namespace
}  // namespace qor::orchestrator
