/*
 * Exercises the search for manager applications on a POSIX host: MapRegistry supplies the registry
 * values, plain maps the environment variables, and a temporary folder the disk. The tests follow
 * the order of a real observation: the candidate list, the verdict drawn from it, the Unity Hub
 * entry made from a check item, and last the whole report. Searched rows are picked from
 * manager_app_table() by position, so reordering that table breaks the tests.
 */
#include "project-manager/manager_apps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "orchestrator/environment/map_registry_test_util.h"
#include "project-manager/project_state_test_util.h"
#include "support/json/json.h"

namespace qor::pm::manager_apps_test {
namespace {

using orchestrator::EnvironmentCheckItemV1;
using orchestrator::MapRegistry;
using orchestrator::Presence;
using support::json::Value;
using testing::write_file;
namespace fs = std::filesystem;

// Position 1 is "alcom", the row with two executables, which is what makes the nesting of the
// search loops visible.
const ManagerAppRow& alcom_row() { return manager_app_table()[1]; }

// Pins the full candidate order, since the first file in it wins. Both folders are tried for every
// executable before any registry value, and the registry is then walked once per executable.
TEST(ManagerApps, CandidatesFoldersFirstThenRegistryCurrentUserFirst) {
  MapRegistry registry;
  const std::string app_paths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ALCOM";
  // A key here is the hive, the key path, ":" and the value name, so a text ending in ":" is a
  // default value. The quotes around /a/ALCOM.exe and /i must vanish, and "/u/" must join to
  // /u/ALCOM.exe without a doubled separator.
  registry.values = {
      {"HKLM\\" + app_paths + "ALCOM.exe:", "\"/a/ALCOM.exe\""},
      {"HKCU\\" + app_paths + "vrc-get-gui.exe:", "/g/vrc-get-gui.exe"},
      {"HKLM\\" + uninstall + ":InstallLocation", "/u/"},
      {"HKCU\\" + uninstall + "_is1:InstallLocation", "\"/i\""},
  };
  const orchestrator::EnvironmentVariables env = {{"LOCALAPPDATA", "/L"}, {"ProgramFiles", "/P"}};
  EXPECT_EQ(manager_app_candidates(alcom_row(), env, registry),
            (std::vector<std::string>{
                "/L/Programs/ALCOM/ALCOM.exe", "/L/Programs/ALCOM/vrc-get-gui.exe", "/P/ALCOM/ALCOM.exe",
                "/P/ALCOM/vrc-get-gui.exe",
                "/i/ALCOM.exe",  // HKCU before HKLM for the same executable
                "/a/ALCOM.exe", "/u/ALCOM.exe",
                "/g/vrc-get-gui.exe", "/i/vrc-get-gui.exe",  // the next executable's reads
                "/u/vrc-get-gui.exe"}));
  // With no variables and no registry values even a row with executables yields an empty list, not
  // relative paths.
  EXPECT_TRUE(manager_app_candidates(manager_app_table()[0], {}, MapRegistry{}).empty());
}

// Covers the three verdicts on real files. The looping path is the interesting one: it is neither
// present nor absent, so it may only give "unknown" when no other candidate is a file.
TEST(ManagerApps, FirstFileAmongTheCandidatesDecides) {
  testing::TempProject temp;
  const fs::path root = temp.project();
  const fs::path local = root / "Local";
  write_file(local / "Programs" / "ALCOM" / "vrc-get-gui.exe", "");
  // A folder that bears the executable's name exists but is no file, so it must count as
  // "not_found".
  fs::create_directories(root / "dir" / "ALCOM.exe");
  fs::create_directories(root / "loops");
  // The link points at itself. A path through it fails with a link-loop error even when the last
  // component is not followed, which gives a metadata failure other than absence without needing
  // special permissions.
  ASSERT_EQ(::symlink("self", (root / "loops" / "self").c_str()), 0);
  const std::string looping = (root / "loops" / "self" / "ALCOM.exe").string();

  // Only vrc-get-gui.exe under the local Programs folder: found there.
  const auto alcom = decide_manager_app(
      "alcom", manager_app_candidates(alcom_row(), {{"LOCALAPPDATA", local.string()}}, MapRegistry{}));
  EXPECT_EQ(alcom, (ManagerApp{"alcom", ManagerAppPresence::found,
                               (local / "Programs" / "ALCOM" / "vrc-get-gui.exe").string()}));
  // The looping candidate followed by a missing one shows that a later plain absence does not turn
  // "unknown" back into "not_found". In each of these cases the path stays empty.
  const struct {
    const char* name;
    std::vector<std::string> candidates;
    ManagerAppPresence presence;
  } cases[] = {
      {"none", {}, ManagerAppPresence::not_found},
      {"lone directory", {(root / "dir" / "ALCOM.exe").string()}, ManagerAppPresence::not_found},
      {"missing", {(root / "nothing.exe").string()}, ManagerAppPresence::not_found},
      {"lone looping", {looping}, ManagerAppPresence::unknown},
      {"looping then missing", {looping, (root / "nothing.exe").string()}, ManagerAppPresence::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_manager_app("vcc", c.candidates), (ManagerApp{"vcc", c.presence, std::nullopt})) << c.name;
  // A failed read does not end the search: the second candidate is a file, so it overrides the
  // doubt left by the first.
  EXPECT_EQ(decide_manager_app("vcc", {looping, (local / "Programs" / "ALCOM" / "vrc-get-gui.exe").string()}).presence,
            ManagerAppPresence::found);
}

// Builds a check item in which only the presence and the facts vary, the two inputs the Unity Hub
// cases differ in.
EnvironmentCheckItemV1 hub_item(Presence presence, Value facts) {
  return {1, "unity_hub", orchestrator::CheckZone::create, presence, std::nullopt, std::move(facts)};
}

// Presence and path are decided separately. A detected item whose "exe" is a folder or is gone
// keeps the path but drops to "unknown", and a not_detected item still shows its "exe" next to
// "not_found".
TEST(ManagerApps, UnityHubEntry) {
  testing::TempProject temp;
  write_file(temp.project() / "unityhub", "");
  fs::create_directories(temp.project() / "hubdir");
  const std::string exe = (temp.project() / "unityhub").string();
  const std::string dir = (temp.project() / "hubdir").string();
  const std::string gone = (temp.project() / "gone").string();
  const struct {
    const char* name;
    std::vector<EnvironmentCheckItemV1> items;
    std::string json;
  } cases[] = {
      {"no item", {}, R"({"component":"unity_hub","presence":"unknown","path":null})"},
      {"exe not text", {hub_item(Presence::detected, Value{{"exe", 5}})},
       R"({"component":"unity_hub","presence":"unknown","path":null})"},
      {"detected file", {hub_item(Presence::detected, Value{{"exe", exe}})},
       R"({"component":"unity_hub","presence":"found","path":")" + exe + "\"}"},
      {"detected folder", {hub_item(Presence::detected, Value{{"exe", dir}})},
       R"({"component":"unity_hub","presence":"unknown","path":")" + dir + "\"}"},
      {"detected gone", {hub_item(Presence::detected, Value{{"exe", gone}})},
       R"({"component":"unity_hub","presence":"unknown","path":")" + gone + "\"}"},
      {"not detected with exe", {hub_item(Presence::not_detected, Value{{"exe", exe}})},
       R"({"component":"unity_hub","presence":"not_found","path":")" + exe + "\"}"},
      {"detection failed", {hub_item(Presence::detection_failed, Value::object())},
       R"({"component":"unity_hub","presence":"unknown","path":null})"},
  };
  // Comparing the compact text rather than the fields also pins the key order and the null path of
  // the reply.
  for (const auto& c : cases)
    EXPECT_EQ(support::json::write_compact(serialize_manager_app(unity_hub_manager_app(c.items))), c.json) << c.name;
}

// HOME is an empty temporary folder and the registry is empty, so the two searched applications
// have no candidates. For Unity Hub only the component is checked, not its presence.
TEST(ManagerApps, ReportWithoutVariablesOrRegistryEntries) {
  testing::TempProject temp;
  const auto locations = orchestrator::install_locations_for({{"HOME", temp.project().string()}},
                                                             orchestrator::LocationLayout::linux_host,
                                                             std::make_shared<MapRegistry>());
  // A manual clock that nobody advances reads the epoch, which makes capturedAt a fixed text.
  support::ManualClock clock;
  const auto json = serialize_manager_apps(observe_manager_apps(locations, {}, clock));
  EXPECT_EQ(json["schemaVersion"], "qor.manager-apps/v0.1");
  EXPECT_EQ(json["capturedAt"], "1970-01-01T00:00:00.000Z");
  // Asserted rather than expected, because the lines below index the three entries.
  ASSERT_EQ(json["apps"].size(), 3u);
  EXPECT_EQ(json["apps"][0]["component"], "unity_hub");
  EXPECT_EQ(support::json::write_compact(json["apps"][1]), R"({"component":"vcc","presence":"not_found","path":null})");
  EXPECT_EQ(support::json::write_compact(json["apps"][2]), R"({"component":"alcom","presence":"not_found","path":null})");
}

}  // namespace
}  // namespace qor::pm
