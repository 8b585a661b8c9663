/*
 * Checks the verdicts against small file trees built in a temporary project folder. The first test
 * pins which file makes each component usable, the second feeds one list of items through both
 * observation functions, and the third changes what an editor folder holds and looks again. The
 * files standing for programs are empty, so the results depend on paths and file types, and for
 * editors on the version text written beside the program.
 */
#include "project-manager/component_executables.h"

#include <gtest/gtest.h>

#include "project-manager/project_state_test_util.h"

namespace qor::pm::component_executables_test {
namespace {

using orchestrator::CheckZone;
using orchestrator::ComponentPresence;
using orchestrator::DeploymentObservation;
using orchestrator::EnvironmentCheckItemV1;
using orchestrator::Presence;
using support::json::Value;
using testing::write_file;
namespace fs = std::filesystem;

// Facts default to an empty object, which gives an item without a location.
EnvironmentCheckItemV1 item(std::string id, Presence presence, Value facts = Value::object()) {
  return {1, std::move(id), CheckZone::play, presence, std::nullopt, std::move(facts)};
}

// Gives each test its own tree. `at` only builds a path and creates nothing, so a test can also
// name places that do not exist; `file` writes an empty file.
class Installs : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return (temp_.project() / rel).string(); }
  void file(std::string_view rel) const { write_file(temp_.project() / rel, ""); }
  testing::TempProject temp_;
};

TEST_F(Installs, ExecutableRule) {
  file("steam/steam.sh");
  file("SteamVR/bin/linux64/vrmonitor");
  file("SteamVR/bin/vrmonitor.sh");
  file("windows-SteamVR/bin/win64/vrmonitor.exe");
  // A folder bearing the monitor's exact name and place: only the regular file rule can turn it
  // down.
  fs::create_directories(at("SteamVR-folder/bin/linux64/vrmonitor"));
  file("SteamVR-script/bin/vrmonitor.sh");
  file("pico/PICO Connect.exe");
  file("VRChat/VRChat.exe");
  file("hub/unityhub");
  // An existing folder without a launcher, to tell an absent program from an absent location.
  fs::create_directories(at("empty"));
  file("windows-steam/steam.exe");
  // Each row names a component, the location as a check item would give it, and whether a usable
  // executable is expected. The last row points to an existing file, so its false comes from the
  // unlisted component name alone.
  const struct {
    std::string component, location;
    bool has;
  } cases[] = {
      {"steam", at("steam"), true},  // the launcher script Steam installs here
      {"steam", at("empty"), false},
      {"steam", at("windows-steam"), false},  // a Windows program is not Steam on this host
      {"steamvr", at("SteamVR"), true},  // the native monitor Linux Steam installs
      {"steamvr", at("windows-SteamVR"), false},
      {"steamvr", at("SteamVR-folder"), false},
      {"steamvr", at("SteamVR-script"), false},  // the launcher script alone is not the monitor
      {"pico_runtime", at("pico"), true},
      {"vrchat", at("VRChat/VRChat.exe"), true},
      {"vrchat", at("VRChat"), false},  // a folder is no executable
      {"unity_hub", at("hub/unityhub"), true},
      {"unity_hub", at("hub/missing"), false},
      {"other", at("hub/unityhub"), false},
  };
  // The component and location are printed on failure, since the rows share one line.
  for (const auto& c : cases) EXPECT_EQ(has_component_executable(c.component, c.location), c.has) << c.component << " " << c.location;
}

TEST_F(Installs, ComponentExecutableObservations) {
  file("steam/steam.sh");
  file("VRChat/VRChat.exe");
  file("hub/unityhub");
  // The items cover the three presences. No SteamVR files are written, and the PICO item has a
  // valid text "root" behind a numeric "exe", which shows that the lookup stops at the first key
  // present.
  const std::vector<EnvironmentCheckItemV1> items = {
      item("steam", Presence::detected, Value{{"path", at("steam")}}),
      item("vrchat", Presence::detected, Value{{"exe", at("VRChat/VRChat.exe")}}),
      item("steamvr", Presence::not_detected, Value{{"root", at("SteamVR")}}),
      item("pico_runtime", Presence::detected, Value{{"exe", 3}, {"root", at("pico")}}),
      item("unity_hub", Presence::detected, Value{{"exe", at("hub/unityhub")}}),
      item("oculus_runtime", Presence::detection_failed),
  };
  // The request's order differs from the items' order and includes an id that no item has, so the
  // result must follow the request. Unity Hub is verified yet carries no executable.
  EXPECT_EQ(observe_component_executables(
                items, {"vrchat", "steam", "steamvr", "pico_runtime", "unity_hub", "oculus_runtime", "absent"}),
            (std::vector<ExecutableObservation>{
                {"vrchat", "verified", at("VRChat/VRChat.exe")},
                {"steam", "verified", at("steam/steam.sh")},
                {"steamvr", "missing", at("SteamVR/bin/linux64/vrmonitor")},
                {"pico_runtime", "unusable", std::nullopt},  // a non-text "exe" ends the lookup
                {"unity_hub", "verified", std::nullopt},
                {"oculus_runtime", "unknown", std::nullopt},
                {"absent", "unknown", std::nullopt},
            }));
  // The same items now come back in their own order, with the raw location instead of the program
  // path: Steam gives its folder, not steam.sh. The unusable PICO item becomes unsuitable.
  EXPECT_EQ(observations_from_check_items(items),
            (std::vector<DeploymentObservation>{
                {"steam", ComponentPresence::verified, at("steam"), std::nullopt},
                {"vrchat", ComponentPresence::verified, at("VRChat/VRChat.exe"), std::nullopt},
                {"steamvr", ComponentPresence::missing, at("SteamVR"), std::nullopt},
                {"pico_runtime", ComponentPresence::unsuitable, std::nullopt, std::nullopt},
                {"unity_hub", ComponentPresence::verified, at("hub/unityhub"), std::nullopt},
                {"oculus_runtime", ComponentPresence::detection_failed, std::nullopt, std::nullopt},
            }));
}

TEST_F(Installs, TargetEditorFolders) {
  // This folder is never created, so both production folders are reported missing, each with its
  // own name as the version.
  const std::string missing = at("no-editors");
  EXPECT_EQ(observe_target_editor_folders(missing),
            (std::vector<DeploymentObservation>{
                {"unity_editor", ComponentPresence::missing, missing + "/2022.3.22f1", "2022.3.22f1"},
                {"unity_editor", ComponentPresence::missing, missing + "/2022.3.22f1c1", "2022.3.22f1c1"},
            }));

  // The folder's name decides nothing: the editor inside says which it is.
  file("editors/2022.3.22f1/Editor/Unity");
  // The version is read from this file beside the program, and it names the other production
  // version on purpose.
  write_file(at("editors/2022.3.22f1/Editor/Unity.version-resource.json"),
             R"({"strings":{"040904b0":{"ProductVersion":"2022.3.22f1c1"}}})");
  // The second folder exists but is empty, which must give detection_failed rather than missing.
  fs::create_directories(at("editors/2022.3.22f1c1"));
  const std::string root = at("editors");
  EXPECT_EQ(observe_target_editor_folders(root),
            (std::vector<DeploymentObservation>{
                {"unity_editor", ComponentPresence::verified, root + "/2022.3.22f1", "2022.3.22f1c1"},
                {"unity_editor", ComponentPresence::detection_failed, root + "/2022.3.22f1c1", std::nullopt},
            }));

  // Overwriting the same file changes only the version, so the step from verified to unsuitable
  // can have no other cause.
  write_file(at("editors/2022.3.22f1/Editor/Unity.version-resource.json"),
             R"({"strings":{"040904b0":{"ProductVersion":"2021.3.1f1"}}})");
  // Only the first entry matters here; it belongs to the folder 2022.3.22f1, whatever version the
  // editor reports.
  EXPECT_EQ(observe_target_editor_folders(root).front(),
            (DeploymentObservation{"unity_editor", ComponentPresence::unsuitable, root + "/2022.3.22f1", "2021.3.1f1"}));
}

}  // namespace
}  // namespace qor::pm
