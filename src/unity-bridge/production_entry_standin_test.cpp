// The production entry point of the stand-in editor driven as the provider
// drives it: the bridge runner in production mode writes each command, starts
// the editor and reads its result; the log watch turns the editor log into
// stages; an interactive editor opened on the project answers the open
// hand-off.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/editor_handoff.h"
#include "unity-bridge/log_watch.h"

namespace qor::bridge::production_entry_standin_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// The work scene's path relative to the project. The tests expect it among the changed paths and
// look for the file at the same place.
constexpr const char* SCENE = "Assets/QOR/Production.unity";

// A work project of run "run-1": the package's production scripts, the run
// marker, an avatar source and an outfit source.
struct WorkProject {
  // Members are initialised in the order of declaration, so dir has to stay ahead of root, whose
  // initialiser reads it.
  testing::TempDir dir;
  fs::path root = dir.path() / "work";
  BridgeRunner runner;
  // Numbers the commands c0, c1 and so on. The id names the request, the result, the log and the
  // preview folder of a command, so runs in one project do not overwrite each other.
  int next = 0;

  // Sets up a project that is ready for wyk_prepare. The marker holds the same run id that
  // request() and command() use. The asset texts matter: the tests expect Ava to be reported as an
  // avatar and Hat to have a merge armature, in line with the component names written into them.
  WorkProject() {
    for (const char* script : {"WykProductionEntryPoint.cs", "WykProductionEntryPoint.Release.cs"}) {
      const fs::path file = root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / script;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "// entry\n";
    }
    fs::create_directories(root / ".qor" / "standin");
    std::ofstream(root / ".qor" / "wyk-run.txt") << "run-1\n";
    asset("Assets/Ava/Ava.prefab", "GameObject Ava\nVRCAvatarDescriptor\nSkinnedMeshRenderer\n");
    asset("Assets/Ava/Body.mat", "Material\n");
    asset("Assets/Hat/Hat.prefab", "GameObject Hat\nSkinnedMeshRenderer\nModularAvatarMergeArmature\n");
    asset("Assets/Hat/Bow.PREFAB", "GameObject Bow\n");
    runner.editor_path = testing::standin_program();
    runner.time_limit = {60, 0};
    runner.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
    runner.production = true;
  }
  // Creates the folders on the way and replaces a file that is already there, so a test may add or
  // rewrite assets before it runs a command.
  void asset(const std::string& path, const std::string& text) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << text;
  }
  // Lists five asset paths, out of order, with one material and with Hat.prefab twice. Inspection
  // is expected to bring them down to three prefabs: Ava, Bow and Hat.
  static Value request() {
    return {{"schemaVersion", "0.1"},
            {"runId", "run-1"},
            {"sources",
             {{{"sourceId", "src-ava"}, {"role", "avatar"}, {"assetPaths", {"Assets/Ava/Body.mat", "Assets/Ava/Ava.prefab"}}},
              {{"sourceId", "src-hat"},
               {"role", "outfit"},
               {"assetPaths", {"Assets/Hat/Hat.prefab", "Assets/Hat/Bow.PREFAB", "Assets/Hat/Hat.prefab"}}}}},
            {"selection",
             {{"avatarPrefab", "Assets/Ava/Ava.prefab"},
              {"outfits",
               {{{"sourceId", "src-hat"}, {"prefabPath", "Assets/Hat/Hat.prefab"}, {"mode", "merge_armature"},
                 {"bone", ""}, {"toggleName", "Hat"}, {"active", true}}}}}}};
  }
  // The command for `op` over `doc` written as its request document.
  BridgeCommand command(BridgeOperation op, const Value& doc, std::string fingerprint = "") {
    // Besides building the command this writes the request document to disk and uses up an id, so
    // the command belongs to this project and to the document as it was at the time of the call.
    BridgeCommand c;
    c.schema_version = 5;
    c.command_id = "c" + std::to_string(next++);
    c.operation = op;
    c.project_id = "run-1";
    // Only inspection is marked as a dry run; the other operations may save into the project.
    c.dry_run = op == BridgeOperation::wyk_inspect;
    // An empty fingerprint leaves the field unset instead of sending an empty string. The stale
    // checks use this for an assembly that states no expectation.
    if (!fingerprint.empty()) c.expected_project_fingerprint = fingerprint;
    // The document is serialised once and the same bytes are written and hashed. Serialising it a
    // second time for the hash would allow the two to drift apart.
    const std::string bytes = support::json::write_pretty(doc);
    fs::create_directories(bridge_folder(root));
    std::ofstream(bridge_folder(root) / (c.command_id + ".wyk-plan.json"), std::ios::binary) << bytes;
    c.payload.plan_hash = support::sha256_hex(bytes);
    c.payload.plan_ref = ".qor/bridge/" + c.command_id + ".wyk-plan.json";
    return c;
  }
  // A refusal by the editor is still an outcome here and comes back with its diagnostics. Only a
  // run that yields no outcome is recorded as a test failure, and then an empty result lets the
  // test go on. The hook can watch the run from outside; the default does nothing and returns
  // false.
  UnityResult run(const BridgeCommand& c, const BridgeRunHook& hook = [] { return false; }) const {
    const support::BeneathDir project = testing::open_test_root(root);
    const auto outcome = run_bridge_command(runner, {"run-1", project}, c, hook);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : display_unity_run_failure(outcome.error()));
    return outcome ? *outcome : UnityResult{};
  }
  // The result file as the editor wrote it, members the decoder skips included.
  Value raw(const BridgeCommand& c) const {
    // Goes past the typed decoder, so a test can check members such as "operation" that
    // UnityResult does not carry.
    const auto doc = support::json::parse(testing::read_file(bridge_result_path(root, c.command_id)));
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : Value();
  }
  // Prepares and assembles; the fingerprint after the assembly.
  std::string assembled() {
    // The order is fixed: assembly needs the scene that preparation saved, and it must quote the
    // fingerprint that preparation returned. Both commands write a request document of their own.
    const auto prepared = run(command(BridgeOperation::wyk_prepare, request()));
    const auto done = run(command(BridgeOperation::wyk_assemble, request(),
                                  prepared.data["projectFingerprint"].get<std::string>()));
    EXPECT_EQ(done.status, UnityResultStatus::succeeded);
    return done.data["projectFingerprint"].get<std::string>();
  }
};

// Folds status and first diagnostic into one string, so a comparison with "succeeded" prints the
// cause when it fails. Later diagnostics are not shown.
std::string failure_of(const UnityResult& r) {
  if (r.status == UnityResultStatus::succeeded) return "succeeded";
  return r.diagnostics.empty() ? "failed without a diagnostic" : r.diagnostics[0].code + " " + r.diagnostics[0].message;
}

// Checks the eight signature bytes at the start of a PNG; the image data behind them is not
// decoded.
bool is_png(const fs::path& file) { return testing::read_file(file).starts_with("\x89PNG\r\n\x1a\n"); }

TEST(ProductionEntryStandinTest, PrepareCreatesTheWorkSceneOnce) {
  WorkProject p;
  const auto prepare = p.command(BridgeOperation::wyk_prepare, WorkProject::request());
  const auto r = p.run(prepare);
  ASSERT_EQ(failure_of(r), "succeeded");
  EXPECT_EQ(r.schema_version, 5);
  EXPECT_EQ(r.command_id, prepare.command_id);
  EXPECT_EQ(p.raw(prepare)["operation"], "wyk_prepare");
  EXPECT_EQ(r.changed_paths, std::vector<std::string>{SCENE});
  EXPECT_EQ(r.data["editorVersion"], "2022.3.22f1");
  const std::string fingerprint = r.data["projectFingerprint"].get<std::string>();
  // "v1:" takes 3 characters and the 64 behind it make 67.
  EXPECT_EQ(fingerprint.size(), 67u);
  EXPECT_TRUE(fingerprint.starts_with("v1:")) << fingerprint;
  EXPECT_TRUE(r.data["previews"].empty());  // preparing renders nothing
  EXPECT_FALSE(fs::exists(p.root / ".qor" / "previews" / prepare.command_id));
  // The saved text is kept so that the refused second preparation can be shown to leave the file's
  // content alone.
  const std::string scene = testing::read_file(p.root / SCENE);
  ASSERT_FALSE(scene.empty());

  // A second preparation refuses and leaves the scene as it was.
  const auto again = p.run(p.command(BridgeOperation::wyk_prepare, WorkProject::request()));
  EXPECT_EQ(failure_of(again), "wyk.production.failed InvalidOperationException: Work scene already exists. Use reinspection.");
  EXPECT_TRUE(again.changed_paths.empty());
  EXPECT_EQ(testing::read_file(p.root / SCENE), scene);

  // A scene that cannot be saved is no work scene.
  WorkProject blocked;
  // A directory that is not empty occupies the scene's name with ".tmp" added, and this makes the
  // save fail. No half-made scene may then be left under the real name.
  fs::create_directories(blocked.root / (std::string(SCENE) + ".tmp") / "x");
  const auto unsaved = blocked.run(blocked.command(BridgeOperation::wyk_prepare, WorkProject::request()));
  EXPECT_EQ(failure_of(unsaved), "wyk.production.failed InvalidOperationException: Could not save the work scene.");
  EXPECT_FALSE(fs::exists(blocked.root / SCENE));

  // Without the scene every other operation refuses.
  fs::remove(p.root / SCENE);
  const auto inspect = p.run(p.command(BridgeOperation::wyk_inspect, WorkProject::request()));
  EXPECT_EQ(failure_of(inspect), "wyk.production.failed InvalidOperationException: Preparation has no saved work scene.");
}

TEST(ProductionEntryStandinTest, InspectAssembleAndTheSceneFingerprint) {
  WorkProject p;
  const auto prepared = p.run(p.command(BridgeOperation::wyk_prepare, WorkProject::request()));
  const std::string first = prepared.data["projectFingerprint"].get<std::string>();

  // Inspection observes the candidates and previews each of them; the
  // scene stays as it was.
  const auto inspect = p.command(BridgeOperation::wyk_inspect, WorkProject::request());
  auto r = p.run(inspect);
  ASSERT_EQ(failure_of(r), "succeeded");
  // The fingerprint equals the one from preparation, so inspecting leaves the scene as it was even
  // though it renders previews.
  EXPECT_EQ(r.data["projectFingerprint"], first);
  const std::string folder = ".qor/previews/" + inspect.command_id;
  const Value prefabs = r.data["prefabs"];
  ASSERT_EQ(prefabs.size(), 3u) << prefabs.dump();
  // The columns are source id, path, object name and whether it is an avatar. Bow comes before Hat
  // by its path although the request lists it later, and its upper-case extension still makes it a
  // prefab.
  const std::vector<std::vector<std::string>> expected = {
      {"src-ava", "Assets/Ava/Ava.prefab", "Ava", "true"},
      {"src-hat", "Assets/Hat/Bow.PREFAB", "Bow", "false"},  // ordinal order, any letter case
      {"src-hat", "Assets/Hat/Hat.prefab", "Hat", "false"},
  };
  // A preview is numbered by the prefab's position in the sorted list, so Ava has
  // candidate-000.png and Hat candidate-002.png. The name built here holds for one-digit
  // positions.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prefabs[i]["sourceId"], expected[i][0]);
    EXPECT_EQ(prefabs[i]["path"], expected[i][1]);
    EXPECT_EQ(prefabs[i]["name"], expected[i][2]);
    EXPECT_EQ(prefabs[i]["isAvatar"], expected[i][3] == "true");
    const std::string preview = folder + "/candidate-00" + std::to_string(i) + ".png";
    EXPECT_EQ(prefabs[i]["preview"], preview);
    EXPECT_TRUE(is_png(p.root / preview));
  }
  EXPECT_EQ(prefabs[2]["hasMergeArmature"], true);
  EXPECT_TRUE(r.data["previews"].empty());  // no avatar is owned yet
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.data["faceTracking"]["state"], "no_avatar");

  // An assembly must expect the scene as it is.
  for (const std::string& stale : {std::string(), "v1:" + std::string(64, '0')}) {
    // The first value sends no expectation at all, the second one is well formed but wrong. Both
    // must be refused with the same message, so leaving the fingerprint out is no way around the
    // check.
    SCOPED_TRACE(stale);
    r = p.run(p.command(BridgeOperation::wyk_assemble, WorkProject::request(), stale));
    EXPECT_EQ(failure_of(r), "wyk.production.failed InvalidOperationException: The scene changed. Reinspect and review the plan.");
  }
  // Hat.prefab is among the inspected prefabs but is not an avatar, so being listed in the request
  // is not enough. The fingerprint is the current one, which keeps the stale check from answering
  // first.
  Value no_avatar = WorkProject::request();
  no_avatar["selection"]["avatarPrefab"] = "Assets/Hat/Hat.prefab";
  r = p.run(p.command(BridgeOperation::wyk_assemble, no_avatar, first));
  EXPECT_EQ(failure_of(r), "wyk.production.failed InvalidOperationException: The chosen Avatar is not a valid observed input.");
  // After three refused assemblies a new inspection still reports the first fingerprint, so a
  // refusal changes nothing in the scene.
  EXPECT_EQ(p.run(p.command(BridgeOperation::wyk_inspect, WorkProject::request())).data["projectFingerprint"], first);

  const auto assemble = p.command(BridgeOperation::wyk_assemble, WorkProject::request(), first);
  r = p.run(assemble);
  ASSERT_EQ(failure_of(r), "succeeded");
  // Assembly also writes the ownership record. The hand-off test later reads the avatar's object
  // id from it.
  EXPECT_EQ(r.changed_paths, (std::vector<std::string>{SCENE, "Assets/QOR/Ownership.json"}));
  EXPECT_EQ(r.data["avatarName"], "Ava");
  EXPECT_EQ(r.data["observedSelection"]["avatarPrefab"], "Assets/Ava/Ava.prefab");
  ASSERT_EQ(r.data["instances"].size(), 1u);
  EXPECT_EQ(r.data["instances"][0]["binding"], "merge_armature");
  EXPECT_EQ(r.data["instances"][0]["toggleName"], "Hat");
  EXPECT_EQ(r.data["usedSourceIds"], Value({"src-ava", "src-hat"}));
  const std::string second = r.data["projectFingerprint"].get<std::string>();
  EXPECT_TRUE(second.starts_with("v1:"));
  EXPECT_NE(second, first);  // the saved scene changed
  // The assembly's own previews: the three views of the avatar, no candidates.
  EXPECT_EQ(r.data["previews"].size(), 3u);
  EXPECT_FALSE(fs::exists(p.root / ".qor" / "previews" / assemble.command_id / "candidate-000.png"));

  // The old expectation is stale now; the new one holds.
  r = p.run(p.command(BridgeOperation::wyk_sdk_fix, WorkProject::request(), first));
  EXPECT_EQ(failure_of(r), "wyk.production.failed InvalidOperationException: The scene changed. Reinspect and review the plan.");
  r = p.run(p.command(BridgeOperation::wyk_sdk_fix, WorkProject::request(), second));
  EXPECT_EQ(failure_of(r), "succeeded");
  EXPECT_EQ(r.data["projectFingerprint"], second);
}

// A stand-in inspection of an assembled scene as the result decoder reads
// it, with the editor log's stage lines reaching the log watch.
TEST(ProductionEntryStandinTest, InspectionPreviewsAndStages) {
  WorkProject p;
  p.assembled();
  const auto inspect = p.command(BridgeOperation::wyk_inspect, WorkProject::request());
  // The watch is bound to this command's log and is created before the run starts, so its first
  // stage is the one that holds before the editor has written anything.
  auto watch = new_unity_log_watch(testing::open_test_root(p.root), inspect.command_id, std::nullopt, support::new_system_clock());
  std::vector<UnityLogStage> seen = {watch.stage};
  // The hook reads the log while the editor runs and notes a stage only when it differs from the
  // last one. Quick stages may fall between two polls, so the test asks only for the final stage
  // here and checks the full order in the log text.
  const auto r = p.run(inspect, [&] {
    const auto stage = poll_unity_log(watch).stage;
    if (stage != seen.back()) seen.push_back(stage);
    return false;
  });
  ASSERT_EQ(failure_of(r), "succeeded");
  // The run's last lines, read after the editor ended.
  const auto stage = poll_unity_log(watch).stage;
  if (stage != seen.back()) seen.push_back(stage);
  EXPECT_EQ(seen.back(), UnityLogStage::finishing);
  const std::string log = testing::read_file(unity_log_path(p.root, inspect.command_id));
  const auto at = [&](const char* line) { return log.find(line); };
  EXPECT_LT(at("[QOR] stage=bridge"), at("[QOR] stage=previews"));
  EXPECT_LT(at("[QOR] stage=previews"), at("[QOR] stage=finishing"));
  // find() returns npos, the largest value, for a line that is absent. The comparisons above fail
  // if the bridge or the previews line is missing, but a missing finishing line would pass them,
  // so it needs this check.
  EXPECT_NE(at("[QOR] stage=finishing"), std::string::npos);

  const std::string folder = ".qor/previews/" + inspect.command_id;
  const Value previews = r.data["previews"];
  ASSERT_EQ(previews.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string view = std::vector<std::string>{"front", "side", "back"}[i];
    EXPECT_EQ(previews[i]["view"], view);
    EXPECT_EQ(previews[i]["path"], folder + "/" + view + ".png");
    EXPECT_TRUE(is_png(p.root / folder / (view + ".png"))) << view;
  }
  // On an assembled scene inspection renders the candidates as well as the three views, all into
  // the same folder. Before assembly there were only candidates.
  EXPECT_TRUE(is_png(p.root / folder / "candidate-002.png"));
  EXPECT_EQ(r.data["avatarGlobalObjectId"], r.data["avatars"][0]["globalObjectId"]);
  EXPECT_EQ(r.data["faceTracking"]["state"], "observed");
  EXPECT_EQ(r.data["sdkReview"]["state"], "checked");
  // Decoded again from the file the editor left, byte for byte the same record.
  const auto decoded = parse_unity_result(testing::read_file(bridge_result_path(p.root, inspect.command_id)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, r);
}

TEST(ProductionEntryStandinTest, MaterialsWithoutTheirShader) {
  // Both added materials have a shader reference with file id 0, and Gone.mat is listed twice. It
  // must count once, which gives 2 in the message. Body.mat has no shader line and is not
  // reported. The finding is a diagnostic on a run that still succeeds.
  WorkProject p;
  p.asset("Assets/Hat/Lost.mat", "Material\n  m_Shader: {fileID: 0}\n");
  p.asset("Assets/Ava/Gone.mat", "Material\n  m_Shader: {fileID: 0}\n");
  Value doc = WorkProject::request();
  doc["sources"][1]["assetPaths"].push_back("Assets/Hat/Lost.mat");
  doc["sources"][0]["assetPaths"].push_back("Assets/Ava/Gone.mat");
  doc["sources"][0]["assetPaths"].push_back("Assets/Ava/Gone.mat");
  p.run(p.command(BridgeOperation::wyk_prepare, doc));
  const auto r = p.run(p.command(BridgeOperation::wyk_inspect, doc));
  ASSERT_EQ(failure_of(r), "succeeded");
  EXPECT_EQ(r.data["missingShaderMaterials"], Value({"Assets/Ava/Gone.mat", "Assets/Hat/Lost.mat"}));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "wyk.shaders.missing");
  EXPECT_EQ(r.diagnostics[0].message, "2 materials use a shader that is not in the project.");
}

TEST(ProductionEntryStandinTest, AtMost128CandidatePreviews) {
  // There are 130 prefabs, and previews exist for positions 0 to 127. The last two stay in the
  // list with an empty preview, so the cap limits the rendering and not what is reported.
  WorkProject p;
  Value doc = WorkProject::request();
  Value paths = Value::array();
  for (int i = 0; i < 130; ++i) {
    char name[32];
    // The padding to three digits makes the order by text equal to the order by number, so
    // position 127 is p127. The longest path has 23 characters and fits the buffer with its
    // terminator.
    std::snprintf(name, sizeof name, "Assets/Many/p%03d.prefab", i);
    p.asset(name, "GameObject\n");
    paths.push_back(name);
  }
  doc["sources"] = {{{"sourceId", "src-many"}, {"role", "auto"}, {"assetPaths", paths}}};
  p.run(p.command(BridgeOperation::wyk_prepare, doc));
  const auto inspect = p.command(BridgeOperation::wyk_inspect, doc);
  const auto r = p.run(inspect);
  ASSERT_EQ(failure_of(r), "succeeded");
  const Value prefabs = r.data["prefabs"];
  ASSERT_EQ(prefabs.size(), 130u);
  const std::string folder = ".qor/previews/" + inspect.command_id;
  EXPECT_EQ(prefabs[0]["preview"], folder + "/candidate-000.png");
  EXPECT_EQ(prefabs[127]["preview"], folder + "/candidate-127.png");
  EXPECT_EQ(prefabs[127]["path"], "Assets/Many/p127.prefab");
  EXPECT_EQ(prefabs[128]["preview"], "");
  EXPECT_EQ(prefabs[129]["preview"], "");
  EXPECT_FALSE(fs::exists(p.root / folder / "candidate-128.png"));
}

// Polls every 20 milliseconds and gives up after about 20 seconds. The condition is tested before
// the first wait and may run many times, so it must be free of side effects. The steady clock
// keeps changes to the system time out of the limit.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The open hand-off: an interactive editor on the assembled project answers
// requests of its run only.
TEST(ProductionEntryStandinTest, OpenHandoffReceipts) {
  WorkProject p;
  p.assembled();
  // Takes the id from the first object of the ownership record that the assembly wrote. An
  // unreadable record gives an empty id, and the assertion below stops the test before an editor
  // is started.
  const std::string avatar = [&] {
    const auto owners = support::json::parse(testing::read_file(p.root / "Assets" / "QOR" / "Ownership.json"));
    return owners ? (*owners)["objects"][0]["globalObjectId"].get<std::string>() : std::string();
  }();
  ASSERT_FALSE(avatar.empty());
  const auto host = new_shared_bridge_context();
  const auto pid = host->open_editor(testing::standin_program().string(), p.root);
  ASSERT_TRUE(pid.has_value());
  // Requests are written only after the handshake, when the editor is known to be up on this
  // project. It then keeps running through all the requests below.
  ASSERT_TRUE(
      host->wait_for_editor_handshake(testing::open_test_root(p.root), {30, 0}, {testing::standin_program(), std::nullopt}).has_value());
  const fs::path bridge = bridge_folder(p.root);
  const fs::path receipt = bridge / "wyk-open.result.json";
  // The request is written under another name and then renamed within the folder, so the editor
  // can never pick up a half-written file under the name it watches.
  const auto ask = [&](const std::string& text) {
    std::ofstream(bridge / "wyk-open.pending", std::ios::trunc) << text;
    fs::rename(bridge / "wyk-open.pending", bridge / "wyk-open.json");
  };
  const auto open_request = [](const char* schema, const char* run, const std::string& id) {
    return support::json::write_pretty({{"schemaVersion", schema}, {"runId", run}, {"avatarGlobalObjectId", id}});
  };
  // Removes the receipt after reading it. Otherwise the next call would find the old file at once
  // and take it for the new answer.
  const auto answer = [&] {
    EXPECT_TRUE(eventually([&] { return fs::exists(receipt); }));
    const auto doc = support::json::parse(testing::read_file(receipt));
    fs::remove(receipt);
    return doc ? support::json::write_compact(*doc) : std::string("unreadable");
  };

  // Another run, another version: deleted, never answered.
  for (const auto& text : {open_request("0.1", "run-2", avatar), open_request("0.2", "run-1", avatar)}) {
    ask(text);
    EXPECT_TRUE(eventually([&] { return !fs::exists(bridge / "wyk-open.json"); }));
  }
  // A receipt could still appear after the request is gone, and its absence cannot be waited for.
  // The pause gives a wrong answer time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(fs::exists(receipt));

  // A text that does not parse stays to be tried again.
  ask("{\"schemaVersion\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(fs::exists(bridge / "wyk-open.json"));
  EXPECT_FALSE(fs::exists(receipt));

  // The unreadable request is still in place, and the rename in ask() replaces it. That the valid
  // one is answered shows the editor did not get stuck on the bad text.
  ask(open_request("0.1", "run-1", avatar));
  EXPECT_EQ(answer(), R"({"schemaVersion":"0.1","runId":"run-1","avatarSelected":true,"sdkPanelRequested":true})");
  EXPECT_FALSE(fs::exists(bridge / "wyk-open.json"));
  // The receipt's own pending name must be gone too, so no partial answer is left beside the one
  // that was read.
  EXPECT_FALSE(fs::exists(bridge / "wyk-open.result.json.pending"));
  // This id is well formed but is not that of the owned avatar. Nothing is selected, yet the panel
  // is still asked for, so the two flags are independent.
  ask(open_request("0.1", "run-1", "GlobalObjectId_V1-2-00000000000000000000000000000000-1-0"));
  EXPECT_EQ(answer(), R"({"schemaVersion":"0.1","runId":"run-1","avatarSelected":false,"sdkPanelRequested":true})");
  // The user keeps the scene that is open: nothing is selected or asked for.
  std::ofstream(p.root / ".qor" / "standin" / "interactive.json", std::ios::trunc) << R"({"open":{"declineSave":true}})";
  // The setting is written while the editor is running and takes effect with the next request.
  // Declining still produces a receipt, so the asker is not left waiting.
  ask(open_request("0.1", "run-1", avatar));
  EXPECT_EQ(answer(), R"({"schemaVersion":"0.1","runId":"run-1","avatarSelected":false,"sdkPanelRequested":false})");

  // The quit file ends the editor while the project p still exists. On Linux the /proc entry stays
  // until an ended process has been reaped, so the check covers both the exit and the reaping.
  std::ofstream(p.root / ".qor" / "standin" / "quit") << "";
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
}

}  // namespace
}  // namespace qor::bridge::production_entry_standin_test
