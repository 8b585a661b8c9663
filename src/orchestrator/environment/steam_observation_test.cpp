/*
 * Runs each observation against a temporary home folder and compares presence and the exact JSON
 * facts. SteamFixture supplies the locations; the tests add libraries, programs and plain files,
 * then observe again, often with the same locations object, because nothing is remembered between
 * calls. Folder tests cover both the hit and the list of searched places.
 */
#include "orchestrator/environment/steam_observation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/environment/steam_test_util.h"

namespace qor::orchestrator::steam_observation_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// Comparing the whole compact text also catches extra keys and a changed key order: facts appear
// in the order the observer sets them, such as path before libraryRoots.
std::string facts(const EnvironmentCheckItemV1& item) { return support::json::write_compact(item.facts); }

class SteamObservation : public SteamFixture {
 protected:
  // The default installation folder below the fixture's HOME. This only builds the path; the
  // folder exists once a test writes something into it.
  std::string steam() const { return (root() / "home/.local/share/Steam").string(); }
  std::string common() const { return steam() + "/steamapps/common"; }
};

TEST_F(SteamObservation, NothingInstalled) {
  const auto l = locations();
  const auto s = observe_steam(l);
  EXPECT_EQ(s.check_id, "steam");
  EXPECT_EQ(s.zone, CheckZone::play);
  EXPECT_EQ(s.presence, Presence::not_detected);
  EXPECT_EQ(s.error_code, std::nullopt);
  // The backslashes are doubled because JSON escapes them; the constant itself holds single ones.
  EXPECT_EQ(facts(s), R"({"registryKey":"HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam:InstallPath",)"
                      R"("searchedCandidates":[")" + steam() + R"("]})");
  const auto v = observe_vrchat_game(l);
  EXPECT_EQ(v.presence, Presence::not_detected);
  // With no installation found, the searched root is the default library folder taken from the
  // locations.
  EXPECT_EQ(facts(v), R"({"searchedRoots":[")" + common() + R"("]})");
  const auto vr = observe_steam_app_folder(l, "steamvr", "SteamVR");
  EXPECT_EQ(vr.check_id, "steamvr");
  EXPECT_EQ(facts(vr), R"({"searchedRoots":[")" + common() + R"("]})");
}

TEST_F(SteamObservation, SecondLibrary) {
  const std::string second = dir("games");
  // Writing the vdf also creates the Steam folder, which makes the installation detectable. Its
  // first line repeats the installation and is dropped, leaving two roots.
  write(steam() + "/steamapps/libraryfolders.vdf", "\"path\" \"" + steam() + "\"\n\"path\" \"" + second + "\"\n");
  fs::create_directories(second + "/steamapps/common/VRChat/VRChat.exe/inner");  // a folder of that name
  // The file serves only to create its parents; the observer looks for the SteamVR directory and
  // not for what it contains.
  write(second + "/steamapps/common/SteamVR/bin/vrserver", "x");
  const auto l = locations();
  const std::string roots = R"([")" + common() + R"(",")" + second + R"(/steamapps/common"])";

  const auto s = observe_steam(l);
  EXPECT_EQ(s.presence, Presence::detected);
  EXPECT_EQ(facts(s), R"({"path":")" + steam() + R"(","libraryRoots":)" + roots + "}");
  // Reported as not found although the name exists, because there it is a directory.
  EXPECT_EQ(facts(observe_vrchat_game(l)), R"({"searchedRoots":)" + roots + "}");
  const auto vr = observe_steam_app_folder(l, "steamvr", "SteamVR");
  EXPECT_EQ(vr.presence, Presence::detected);
  EXPECT_EQ(facts(vr), R"({"root":")" + second + R"(/steamapps/common/SteamVR"})");

  // The directory has to go first, since a file cannot be opened for writing under a name that a
  // directory holds.
  fs::remove_all(second + "/steamapps/common/VRChat/VRChat.exe");
  write(second + "/steamapps/common/VRChat/VRChat.exe", "MZ");
  const auto v = observe_vrchat_game(l);
  EXPECT_EQ(v.presence, Presence::detected);
  EXPECT_EQ(facts(v), R"({"exe":")" + second + R"(/steamapps/common/VRChat/VRChat.exe"})");
}

TEST_F(SteamObservation, CoreSoftware) {
  auto l = locations();
  l.vr_runtime_folders.pico_connect = {dir("PICO Connect")};
  // Goes with the not_detected expected of the last item below.
  l.unity_hub_executables = {};
  const auto items = observe_core_software(l);
  // Asserted, as the loop and the checks after it index five items.
  ASSERT_EQ(items.size(), 5u);
  const std::pair<std::string, CheckZone> want[] = {{"steam", CheckZone::play},
                                                    {"vrchat", CheckZone::play},
                                                    {"steamvr", CheckZone::play},
                                                    {"pico_runtime", CheckZone::play},
                                                    {"unity_hub", CheckZone::create}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].check_id, want[i].first);
    EXPECT_EQ(items[i].zone, want[i].second);
  }
  EXPECT_EQ(items[3].presence, Presence::detected);
  EXPECT_EQ(items[4].presence, Presence::not_detected);
}

TEST_F(SteamObservation, RuntimeFolders) {
  const std::string file = (root() / "runtime.bin").string();
  write(file, "x");
  const std::string folder = dir("Runtime");
  const std::string gone = (root() / "gone").string();
  // The missing path is skipped and the plain file wins over the folder behind it, so order
  // decides and not kind. All three candidates are still listed.
  auto found = observe_runtime_folder("pico_runtime", {gone, file, folder});
  EXPECT_EQ(found.presence, Presence::detected);
  EXPECT_EQ(facts(found),
            R"({"root":")" + file + R"(","searchedCandidates":[")" + gone + R"(",")" + file + R"(",")" + folder + R"("]})");
  const auto none = observe_runtime_folder("varjo_runtime", {gone});
  EXPECT_EQ(none.presence, Presence::not_detected);
  EXPECT_EQ(facts(none), R"({"searchedCandidates":[")" + gone + R"("]})");
  // With no candidates the key is still present and holds an empty array.
  EXPECT_EQ(facts(observe_runtime_folder("alvr", {})), R"({"searchedCandidates":[]})");
}

TEST_F(SteamObservation, DiskSpace) {
  const auto here = observe_disk_space(root().string(), CheckZone::create);
  EXPECT_EQ(here.check_id, "disk_space");
  EXPECT_EQ(here.zone, CheckZone::create);
  EXPECT_EQ(here.presence, Presence::detected);
  // Checked before the values are read as unsigned 64-bit numbers. The real sizes depend on the
  // machine, so only their relation can be tested: free at most total, and total above zero.
  ASSERT_TRUE(here.facts["freeBytes"].is_number_unsigned());
  EXPECT_LE(here.facts["freeBytes"].get<std::uint64_t>(), here.facts["totalBytes"].get<std::uint64_t>());
  EXPECT_GT(here.facts["totalBytes"].get<std::uint64_t>(), 0u);

  const std::string gone = (root() / "gone").string();
  const auto missing = observe_disk_space(gone, CheckZone::play);
  EXPECT_EQ(missing.presence, Presence::detection_failed);
  EXPECT_EQ(missing.error_code, "qor.env.read_failed");
  // Target alone: the size keys are left out and not reported as zero.
  EXPECT_EQ(facts(missing), R"({"target":")" + gone + R"("})");
}

}  // namespace
}  // namespace qor::orchestrator
