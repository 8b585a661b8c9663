/*
 * Checks the exact path texts that both layouts give for hand-made variable maps, so the real
 * process environment has no influence. The fallback cases drop or spoil one variable after
 * another and look at the fields that depend on it. The second half covers the registry sources: a
 * fixture writes JSON to a temporary file, loads it as a registry, and the tests query values and
 * subkeys up to their size limits.
 */
#include "orchestrator/environment/locations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::locations_test {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;

// The null registry is deliberate input: `install_locations_for` swaps in the empty source, so no
// registry data takes part.
EnvironmentLocations windows(const EnvironmentVariables& env) {
  return install_locations_for(env, LocationLayout::windows, nullptr);
}
EnvironmentLocations linux_host(const EnvironmentVariables& env) {
  return install_locations_for(env, LocationLayout::linux_host, nullptr);
}

TEST(Locations, WindowsLayout) {
  // HOME differs from USERPROFILE, and ProgramFiles lies on another drive, so each expected text
  // shows which variable it came from. With USERPROFILE and LOCALAPPDATA set, nothing below
  // "C:\Users\h" may appear.
  const auto l = windows({{"USERPROFILE", "C:\\Users\\a"},
                          {"HOME", "C:\\Users\\h"},
                          {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"},
                          {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"},
                          {"ProgramFiles", "D:\\Programs"}});
  EXPECT_EQ(l.home_folder, "C:\\Users\\a");
  EXPECT_EQ(l.local_low_folder, "C:\\Users\\a\\AppData\\LocalLow");
  // Steam and the Hub keep their fixed C: folders although ProgramFiles names D:; that variable
  // moves the VR runtimes alone.
  EXPECT_EQ(l.steam_install_defaults, Strings{"C:\\Program Files (x86)\\Steam"});
  EXPECT_EQ(l.steam_common_defaults, Strings{"C:\\Program Files (x86)\\Steam\\steamapps\\common"});
  EXPECT_EQ(l.unity_hub_executables, (Strings{"C:\\Users\\a\\AppData\\Local\\Programs\\Unity Hub\\Unity Hub.exe",
                                              "C:\\Program Files\\Unity Hub\\Unity Hub.exe"}));
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub";
  // Stops the test on a wrong size, as the next lines index the list without a bounds check.
  ASSERT_EQ(l.unity_hub_uninstall_keys.size(), 3u);
  EXPECT_EQ(l.unity_hub_uninstall_keys[0].text(), "HKCU\\" + uninstall);
  EXPECT_EQ(l.unity_hub_uninstall_keys[1].text(), "HKLM\\" + uninstall);
  EXPECT_EQ(l.unity_hub_uninstall_keys[2].text(),
            "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub");
  EXPECT_EQ(l.hub_editors_folder, "C:\\Program Files\\Unity\\Hub\\Editor");
  EXPECT_EQ(l.vpm_cli_command, "vpm");
  EXPECT_EQ(l.reachability_targets, Strings{"vrchat.com:443"});
  EXPECT_EQ(l.openvr_paths_files, Strings{"C:\\Users\\a\\AppData\\Local\\openvr\\openvrpaths.vrpath"});
  EXPECT_EQ(l.vcc_settings_files, (Strings{"C:\\Users\\a\\AppData\\Local\\VRChatCreatorCompanion\\settings.json",
                                           "C:\\Users\\a\\AppData\\Roaming\\VRChatCreatorCompanion\\settings.json"}));
  // Compared as a whole, and vector equality includes order, so swapping two candidates of a
  // runtime fails the test.
  const VrRuntimeFolders want{
      .oculus = {"C:\\Users\\a\\AppData\\Local\\Oculus", "D:\\Programs\\Oculus"},
      .pico_connect = {"D:\\Programs\\PICO Connect", "C:\\Users\\a\\AppData\\Local\\Programs\\PICO Connect"},
      .vive = {"D:\\Programs\\VIVE"},
      .virtual_desktop = {"D:\\Programs\\Virtual Desktop Streamer", "C:\\Users\\a\\AppData\\Local\\VirtualDesktop"},
      .alvr = {"C:\\Users\\a\\AppData\\Local\\alvr"},
      .pimax = {"D:\\Programs\\Pimax"},
      .varjo = {"D:\\Programs\\Varjo", "C:\\Varjo"},
      .hp_omnicept = {"D:\\Programs\\HP\\HP Omnicept Runtime", "D:\\Programs\\HP\\HP Omnicept SDK"},
  };
  EXPECT_EQ(l.vr_runtime_folders, want);
  ASSERT_NE(l.registry, nullptr);
  EXPECT_EQ(l.registry->description(), "EmptyRegistrySource");
}

TEST(Locations, WindowsFallbacks) {
  // LOCALAPPDATA unset: the Hub is found under the profile, while the VR
  // runtimes take HOME itself.
  auto l = windows({{"USERPROFILE", "C:\\Users\\a"}, {"HOME", "/home/h"}});
  EXPECT_EQ(l.unity_hub_executables.front(), "C:\\Users\\a\\AppData\\Local\\Programs\\Unity Hub\\Unity Hub.exe");
  EXPECT_EQ(l.vcc_settings_files.back(), "C:\\Users\\a\\AppData\\Roaming\\VRChatCreatorCompanion\\settings.json");
  // The Windows layout joins with a backslash whatever the base looks like, hence the mixed
  // separators.
  EXPECT_EQ(l.vr_runtime_folders.oculus.front(), "/home/h\\Oculus");
  EXPECT_EQ(l.vr_runtime_folders.oculus.back(), "C:\\Program Files\\Oculus");

  // A USERPROFILE that is not Unicode falls back to HOME.
  l = windows({{"USERPROFILE", "C:\\Users\\\xff"}, {"HOME", "C:\\h"}});
  EXPECT_EQ(l.home_folder, "C:\\h");

  // Every user folder unset.
  l = windows({});
  EXPECT_EQ(l.home_folder, "");
  // The profile folders are appended as text with a leading backslash, so an empty home leaves
  // that backslash. The VR folders below go through `join_location`, which adds nothing after an
  // empty base, and come out as plain "Oculus".
  EXPECT_EQ(l.local_low_folder, "\\AppData\\LocalLow");
  EXPECT_EQ(l.unity_hub_executables.front(), "\\AppData\\Local\\Programs\\Unity Hub\\Unity Hub.exe");
  EXPECT_EQ(l.openvr_paths_files, Strings{"\\AppData\\Local\\openvr\\openvrpaths.vrpath"});
  EXPECT_EQ(l.vr_runtime_folders.oculus.front(), "Oculus");
  EXPECT_EQ(l.vr_runtime_folders.alvr, Strings{"alvr"});
  EXPECT_EQ(l.vr_runtime_folders.pico_connect.back(), "Programs\\PICO Connect");
}

TEST(Locations, LinuxLayout) {
  // The config folder ends in a slash on purpose of the join rule: the result is
  // "/c/openvr/openvrpaths.vrpath" with no doubled slash.
  auto l = linux_host({{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c/"}});
  EXPECT_EQ(l.home_folder, "/home/a");
  // Steam stays under HOME even though XDG_DATA_HOME is "/d"; of the paths checked here, the
  // Creator Companion's settings follow that variable.
  EXPECT_EQ(l.steam_install_defaults, Strings{"/home/a/.local/share/Steam"});
  EXPECT_EQ(l.steam_common_defaults, Strings{"/home/a/.local/share/Steam/steamapps/common"});
  EXPECT_EQ(l.unity_hub_executables, Strings{"/opt/unityhub/unityhub"});
  EXPECT_EQ(l.hub_editors_folder, "/home/a/Unity/Hub/Editor");
  EXPECT_EQ(l.openvr_paths_files, Strings{"/c/openvr/openvrpaths.vrpath"});
  EXPECT_EQ(l.vcc_settings_files, Strings{"/d/VRChatCreatorCompanion/settings.json"});
  // Paths of this host join with "/"; what has no place here keeps its
  // Windows text.
  EXPECT_EQ(l.local_low_folder, "/home/a/AppData/LocalLow");
  EXPECT_EQ(l.unity_hub_uninstall_keys.size(), 3u);
  EXPECT_EQ(l.reachability_targets, Strings{"vrchat.com:443"});
  // ProgramFiles is unset, so its default in Windows form keeps backslashes, while the folders
  // under HOME use slashes, side by side in the same list.
  const VrRuntimeFolders want{
      .oculus = {"/home/a/Oculus", "C:\\Program Files\\Oculus"},
      .pico_connect = {"C:\\Program Files\\PICO Connect", "/home/a/Programs/PICO Connect"},
      .vive = {"C:\\Program Files\\VIVE"},
      .virtual_desktop = {"C:\\Program Files\\Virtual Desktop Streamer", "/home/a/VirtualDesktop"},
      .alvr = {"/home/a/alvr"},
      .pimax = {"C:\\Program Files\\Pimax"},
      .varjo = {"C:\\Program Files\\Varjo", "C:\\Varjo"},
      .hp_omnicept = {"C:\\Program Files\\HP\\HP Omnicept Runtime",
                      "C:\\Program Files\\HP\\HP Omnicept SDK"},
  };
  EXPECT_EQ(l.vr_runtime_folders, want);
  // Folders given for this host join as its paths do, whichever variable
  // names them; a Windows drive form keeps its joins.
  l = linux_host({{"HOME", "/home/a"}, {"LOCALAPPDATA", "/l/"}, {"ProgramFiles", "/opt"}});
  EXPECT_EQ(l.vr_runtime_folders.oculus, (Strings{"/l/Oculus", "/opt/Oculus"}));
  EXPECT_EQ(l.vr_runtime_folders.hp_omnicept.front(), "/opt/HP/HP Omnicept Runtime");
  l = linux_host({{"HOME", "/home/a"}, {"LOCALAPPDATA", "D:/Local"}});
  // The drive root selects Windows joins for the added parts, and the slash already in the base is
  // left alone: "D:/Local" becomes "D:/Local\Programs\PICO Connect".
  EXPECT_EQ(l.vr_runtime_folders.pico_connect.back(), "D:/Local\\Programs\\PICO Connect");

  // XDG folders unset, empty or relative: the home folder's defaults.
  for (const EnvironmentVariables& env :
       {EnvironmentVariables{{"HOME", "/home/a"}},
        EnvironmentVariables{{"HOME", "/home/a"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "rel"}}}) {
    l = linux_host(env);
    EXPECT_EQ(l.vcc_settings_files, Strings{"/home/a/.local/share/VRChatCreatorCompanion/settings.json"});
    EXPECT_EQ(l.openvr_paths_files, Strings{"/home/a/.config/openvr/openvrpaths.vrpath"});
  }

  // Every user folder unset: relative places, never the root.
  l = linux_host({});
  EXPECT_EQ(l.home_folder, "");
  // Joining to an empty home adds no separator, which is what keeps this from becoming
  // "/Unity/Hub/Editor".
  EXPECT_EQ(l.hub_editors_folder, "Unity/Hub/Editor");
  EXPECT_EQ(l.steam_install_defaults, Strings{".local/share/Steam"});
  EXPECT_EQ(l.vcc_settings_files, Strings{".local/share/VRChatCreatorCompanion/settings.json"});
  EXPECT_EQ(l.openvr_paths_files, Strings{".config/openvr/openvrpaths.vrpath"});
  EXPECT_EQ(l.local_low_folder, "AppData/LocalLow");
  EXPECT_EQ(l.vr_runtime_folders.oculus.front(), "Oculus");
  EXPECT_EQ(l.vr_runtime_folders.pico_connect.back(), "Programs/PICO Connect");
}

TEST(Locations, JoinsAsTheLayoutDoes) {
  EXPECT_EQ(join_location(LocationLayout::windows, "C:\\", "a"), "C:\\a");
  // A forward slash also counts as a closing separator in the Windows layout, so no backslash
  // follows it.
  EXPECT_EQ(join_location(LocationLayout::windows, "C:/x/", "a"), "C:/x/a");
  EXPECT_EQ(join_location(LocationLayout::windows, "", "a"), "a");
  EXPECT_EQ(join_location(LocationLayout::linux_host, "/", "a"), "/a");
  // On this host a backslash is part of the name, so the slash is still added.
  EXPECT_EQ(join_location(LocationLayout::linux_host, "/x\\", "a"), "/x\\/a");
}

// Gives each test its own temporary folder and a way to load JSON text as a registry. GoogleTest
// builds a new fixture object per test, so no file carries over between them.
class RegistryFixture : public ::testing::Test {
 protected:
  std::shared_ptr<const RegistrySource> load(const std::string& json) {
    const auto file = dir / "registry.json";
    // The unnamed stream closes at the end of this statement, so the text is fully written before
    // the source is given the path. A second call truncates and replaces the file.
    std::ofstream(file) << json;
    return fixture_registry_source(file.string());
  }
  TempDir dir;
};

TEST_F(RegistryFixture, ReadsStringsWithTheRegistrysRules) {
  const std::string at_limit(16383, 'x');  // with the added terminator: 32,768 bytes
  // One unit more: 16,384 and the terminator make 16,385 units of two bytes, 32,770 bytes, which
  // is past the limit.
  const std::string over_limit(16384, 'x');

  // The raw string is closed and reopened around the long values. "AtLimit", "OverLimit" and some
  // others leave out the type and are still read as strings.
  auto r = load(R"({"keys":[
    {"hive":"HKLM","key":"SOFTWARE\\Unity Technologies\\Hub","values":[
      {"name":"DisplayName","type":"REG_SZ","data":"Unity Hub\u0000\u0000"},
      {"name":"Inner","type":"REG_SZ","data":"a\u0000b"},
      {"name":"Empty","type":"REG_SZ","data":""},
      {"name":"Count","type":"REG_DWORD","data":"7"},
      {"name":"Path","type":"REG_EXPAND_SZ","data":"%ProgramFiles%"},
      {"name":"AtLimit","data":")" + at_limit + R"("},
      {"name":"OverLimit","data":")" + over_limit + R"("},
      {"name":"TerminatedAtLimit","data":")" + std::string(16383, 'y') + R"(\u0000"},
      {"name":"Wide","data":"\ud83d\ude00"}]},
    {"hive":"HKCU","key":"Software\\Other","values":[{"name":"X","data":"cu"}]}]})");
  EXPECT_EQ(r->description(), "FixtureRegistrySource");
  using H = RegistryHive;
  const std::string key = "SOFTWARE\\Unity Technologies\\Hub";
  // Both closing NULs are stripped, not just one.
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "DisplayName"), "Unity Hub");
  // Key path and value name are found without regard to case.
  EXPECT_EQ(r->read_string(H::LocalMachine, "software\\UNITY TECHNOLOGIES\\hub", "displayname"), "Unity Hub");
  // The length is given because a string built from the bare literal would end at the inner NUL
  // and hold just "a".
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Inner"), std::string("a\0b", 3));
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Empty"), "");
  // Values of another type read as missing, even when their data is text; the expandable string
  // below is likewise refused and not expanded.
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Count"), std::nullopt);
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Path"), std::nullopt);
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "AtLimit"), at_limit);
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "OverLimit"), std::nullopt);
  // The data brings its own terminator, so none is added: 16,383 characters and one NUL just fit,
  // and the NUL is stripped from the result.
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "TerminatedAtLimit"), std::string(16383, 'y'));
  // The two surrogate escapes in the JSON join into one character.
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Wide"), "\U0001F600");
  EXPECT_EQ(r->read_string(H::LocalMachine, key, "Missing"), std::nullopt);
  EXPECT_EQ(r->read_string(H::CurrentUser, key, "DisplayName"), std::nullopt);
  // The parent of a stored key does not show that key's values.
  EXPECT_EQ(r->read_string(H::LocalMachine, "SOFTWARE\\Unity Technologies", "DisplayName"), std::nullopt);
  EXPECT_EQ(r->read_string(H::CurrentUser, "Software\\Other", "x"), "cu");

}

TEST_F(RegistryFixture, ListsSubkeysInByteOrderWithinTheLimits) {
  std::string keys;
  // Four keys more than the 4,096 that a listing returns.
  for (int i = 0; i < 4100; ++i) {
    char name[16];
    // Padding to five digits makes byte order equal to numeric order, so the cut falls at a known
    // name.
    std::snprintf(name, sizeof name, "k%05d", i);
    // The raw string leaves two backslashes in the JSON, which read as the single separator after
    // "Many".
    keys += std::string(keys.empty() ? "" : ",") + R"({"hive":"HKLM","key":"Many\\)" + name + "\"}";
  }
  // Sorts between "a" and "z", which shows whether a listing stops at such a name or merely skips
  // it.
  const std::string long_name(256, 'n');
  auto r = load(R"({"keys":[)" + keys + R"(,
    {"hive":"HKLM","key":"Class\\0001\\Sub"},{"hive":"HKLM","key":"Class\\0000"},{"hive":"HKLM","key":"class\\B"},
    {"hive":"HKLM","key":"Long\\a"},{"hive":"HKLM","key":"Long\\)" + long_name + R"("},{"hive":"HKLM","key":"Long\\z"}]})");
  using H = RegistryHive;
  // The fixture gives these out of order and in mixed case. "0001" has no entry of its own and
  // appears because "Class\0001\Sub" lies below it; "class\B" joins the same parent.
  EXPECT_EQ(r->list_subkeys(H::LocalMachine, "CLASS"), (Strings{"0000", "0001", "B"}));
  EXPECT_EQ(r->list_subkeys(H::LocalMachine, "Class\\0001"), Strings{"Sub"});
  // A key without children and a key that does not exist both give an empty list.
  EXPECT_EQ(r->list_subkeys(H::LocalMachine, "Class\\0000"), Strings{});
  EXPECT_EQ(r->list_subkeys(H::LocalMachine, "Nothing"), Strings{});
  EXPECT_EQ(r->list_subkeys(H::CurrentUser, "Class"), Strings{});
  const auto many = r->list_subkeys(H::LocalMachine, "Many");
  // Checked before `back()`, which is undefined on an empty list.
  ASSERT_EQ(many.size(), 4096u);
  // Numbering starts at 0, so the 4,096th name is k04095.
  EXPECT_EQ(many.back(), "k04095");
  // A name of 256 units ends the listing before it.
  EXPECT_EQ(r->list_subkeys(H::LocalMachine, "Long"), Strings{"a"});
}

TEST_F(RegistryFixture, AnUnreadableFixtureIsAnEmptyRegistry) {
  // Empty text, cut-off JSON, a top level that is no object and a "keys" that is no array each
  // load as a registry without keys, and the source is still usable.
  for (const char* text : {"", "{", "[]", R"({"keys":{}})"}) {
    auto r = load(text);
    EXPECT_EQ(r->list_subkeys(RegistryHive::LocalMachine, ""), Strings{}) << text;
  }
  // A file that does not exist behaves like one that cannot be parsed: loading gives a source, and
  // its reads find nothing.
  auto missing = fixture_registry_source((dir / "none.json").string());
  EXPECT_EQ(missing->read_string(RegistryHive::LocalMachine, "A", "B"), std::nullopt);
  auto empty = empty_registry_source();
  EXPECT_EQ(empty->description(), "EmptyRegistrySource");
  EXPECT_EQ(empty->read_string(RegistryHive::CurrentUser, "A", "B"), std::nullopt);
  EXPECT_EQ(empty->list_subkeys(RegistryHive::CurrentUser, ""), Strings{});
}

}  // namespace
}  // namespace qor::orchestrator
