// A line's whole road through the port, inside real tasks where the port
// takes one: its inputs imported from the library into the work project,
// inspected, protected, assembled, fingerprinted, restored and baked by the
// stand-in editor, then opened in the interactive stand-in and uploaded.

#include <gtest/gtest.h>

#include <optional>

#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/bridge_exchange_test_util.h"
#include "provider-host/wyk_production_adapter/unitypackage_test_util.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::host::port_road_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;
using testing::detail_or_empty;
using testing::RecordingRelay;

// Runs `body` as the body of a real task and waits for it.
void in_task(const oc::TaskRuntimeHandle& runtime, const std::function<void(oc::TaskContext&)>& body) {
  auto submitted = oc::submit_plain_task(runtime, {std::nullopt, [&](oc::TaskContext& ctx) -> oc::TaskBodyResult {
    body(ctx);
    return Value::object();
  }});
  EXPECT_TRUE(submitted);
  testing::settle_runtime(runtime);
}

// `line` carries the state from stage to stage: each stage's result is stored in it before the
// next stage reads it, so the calls cannot be reordered freely. Import, opening and upload need a
// task context; inspection, protection, assembly and baking are called directly.
TEST(PortRoad, ImportedLineThroughUnityToUpload) {
  testing::LibraryFixture lib;
  const fs::path editor = testing::install_standin_editor(lib.dir.path() / "Editors", "2022.3.22f1");
  auto store = oc::SqliteTaskStore::create(support::RootName::named((lib.dir.path() / "tasks.db").string()));
  ASSERT_TRUE(store);
  ASSERT_TRUE(oc::task_store_open(**store));
  auto runtime = testing::new_test_runtime(std::shared_ptr<oc::SqliteTaskStore>(std::move(*store)));
  WykProductionAdapter adapter(lib.trees(), {(lib.dir.path() / "Editors").string()}, std::nullopt, lib.store, nullptr);

  using testing::test_guid;
  const std::string avatar_bytes = testing::unitypackage_bytes(
      {{test_guid(1), "Assets/Avatar", std::nullopt, {}},
       {test_guid(2), "Assets/Avatar/Avatar.prefab", "Prefab\n  VRCAvatarDescriptor\n  SkinnedMeshRenderer\n", {}}});
  // Two materials and one prefab: the import must list all three paths, while the inspection must
  // count only the prefab.
  const std::string outfit_bytes = testing::unitypackage_bytes(
      {{test_guid(3), "Assets/A/b.mat", "%YAML 1.1\nMaterial:\n  m_Shader: {fileID: 46}\n", {}},
       {test_guid(4), "Assets/A/c.mat", "%YAML 1.1\nMaterial:\n  m_Shader: {fileID: 46}\n", {}},
       {test_guid(5), "Assets/Shirt/Shirt.prefab", "Prefab\n  SkinnedMeshRenderer\n  ModularAvatarMergeArmature\n", {}}});
  const auto avatar = lib.copy(lib.item("Avatar Item"), "Avatar.unitypackage", avatar_bytes);
  const auto outfit = lib.copy(lib.item("Shirt Item"), "Shirt.unitypackage", outfit_bytes);

  oc::ProductionRun line;
  line.run_id = "run-1";
  line.revision = 1;
  line.editor = {(editor / "Editor" / "Unity").string(), "2022.3.22f1"};
  line.project_root = (lib.data() / "Projects" / "run-1").string();
  // Sources are chosen by library copy id. The import keeps this order, which is why sources[1] is
  // checked as the outfit.
  line.choices = {{avatar.copy_id, oc::SourceRole::avatar}, {outfit.copy_id, oc::SourceRole::outfit}};
  line.steps = {{"sources", "Import the chosen packages", "running", "", "2026-01-02T03:04:05Z", std::nullopt}};
  // The project folder and its package have to be in place before the import, which writes into
  // that project.
  ASSERT_TRUE(host::testing::write_work_project_in_parent(line));
  ASSERT_TRUE(testing::install_work_project_package_at(line.project_root));

  std::optional<std::expected<std::vector<oc::PreparedSource>, oc::AppErrorV1>> imported;
  in_task(runtime, [&](oc::TaskContext& ctx) { imported = adapter.import_sources(line, ctx); });
  ASSERT_TRUE(imported && *imported) << detail_or_empty(imported->error());
  line.sources = **imported;
  ASSERT_EQ(line.sources.size(), 2u);
  EXPECT_EQ(line.sources[1].asset_paths,
            (std::vector<std::string>{"Assets/A/b.mat", "Assets/A/c.mat", "Assets/Shirt/Shirt.prefab"}));

  RecordingRelay relay("inspect");
  // Of this first inspection only the success is checked. The prefabs and the fingerprint used
  // from here on come from the second one.
  auto prepared = adapter.inspect_in_unity(line, relay);
  ASSERT_TRUE(prepared) << detail_or_empty(prepared.error());
  auto inspected = adapter.inspect_in_unity(line, relay);
  ASSERT_TRUE(inspected) << detail_or_empty(inspected.error());
  // Avatar.prefab and Shirt.prefab; the materials and the folder entry are not counted.
  ASSERT_EQ(inspected->prefabs.size(), 2u);
  line.prefabs = inspected->prefabs;
  line.unity_fingerprint = inspected->project_fingerprint;
  // Taken after the inspection and before the assembly, so the restore further down leads back to
  // a project without the assembled outfit.
  auto snapshot = adapter.protect_project(line);
  ASSERT_TRUE(snapshot) << detail_or_empty(snapshot.error());

  // The binding names the outfit by the same copy id and asset path that the import reported.
  const oc::AssemblySelection selection{
      "Assets/Avatar/Avatar.prefab",
      {{outfit.copy_id, "Assets/Shirt/Shirt.prefab", oc::BindingMode::merge_armature, "", "Shirt", true}}};
  RecordingRelay assembling("assemble");
  auto assembled = adapter.assemble(line, selection, {}, assembling);
  ASSERT_TRUE(assembled) << detail_or_empty(assembled.error());
  const Value facts = assembled->facts["facts"];
  ASSERT_TRUE(facts["avatarGlobalObjectId"].is_string());
  EXPECT_FALSE(adapter.project_fingerprint(line.project_root).value_or("").empty());
  // Opening and uploading take the line, not the assembly's return value, so the facts must be
  // stored in it first.
  line.result = assembled->facts;

  // The open hand-off and the upload through the port, the interactive
  // stand-in answering both.
  test_support::write_file(fs::path(line.project_root) / ".qor/standin/interactive.json",
                           R"({"untilQuit": true, "upload": {"stageMs": 100}})");
  std::optional<std::expected<Value, oc::AppErrorV1>> opened;
  std::optional<std::expected<oc::UploadReceipt, oc::AppErrorV1>> uploaded;
  std::vector<std::string> stages;
  in_task(runtime, [&](oc::TaskContext& ctx) {
    opened = adapter.open_in_unity(line, ctx);
    uploaded = adapter.upload_avatar(line, {"up-1", "Avatar", std::nullopt},
                                     [&](const oc::UploadLine& l) { stages.push_back(l.stage); }, ctx);
  });
  test_support::write_file(fs::path(line.project_root) / ".qor/standin/quit", "");
  ASSERT_TRUE(opened && *opened) << detail_or_empty(opened->error());
  EXPECT_EQ((**opened)["avatarSelected"], true);
  ASSERT_TRUE(uploaded && *uploaded) << detail_or_empty(uploaded->error());
  EXPECT_EQ((*uploaded)->outcome, "succeeded");
  EXPECT_FALSE(stages.empty());
  // The restore below replaces project content, so the editor has to be gone from the project by
  // then.
  EXPECT_TRUE(testing::wait_for_closed(line.project_root));

  // Back to the protected project, then the turntable.
  ASSERT_TRUE(adapter.restore_snapshot(line, *snapshot));
  // Baking runs on the restored project while `line` still carries the assembly's facts.
  auto baked = adapter.bake_turntable(line, relay);
  ASSERT_TRUE(baked) << detail_or_empty(baked.error());
  EXPECT_EQ(adapter.delete_snapshot(line, *snapshot).size(), 0u);  // only the kept one
}

}  // namespace
}  // namespace qor::host::port_road_test
