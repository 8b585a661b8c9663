#include "provider-host/faces/service_faces.h"

#include <gtest/gtest.h>

#include <map>

#include "provider-host/host/host_test_util.h"
#include "tests/support/source_texts.h"

namespace qor::host::service_faces_test {
namespace {

using testing::FakePackages;
using testing::TempFolder;

struct Start {
  std::map<std::string, std::string> vars;
  bool vpm_opens = false;
  std::vector<std::string> notices;
  std::vector<std::string> vpm_folders;
  FaceEnvironment env() {
    FaceEnvironment e;
    e.read_env = support::testing::SourceTexts::environment([this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    e.open_vpm_backend = [this](const support::ConfiguredText& folder) -> std::expected<std::shared_ptr<PackagesFace>, std::string> {
      vpm_folders.push_back(folder.text());
      if (!vpm_opens) return std::unexpected(std::string("settings unreadable"));
      return std::make_shared<FakePackages>();
    };
    e.open_production_vpm_backend =
        [this](const support::ConfiguredText& data) -> std::expected<std::shared_ptr<PackagesFace>, std::string> {
      vpm_folders.push_back(data.text() + " (vpm-env)");
      if (!vpm_opens) return std::unexpected(std::string("settings unreadable"));
      return std::make_shared<FakePackages>();
    };
    e.notice = [this](const std::string& line) { notices.push_back(line); };
    return e;
  }
  // The entry's order: production, (the store), the faces after it.
  std::pair<std::optional<ProductionFace>, ServiceFaces> run() {
    const auto e = env();
    auto production = build_production_face(e);
    return {std::move(production), build_faces_after_store(
        e, support::testing::SourceTexts::configured(vars.count("QOR_PROVIDER_DATA") ? vars["QOR_PROVIDER_DATA"] : ""))};
  }
};

const std::string kNoEditor = "QOR provider: no usable editor selection (NotDetected); job execution stays unavailable";
const std::string kNoProject = "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable";
const std::string kVpmFailed =
    "QOR provider: qor-vpm-lib backend failed to initialize (settings unreadable); packages face stays unavailable";
// Without an absolute HOME or XDG_DATA_HOME there is no VPM home to open (never
// a relative one).
const std::string kNoVpmHome = "QOR provider: no VCC settings candidate resolved; packages face stays unavailable";

TEST(ServiceFaces, EnvironmentMatrix) {
  TempFolder editors;
  editors.write("2022.3.22f1/Editor/Unity.exe", "");
  const std::string production_editor = (editors / "2022.3.22f1").string();
  TempFolder old_editors;
  old_editors.write("2022.3.6f1/Editor/x", "");
  old_editors.write("2019.4.31f1/Editor/x", "");
  old_editors.write("2021.1.1f1/NoEditor/x", "");
  old_editors.write("notaversion/Editor/x", "");
  TempFolder empty_editors;
  const std::string missing = (empty_editors / "missing").string();

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool vpm_opens;
    std::vector<std::string> notices;
  };
  const std::string detected = "QOR provider: production-target editor detected at " + production_editor +
                               " (2022.3.22f1); job execution waits for the first-use confirmation in setup and "
                               "stays unavailable";
  const Case cases[] = {
      {"only data", {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", missing}}, false,
       {kNoEditor, kNoProject, kNoVpmHome}},
      {"data, project, VCC folder",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", missing}, {"QOR_PROJECT_ROOT", "rel/project"},
        {"LOCALAPPDATA", "/local"}, {"HOME", "/home/u"}},
       true,
       {kNoEditor}},
      {"no absolute data folder: no VPM home",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", missing}, {"QOR_PROJECT_ROOT", "/p"},
        {"HOME", "home/u"}, {"XDG_DATA_HOME", "xdg"}},
       true,
       {kNoEditor, kNoVpmHome}},
      {"VPM backend fails",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", empty_editors.path().string()},
        {"HOME", "/home/u"}},
       false,
       {kNoEditor, kNoProject, kVpmFailed}},
      {"relative editor: production refused, selection still configured",
       {{"QOR_UNITY_EDITOR", "Unity/Editor/Unity.exe"}, {"QOR_PROVIDER_DATA", "/data"}, {"QOR_PROJECT_ROOT", "/p"},
        {"XDG_DATA_HOME", "/xdg"}},
       true,
       {"QOR provider: QOR_UNITY_EDITOR/QOR_PROVIDER_DATA must be absolute paths; production stays unavailable"}},
      {"production backend fails",
       {{"QOR_UNITY_EDITOR", "C:/Unity/Editor/Unity.exe"}, {"QOR_PROVIDER_DATA", "/data"}, {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: qor-vpm-lib backend init failed; production stays unavailable", kNoVpmHome}},
      {"warehouse relative",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_ROOT", "warehouse"}, {"QOR_UNITY_EDITORS_ROOT", missing},
        {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: QOR_WAREHOUSE_ROOT must be an absolute path; warehouse stays unavailable", kNoEditor,
        kNoVpmHome}},
      {"warehouse mode in upper case",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_ROOT", "/w"}, {"QOR_WAREHOUSE_DEFAULT_MODE", "GENERATE_VPM"},
        {"QOR_UNITY_EDITORS_ROOT", missing}, {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: QOR_WAREHOUSE_DEFAULT_MODE=GENERATE_VPM is not a frozen mode; warehouse stays unavailable",
        kNoEditor, kNoVpmHome}},
      {"warehouse mode with a leading blank",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_ROOT", "/w"}, {"QOR_WAREHOUSE_DEFAULT_MODE", " generate_vpm"},
        {"QOR_UNITY_EDITORS_ROOT", missing}, {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: QOR_WAREHOUSE_DEFAULT_MODE= generate_vpm is not a frozen mode; warehouse stays unavailable",
        kNoEditor, kNoVpmHome}},
      {"unknown mode without a root is never read",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_DEFAULT_MODE", "bogus"}, {"QOR_UNITY_EDITORS_ROOT", missing},
        {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {kNoEditor, kNoVpmHome}},
      {"warehouse root not Unicode counts as unset",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_ROOT", "w\xff"}, {"QOR_UNITY_EDITORS_ROOT", missing},
        {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {kNoEditor, kNoVpmHome}},
      {"production-target editor detected",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", editors.path().string()}, {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {detected, kNoVpmHome}},
      {"no production target",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", old_editors.path().string()},
        {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: no usable editor selection (NoProductionTarget { observed_versions: [\"2022.3.6f1\", "
        "\"2019.4.31f1\"] }); job execution stays unavailable",
        kNoVpmHome}},
      {"editors root is a file",
       {{"QOR_PROVIDER_DATA", "/data"}, {"QOR_UNITY_EDITORS_ROOT", (editors / "2022.3.22f1/Editor/Unity.exe").string()},
        {"QOR_PROJECT_ROOT", "/p"}},
       false,
       {"QOR provider: no usable editor selection (DetectionFailed { reason: \"Not a directory (os error 20)\" }); "
        "job execution stays unavailable",
        kNoVpmHome}},
  };
  for (const auto& c : cases) {
    Start s{c.vars, c.vpm_opens};
    s.run();
    EXPECT_EQ(s.notices, c.notices) << c.name;
    for (const auto& folder : s.vpm_folders) EXPECT_EQ(folder.front(), '/') << c.name << ": " << folder;
  }
}

TEST(ServiceFaces, WhatTheFacesHold) {
  Start s{{{"QOR_UNITY_EDITOR", "/opt/Unity/2022.3.22f1/Editor/Unity.exe"},
           {"QOR_PROVIDER_DATA", "/data"},
           {"QOR_WAREHOUSE_ROOT", "/w"},
           {"QOR_WAREHOUSE_DEFAULT_MODE", ""},
           {"QOR_PROJECT_ROOT", "proj"},
           {"APPDATA", "/roaming"},
           {"HOME", "/home/u"}},
          true};
  auto [production, faces] = s.run();
  EXPECT_TRUE(s.notices.empty());
  ASSERT_TRUE(production);
  EXPECT_EQ(production->records.path(), "/data/records");
  ASSERT_TRUE(production->material);
  const auto& material = *production->material;
  EXPECT_EQ(material.records.path(), "/data/records");
  ASSERT_TRUE(material.data_folder);
  EXPECT_EQ(material.data_folder->path(), "/data");
  EXPECT_EQ(material.editor_version, "2022.3.22f1");
  EXPECT_FALSE(material.staging_template);
  ASSERT_TRUE(material.packages);
  auto runner = std::dynamic_pointer_cast<const bridge::BridgeRunner>(material.bridge_runner);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->editor_path, production->unity_editor);
  EXPECT_EQ(runner->time_limit.seconds, 1200u);
  EXPECT_FALSE(runner->production);
  EXPECT_TRUE(runner->process_runner);
  EXPECT_EQ(material.clock().size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  EXPECT_EQ(s.vpm_folders, (std::vector<std::string>{"/data (vpm-env)", "/home/u/.local/share/VRChatCreatorCompanion"}));
  ASSERT_TRUE(faces.warehouse);
  EXPECT_EQ(faces.warehouse->default_mode, ArtifactMode::use_original_unitypackage);
  EXPECT_EQ(faces.editors_root, "/home/u/Unity/Hub/Editor");
  ASSERT_TRUE(faces.job_execution);
  EXPECT_TRUE(std::holds_alternative<orchestrator::EditorSelection::Configured>(
      faces.job_execution->editor_selection.value));
  EXPECT_EQ(faces.job_execution->editor_version, "2022.3.22f1");
  EXPECT_EQ(faces.job_execution->bridge_editor, "/opt/Unity/2022.3.22f1/Editor/Unity.exe");
  EXPECT_EQ(faces.job_execution->project_root.text(), "proj");
  EXPECT_EQ(faces.job_execution->plans.path(), "/data/production/plans");
  EXPECT_EQ(faces.job_execution->records.path(), "/data/production/records");
  ASSERT_TRUE(faces.project_commands);
  EXPECT_EQ(faces.project_commands->alcom_settings_candidates, std::vector<std::string>{"/roaming/alcom/setting.json"});
  EXPECT_EQ(faces.project_commands->editors_roots, std::vector<std::string>{"/home/u/Unity/Hub/Editor"});
  EXPECT_TRUE(faces.packages);

  Start g{{{"QOR_PROVIDER_DATA", "/data"}, {"QOR_WAREHOUSE_ROOT", "/w"}, {"QOR_WAREHOUSE_DEFAULT_MODE", "generate_vpm"},
           {"XDG_CONFIG_HOME", "/cfg"}}};
  auto [none, other] = g.run();
  EXPECT_FALSE(none);
  EXPECT_EQ(other.warehouse->default_mode, ArtifactMode::generate_vpm);
  EXPECT_EQ(other.job_execution->editor_version, "unknown");
  EXPECT_EQ(other.job_execution->bridge_editor, "");
  EXPECT_EQ(other.project_commands->alcom_settings_candidates, std::vector<std::string>{"/cfg/alcom/setting.json"});
  // Without XDG_CONFIG_HOME the config folder under the home stands in.
  Start home{{{"QOR_PROVIDER_DATA", "/data"}, {"HOME", "/home/u"}}};
  EXPECT_EQ(home.run().second.project_commands->alcom_settings_candidates,
            std::vector<std::string>{"/home/u/.config/alcom/setting.json"});
}

// The process's opener opens the VPM backend on any folder without touching
// it; the face answers as the client library.
TEST(ServiceFaces, ProcessOpenerOpensTheVpmBackend) {
  TempFolder dir;
  const auto env = process_face_environment();
  for (const std::string& folder : {(dir / "vpm-env").string(), std::string("relative/vpm")}) {
    auto face = env.open_vpm_backend(support::testing::SourceTexts::configured(folder));
    ASSERT_TRUE(face) << face.error();
    EXPECT_EQ((*face)->backend_identifier(), "qor-vpm-lib");
    EXPECT_TRUE((*face)->can_list_templates());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "vpm-env"));
  EXPECT_EQ(VPM_CLIENT_NAME, "qor-vpm-lib");
}

}  // namespace
}  // namespace qor::host
