/*
 * Runs the play checks against a temporary directory and an in-memory registry, so what is
 * installed on the host doesn't matter. The fixture builds the locations, and the tests change
 * registry values and files between calls, relying on the checks to read everything afresh.
 * Results are mostly compared as compact JSON, which also pins the order and the exact set of the
 * facts.
 */
#include "orchestrator/environment/play_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/environment/map_registry_test_util.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::play_checks_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// Each test gets its own directory and registry, so nothing carries over from one test to the
// next.
class PlayChecks : public ::testing::Test {
 protected:
  EnvironmentLocations locations() {
    // The ALVR folders and OpenVR paths files are then replaced by two candidates each, so the
    // tests can check which one wins.
    auto l = install_locations_for({{"HOME", temp_.path().string()}}, LocationLayout::linux_host, registry_);
    l.vr_runtime_folders.alvr = {path("alvr1"), path("alvr2")};
    l.openvr_paths_files = {path("cfg1/openvrpaths.vrpath"), path("cfg2/openvrpaths.vrpath")};
    return l;
  }
  std::string path(const std::string& relative) const { return (temp_ / relative).string(); }
  // Creates the parent folders, replaces any earlier content and returns the full path, ready for
  // use as a registry value.
  std::string file(const std::string& relative, const std::string& text) const {
    fs::create_directories((temp_ / relative).parent_path());
    std::ofstream(temp_ / relative, std::ios::binary) << text;
    return path(relative);
  }
  // Gives the whole item, so the schema version, zone and null error code are compared too.
  static std::string line(const EnvironmentCheckItemV1& item) {
    return support::json::write_compact(environment_check_item_json(item));
  }
  testing::TempDir temp_;
  std::shared_ptr<MapRegistry> registry_ = std::make_shared<MapRegistry>();
};

TEST(DriverEntry, Matches) {
  EXPECT_EQ(driver_entry_matches("alvr", Value("C:\\Drivers\\ALVR\\bin")), "C:\\Drivers\\ALVR\\bin");
  EXPECT_EQ(driver_entry_matches("alvr", Value("/x/AlVr")), "/x/AlVr");
  EXPECT_EQ(driver_entry_matches("i̇", Value("İ")), "İ");  // full mapping: one letter becomes two
  EXPECT_EQ(driver_entry_matches("alvr", Value("/x/al-vr")), std::nullopt);
  EXPECT_EQ(driver_entry_matches("alvr", Value(3)), std::nullopt);
  EXPECT_EQ(driver_entry_matches("ALVR", Value("ALVR")), std::nullopt);  // the needle is not lower-cased
}

TEST_F(PlayChecks, OpenXr) {
  const std::string hklm = "HKLM\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime";
  const std::string hkcu = "HKCU\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime";
  // The registry is still empty here, so the item lists both places that were searched.
  EXPECT_EQ(line(observe_openxr_runtime(locations())),
            R"({"schemaVersion":1,"checkId":"openxr_runtime","zone":"play","presence":"not_detected","errorCode":null,)"
            R"("facts":{"registryKeys":["HKLM\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime",)"
            R"("HKCU\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime"]}})");

  struct Case {
    std::string manifest;  // empty: no file
    bool detected;
  };
  // Only the first manifest has a string at runtime.name. The others lack it, have the wrong type,
  // are cut-off JSON or don't exist, and all of these must fail in the same way.
  const Case cases[] = {
      {R"({"runtime": {"name": "SteamVR", "library_path": "x"}})", true},
      {R"({"runtime": {"library_path": "x"}})", false},
      {R"({"runtime": {"name": 7}})", false},
      {R"({"runtime": "SteamVR"})", false},
      {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // Removes the manifest of the previous case, so that no case can pass on an old file.
    fs::remove_all(path("xr"));
    const std::string manifest = c.manifest.empty() ? path("xr/none.json") : file("xr/rt.json", c.manifest);
    registry_->values.clear();
    registry_->values[hkcu] = manifest;  // only under HKCU: still used
    const auto item = observe_openxr_runtime(locations());
    if (c.detected) {
      EXPECT_EQ(item.presence, Presence::detected);
      EXPECT_EQ(item.error_code, std::nullopt);
      EXPECT_EQ(support::json::write_compact(item.facts),
                R"({"activeRuntimePath":")" + manifest + R"(","runtimeName":"SteamVR"})");
    } else {
      EXPECT_EQ(item.presence, Presence::detection_failed);
      EXPECT_EQ(item.error_code, "qor.env.read_failed");
      // The path stays in the facts of a failed item, but there is no runtimeName.
      EXPECT_EQ(support::json::write_compact(item.facts), R"({"activeRuntimePath":")" + manifest + R"("})");
    }
  }
  // The HKCU value from the last case is still set, so both hives compete here.
  registry_->values[hklm] = "/machine.json";  // HKLM wins
  EXPECT_EQ(observe_openxr_runtime(locations()).facts["activeRuntimePath"], "/machine.json");
}

TEST_F(PlayChecks, Alvr) {
  const std::string searched = R"("searchedCandidates":[")" + path("alvr1") + R"(",")" + path("alvr2") + R"("])";
  // Runs the check again on each call and so reflects the files as they are at that moment.
  const auto facts = [&] { return support::json::write_compact(observe_alvr(locations()).facts); };
  EXPECT_EQ(facts(), "{" + searched + "}");  // no folder, no paths file

  // With no file in cfg1, the search moves on to cfg2, whose content then fails to parse.
  file("cfg2/openvrpaths.vrpath", "not json");
  auto item = observe_alvr(locations());
  EXPECT_EQ(item.presence, Presence::detection_failed);
  EXPECT_EQ(item.error_code, "qor.env.read_failed");
  EXPECT_EQ(facts(), "{" + searched + "}");

  file("alvr2", "a file counts");  // a folder candidate wins over a broken paths file
  item = observe_alvr(locations());
  EXPECT_EQ(item.presence, Presence::detected);
  EXPECT_EQ(item.error_code, std::nullopt);
  // "alvr1" doesn't exist, so the second candidate becomes the root, while both stay listed as
  // searched.
  EXPECT_EQ(facts(), R"({"root":")" + path("alvr2") + R"(",)" + searched + "}");
  // Otherwise the candidate would keep winning and the cases below would never reach the paths
  // file.
  fs::remove(path("alvr2"));

  struct Case {
    std::string json;
    std::optional<std::string> driver;
  };
  // The first list holds two matches, and the earlier one is expected, past a number and another
  // driver. The remaining documents are valid JSON without a usable match, so they must give
  // not_detected and no error.
  const Case cases[] = {
      {R"({"external_drivers": [1, "C:\\Drivers\\Other", "C:\\Drivers\\ALVR\\driver", "/b/alvr"]})",
       "C:\\Drivers\\ALVR\\driver"},
      {R"({"external_drivers": [1, null, "C:\\Drivers\\Other"]})", std::nullopt},
      {R"({"external_drivers": "C:\\ALVR"})", std::nullopt},
      {R"({"runtime": ["C:\\ALVR"]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  fs::create_directories(path("cfg1/openvrpaths.vrpath"));  // a folder is passed over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    file("cfg2/openvrpaths.vrpath", c.json);
    item = observe_alvr(locations());
    if (c.driver) {
      EXPECT_EQ(item.presence, Presence::detected);
      // Built as a JSON value so that the backslashes in the driver path are escaped by the
      // writer. The searched candidates must be absent.
      Value want = Value::object();
      want["registeredDriver"] = *c.driver;
      EXPECT_EQ(support::json::write_compact(item.facts), support::json::write_compact(want));
    } else {
      EXPECT_EQ(item.presence, Presence::not_detected);
      EXPECT_EQ(facts(), "{" + searched + "}");
    }
  }
}

TEST_F(PlayChecks, WindowsAndGpus) {
  EXPECT_EQ(support::json::write_compact(observe_windows_version(locations()).facts),
            R"({"registryKey":"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"})");
  const std::string nt = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion:";
  // DisplayVersion is left out on purpose, to get a null beside two real values.
  registry_->values[nt + "ProductName"] = "Windows 10 Pro";
  registry_->values[nt + "CurrentBuildNumber"] = "22631";
  EXPECT_EQ(line(observe_windows_version(locations())),
            R"({"schemaVersion":1,"checkId":"windows","zone":"play","presence":"detected","errorCode":null,)"
            R"("facts":{"productName":"Windows 10 Pro","displayVersion":null,"build":"22631"}})");

  EXPECT_EQ(line(observe_gpus(locations())),
            R"({"schemaVersion":1,"checkId":"gpu","zone":"play","presence":"not_detected","errorCode":null,)"
            R"("facts":{"gpus":[]}})");
  const std::string adapters = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
  // Set out of order, with a gap and a repeated description: the result must follow the subkey
  // numbers and keep the duplicate. "0010" lies past the last adapter looked at.
  registry_->values[adapters + "0003:DriverDesc"] = "Second";
  registry_->values[adapters + "0001:DriverDesc"] = "First";
  registry_->values[adapters + "0009:DriverDesc"] = "First";
  registry_->values[adapters + "0010:DriverDesc"] = "Beyond";
  const auto gpu = observe_gpus(locations());
  EXPECT_EQ(gpu.presence, Presence::detected);
  EXPECT_EQ(support::json::write_compact(gpu.facts), R"({"gpus":["First","Second","First"]})");
}

}  // namespace
}  // namespace qor::orchestrator
