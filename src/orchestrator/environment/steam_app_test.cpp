/*
 * Exercises the Steam metadata parsers on literal text, and the manifest evaluation on library
 * folders written below a temporary root. The fixture's helpers place manifests and program files
 * in numbered libraries, and observe runs the evaluation over the chosen ones. The last test goes
 * through observe_app instead, so that Steam's folder, its program and its library list are found
 * from the locations.
 */
#include "orchestrator/environment/steam_app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/environment/steam_test_util.h"

namespace qor::orchestrator::steam_app_test {
namespace {

namespace fs = std::filesystem;
using State = SteamAppState;

// The manifests below repeat the appid and install folder given here; a change to either must be
// made in both places.
const SteamToolDescriptor kTool{"facetrack", "1234", "Face Tracker", "bin/tracker.exe", "tracker.exe"};

std::string manifest(const std::string& body) { return "\"AppState\"\n{\n" + body + "}\n"; }
// With the default flags this body describes a complete installation; a test passes other flags or
// appends a second key to spoil it.
std::string good_body(const std::string& flags = "4") {
  return "\t\"appid\"\t\t\"1234\"\n\t\"StateFlags\"\t\t\"" + flags +
         "\"\n\t\"installdir\"\t\t\"Face Tracker\"\n\t\"buildid\"\t\t\"987654\"\n";
}
// Zero bytes fill the head up to `size`. The default of 64 is the smallest size accepted, so
// program(63) fails by one byte.
std::string program(std::size_t size = 64, std::string head = "MZ") {
  head.resize(size, '\0');
  return head;
}

// Each row feeds raw text to the parser without any file. Rows that expect no value cover a
// missing key, a key without a following string and a second match.
TEST(SteamMetadata, VdfValue) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"\"appid\" \"1234\"", "appid", "1234"},
      {"\"AppState\" { \"StateFlags\" \"4\" }", "stateflags", "4"},
      {"\"STATEFLAGS\" \"6\"", "StateFlags", "6"},
      {"\"installdir\" \"a\" \"installdir\" \"b\"", "installdir", std::nullopt},  // twice: ambiguous
      {"\"k\" \"v\" \"k\"", "k", std::nullopt},                               // a later bare match
      {"\"k\"", "k", std::nullopt},                                           // no following string
      {"\"k\" \"x\" \"k\" \"v\"", "k", std::nullopt},                         // key in value position
      {"\"other\" \"k\" \"v\"", "k", "v"},                                   // a key in value position counts
      {"\"a\" { \"b\" { \"k\" \"deep\" } }", "k", "deep"},
      {"\"k\" \"a\\\"b\"", "k", "a\\"},       // no unescaping
      {"\"k\" \"open", "k", "open"},          // an unclosed last string still counts
      {"k \"v\"", "k", std::nullopt},         // unquoted text is ignored
      {"", "k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vdf_value(c.text, c.key), c.value) << c.text;
}

// Covers both ends of the length range, 1 and 32 digits, then none, empty, 33 digits, a letter, a
// leading space and non-ASCII bytes.
TEST(SteamMetadata, ValidNumber) {
  const std::string d32(32, '7');
  EXPECT_EQ(valid_steam_number("0"), "0");
  EXPECT_EQ(valid_steam_number(d32), d32);
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>(d32 + "7"), std::optional<std::string>("12a"),
                                               std::optional<std::string>(" 12"), std::optional<std::string>("\xd9\xa1")})
    EXPECT_EQ(valid_steam_number(bad), std::nullopt) << bad.value_or("(none)");
}

class SteamApp : public SteamFixture {
 protected:
  std::string lib(int n = 1) const { return dir("lib" + std::to_string(n) + "/steamapps/common"); }
  // The manifest goes beside "common", not into it, because the evaluation looks in the parent of
  // the library folder.
  void manifest_in(int n, const std::string& text) {
    write(root() / ("lib" + std::to_string(n)) / "steamapps" / "appmanifest_1234.acf", text);
  }
  void program_in(int n, const std::string& bytes, const std::string& folder = "Face Tracker") {
    write(fs::path(lib(n)) / folder / "bin" / "tracker.exe", bytes);
  }
  std::string program_path(int n) const { return lib(n) + "/Face Tracker/bin/tracker.exe"; }
  // Steam is passed as ready in every case, so the observation must carry true whatever state it
  // reaches.
  SteamAppObservation observe(std::vector<std::string> libs, bool unreadable = false) const {
    return read_steam_app_manifest(libs, true, unreadable, kTool);
  }
};

// Separates the errors that mean "nothing there" from the others, because only the former let an
// evaluation stay at "missing".
TEST_F(SteamApp, ReadMetadataFile) {
  const auto path = root() / "m.acf";
  EXPECT_TRUE(read_steam_metadata_file(path.string()).error().not_found());
  write(path, std::string(STEAM_METADATA_MAX_BYTES, ' '));
  // m.acf is a regular file, so a path below it fails with "not a directory", which must count as
  // not found too.
  EXPECT_TRUE(read_steam_metadata_file((path / "x").string()).error().not_found());
  EXPECT_EQ(read_steam_metadata_file(path.string())->size(), STEAM_METADATA_MAX_BYTES);
  // One byte over the limit is refused, while the file of exactly the limit was read in full
  // above.
  write(path, std::string(STEAM_METADATA_MAX_BYTES + 1, ' '));
  EXPECT_EQ(read_steam_metadata_file(path.string()).error().text, "oversized Steam metadata");
  write(path, "\"appid\" \"\xc0\xaf\"");
  EXPECT_EQ(read_steam_metadata_file(path.string()).error().text, "invalid Steam metadata");
  // A folder exists but cannot be read as a file, so the error carries a system code without
  // counting as not found.
  const auto folder = read_steam_metadata_file(root().string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().system);
  EXPECT_FALSE(folder.error().not_found());
}

TEST_F(SteamApp, ManifestCases) {
  // As long as the whole limit: good plus pad.substr(good.size()) gives exactly the limit, and
  // starting one character earlier gives one byte more.
  const std::string pad(STEAM_METADATA_MAX_BYTES, ' ');
  struct Case {
    std::string name;
    std::string manifest;  // empty: no manifest
    std::string program;   // empty: no program file
    State state;
    std::optional<std::string> build_id;
  };
  // Serves as content and as the source of offsets: the rows that call replace edit a fresh copy
  // of the same text, so positions found in `good` fit it.
  const std::string good = manifest(good_body());
  // Most rows spoil one thing. Metadata that cannot be relied on gives "unknown", a flag or
  // program that falls short gives "incomplete", and a bad build id only loses the build id.
  const Case cases[] = {
      {"installed", good, program(), State::installed, "987654"},
      {"flags 6", manifest(good_body("6")), program(), State::incomplete, std::nullopt},
      {"flags 4 twice", manifest(good_body() + "\"stateflags\" \"4\""), program(), State::incomplete, std::nullopt},
      {"key case", "\"APPID\" \"1234\" \"stateFLAGS\" \"4\" \"InstallDir\" \"Face Tracker\" \"BuildID\" \"5\"",
       program(), State::installed, "5"},
      {"installdir ..", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \"..\"", program(), State::unknown,
       std::nullopt},
      {"installdir .", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \".\"", program(), State::unknown,
       std::nullopt},
      {"installdir backslash", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \"a\\\\b\"", program(),
       State::unknown, std::nullopt},
      {"installdir slash", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \"a/b\"", program(),
       State::unknown, std::nullopt},
      {"installdir colon", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \"C:x\"", program(),
       State::unknown, std::nullopt},
      {"installdir empty", "\"appid\" \"1234\" \"StateFlags\" \"4\" \"installdir\" \"\"", program(), State::unknown,
       std::nullopt},
      {"installdir twice", good + "\"installdir\" \"Face Tracker\"", program(), State::unknown, std::nullopt},
      {"appid differs", manifest(good_body()).replace(good.find("1234"), 4, "1235"), program(), State::unknown,
       std::nullopt},
      {"appid missing", "\"StateFlags\" \"4\" \"installdir\" \"Face Tracker\"", program(), State::unknown,
       std::nullopt},
      {"exactly 2 MiB", good + pad.substr(good.size()), program(), State::installed, "987654"},
      {"over 2 MiB", good + pad.substr(good.size() - 1), program(), State::unknown, std::nullopt},
      {"not UTF-8", good + "\"x\" \"\xff\"", program(), State::unknown, std::nullopt},
      {"program 63 bytes", good, program(63), State::incomplete, std::nullopt},
      {"program not MZ", good, program(64, "ZM"), State::incomplete, std::nullopt},
      {"program missing", good, "", State::incomplete, std::nullopt},
      {"buildid 33 digits", manifest(good_body()).replace(good.find("987654"), 6, std::string(33, '1')), program(),
       State::installed, std::nullopt},
      {"buildid 32 digits", manifest(good_body()).replace(good.find("987654"), 6, std::string(32, '1')), program(),
       State::installed, std::string(32, '1')},
      {"buildid with letter", manifest(good_body()).replace(good.find("987654"), 6, "98a"), program(),
       State::installed, std::nullopt},
      {"folder only", "", program(), State::incomplete, std::nullopt},
      {"nothing", "", "", State::missing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library is removed first, or a row without a manifest or program would still find the
    // files of the row before.
    fs::remove_all(root() / "lib1");
    if (!c.manifest.empty()) manifest_in(1, c.manifest);
    if (!c.program.empty()) program_in(1, c.program);
    const auto seen = observe({lib()});
    EXPECT_EQ(seen.state, c.state);
    EXPECT_EQ(seen.build_id, c.build_id);
    // The path is expected exactly when the state is "installed"; an incomplete installation must
    // not reveal one.
    EXPECT_EQ(seen.executable, c.state == State::installed ? std::optional(program_path(1)) : std::nullopt);
    EXPECT_TRUE(seen.steam_ready);
  }
}

TEST_F(SteamApp, ProgramThatIsNoFile) {
  manifest_in(1, manifest(good_body()));
  fs::create_directories(program_path(1));  // a folder in the program's place
  EXPECT_EQ(observe({lib()}).state, State::incomplete);

  // The folder has to go first, since a link cannot be created where something already exists.
  fs::remove_all(program_path(1));
  // The target would pass as a program on its own, so only its being reached through a link can
  // make the result "incomplete".
  write(root() / "real.exe", program());
  fs::create_symlink(root() / "real.exe", program_path(1));  // a link is not the program
  EXPECT_EQ(observe({lib()}).state, State::incomplete);
}

TEST_F(SteamApp, StatesAcrossLibraries) {
  // "unknown" is never lowered, but a later library may still be installed.
  manifest_in(1, manifest(good_body("")) + "\"appid\" \"9\"");
  // Library 1 names two appids and gives "unknown"; library 2 has a folder without a manifest and
  // alone would give "incomplete". The result must stay "unknown".
  fs::create_directories(lib(2) + "/Face Tracker");
  EXPECT_EQ(observe({lib(1), lib(2)}).state, State::unknown);
  manifest_in(2, manifest(good_body()));
  program_in(2, program());
  // The same first library still gives "unknown", but the complete installation in the second now
  // overrides it.
  const auto seen = observe({lib(1), lib(2)});
  EXPECT_EQ(seen.state, State::installed);
  EXPECT_EQ(seen.executable, program_path(2));

  // An unreadable library list starts at "unknown".
  EXPECT_EQ(observe({lib(3)}, true).state, State::unknown);
  // The same empty library without the flag gives "missing", so the flag alone made the
  // difference.
  EXPECT_EQ(observe({lib(3)}, false).state, State::missing);
  // A library without a parent folder is skipped.
  EXPECT_EQ(observe({"common"}).state, State::missing);
  // Incomplete in one library, missing in the next stays incomplete.
  fs::remove_all(root() / "lib1");
  // Only the install folder is recreated, without a manifest, which is enough for "incomplete".
  fs::create_directories(lib(1) + "/Face Tracker");
  EXPECT_EQ(observe({lib(1), lib(4)}).state, State::incomplete);
}

TEST_F(SteamApp, ObserveAppThroughSteamLibraries) {
  // Builds a new environment for each observation, so no result can come from an object made
  // before the files changed.
  const auto env = [&] { return new_steam_tool_environment(locations(), kTool); };
  // No Steam: the default library folder is searched, Steam is not ready.
  auto seen = env().observe_app();
  EXPECT_EQ(seen, (SteamAppObservation{std::nullopt, std::nullopt, State::missing, false}));

  const std::string steam = dir("home/.local/share/Steam");
  // Creates Steam's program file, which makes steam_ready true, and a list naming lib2, the only
  // library that holds the tool.
  write(steam + "/steam.sh", "#!/bin/sh\n");
  write(steam + "/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"path\"\t\t\"" + (root() / "lib2").string() +
                                                     "\"\n}\n");
  manifest_in(2, manifest(good_body()));
  program_in(2, program());
  seen = env().observe_app();
  EXPECT_EQ(seen, (SteamAppObservation{program_path(2), "987654", State::installed, true}));

  fs::remove(steam + "/steam.sh");
  // A folder with the program's name must not count as the program, so steam_ready goes back to
  // false.
  fs::create_directory(steam + "/steam.sh");
  fs::remove_all(root() / "lib2");
  write(steam + "/steamapps/libraryfolders.vdf", "\"path\" \"\xff\"");  // present but unreadable
  seen = env().observe_app();
  // The search falls back to Steam's own library, which has no manifest. The state is still
  // "unknown" rather than "missing", because the list exists but cannot be read.
  EXPECT_EQ(seen, (SteamAppObservation{std::nullopt, std::nullopt, State::unknown, false}));
}

}  // namespace
}  // namespace qor::orchestrator
