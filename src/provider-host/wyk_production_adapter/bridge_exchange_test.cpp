// The bridge exchange over a real work project, the real adapter and the
// stand-in editor as the line's editor: a line's road through every bridge
// operation and the snapshot and fingerprint operations beside them, the
// production request, the checks of Unity's answer (the stand-in's own
// answers edited after its run), runs that end without an answer, the
// editor lock and preview housekeeping.

#include "provider-host/wyk_production_adapter/bridge_exchange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "provider-host/wyk_production_adapter/bridge_exchange_test_util.h"
#include "support/digest.h"
#include "tests/support/standin_hold.h"
#include "tests/support/temp_dir.h"

namespace qor::host::bridge_exchange_test {
namespace {

namespace fs = std::filesystem;
namespace orch = orchestrator;
using support::json::Value;
using testing::RecordingRelay;
using testing::WorkLine;
using testing::detail_or_empty;

// The real process runner; after each run it may edit the result file the
// editor wrote, and it may cut the time limit short.
class EditingRunner final : public orch::ProcessRunner {
 public:
  // The plain form shares the path below with a cancel test that never fires, so edits and the
  // shortened limit apply to it as well.
  orch::ProcessResult run(const orch::ChildProcessOptions& o) const override {
    return run_with(o, [] { return false; });
  }
  // The caller's options are copied because only the time limit may be replaced; the rest reaches
  // the real runner unchanged.
  orch::ProcessResult run_with(const orch::ChildProcessOptions& o,
                               const std::function<bool()>& cancel) const override {
    auto options = o;
    std::function<void(Value&)> edit;
    {
      // The lock covers only the copying of the settings. Holding it through the child's run would
      // block set_edit until the editor had ended.
      std::lock_guard lock(mutex);
      if (limit) options.time_limit = *limit;
      // The local name hides the member, hence `this->`. The copy also keeps one and the same edit
      // for the whole run if another is set meanwhile.
      edit = this->edit;
    }
    auto ran = orch::SystemProcessRunner().run_with(options, cancel);
    // The argument after "-qorResult" is the path of the result file. Editing it here falls
    // between the editor's exit and the adapter's reading, so the adapter meets the altered answer
    // as if Unity had written it.
    const auto at = std::ranges::find(o.args, std::string("-qorResult"));
    if (edit && at != o.args.end() && at + 1 != o.args.end()) {
      const fs::path result(*(at + 1));
      // A text that does not parse is left as it stands, so a run without a usable answer stays
      // one.
      if (auto doc = support::json::parse(test_support::read_file(result))) {
        edit(*doc);
        test_support::write_file(result, support::json::write_pretty(*doc));
      }
    }
    // The process result is returned as it came; an edit shows only through the file.
    return ran;
  }
  // Passing nullptr stores an empty function, which switches editing off for the runs that follow.
  void set_edit(std::function<void(Value&)> e) {
    std::lock_guard lock(mutex);
    edit = std::move(e);
  }

  // Mutable because the runner interface is const, yet reading the settings has to take the lock.
  mutable std::mutex mutex;
  std::function<void(Value&)> edit;
  // While empty, the time limit asked for by the adapter stays in force.
  std::optional<orch::RunDuration> limit;
};

// Replaces the process runner alone; the other members keep their defaults.
WykAdapterSystem system_with(std::shared_ptr<const orch::ProcessRunner> runner) {
  WykAdapterSystem system;
  system.process_runner = std::move(runner);
  return system;
}

// The outfit belongs to the line's second source, so a fit matches it only when it carries that
// source's id.
orch::AssemblySelection shirt_selection(const WorkLine& w) {
  return {"Assets/Avatar/Avatar.prefab",
          {{w.line.sources[1].source_id, "Assets/Shirt/Shirt.prefab", orch::BindingMode::merge_armature, "", "Shirt",
            true}}};
}

// Only the height varies; rotation is the identity and scale is one. The y value therefore tells
// which fit ended up in a request.
orch::FitObject fit_object(const std::string& path, double y) { return {path, {0, y, 0}, {0, 0, 0, 1}, {1, 1, 1}}; }

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. Matching respects letter case: "AVATAR" leaves the role "avatar" alone.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The production request of the road's assembly, byte for byte.
constexpr std::string_view kAssemblyPlan = R"({
  "schemaVersion": "0.1",
  "runId": "run-1",
  "sources": [
    {
      "sourceId": "AVATAR",
      "role": "avatar",
      "assetPaths": [
        "Assets/Avatar",
        "Assets/Avatar/Avatar.prefab"
      ]
    },
    {
      "sourceId": "OUTFIT",
      "role": "outfit",
      "assetPaths": [
        "Assets/A/b.mat",
        "Assets/A/c.mat",
        "Assets/Shirt/Shirt.prefab"
      ]
    }
  ],
  "selection": {
    "avatarPrefab": "Assets/Avatar/Avatar.prefab",
    "outfits": [
      {
        "sourceId": "OUTFIT",
        "prefabPath": "Assets/Shirt/Shirt.prefab",
        "mode": "merge_armature",
        "bone": "",
        "toggleName": "Shirt",
        "active": true,
        "fit": {
          "objects": [
            {
              "path": "",
              "localPosition": {
                "x": 0.0,
                "y": 0.5,
                "z": 0.0
              },
              "localRotation": {
                "x": 0.0,
                "y": 0.0,
                "z": 0.0,
                "w": 1.0
              },
              "localScale": {
                "x": 1.0,
                "y": 1.0,
                "z": 1.0
              }
            }
          ]
        }
      }
    ]
  }
})";

// One line goes through all the operations, each building on the project state the former left.
// The adapter does not update the line, so the test copies prefabs and fingerprints from each
// outcome into it where the next step needs them; the order of the blocks cannot be changed
// freely.
TEST(BridgeExchange, LineRoad) {
  WorkLine w;
  RecordingRelay relay("inspect");

  // First inspection: no work scene yet, so Unity prepares it.
  auto prepared = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_TRUE(prepared) << detail_or_empty(prepared.error());
  // One inspection is one command, so its id can be taken as the last in the list.
  ASSERT_EQ(w.command_ids().size(), 1u);
  std::string id = w.command_ids().back();
  EXPECT_TRUE(id.starts_with("run-1-"));
  Value command = w.request_of(id);
  EXPECT_EQ(command["schemaVersion"], 5);
  EXPECT_EQ(command["operation"], "wyk_prepare");
  EXPECT_EQ(command["projectId"], "run-1");
  // Preparation creates the scene and is therefore no dry run, yet it has no earlier fingerprint
  // to expect.
  EXPECT_EQ(command["dryRun"], false);
  EXPECT_FALSE(command.contains("expectedProjectFingerprint"));
  EXPECT_EQ(command["payload"]["planRef"], ".qor/bridge/" + id + ".wyk-plan.json");
  // Hashes the file as found on disk, which shows that the written bytes are the hashed ones.
  EXPECT_EQ(command["payload"]["planHash"], support::sha256_hex(w.plan_text_of(id)));
  EXPECT_TRUE(fs::is_regular_file(w.root() / "Assets/QOR/Production.unity"));
  EXPECT_FALSE(relay.reports.empty());
  EXPECT_TRUE(prepared->project_fingerprint.starts_with("v1:"));
  EXPECT_EQ(prepared->editor_version, "2022.3.22f1");
  ASSERT_EQ(prepared->prefabs.size(), 2u);
  EXPECT_TRUE(prepared->prefabs[0].is_avatar);
  // The outcome's facts: the answer's data, the installed packages (the
  // entry without a version left out), the diagnostics and two fixed words.
  std::vector<std::string> keys;
  for (const auto& [key, value] : prepared->facts.items()) keys.push_back(key);
  // Comparing the keys as a list checks their order along with their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"facts", "packageVersions", "diagnostics", "officialSdkChecks",
                                            "visualReview"}));
  EXPECT_EQ(prepared->facts["packageVersions"],
            Value({{"com.vrchat.avatars", "3.7.0"}, {"nadena.dev.modular-avatar", "1.10.0"}}));
  EXPECT_EQ(prepared->facts["officialSdkChecks"], "not_run");
  EXPECT_EQ(prepared->facts["visualReview"], "pending");
  EXPECT_TRUE(prepared->facts["facts"]["observedSelection"].is_null());  // the empty selection
  // b.mat has lost its shader and needs a package the project lacks.
  const Value diagnostics = prepared->facts["diagnostics"];
  EXPECT_TRUE(std::ranges::any_of(diagnostics, [](const Value& d) { return d["code"] == "wyk.package.guide"; }))
      << diagnostics.dump();

  // Reinspection with the scene: a dry run, still without a fingerprint to expect.
  auto inspected = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_TRUE(inspected) << detail_or_empty(inspected.error());
  id = w.command_ids().back();
  command = w.request_of(id);
  // The same adapter call now picks the other operation, because the work scene exists.
  EXPECT_EQ(command["operation"], "wyk_inspect");
  EXPECT_EQ(command["dryRun"], true);
  EXPECT_FALSE(command.contains("expectedProjectFingerprint"));
  // An optional member that was not asked for is absent from the text, not written as null.
  EXPECT_EQ(w.plan_text_of(id).find("applyTarget"), std::string::npos);
  // Assembly sends the line's fingerprint, so it has to be the one of the project as last
  // inspected.
  w.line.prefabs = inspected->prefabs;
  w.line.unity_fingerprint = inspected->project_fingerprint;
  // Taken before anything writes into the scene, for comparison once the snapshot is restored.
  const std::string scene_before = test_support::read_file(w.root() / "Assets/QOR/Production.unity");

  // Protect the prepared project.
  auto snapshot = w.adapter->protect_project(w.line);
  ASSERT_TRUE(snapshot) << detail_or_empty(snapshot.error());
  EXPECT_TRUE(snapshot->starts_with("n3-"));
  EXPECT_TRUE(fs::is_regular_file(w.root() / ".qor/snapshots" / *snapshot / "manifest.json"));

  // Assemble: the first fit of the outfit's source goes with it.
  const std::string outfit = w.line.sources[1].source_id;
  // Height 9 belongs to a source with no outfit here and height 2 to a second fit of the right
  // source. The expected request holds 0.5, so both the matching and the choice of the first are
  // covered.
  const std::vector<orch::GarmentFit> fits = {{"elsewhere", {fit_object("", 9)}},
                                              {outfit, {fit_object("", 0.5)}},
                                              {outfit, {fit_object("Sleeve", 2)}}};
  auto assembled = w.adapter->assemble(w.line, shirt_selection(w), fits, relay);
  ASSERT_TRUE(assembled) << detail_or_empty(assembled.error());
  id = w.command_ids().back();
  command = w.request_of(id);
  EXPECT_EQ(command["operation"], "wyk_assemble");
  EXPECT_EQ(command["dryRun"], false);
  EXPECT_EQ(command["expectedProjectFingerprint"], w.line.unity_fingerprint);
  std::string golden(kAssemblyPlan);
  // The source ids come from the work line, so the expected text carries markers that are filled
  // in here.
  replace_all(golden, "AVATAR", w.line.sources[0].source_id);
  replace_all(golden, "OUTFIT", outfit);
  EXPECT_EQ(w.plan_text_of(id), golden);
  // Hashing the expected text rather than the file ties the command to the exact bytes spelled out
  // above.
  EXPECT_EQ(command["payload"]["planHash"], support::sha256_hex(golden));
  const Value observed = assembled->facts["facts"]["observedSelection"];
  ASSERT_TRUE(observed.is_object()) << assembled->facts.dump();
  EXPECT_EQ(observed["avatarPrefab"], "Assets/Avatar/Avatar.prefab");
  // The editor writes each observed outfit with its `fit`; the facts keep
  // the observations as selections, which the line's later readers decode.
  EXPECT_TRUE(codec::decode<orch::AssemblySelection>(observed)) << observed.dump();
  // Asserted ahead of the loop, which would check nothing if the list were empty.
  ASSERT_EQ(assembled->facts["facts"]["avatars"].size(), 1u);
  for (const auto& avatar : assembled->facts["facts"]["avatars"]) {
    EXPECT_TRUE(codec::decode<orch::AssemblySelection>(avatar["observedSelection"])) << avatar.dump();
  }
  // The line still holds the fingerprint from before the assembly, so a difference shows that the
  // changed scene is reflected.
  EXPECT_NE(assembled->project_fingerprint, w.line.unity_fingerprint);
  EXPECT_EQ(assembled->facts["facts"]["previews"].size(), 3u);

  // SDK fixes and the face-tracking patch write into the assembled scene.
  w.line.unity_fingerprint = assembled->project_fingerprint;
  auto fixed = w.adapter->run_sdk_fixes(w.line, {"fix-b", "fix-a"}, relay);
  ASSERT_TRUE(fixed) << detail_or_empty(fixed.error());
  id = w.command_ids().back();
  EXPECT_EQ(w.request_of(id)["operation"], "wyk_sdk_fix");
  EXPECT_EQ(w.request_of(id)["expectedProjectFingerprint"], w.line.unity_fingerprint);
  // The fixes are passed out of alphabetical order on purpose of the check: they must reach Unity
  // in the order given, unsorted.
  EXPECT_EQ((*support::json::parse(w.plan_text_of(id)))["sdkFixes"], Value({"fix-b", "fix-a"}));
  w.line.unity_fingerprint = fixed->project_fingerprint;
  test_support::write_file(w.root() / ".qor/standin/interactive.json", R"({"ftPatch": {"end": "finish"}})");
  // The patch addresses the avatar by the id that the assembly reported, so it needs the assembled
  // scene.
  const std::string avatar_id = assembled->facts["facts"]["avatarGlobalObjectId"].get<std::string>();
  auto patched = w.adapter->apply_face_tracking_patch(w.line, {"m1", avatar_id, true}, relay);
  ASSERT_TRUE(patched) << detail_or_empty(patched.error());
  id = w.command_ids().back();
  EXPECT_EQ(w.request_of(id)["operation"], "wyk_ft_patch");
  EXPECT_EQ((*support::json::parse(w.plan_text_of(id)))["faceTrackingPatch"],
            Value({{"menuId", "m1"}, {"avatarGlobalObjectId", avatar_id}, {"confirmTrustedCode", true}}));
  EXPECT_TRUE(fs::is_regular_file(w.root() / "ProjectSettings/QOR.FaceTracking.json"));

  // The project's own fingerprints, current and older form.
  auto current = w.adapter->project_fingerprint(w.line.project_root);
  auto older = w.adapter->project_fingerprint_v1(w.line.project_root);
  ASSERT_TRUE(current && older);
  // The prefixes tell the two forms apart, so a value of one form cannot equal a value of the
  // other.
  EXPECT_TRUE(current->starts_with("qor-project-tree-v2:"));
  EXPECT_TRUE(older->starts_with("sha256:"));

  // Back to the protected project, then the turntable.
  ASSERT_TRUE(w.adapter->restore_snapshot(w.line, *snapshot));
  // Assembly, fixes and patch have all run since the text was taken; equal bytes show that the
  // snapshot undid their effect on the scene.
  EXPECT_EQ(test_support::read_file(w.root() / "Assets/QOR/Production.unity"), scene_before);
  EXPECT_NE(w.adapter->project_fingerprint(w.line.project_root).value_or(""), *current);
  auto baked = w.adapter->bake_turntable(w.line, relay);
  ASSERT_TRUE(baked) << detail_or_empty(baked.error());
  EXPECT_EQ(w.request_of(w.command_ids().back())["operation"], "wyk_turntable");
  // The line does hold a fingerprint by now, and it dates from before the restore. A turntable
  // does not write the scene, so none is sent.
  EXPECT_FALSE(w.request_of(w.command_ids().back()).contains("expectedProjectFingerprint"));
  EXPECT_EQ(baked->facts["facts"]["turntable"]["frames"], 60);

  // A source removed from the library: the drift check refuses before Unity starts.
  const std::size_t runs = w.editor_runs();
  fs::remove(w.outfit_copy.stored_path);
  auto drifted = w.adapter->assemble(w.line, shirt_selection(w), fits, relay);
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error().code, "qor.wyk_production.source_missing");
  EXPECT_EQ(w.editor_runs(), runs);
}

// Checks the building functions by themselves, on a line made up in memory, without a project or
// an editor.
TEST(BridgeExchange, ProductionRequestMembers) {
  orch::ProductionRun run;
  run.run_id = "r";
  run.sources = {{"s1", orch::SourceRole::auto_, "n", "i", "h", {"Assets/A/b.mat", "Assets/A/c.mat"}},
                 {"s2", orch::SourceRole::dependency, "n", "i", "h", {}}};
  // Collects the names in document order, so the comparisons below also fix the order in which
  // members are written.
  const auto member_names = [](const Value& doc) {
    std::vector<std::string> names;
    for (const auto& [key, value] : doc.items()) names.push_back(key);
    return names;
  };
  // Nothing optional: exactly four members, no selection.
  const Value bare = build_production_request(run, {bridge::BridgeOperation::wyk_turntable});
  EXPECT_EQ(member_names(bare), (std::vector<std::string>{"schemaVersion", "runId", "sources", "selection"}));
  EXPECT_TRUE(bare["selection"].is_null());
  EXPECT_EQ(bare["sources"][0], Value({{"sourceId", "s1"}, {"role", "auto"}, {"assetPaths", {"Assets/A/b.mat", "Assets/A/c.mat"}}}));
  EXPECT_EQ(bare["sources"][1]["role"], "dependency");
  // Fits without a selection are not sent.
  const std::vector<orch::GarmentFit> fits = {{"s1", {fit_object("", 1)}}};
  // The fit names an existing source, yet there is no outfit to attach it to, so the selection
  // stays null.
  EXPECT_TRUE(build_production_request(run, {bridge::BridgeOperation::wyk_assemble, nullptr, fits})["selection"]
                  .is_null());

  // Everything: an outfit without a fit gets no member `fit`.
  const orch::AssemblySelection selection{"Assets/Av.prefab",
                                          {{"s1", "Assets/O.prefab", orch::BindingMode::attach_to_bone, "Hips", "", false},
                                           {"s2", "Assets/P.prefab", orch::BindingMode::merge_armature, "", "", true}}};
  // The absent avatar key is the second member; it appears in the request as an explicit null, as
  // checked further down.
  const orch::RecipeApplyTarget target{"GlobalObjectId_V1-2-a-1-0", std::nullopt, {"s1"}};
  const std::vector<std::string> fixes = {"fix-b", "fix-a"};
  const orch::FaceTrackingPatch patch{"m1", "GlobalObjectId_V1-2-a-1-0", true};
  // The request only points to these locals, which therefore have to outlive the call that builds
  // the plan.
  BridgeExchangeRequest full{bridge::BridgeOperation::wyk_assemble, &selection, fits, &target, &fixes, &patch};
  const Value plan = build_production_request(run, full);
  EXPECT_EQ(member_names(plan), (std::vector<std::string>{"schemaVersion", "runId", "sources", "selection",
                                                          "applyTarget", "sdkFixes", "faceTrackingPatch"}));
  // Only source s1 has a fit. The outfit of s2 gets no member at all rather than an empty one.
  EXPECT_TRUE(plan["selection"]["outfits"][0].contains("fit"));
  EXPECT_FALSE(plan["selection"]["outfits"][1].contains("fit"));
  EXPECT_EQ(plan["applyTarget"],
            Value({{"avatarGlobalObjectId", "GlobalObjectId_V1-2-a-1-0"}, {"newAvatarKey", nullptr}, {"writeSourceIds", {"s1"}}}));
  EXPECT_EQ(plan["sdkFixes"], Value({"fix-b", "fix-a"}));
  EXPECT_EQ(plan["faceTrackingPatch"],
            Value({{"menuId", "m1"}, {"avatarGlobalObjectId", "GlobalObjectId_V1-2-a-1-0"}, {"confirmTrustedCode", true}}));

  // The import lines preparation expects: the two files and their folder.
  EXPECT_EQ(expected_import_count(run.sources), 3u);
  // b.mat is already listed by the first source, and "Assets/B" is both listed and a parent of
  // d.mat. Each counts once, so 3 new names join the former 3.
  run.sources[1].asset_paths = {"Assets/A/b.mat", "Assets/B/C/d.mat", "Assets/B"};
  EXPECT_EQ(expected_import_count(run.sources), 6u);  // + B/C/d.mat, B/C, B
  EXPECT_EQ(expected_import_count({}), 0u);

  // A null process runner will do here, as the configuration is built and read but never run.
  const bridge::BridgeRunner config = new_bridge_exchange_config({"/e/Unity", "2022.3.22f1"}, nullptr);
  EXPECT_EQ(config.editor_path, "/e/Unity");
  EXPECT_EQ(config.time_limit.seconds, 1200u);
  EXPECT_FALSE(config.production);
}

// The code is given without its common prefix. For the detail, an empty text differs from nullptr:
// it demands that the detail be empty.
struct AnswerCase {
  const char* name;
  std::function<void(Value& result)> edit;
  const char* code;    // nullptr: the exchange succeeds
  const char* detail;  // nullptr: any detail
};

TEST(BridgeExchange, AnswerChecks) {
  // The test keeps a handle on the runner it gives to the adapter, so it can change the edit
  // between runs.
  auto runner = std::make_shared<EditingRunner>();
  WorkLine w(system_with(runner));
  RecordingRelay relay;
  // With the scene in place every later call is a wyk_inspect, which is why the case for a wrong
  // operation can use wyk_prepare.
  ASSERT_TRUE(w.adapter->inspect_in_unity(w.line, relay));  // prepares the scene

  // Each outfit carries a `fit`, as the editor writes it, so the accepted cases also depend on its
  // removal before decoding.
  const auto outfits = [](std::size_t n) {
    Value list = Value::array();
    for (std::size_t i = 0; i < n; ++i)
      list.push_back({{"sourceId", "s" + std::to_string(i)}, {"prefabPath", "Assets/O.prefab"}, {"mode", "merge_armature"},
                      {"bone", ""}, {"toggleName", ""}, {"active", true}, {"fit", {{"objects", Value::array()}}}});
    return list;
  };
  // Two entries are used again by position after the loop: 16 for the previews left out and 18 for
  // the shader paths. Inserting or removing a case before them means changing those numbers.
  const std::vector<AnswerCase> cases = {
      {"version 4", [](Value& r) { r["schemaVersion"] = 4; }, "receipt_invalid", "Bridge returned another command/version."},
      {"other command", [](Value& r) { r["commandId"] = "run-1-other"; }, "receipt_invalid",
       "Bridge returned another command/version."},
      {"failed, no diagnostics",
       [](Value& r) {
         // The diagnostics are emptied along with the status, since any message left in them would
         // become the detail.
         r["status"] = "failed";
         r["diagnostics"] = Value::array();
       },
       "bridge_failed", ""},
      {"rejected, two diagnostics",
       [](Value& r) {
         r["status"] = "rejected";
         // One error and one warning: the detail joins both messages, so severity plays no part in
         // it.
         r["diagnostics"] = {{{"code", "a.b"}, {"severity", "error"}, {"message", "first"}},
                             {{"code", "a.c"}, {"severity", "warning"}, {"message", "second"}}};
       },
       "bridge_failed", "first\nsecond"},
      {"no operation", [](Value& r) { r.erase("operation"); }, "receipt_invalid", "Bridge returned another operation."},
      {"other operation", [](Value& r) { r["operation"] = "wyk_prepare"; }, "receipt_invalid",
       "Bridge returned another operation."},
      {"facts break the contract", [](Value& r) { r["data"]["faceTracking"] = Value::object(); }, "receipt_invalid",
       "Invalid face tracking facts."},
      {"prefabs not a list", [](Value& r) { r["data"]["prefabs"] = 5; }, "receipt_invalid", nullptr},
      {"prefabs absent", [](Value& r) { r["data"].erase("prefabs"); }, "receipt_invalid", nullptr},
      {"empty fingerprint", [](Value& r) { r["data"]["projectFingerprint"] = ""; }, "receipt_invalid",
       "Missing project fingerprint."},
      {"editor version not text", [](Value& r) { r["data"]["editorVersion"] = 5; }, "receipt_invalid",
       "Missing actual Editor version."},
      {"empty editor version", [](Value& r) { r["data"]["editorVersion"] = ""; }, nullptr, nullptr},
      {"65 outfits",
       [&](Value& r) { r["data"]["observedSelection"] = {{"avatarPrefab", "Assets/Av.prefab"}, {"outfits", outfits(65)}}; },
       "receipt_invalid", "Invalid observed scene selection."},
      {"no avatar",
       [&](Value& r) { r["data"]["observedSelection"] = {{"avatarPrefab", ""}, {"outfits", outfits(1)}}; },
       "receipt_invalid", "Invalid observed scene selection."},
      {"selection unreadable",
       [&](Value& r) { r["data"]["observedSelection"] = {{"avatarPrefab", "Assets/Av.prefab"}, {"outfits", 3}}; },
       "receipt_invalid", nullptr},
      {"64 outfits",
       [&](Value& r) { r["data"]["observedSelection"] = {{"avatarPrefab", "Assets/Av.prefab"}, {"outfits", outfits(64)}}; },
       nullptr, nullptr},
      {"previews left out",
       [](Value& r) {
         // The folder is built from the answer's own command id, so the paths belong to this
         // command and only the files are absent. That leads to a warning, where the next case,
         // with a foreign folder, is an error.
         const std::string folder = ".qor/previews/" + r["commandId"].get<std::string>() + "/";
         r["data"]["previews"] = {{{"view", "front"}, {"path", folder + "gone-f.png"}},
                                  {{"view", "side"}, {"path", folder + "gone-s.png"}},
                                  {{"view", "back"}, {"path", folder + "gone-b.png"}}};
       },
       nullptr, nullptr},
      {"preview of another command",
       [](Value& r) { r["data"]["previews"] = {{{"view", "front"}, {"path", ".qor/previews/other/f.png"}}}; },
       "receipt_invalid", nullptr},
      {"shader paths unsafe or not materials",
       [](Value& r) { r["data"]["missingShaderMaterials"] = {"../b.mat", "Assets/A/b.txt", 5, "Assets/A/B.MAT"}; },
       nullptr, nullptr},
  };
  // All cases share one project. The edit alters nothing but the answer of its own run, so one
  // case does not spoil the next.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    runner->set_edit(c.edit);
    auto outcome = w.adapter->inspect_in_unity(w.line, relay);
    // A null code marks an answer that must be accepted; what it came back as is examined after
    // the loop for some of them.
    if (c.code == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().code << " " << detail_or_empty(outcome.error());
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, std::string("qor.wyk_production.") + c.code);
    // Where no text is given, the wording is left open and only the presence of a detail is
    // required.
    if (c.detail != nullptr) EXPECT_EQ(detail_or_empty(outcome.error()), c.detail);
    else EXPECT_FALSE(detail_or_empty(outcome.error()).empty());
  }

  // What the accepted answers came back as.
  const auto answer = [&](std::function<void(Value&)> edit) {
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and an empty outcome returned.
    runner->set_edit(std::move(edit));
    auto outcome = w.adapter->inspect_in_unity(w.line, relay);
    EXPECT_TRUE(outcome);
    return outcome.value_or(orch::UnityExchangeOutcome{});
  };
  EXPECT_EQ(answer([](Value& r) { r["data"]["editorVersion"] = ""; }).editor_version, "");
  const Value left_out = answer(cases[16].edit).facts["diagnostics"];
  const auto warnings = std::ranges::count_if(left_out, [](const Value& d) { return d["code"] == "wyk.preview.failed"; });
  // Three images are absent but one warning covers them all, with the count in its text.
  EXPECT_EQ(warnings, 1);
  // After the answer's own diagnostics, before the package guides.
  EXPECT_EQ(*std::ranges::find(left_out, "wyk.preview.failed", [](const Value& d) { return d["code"]; }),
            Value({{"code", "wyk.preview.failed"}, {"severity", "warning"},
                                    {"message", "3 preview images were left out because their files are missing or too large."}}));
  // An upper-case extension still names a material; the unsafe ones are not read.
  test_support::write_file(w.root() / "Assets/A/B.MAT", "%YAML 1.1\nMaterial:\n  _lilToonVersion\n");
  // The edit replaces the whole list of materials, so the single guide can only come from the file
  // just written; the other three entries are skipped.
  const Value guided = answer(cases[18].edit).facts["diagnostics"];
  EXPECT_EQ(std::ranges::count_if(guided, [](const Value& d) { return d["code"] == "wyk.package.guide"; }), 1);

  // The installed packages' lock must be an object.
  runner->set_edit(nullptr);
  test_support::write_file(w.root() / "Packages/vpm-manifest.json", R"({"locked": []})");
  auto no_lock = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_FALSE(no_lock);
  // A list in place of the object parses well and is refused for its shape; the broken text
  // further down already fails in the parser, under the same code.
  EXPECT_EQ(detail_or_empty(no_lock.error()), "Installed VPM lock is missing.");
  test_support::write_file(w.root() / "Packages/vpm-manifest.json", "{");
  EXPECT_EQ(w.adapter->inspect_in_unity(w.line, relay).error().code, "qor.wyk_production.receipt_invalid");
}

// Five runs that yield no result: two that stop during import, one without a licence, one that
// hangs and one that is cancelled. Each must end in an error that tells the cause.
TEST(BridgeExchange, RunsWithoutAnAnswer) {
  auto runner = std::make_shared<EditingRunner>();
  WorkLine w(system_with(runner));
  // Preparation in the "inspect" step expects one import line per asset
  // path and folder of the sources (7 here); any other step expects none.
  // The editor ends only once the second import line has been reported.
  for (const char* step : {"inspect", "source-import"}) {
    // The step is part of the name, so releasing the hold of the first round cannot let the second
    // round's editor go early.
    const test_support::StandinHold reported(w.lib.dir.path() / (std::string("reported-") + step));
    w.scenario({{"log", {{{"line", "Start importing Assets/A/b.mat"}}, {{"line", "Start importing Assets/A/c.mat"}}}},
                {"holds", Value::array({support::json::parse(reported.entry("exit")).value()})},
                {"exitCode", 1}});
    RecordingRelay importing(step);
    // The release comes from the report itself. Were the editor free to exit, it could be gone
    // before the log watch had read the second line, and the outcome would depend on timing.
    importing.on_report = [&](const orch::UnityProgress& p) {
      if (p.stage == orch::UnityStage::importing && p.current == 2u) reported.release();
    };
    auto missing = w.adapter->inspect_in_unity(w.line, importing);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "qor.wyk_production.bridge_failed");
    const auto seen = std::ranges::find_if(importing.reports, [](const orch::UnityProgress& p) {
      return p.stage == orch::UnityStage::importing && p.current == 2u;
    });
    ASSERT_NE(seen, importing.reports.end()) << step;
    // The sources list five paths: Assets/Avatar, its prefab, b.mat, c.mat and Shirt.prefab. The
    // folders Assets/A and Assets/Shirt bring the total to 7; Assets itself is not counted.
    EXPECT_EQ(seen->total, std::string(step) == "inspect" ? std::optional<std::uint32_t>(7) : std::nullopt);
  }

  RecordingRelay relay;
  // An unlicensed editor says so in its log and writes nothing.
  w.scenario({{"log", {{{"line", "No valid Unity Editor license found"}}, {{"line", "x.cs(1,1): error CS0246: y"}}}},
              {"exitCode", 1}});
  auto unlicensed = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_FALSE(unlicensed);
  // The log holds a compiler error as well, and the licence message still decides the code.
  EXPECT_EQ(unlicensed.error().code, "qor.wyk_production.unity_license_unavailable");
  EXPECT_FALSE(fs::exists(w.root() / "Temp/UnityLockfile"));  // the editor's lock file is cleaned up

  // A hung editor is stopped at the time limit (cut short here).
  w.scenario({{"sleepMs", 60000}});
  // One second against an editor that sleeps for sixty, so the limit is what ends the run.
  runner->limit = orch::RunDuration{1, 0};
  auto hung = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, "qor.wyk_production.bridge_failed");
  EXPECT_EQ(detail_or_empty(hung.error()), "Unity did not finish within the budget");

  // The line's cancel request stops the editor.
  runner->limit.reset();
  // The editor would still sleep as before. With the short limit lifted, the cancel request is
  // what stops it.
  relay.cancel = true;
  auto cancelled = w.adapter->bake_turntable(w.line, relay);
  ASSERT_FALSE(cancelled);
  // Cancelling is reported under the task's own code and not as a failure of the production.
  EXPECT_EQ(cancelled.error().code, "qor.task.cancelled");
  // Each failed run left its production request behind.
  EXPECT_EQ(w.command_ids().size(), 5u);
}

TEST(BridgeExchange, EditorLockAndPreviewHousekeeping) {
  WorkLine w;
  RecordingRelay relay;
  // Held by a running editor: refused before anything is written.
  const fs::path lock = w.root() / "Temp/UnityLockfile";
  // The file by itself does not mean an open project; what counts is that someone holds a lock on
  // it, which the next lines arrange.
  test_support::write_file(lock, "");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // flock ties the lock to this open file, so the adapter's own opening of it conflicts even
  // within one process. LOCK_NB makes the test fail at once rather than wait.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto refused = w.adapter->inspect_in_unity(w.line, relay);
  ::close(fd);
  // Closing the descriptor gave up the lock but left the file, which is the stale lock that the
  // second part starts from.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.wyk_production.project_open");
  EXPECT_EQ(detail_or_empty(refused.error()), "Close this project's Unity Editor, then reinspect before production.");
  // No request was written, which shows that the refusal comes before the exchange leaves anything
  // in the project.
  EXPECT_TRUE(w.command_ids().empty());
  EXPECT_EQ(w.editor_runs(), 0u);

  // Left behind by an editor that is gone: removed, and the exchange runs.
  // Preview folders the line no longer references go; linked folders,
  // plain files and referenced folders stay.
  const fs::path previews = w.root() / ".qor/previews";
  test_support::write_file(previews / "old/front.png", "x");
  test_support::write_file(previews / "kept/front.png", "x");
  test_support::write_file(previews / "candidates/c.png", "x");
  test_support::write_file(previews / "note.txt", "x");
  test_support::write_file(w.lib.dir.path() / "outside/keep.png", "x");
  // The link sits among the preview folders but leads out of the project, and no preview refers to
  // it.
  fs::create_symlink(w.lib.dir.path() / "outside", previews / "linked");
  // The line refers to preview folders in two ways, and each is covered: "kept" through the stored
  // result here and "candidates" through a prefab's preview on the next line.
  w.line.result = Value{{"facts", {{"previews", {{{"view", "front"}, {"path", ".qor/previews/kept/front.png"}}}}}}};
  w.line.prefabs = {{"s", "Assets/P.prefab", "P", false, false, false, false, {}, ".qor/previews/candidates/c.png"}};
  auto prepared = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_TRUE(prepared) << detail_or_empty(prepared.error());
  EXPECT_FALSE(fs::exists(previews / "old"));
  EXPECT_TRUE(fs::exists(previews / "kept/front.png"));
  EXPECT_TRUE(fs::exists(previews / "candidates/c.png"));
  EXPECT_TRUE(fs::exists(previews / "note.txt"));
  EXPECT_TRUE(fs::is_symlink(previews / "linked"));
  // Would fail if the clean-up had followed the link and emptied the folder behind it.
  EXPECT_TRUE(fs::exists(w.lib.dir.path() / "outside/keep.png"));
  // One run in total, since the refused attempt never got as far as the editor.
  EXPECT_EQ(w.editor_runs(), 1u);

  // The next exchange keeps only what the line references, plus its own folder.
  w.line.result = nullptr;
  w.line.prefabs.clear();
  auto inspected = w.adapter->inspect_in_unity(w.line, relay);
  ASSERT_TRUE(inspected) << detail_or_empty(inspected.error());
  EXPECT_FALSE(fs::exists(previews / "kept"));
  // This folder is not referenced by the line either. It survives because the clean-up comes
  // before the run that creates it.
  EXPECT_TRUE(fs::is_directory(previews / w.command_ids().back()));
  EXPECT_TRUE(fs::is_symlink(previews / "linked"));
}

}  // namespace
}  // namespace qor::host::bridge_exchange_test
