#include "orchestrator/environment/create_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator {
namespace {

namespace fs = std::filesystem;

class CreateChecks : public ::testing::Test {
 protected:
  EnvironmentLocations locations() const {
    return install_locations_for({{"HOME", temp_.path().string()}}, LocationLayout::linux_host, nullptr);
  }
  std::string line(const EnvironmentCheckItemV1& item) const {
    return support::json::write_compact(environment_check_item_json(item));
  }
  std::string home() const { return temp_.path().string(); }
  testing::TempDir temp_;
};

TEST_F(CreateChecks, UnityEditors) {
  const std::string root = home() + "/Unity/Hub/Editor";
  EXPECT_EQ(line(observe_unity_editors(locations())),
            R"({"schemaVersion":1,"checkId":"unity_editors","zone":"create","presence":"not_detected",)"
            R"("errorCode":null,"facts":{"root":")" + root + R"("}})");
  for (const char* version : {"2019.4.31f1", "2022.3.22f1"}) fs::create_directories(root + "/" + version + "/Editor");
  const auto item = observe_unity_editors(locations());
  EXPECT_EQ(item.presence, Presence::detected);
  const auto production = classify_editor_target_text("2022.3.22f1")->guidance_code;
  const auto migration = classify_editor_target_text("2019.4.31f1")->guidance_code;
  EXPECT_EQ(support::json::write_compact(item.facts),
            R"({"root":")" + root + R"(","productionTarget":"2022.3.22f1","editors":[)"
            R"({"version":"2022.3.22f1","path":")" + root + R"(/2022.3.22f1","classification":"production_target",)"
            R"("guidanceCode":")" + std::string(production) + R"("},)"
            R"({"version":"2019.4.31f1","path":")" + root + R"(/2019.4.31f1","classification":"migration_source",)"
            R"("guidanceCode":")" + std::string(migration) + R"("}]})");
}

TEST_F(CreateChecks, CreatorCompanionProjects) {
  const auto reader = file_vcc_settings_reader();
  EXPECT_EQ(line(observe_vcc_projects(locations(), *reader)),
            R"({"schemaVersion":1,"checkId":"vcc","zone":"create","presence":"not_detected","errorCode":null,)"
            R"("facts":{"settingsPath":null,"projectsSource":null,"registeredProjects":0,"registeredFolders":0,)"
            R"("diagnostics":[]}})");

  const std::string settings = home() + "/.local/share/VRChatCreatorCompanion/settings.json";
  fs::create_directories(fs::path(settings).parent_path());
  std::ofstream(settings) << R"({"userProjects": ["/a", 1, "/b"], "localProjectFolders": ["/f"]})";
  EXPECT_EQ(line(observe_vcc_projects(locations(), *reader)),
            R"({"schemaVersion":1,"checkId":"vcc","zone":"create","presence":"detected","errorCode":null,)"
            R"("facts":{"settingsPath":")" + settings + R"(","projectsSource":"userProjects","registeredProjects":2,)"
            R"("registeredFolders":1,"diagnostics":[{"code":"qor.env_managers.vcc_settings_schema_unexpected",)"
            R"("severity":"warning","detail":")" + settings + R"(: userProjects carries 1 non-string entries; they )"
            R"(were skipped and their projects are not discoverable"}]}})");

  std::ofstream(settings) << R"({"other": 1})";
  auto item = observe_vcc_projects(locations(), *reader);
  EXPECT_EQ(item.presence, Presence::detected);
  EXPECT_EQ(item.error_code, "qor.env_managers.vcc_settings_schema_unexpected");
  EXPECT_EQ(item.facts["diagnostics"].size(), 1u);

  std::ofstream(settings) << "{";
  item = observe_vcc_projects(locations(), *reader);
  EXPECT_EQ(item.presence, Presence::detection_failed);
  EXPECT_EQ(item.error_code, "qor.env_managers.vcc_settings_schema_unexpected");
  EXPECT_EQ(item.facts["diagnostics"][0]["severity"], "error");
}

}  // namespace
}  // namespace qor::orchestrator
