// One line's road through the family's methods over the real work-project
// adapter and the stand-in editor, inside the production lane: list, prepare,
// get, plan, assemble, get, delete.
#include <gtest/gtest.h>

#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/unitypackage_test_util.h"
#include "tests/support/sdk_repository.h"

namespace qor::host::line_road_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;

struct Road {
  testing::LibraryFixture lib;
  test_support::SdkRepository repository{lib.dir.path() / "repository"};
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<oc::SqliteTaskStore> store;
  std::shared_ptr<ProductionLineRoutes> routes;
  fs::path editor;

  Road() {
    EXPECT_TRUE(repository.ok()) << "the loopback repository did not start";
    repository.export_environment();
    editor = testing::install_standin_editor(lib.dir.path() / "Editors", "2022.3.22f1");
    auto s = oc::SqliteTaskStore::create(support::RootName::named((lib.dir.path() / "tasks.db").string()));
    EXPECT_TRUE(s && oc::task_store_open(**s));
    // The runtime and finished() share this one store, so a row read in finished() is the row the
    // runtime wrote.
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*s));
    runtime = testing::new_test_runtime(store);
    auto port = std::make_shared<WykProductionAdapter>(lib.trees(), std::vector<std::string>{(lib.dir.path() / "Editors").string()},
                                                       std::nullopt, lib.store, nullptr);
    // The routes keep their own handle to the runtime, so the runtime has to exist by now.
    routes = new_wyk_production_routes(std::make_shared<oc::WykProductionService>(support::RootName::named(lib.data()), port), runtime);
  }
  // The body runs before any member is destroyed, so the runtime settles while the store and the
  // temporary folders still exist. The routes go first, so this fixture sends nothing more through
  // them.
  ~Road() {
    routes.reset();
    testing::settle_runtime(runtime);
  }
  // Takes params by value because it writes schemaVersion into them; a caller can reuse its own
  // Value for the next request. For a get the dispatcher sees
  // {"kind":"query","params":{"runId":...,"schemaVersion":"0.1"}}.
  std::expected<Value, oc::AppErrorV1> call(const std::string& method, const char* kind, Value params) {
    params["schemaVersion"] = "0.1";
    Value envelope = Value::object();
    envelope["kind"] = kind;
    envelope["params"] = std::move(params);
    return dispatch_wyk_production_method(*routes, method, envelope);
  }
  // A request sent right after a task of the line ended: the lane lets the
  // line go just after the task's end is stored, so "busy" is asked again
  // until it has (a busy command is never admitted, so never sent twice).
  std::expected<Value, oc::AppErrorV1> when_free(const std::string& method, const char* kind, const Value& params) {
    std::expected<Value, oc::AppErrorV1> answer;
    // The result of the wait is dropped on purpose: after 60 seconds answer still holds the last
    // busy error, which the caller's ASSERT then prints.
    testing::wait_until(
        [&] {
          answer = call(method, kind, params);
          // Success and every error other than busy end the wait at once, so a real refusal is
          // reported without using up the timeout.
          return answer || answer.error().code != "qor.wyk_production.busy";
        },
        std::chrono::seconds(60));
    return answer;
  }
  // Waits for the task and returns its stored row.
  oc::StoredTask finished(const std::string& task_id) {
    // Terminal covers failed tasks as well as succeeded ones, so callers still have to check the
    // state of the returned row.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto t = oc::get_task(*runtime, task_id);
          return t && oc::task_state_is_terminal(t->state);
        },
        std::chrono::seconds(120)));
    auto row = oc::task_store_get_task(*store, task_id);
    EXPECT_TRUE(row && *row);
    // row has two layers: the read may fail, or it may find no such task. Either way a default row
    // is returned instead of dereferencing nothing.
    return row && *row ? **row : oc::StoredTask{};
  }
};

std::string error_text(const oc::AppErrorV1& e) { return support::json::write_compact(oc::task_error_to_json(e)); }
// Calling error() on an expected that holds a value is undefined, hence the check first.
std::string failure_text(const std::expected<Value, oc::AppErrorV1>& r) { return r ? "" : error_text(r.error()); }

// Each step feeds the next: the copy ids go into prepare, its runId into the later requests, and
// the plan's digest into assemble. ASSERT is used where later lines would read a missing value,
// EXPECT where the test can go on.
TEST(ProductionLineRoad, PrepareAssembleDelete) {
  Road road;
  using testing::test_guid;
  // The first entry has no content and stands for the folder; the second is the prefab that the
  // selection names as avatarPrefab further down.
  const auto avatar = road.lib.copy(road.lib.item("Avatar Item"), "Avatar.unitypackage",
                                    testing::unitypackage_bytes({{test_guid(1), "Assets/Avatar", std::nullopt, {}},
                                                                 {test_guid(2), "Assets/Avatar/Avatar.prefab",
                                                                  "Prefab\n  VRCAvatarDescriptor\n  SkinnedMeshRenderer\n", {}}}));
  // The prefab text names ModularAvatarMergeArmature, in keeping with the merge_armature mode
  // chosen for this outfit in the selection.
  const auto outfit = road.lib.copy(
      road.lib.item("Shirt Item"), "Shirt.unitypackage",
      testing::unitypackage_bytes({{test_guid(3), "Assets/Shirt/Shirt.prefab",
                                    "Prefab\n  SkinnedMeshRenderer\n  ModularAvatarMergeArmature\n", {}}}));

  // Nothing is prepared yet, so there are no runs; the two sources are the two packages copied
  // above.
  auto listed = road.call("wyk.production.list", "query", Value::object());
  ASSERT_TRUE(listed) << failure_text(listed);
  EXPECT_EQ((*listed)["runs"], Value::array());
  EXPECT_EQ((*listed)["sources"].size(), 2u);
  EXPECT_EQ((*listed)["editors"].size(), 1u);

  // The copy ids exist only once the files are copied, so they are written into the parsed text by
  // index: 0 is the avatar, 1 the outfit.
  Value choices = Value::parse(R"([{"sourceId":"","role":"avatar"},{"sourceId":"","role":"outfit"}])");
  choices[0]["sourceId"] = avatar.copy_id;
  choices[1]["sourceId"] = outfit.copy_id;
  Value prepare = Value::object();
  prepare["sources"] = choices;
  prepare["editorPath"] = (road.editor / "Editor" / "Unity").string();
  auto accepted = road.call("wyk.production.prepare", "command", prepare);
  // Acceptance only means that the task was submitted; whether the preparation worked is read from
  // the task's row.
  ASSERT_TRUE(accepted) << failure_text(accepted);
  const std::string run_id = (*accepted)["runId"];
  EXPECT_TRUE(run_id.starts_with("n3-"));
  // 39 is the 3 characters of "n3-" plus 36 for the rest of the id.
  EXPECT_EQ(run_id.size(), 39u);
  const auto prepared = road.finished((*accepted)["taskId"]);
  ASSERT_EQ(prepared.state, oc::TaskState::succeeded) << (prepared.error ? error_text(*prepared.error) : "");
  // The whole text is compared, so an additional member in the result would fail the test too.
  EXPECT_EQ(support::json::write_compact(*prepared.result),
            R"({"schemaVersion":"0.1","operation":"wyk.production","runId":")" + run_id + "\"}");

  Value by_id = Value::object();
  by_id["runId"] = run_id;
  auto got = road.call("wyk.production.get", "query", by_id);
  ASSERT_TRUE(got) << failure_text(got);
  for (const auto& source : (*got)["sources"]) EXPECT_FALSE(source.contains("assetPaths"));
  EXPECT_FALSE(got->contains("observedAt"));
  EXPECT_TRUE((*got)["progress"].is_null());

  // Both prefab paths must match entries of the packages built above, letter for letter.
  Value selection = Value::parse(
      R"({"avatarPrefab":"Assets/Avatar/Avatar.prefab","outfits":[{"sourceId":"","prefabPath":"Assets/Shirt/Shirt.prefab","mode":"merge_armature","bone":"","toggleName":"Shirt","active":true}]})");
  selection["outfits"][0]["sourceId"] = outfit.copy_id;
  Value plan_params = by_id;
  plan_params["selection"] = selection;
  // The prepare task has only just ended and the lane may still hold the line, so plan, assemble
  // and delete go through when_free; get is called directly.
  auto plan = road.when_free("wyk.production.plan", "query", plan_params);
  ASSERT_TRUE(plan) << failure_text(plan);
  // Assemble repeats the plan's runId and selection unchanged and adds the digest the plan
  // answered with.
  Value assemble = plan_params;
  assemble["planDigest"] = (*plan)["planDigest"];
  auto assembling = road.when_free("wyk.production.assemble", "command", assemble);
  ASSERT_TRUE(assembling) << failure_text(assembling);
  const auto assembled = road.finished((*assembling)["taskId"]);
  ASSERT_EQ(assembled.state, oc::TaskState::succeeded) << (assembled.error ? error_text(*assembled.error) : "");
  auto after = road.call("wyk.production.get", "query", by_id);
  ASSERT_TRUE(after) << failure_text(after);
  EXPECT_EQ((*after)["phase"], "succeeded");

  // Delete is a task as well, so the run may still be there when the command is accepted. Its end
  // is awaited before the last get.
  auto deleting = road.when_free("wyk.production.delete", "command", by_id);
  ASSERT_TRUE(deleting) << failure_text(deleting);
  EXPECT_EQ(road.finished((*deleting)["taskId"]).state, oc::TaskState::succeeded);
  auto gone = road.call("wyk.production.get", "query", by_id);
  ASSERT_FALSE(gone);
  // The code is compared rather than the message, so the wording can change without breaking the
  // test.
  EXPECT_EQ(gone.error().code, "qor.wyk_production.run_not_found");
}

}  // namespace
}  // namespace qor::host::line_road_test
