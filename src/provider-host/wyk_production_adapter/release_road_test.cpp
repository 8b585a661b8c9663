// The release end of a line as the host runs it: the production service over
// the real adapter, a line assembled by the stand-in editor and saved as
// "succeeded", then the turntable bake and the avatar upload of the service,
// each inside a real task, the stand-in answering both.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/wyk_production/avatar_upload.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/release.h"
#include "orchestrator/wyk_production/service.h"
#include "orchestrator/wyk_production/turntable.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/bridge_exchange_test_util.h"
#include "provider-host/wyk_production_adapter/unitypackage_test_util.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "tests/support/standin_hold.h"
#include "tests/support/temp_dir.h"

namespace qor::host::release_road_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;
using testing::detail_or_empty;
using testing::RecordingRelay;

// The Avatar ID the stand-in reports when its scenario names none.
constexpr const char* kStandinBlueprint = "avtr_5a4d1e00-0000-4000-8000-000000000001";

// A task of the runtime as the production operations see it, keeping the
// progress payloads it publishes; `cancel` adds a cancellation of the test's.
class RecordingLineTask final : public oc::LineTask {
 public:
  explicit RecordingLineTask(oc::TaskContext& context) : context_(context) {}
  const std::string& id() const override { return context_.task_id; }
  bool is_cancel_requested() override { return cancel || oc::is_task_cancel_requested(context_); }
  void report_progress(Value payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
      if (events_.size() >= cancel_after_events) cancel = true;
    }
    oc::report_task_progress(context_, std::move(payload));
  }
  oc::TaskContext& context() override { return context_; }
  std::vector<Value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::atomic<bool> cancel{false};
  std::size_t cancel_after_events = SIZE_MAX;  // cancels itself once it published this many

 private:
  oc::TaskContext& context_;
  mutable std::mutex mutex_;
  std::vector<Value> events_;
};

// What a production task body leaves behind.
struct TaskRun {
  std::expected<void, oc::AppErrorV1> outcome;
  std::vector<Value> events;
};

struct ReleaseRoad {
  testing::LibraryFixture lib;
  fs::path editor = testing::install_standin_editor(lib.dir.path() / "Editors", "2022.3.22f1");
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<WykProductionAdapter> adapter = std::make_shared<WykProductionAdapter>(
      lib.trees(), std::vector<std::string>{(lib.dir.path() / "Editors").string()}, std::nullopt, lib.store, nullptr);
  // As the host builds it: over the adapter and the same data folder.
  std::shared_ptr<oc::WykProductionService> service = std::make_shared<oc::WykProductionService>(support::RootName::named(lib.data()), adapter);
  oc::ProductionRun line;

  ReleaseRoad() {
    auto store = oc::SqliteTaskStore::create(support::RootName::named((lib.dir.path() / "tasks.db").string()));
    EXPECT_TRUE(store && oc::task_store_open(**store));
    runtime = testing::new_test_runtime(std::shared_ptr<oc::SqliteTaskStore>(std::move(*store)));
  }
  ~ReleaseRoad() {
    testing::settle_runtime(runtime);
    if (!line.project_root.empty() && host::testing::unity_project_open_at(root())) quit_editor();
  }

  fs::path root() const { return line.project_root; }

  // Runs `body` as a real task; what it answered and published. `tune`
  // sees the task before the body starts.
  TaskRun in_task(const std::function<std::expected<void, oc::AppErrorV1>(oc::LineTask&)>& body,
                  const std::function<void(RecordingLineTask&)>& tune = {}) {
    std::optional<TaskRun> run;
    auto submitted = oc::submit_plain_task(runtime, {std::nullopt, [&](oc::TaskContext& ctx) -> oc::TaskBodyResult {
      RecordingLineTask task(ctx);
      if (tune) tune(task);
      auto outcome = body(task);
      run = TaskRun{std::move(outcome), task.events()};
      return Value::object();
    }});
    EXPECT_TRUE(submitted);
    testing::settle_runtime(runtime);
    if (!run) return {std::unexpected(oc::AppErrorV1{}), {}};
    return std::move(*run);
  }

  // Imports, inspects, protects and assembles through the port as the
  // assembly does, then stores the line as "succeeded".
  void assemble_line() {
    using testing::test_guid;
    const auto avatar = lib.copy(lib.item("Avatar Item"), "Avatar.unitypackage",
                                 testing::unitypackage_bytes(
                                     {{test_guid(1), "Assets/Avatar", std::nullopt, {}},
                                      {test_guid(2), "Assets/Avatar/Avatar.prefab",
                                       "Prefab\n  VRCAvatarDescriptor\n  SkinnedMeshRenderer\n", {}}}));
    const auto outfit = lib.copy(lib.item("Shirt Item"), "Shirt.unitypackage",
                                 testing::unitypackage_bytes(
                                     {{test_guid(3), "Assets/A/b.mat", "%YAML 1.1\nMaterial:\n  m_Shader: {fileID: 46}\n", {}},
                                      {test_guid(5), "Assets/Shirt/Shirt.prefab",
                                       "Prefab\n  SkinnedMeshRenderer\n  ModularAvatarMergeArmature\n", {}}}));
    line.run_id = "run-1";
    line.revision = 1;
    line.created_at = "2026-01-02T03:04:05.000Z";
    line.editor = {(editor / "Editor" / "Unity").string(), "2022.3.22f1"};
    line.project_root = (lib.data() / "projects" / "run-1").string();  // where the line store binds it
    line.choices = {{avatar.copy_id, oc::SourceRole::avatar}, {outfit.copy_id, oc::SourceRole::outfit}};
    line.steps = {{"sources", "Import the chosen packages", "running", "", "2026-01-02T03:04:05Z", std::nullopt}};
    ASSERT_TRUE(host::testing::write_work_project_in_parent(line));
    ASSERT_TRUE(testing::install_work_project_package_at(line.project_root));

    std::optional<std::expected<std::vector<oc::PreparedSource>, oc::AppErrorV1>> imported;
    in_task([&](oc::LineTask& task) -> std::expected<void, oc::AppErrorV1> {
      imported = adapter->import_sources(line, task.context());
      return {};
    });
    ASSERT_TRUE(imported && *imported) << detail_or_empty(imported->error());
    line.sources = **imported;

    RecordingRelay relay("inspect");
    ASSERT_TRUE(adapter->inspect_in_unity(line, relay));
    auto inspected = adapter->inspect_in_unity(line, relay);
    ASSERT_TRUE(inspected) << detail_or_empty(inspected.error());
    line.prefabs = inspected->prefabs;
    line.unity_fingerprint = inspected->project_fingerprint;
    ASSERT_TRUE(adapter->protect_project(line));
    const oc::AssemblySelection selection{
        "Assets/Avatar/Avatar.prefab",
        {{outfit.copy_id, "Assets/Shirt/Shirt.prefab", oc::BindingMode::merge_armature, "", "Shirt", true}}};
    RecordingRelay assembling("assemble");
    auto assembled = adapter->assemble(line, selection, {}, assembling);
    ASSERT_TRUE(assembled) << detail_or_empty(assembled.error());
    line.result = assembled->facts;
    line.unity_fingerprint = assembled->project_fingerprint;
    auto fingerprint = adapter->project_fingerprint(line.project_root);
    ASSERT_TRUE(fingerprint);
    line.project_fingerprint = *fingerprint;
    line.steps.back().state = "succeeded";
    line.phase = "succeeded";
    ASSERT_TRUE(oc::save_line(*service, line));
  }

  TaskRun bake(const std::function<void(RecordingLineTask&)>& tune = {}) {
    return in_task([&](oc::LineTask& task) { return oc::run_turntable_bake(*service, line.run_id, task); }, tune);
  }
  TaskRun upload(const std::string& name, const std::function<void(RecordingLineTask&)>& tune = {}) {
    return in_task([&](oc::LineTask& task) { return oc::run_avatar_upload(*service, line.run_id, name, task); },
                   tune);
  }

  oc::ReleaseRecord record() const {
    auto loaded = oc::load_release_record(support::RootName::named(lib.data()), line.run_id);
    EXPECT_TRUE(loaded);
    return loaded.value_or(oc::ReleaseRecord{});
  }
  oc::ProductionStep last_step() const {
    auto loaded = oc::load_line(*service, line.run_id);
    EXPECT_TRUE(loaded && !loaded->steps.empty());
    return loaded && !loaded->steps.empty() ? loaded->steps.back() : oc::ProductionStep{};
  }
  std::vector<std::string> turntable_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / ".qor/turntables", ec))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // The stages of the progress documents the stand-in wrote, in order.
  std::vector<std::string> standin_stages() const {
    std::vector<std::string> stages;
    const fs::path file = root() / ".qor/standin/progress.jsonl";
    if (!fs::exists(file)) return stages;
    const std::string text = test_support::read_file(file);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      stages.push_back((*support::json::parse(text.substr(at, end - at)))["stage"].get<std::string>());
    return stages;
  }
  // The interactive editor runs the stand-in recorded.
  std::size_t interactive_runs() const {
    std::istringstream runs(test_support::read_file(root() / ".qor/standin/runs.jsonl"));
    std::size_t count = 0;
    for (std::string run; std::getline(runs, run);) count += run.find("-batchmode") == std::string::npos ? 1 : 0;
    return count;
  }
  void interactive(const Value& settings) const {
    test_support::write_file(root() / ".qor/standin/interactive.json", support::json::write_compact(settings));
  }
  // Ends the interactive stand-in and waits until it let go of the project.
  void quit_editor() const {
    test_support::write_file(root() / ".qor/standin/quit", "");
    EXPECT_TRUE(testing::wait_for_closed(root()));
    fs::remove(root() / ".qor/standin/quit");
  }
};

// The upload stages of a task's progress events, in order.
std::vector<std::string> upload_stages(const std::vector<Value>& events) {
  std::vector<std::string> stages;
  for (const Value& event : events) {
    if (!event.contains("upload")) continue;
    EXPECT_EQ(event["runId"], "run-1");
    EXPECT_EQ(event["stage"], "upload");
    stages.push_back(event["upload"]["stage"].get<std::string>());
  }
  return stages;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto at = whole.begin();
  for (const std::string& item : part) {
    at = std::find(at, whole.end(), item);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

TEST(ReleaseRoad, BakeThroughTheStandin) {
  ReleaseRoad r;
  r.assemble_line();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // A good bake: sixty checked frames, recorded as current, its folder alone kept.
  test_support::write_file(r.root() / ".qor/turntables/older-bake/frame-00.png", "old");
  const TaskRun baked = r.bake();
  ASSERT_TRUE(baked.outcome) << detail_or_empty(baked.outcome.error());
  const oc::ReleaseRecord first = r.record();
  ASSERT_TRUE(first.turntable);
  EXPECT_EQ(first.turntable->frames, 60u);
  EXPECT_EQ(first.turntable->size, 512u);
  EXPECT_EQ(first.turntable->unity_fingerprint, r.line.unity_fingerprint);
  EXPECT_EQ(r.turntable_folders(), std::vector<std::string>{first.turntable->command_id});
  for (std::uint32_t index : {0u, 17u, 59u}) {
    auto frame = oc::read_turntable_frame(*r.service, "run-1", index);
    ASSERT_TRUE(frame) << index << " " << detail_or_empty(frame.error());
    EXPECT_TRUE(frame->starts_with("\x89PNG\r\n\x1a\n"));
  }
  EXPECT_EQ(oc::read_turntable_frame(*r.service, "run-1", 60).error().code, "qor.wyk_production.turntable_invalid");
  EXPECT_EQ(r.last_step().key, "turntable");
  EXPECT_EQ(r.last_step().state, "succeeded");
  auto state = oc::read_release_state(*r.service, "run-1");
  ASSERT_TRUE(state) << detail_or_empty(state.error());
  EXPECT_EQ((*state)["turntable"]["frames"], 60);
  EXPECT_EQ((*state)["turntable"]["current"], true);
  EXPECT_EQ((*state)["editorOpen"], false);
  // The stored project fingerprint is the one after the bake: bake again.
  EXPECT_TRUE(oc::check_turntable_preconditions(*r.service, "run-1"));

  // The stand-in leaves frame 17 out: refused, the earlier turntable kept
  // and nothing pruned, the half-written folder included.
  test_support::write_file(
      r.root() / ".qor/standin/scenario.json",
      support::json::write_compact(Value{
          {"turntable", {{"drop", 17}}},
          {"result",
           {{"data",
             {{"turntable", {{"folder", ".qor/turntables/{commandId}"}, {"frames", 60}, {"size", 512}}},
              {"projectFingerprint", r.line.unity_fingerprint},
              {"editorVersion", r.line.editor.version},
              {"faceTracking", Value::parse(R"({"schemaVersion": "0.1", "evidence": "unity_source",
                  "observedAt": "2026-01-02T03:04:05.0000000Z", "state": "no_avatar", "runtime": "unknown",
                  "builtParameterBudget": "unknown", "truncated": false, "manualReplayRequired": false,
                  "expressionParametersObserved": false, "sourceSyncedParameterBits": 0, "meshes": [],
                  "parameters": [], "components": [], "patchMenus": []})")}}}}}}));
  const TaskRun dropped = r.bake();
  ASSERT_FALSE(dropped.outcome);
  EXPECT_EQ(dropped.outcome.error().code, "qor.wyk_production.receipt_invalid");
  EXPECT_EQ(detail_or_empty(dropped.outcome.error()), "Frame 17: qor.wyk_production.turntable_missing");
  EXPECT_EQ(r.last_step().state, "failed");
  EXPECT_EQ(r.last_step().detail,
            "qor.wyk_production.receipt_invalid \u2014 Frame 17: qor.wyk_production.turntable_missing");
  EXPECT_EQ(r.record().turntable, first.turntable);
  const std::vector<std::string> after_failure = r.turntable_folders();
  EXPECT_EQ(after_failure.size(), 2u);
  EXPECT_EQ(std::ranges::count(after_failure, first.turntable->command_id), 1);
  fs::remove(r.root() / ".qor/standin/scenario.json");

  // Cancelled while the editor bakes (once the step has begun): the same.
  // The editor is held open and never let go: only the cancellation ends it.
  const test_support::StandinHold held(r.root() / ".qor/standin/never");
  test_support::write_file(r.root() / ".qor/standin/scenario.json", R"({"holds":[)" + held.entry("open") + "]}");
  const TaskRun cancelled = r.bake([](RecordingLineTask& task) { task.cancel_after_events = 1; });
  ASSERT_FALSE(cancelled.outcome);
  EXPECT_EQ(cancelled.outcome.error().code, "qor.task.cancelled");
  EXPECT_EQ(r.last_step().state, "failed");
  EXPECT_EQ(r.last_step().detail, "qor.task.cancelled \u2014 qor.task.cancelled");
  EXPECT_EQ(r.record().turntable, first.turntable);
  EXPECT_EQ(r.turntable_folders(), after_failure);
  EXPECT_TRUE(testing::wait_for_closed(r.root()));
}

TEST(ReleaseRoad, UploadThroughTheStandin) {
  ReleaseRoad r;
  r.assemble_line();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Unity is open on the work project, as the user left it. (This test
  // process never entered the kill-on-close job, so an editor follows the
  // thread that started it: one started by an upload would end with that
  // task's thread. The test's own thread starts it instead.)
  const fs::path steps = r.lib.dir.path() / "upload-steps";
  fs::create_directories(steps);
  r.interactive({{"untilQuit", true}, {"upload", {{"stepUntil", steps.string()}}}});
  ASSERT_TRUE(r.adapter->launch_unity_editor(r.line));
  ASSERT_TRUE(testing::wait_until([&] { return host::testing::unity_project_open_at(r.root()); }, std::chrono::seconds(20)));

  // The stand-in's own success: it waits at each stage until the release
  // record shows it, so every stage is seen one by one.
  std::thread stepper([&] {
    for (const char* stage : {"sdk_panel", "sign_in", "checking", "building", "uploading"}) {
      const test_support::StandinHold step(steps / stage);
      EXPECT_NE(step.wait_reached(), 0) << stage;
      EXPECT_TRUE(testing::wait_until(
          [&] {
            auto now = oc::load_release_record(support::RootName::named(r.lib.data()), "run-1");
            return now && now->uploads.size() == 1 && now->uploads.back().stage == stage;
          },
          std::chrono::seconds(60)))
          << stage;
      step.release();
    }
  });
  const TaskRun uploaded = r.upload("Avatar");
  stepper.join();
  ASSERT_TRUE(uploaded.outcome) << detail_or_empty(uploaded.outcome.error());
  const std::vector<std::string> seen = upload_stages(uploaded.events);
  const std::vector<std::string> written = r.standin_stages();
  EXPECT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(is_subsequence(seen, written)) << ::testing::PrintToString(seen) << " of "
                                             << ::testing::PrintToString(written);
  // An event is published only when the stage, status or progress changed
  // ("uploading" comes at 0 and again at 1).
  std::vector<std::string> shown;
  for (const Value& event : uploaded.events)
    if (event.contains("upload")) shown.push_back(support::json::write_compact(event["upload"]));
  EXPECT_TRUE(std::ranges::adjacent_find(shown) == shown.end()) << ::testing::PrintToString(shown);
  oc::ReleaseRecord record = r.record();
  ASSERT_EQ(record.uploads.size(), 1u);
  const oc::UploadRecord done = record.uploads[0];
  EXPECT_TRUE(done.upload_id.starts_with("upload-"));
  EXPECT_EQ(done.avatar_name, "Avatar");
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.blueprint_id, kStandinBlueprint);
  EXPECT_EQ(done.stage, "finishing");
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(done.sdk_sign_in, "panel");
  EXPECT_TRUE(done.ended_at);
  EXPECT_EQ(r.last_step().key, "upload");
  EXPECT_EQ(r.last_step().state, "succeeded");
  // What the stand-in was asked.
  const Value asked = *support::json::parse(test_support::read_file(r.root() / ".qor/standin/uploads.jsonl"));
  EXPECT_EQ(asked["uploadId"], done.upload_id);
  EXPECT_EQ(asked["avatarName"], "Avatar");
  EXPECT_EQ(asked["avatarGlobalObjectId"], r.line.result["facts"]["avatarGlobalObjectId"]);

  // The editor stays open; the SDK refuses the next upload.
  r.interactive({{"untilQuit", true}, {"upload", {{"outcome", "failed"}, {"reason", "validation"}, {"detail", "Too many bones."}}}});
  const TaskRun refused = r.upload("Avatar");
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().code, "qor.wyk_production.upload_failed");
  EXPECT_EQ(detail_or_empty(refused.outcome.error()), "validation: Too many bones.");
  record = r.record();
  ASSERT_EQ(record.uploads.size(), 2u);
  EXPECT_EQ(record.uploads[1].state, "failed");
  EXPECT_EQ(record.uploads[1].reason, "validation");
  EXPECT_EQ(record.uploads[1].detail, "Too many bones.");
  EXPECT_EQ(r.last_step().state, "failed");

  // Cancelled while the stand-in builds: the task's cancellation reaches the
  // editor, which answers "cancelled".
  r.interactive({{"untilQuit", true}, {"upload", {{"stageMs", 50}, {"holdAt", "building"}}}});
  std::promise<std::string> task_id;
  std::thread canceller([&, id = task_id.get_future()]() mutable {
    const std::string task = id.get();
    const bool building = testing::wait_until(
        [&] {
          auto now = oc::load_release_record(support::RootName::named(r.lib.data()), "run-1");
          return now && now->uploads.size() == 3 && now->uploads.back().stage == "building";
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(building);
    EXPECT_TRUE(oc::request_task_cancellation(*r.runtime, task));
  });
  const TaskRun cancelled = r.upload("Avatar", [&](RecordingLineTask& task) { task_id.set_value(task.id()); });
  canceller.join();
  ASSERT_FALSE(cancelled.outcome);
  EXPECT_EQ(cancelled.outcome.error().code, "qor.task.cancelled");
  record = r.record();
  ASSERT_EQ(record.uploads.size(), 3u);
  EXPECT_EQ(record.uploads[2].state, "cancelled");
  EXPECT_EQ(record.uploads[2].reason, "cancelled");
  EXPECT_EQ(record.uploads[2].detail, "The upload was cancelled.");
  EXPECT_EQ(r.last_step().state, "failed");

  // The state the shell reads: newest first, the editor still open.
  auto state = oc::read_release_state(*r.service, "run-1");
  ASSERT_TRUE(state) << detail_or_empty(state.error());
  ASSERT_EQ((*state)["uploads"].size(), 3u);
  EXPECT_EQ((*state)["uploads"][0]["state"], "cancelled");
  EXPECT_EQ((*state)["uploads"][1]["state"], "failed");
  EXPECT_EQ((*state)["uploads"][2]["state"], "succeeded");
  EXPECT_EQ((*state)["editorOpen"], true);
  r.quit_editor();
  EXPECT_EQ(r.interactive_runs(), 1u);  // every upload went to the open editor
}

}  // namespace
}  // namespace qor::host::release_road_test
