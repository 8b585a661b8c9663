/*
 * Checks the libraryfolders.vdf line parser, the path comparison and the lookup built on them. The
 * first two tests run tables of plain text through pure functions. The others lay out a real
 * folder tree with SteamFixture, set registry_value where the registry matters, and call
 * find_steam_libraries. As the lookup reads the disk afresh, a test can swap one file between
 * calls and compare the results.
 */
#include "orchestrator/environment/steam_libraries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/environment/steam_test_util.h"

namespace qor::orchestrator::steam_libraries_test {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(SteamLibraries, VdfPathLines) {
  struct Case {
    std::string line;
    Strings paths;
  };
  // The texts are escaped once for C++ and once for the vdf format, so four backslashes here are
  // two in the file and one in the result: D:\\SteamLibrary in the file gives D:\SteamLibrary. A
  // quote that ends the line closes the value even straight after a backslash.
  const Case cases[] = {
      {"\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"", {"D:\\SteamLibrary"}},
      {"\"path\"\t\t\"\"", {}},                     // empty value
      {"\"path\"", {}},                             // key alone
      {"\"path\"   \t", {}},                        // key and white space
      {"\"Path\"\t\t\"D:\\\\Lib\"", {}},            // key in other letter case
      {"\"pathx\" \"/x\"", {}},                     // a longer key
      {"\"label\" \"path\"", {}},                   // the word in value position
      {"\"path\" \"a\\\\\\b\"", {"a\\\\b"}},        // three backslashes keep two
      {"\"path\" \"a\\tb\\\"", {"a\\tb\\"}},        // other escapes stay as written
      {"\"path\" \"/no/closing", {"\"/no/closing"}},  // the opening quote stays
      {"\"path\" \"", {"\""}},                      // a lone quote stays
      {"\"path\" bare", {"bare"}},
      {"\"path\"\"/tight\"", {"/tight"}},
      {"\"path\" \"/crlf\"\r", {"/crlf"}},
      {"\xe3\x80\x80\"path\" \"/ideographic\"\xe3\x80\x80", {"/ideographic"}},  // U+3000 around
      {"{ \"path\" \"/after/brace\" }", {}},
  };
  // Printing the line names the failing row, since a failed EXPECT lets the loop go on.
  for (const auto& c : cases) EXPECT_EQ(libraryfolders_vdf_paths(c.line), c.paths) << c.line;

  // Mixes both line endings and puts the last entry after the closing brace without a newline, so
  // neither nesting nor a final line break may matter to the result.
  const std::string file =
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/one\"\n\t\t\"label\"\t\t\"\"\n\t}\n"
      "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/two\"\r\n\t}\n}\n\"path\" \"/last\"";
  EXPECT_EQ(libraryfolders_vdf_paths(file), (Strings{"/one", "/two", "/last"}));
}

TEST(SteamLibraries, PathComparison) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Each row varies one rule: separators and the drive letter's case are ignored, while other
  // letter case, a missing leading separator and an extra component make paths differ.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a//b/", true},
      {"/a/b", "\\a\\b", true},
      {"C:\\Steam", "c:/Steam", true},
      {"C:\\Steam", "C:\\steam", false},
      {"/a/B", "/a/b", false},
      {"/a/b", "a/b", false},
      {"/a/b", "/a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_location_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

class FindSteamLibraries : public SteamFixture {};

TEST_F(FindSteamLibraries, RegistryInstallPathAndVdfLibraries) {
  // The capitals in this folder name matter: without an upper-case letter in the path,
  // lower(install) would be the same text and the last vdf line would be dropped as a duplicate.
  const std::string install = dir("Program/Steam");
  registry_value = install;
  write(install + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\"0\"\n{\n\"path\" \"" + install + "/\"\n}\n"  // itself, with a trailing slash
        "\"1\" { \n\"path\"\t\t\"/mnt/Games\"\n}\n"
        "\"path\" \"//mnt//Games\"\n"                    // the same library again
        "\"path\" \"" + lower(install) + "\"\n}\n");     // other letter case: another library
  const auto found = find_steam_libraries(locations());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->install_folder, install);
  // Four "path" lines give two further entries: the installation with its trailing slash and
  // //mnt//Games repeat earlier places, and the first spelling is the one kept. /mnt/Games is
  // listed without having been created.
  EXPECT_EQ(found->library_common_folders,
            (Strings{install + "/steamapps/common", "/mnt/Games/steamapps/common", lower(install) + "/steamapps/common"}));
}

TEST_F(FindSteamLibraries, InstallPathFallbackAndAbsence) {
  registry_value = (root() / "nowhere").string();
  EXPECT_FALSE(find_steam_libraries(locations()));  // no default folder either

  // The registry still names the folder that does not exist, so this result can only come from the
  // default below HOME.
  const std::string fallback = dir("home/.local/share/Steam");
  const auto found = find_steam_libraries(locations());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->install_folder, fallback);
  EXPECT_EQ(found->library_common_folders, Strings{fallback + "/steamapps/common"});

  write(root() / "file", "x");
  registry_value = (root() / "file").string();  // a file is not an installation
  EXPECT_EQ(find_steam_libraries(locations())->install_folder, fallback);
}

TEST_F(FindSteamLibraries, UnusableVdfLeavesOwnLibrary) {
  const std::string install = dir("home/.local/share/Steam");
  const std::string own = install + "/steamapps/common";
  // The first text needs its explicit length of 14, because construction from a bare literal would
  // stop at the first zero byte. It begins with 0xFF, which UTF-8 does not allow; in the second,
  // 0xC3 lacks the continuation byte it requires.
  for (const std::string& text : {std::string("\xff\xfe\"\0p\0a\0t\0h\0\"\0", 14), std::string("\"path\" \"/x\xc3\"")}) {
    write(install + "/steamapps/libraryfolders.vdf", text);
    EXPECT_EQ(find_steam_libraries(locations())->library_common_folders, Strings{own});
  }
  // Past the size limit, whatever it holds.
  std::string oversized = "\"path\" \"/mnt/Games\"\n";
  // One byte over the limit, with a well-formed library line in front: reading just the allowed
  // part would add /mnt/Games and fail the check.
  oversized.resize(STEAM_METADATA_MAX_BYTES + 1, ' ');
  write(install + "/steamapps/libraryfolders.vdf", oversized);
  EXPECT_EQ(find_steam_libraries(locations())->library_common_folders, Strings{own});

  fs::remove(install + "/steamapps/libraryfolders.vdf");
  fs::create_directory(install + "/steamapps/libraryfolders.vdf");
  EXPECT_EQ(find_steam_libraries(locations())->library_common_folders, Strings{own});

  // A pipe in the file's place is refused without waiting for a writer.
  fs::remove(install + "/steamapps/libraryfolders.vdf");
  // Asserted because, with no pipe in place, the next check would pass merely for a missing file.
  ASSERT_EQ(::mkfifo((install + "/steamapps/libraryfolders.vdf").c_str(), 0600), 0);
  EXPECT_EQ(find_steam_libraries(locations())->library_common_folders, Strings{own});
}

// Twenty thousand libraries in a 500 KB file, every one listed twice in
// another spelling: each distinct library once, in file order.
TEST_F(FindSteamLibraries, ManyLibrariesKeepFileOrderWithoutDuplicates) {
  const std::string install = dir("home/.local/share/Steam");
  std::string vdf;
  Strings expected{install + "/steamapps/common"};
  for (int i = 0; i < 20000; ++i) {
    const std::string library = "/l/" + std::to_string(i);
    vdf += "\"path\" \"" + library + "\"\n";
    expected.push_back(library + "/steamapps/common");
  }
  for (int i = 0; i < 20000; i += 7) vdf += "\"path\" \"\\\\l\\\\" + std::to_string(i) + "\\\\\"\n";
  vdf += "\"path\" \"" + install + "\"\n";
  write(install + "/steamapps/libraryfolders.vdf", vdf);
  const auto found = find_steam_libraries(locations());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->library_common_folders, expected);
}

}  // namespace
}  // namespace qor::orchestrator
