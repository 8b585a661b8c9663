/*
 * Checks the text rules on fixed strings, then runs the whole search against a temporary folder
 * and an in-memory registry. The search test starts with candidates for several stages and removes
 * the winners one by one, so each check shows which candidate comes next. The order of its steps
 * therefore matters.
 */
#include "orchestrator/environment/unity_hub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "orchestrator/environment/map_registry_test_util.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::unity_hub_test {
namespace {

namespace fs = std::filesystem;

const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub";

class UnityHub : public ::testing::Test {
 protected:
  // Called anew for each search. The two fixed paths are replaced by ones in the temporary folder,
  // so an installed Hub on the test machine cannot be found by the path stage.
  EnvironmentLocations locations() {
    auto l = install_locations_for({{"HOME", temp_.path().string()}}, LocationLayout::linux_host, registry_);
    l.unity_hub_executables = {path("user/Unity Hub"), path("machine/Unity Hub")};
    return l;
  }
  std::string path(const std::string& relative) const { return (temp_ / relative).string(); }
  // Creates the parent folders and a one-byte file, and returns its full path. The search checks
  // only that the file exists, so the content is irrelevant.
  std::string file(const std::string& relative) const {
    fs::create_directories((temp_ / relative).parent_path());
    std::ofstream(temp_ / relative) << "x";
    return path(relative);
  }
  std::string facts(const EnvironmentCheckItemV1& item) const { return support::json::write_compact(item.facts); }
  testing::TempDir temp_;
  std::shared_ptr<MapRegistry> registry_ = [] {
    auto r = std::make_shared<MapRegistry>();
    r->listed_key = std::string(PACKAGE_REPOSITORY_KEY);
    return r;
  }();
};

// The pairs cover both orders of quote and comma, an unclosed quote, and commas that belong to the
// path, as in "/a,b/hub", where the text after the comma is not all digits.
TEST(UnityHubRules, DisplayIconAndPackageFamily) {
  const std::pair<std::string, std::string> icons[] = {
      {"\"C:\\Program Files\\Unity Hub\\Unity Hub.exe\",0", "C:\\Program Files\\Unity Hub\\Unity Hub.exe"},
      {"C:\\Hub\\Unity Hub.exe,-1", "C:\\Hub\\Unity Hub.exe,-1"},
      {"  /opt/hub/hub,12 ", "/opt/hub/hub"},
      {"/opt/hub/hub , 12", "/opt/hub/hub , 12"},  // a space is no digit
      {"/opt/hub/hub,", "/opt/hub/hub"},
      {"\"/opt/a,b\" ,0", "/opt/a,b"},
      {"\"/opt/unclosed,3", "/opt/unclosed"},
      {"/a,b/hub", "/a,b/hub"},
      {"\"\"", ""},
      {"   ", ""},
  };
  for (const auto& [icon, path] : icons) EXPECT_EQ(clean_display_icon(icon), path) << icon;
  EXPECT_TRUE(is_unity_hub_package_family("UnityTechnologies.UnityHub_3.7.0.0_x64__abc"));
  EXPECT_FALSE(is_unity_hub_package_family("unitytechnologies.unityhub_3.7.0.0_x64__abc"));
  // The prefix ends in an underscore, so the bare family name does not match.
  EXPECT_FALSE(is_unity_hub_package_family("UnityTechnologies.UnityHub"));
}

TEST_F(UnityHub, NothingInstalled) {
  const auto item = observe_unity_hub(locations());
  EXPECT_EQ(item.check_id, "unity_hub");
  EXPECT_EQ(item.zone, CheckZone::create);
  EXPECT_EQ(item.presence, Presence::not_detected);
  const std::string wow = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity "
                          "Technologies - Hub";
  support::json::Value want = support::json::Value::object();
  want["candidates"] = {path("user/Unity Hub"), path("machine/Unity Hub")};
  // All three uninstall keys are reported although none holds a value, in the order in which they
  // were tried.
  want["registryKeys"] = {"HKCU\\" + kUninstall, "HKLM\\" + kUninstall, wow};
  EXPECT_EQ(facts(item), support::json::write_compact(want));
}

TEST_F(UnityHub, StagesInOrder) {
  const std::string machine = file("machine/Unity Hub");
  registry_->values["HKCU\\" + kUninstall + ":DisplayIcon"] = "\"" + machine + "\",-1";  // keeps ",-1": no file
  registry_->values["HKLM\\" + kUninstall + ":DisplayIcon"] = path("machine") + ",0";     // a folder
  registry_->values["HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - "
                    "Hub:DisplayIcon"] = " \"" + machine + "\",0 ";
  const std::string user = file("user/Unity Hub");
  // Both fixed paths exist and the third registry entry is valid too; the first listed path still
  // wins.
  EXPECT_EQ(facts(observe_unity_hub(locations())), R"({"exe":")" + user + R"(","via":"path"})");

  fs::remove(user);
  fs::remove(machine);
  // With both fixed files gone, the first two registry entries name no file: one keeps its ",-1",
  // the other is a folder. The search has to go on to the third.
  const std::string icon_target = file("icon/Unity Hub.exe");
  registry_->values["HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - "
                    "Hub:DisplayIcon"] = " \"" + icon_target + "\",0 ";
  auto item = observe_unity_hub(locations());
  EXPECT_EQ(item.presence, Presence::detected);
  EXPECT_EQ(item.facts["exe"], icon_target);
  EXPECT_EQ(item.facts["via"], "registry");
  EXPECT_EQ(item.facts["registryKey"],
            "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub");
  EXPECT_EQ(item.facts.size(), 3u);

  fs::remove(icon_target);
  const std::string repo = "HKCU\\" + std::string(PACKAGE_REPOSITORY_KEY) + "\\";
  const std::string v37 = "UnityTechnologies.UnityHub_3.7.0.0_x64__k", v310 = "UnityTechnologies.UnityHub_3.10.0.0_x64__k",
                    lower = "unitytechnologies.unityhub_9.0.0.0_x64__k";
  // Listed out of order on purpose of the sort, with one name in lower case and one of another
  // program, both of which the prefix filter must drop.
  registry_->subkeys = {v310, lower, v37, "Other.App_1"};
  for (const auto& name : {v310, v37, lower}) {
    registry_->values[repo + name + ":PackageRootFolder"] = path(name);
    file(name + "/app/Unity Hub.exe");
  }
  // 3.7 is chosen over 3.10 because the names are compared as text.
  EXPECT_EQ(facts(observe_unity_hub(locations())),
            R"({"exe":")" + path(v37) + R"(/app/Unity Hub.exe","via":"package","package":")" + v37 + R"("})");
  fs::remove_all(path(v37));
  EXPECT_EQ(observe_unity_hub(locations()).facts["package"], v310);
  fs::remove_all(path(v310));
  // The lower-case package still has its program file, so this also proves that the filter, not a
  // missing file, keeps it out.
  EXPECT_EQ(observe_unity_hub(locations()).presence, Presence::not_detected);
}

}  // namespace
}  // namespace qor::orchestrator
