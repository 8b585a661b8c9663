// The records that cross the production port as the provider writes them,
// the line progress object, and the scripted fake port the line tests use.

#include "orchestrator/wyk_production/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "orchestrator/wyk_production/line_progress.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::orchestrator::wyk_production_port_test {
namespace {

// Compares the JSON of bridge and progress records as whole texts, so a renamed key, a changed key
// order or an extra member fails a test. Then it drives the fake port: an answer queued in
// `script` is used first, a built-in fallback follows, and calls land in a log that the tests read
// back by position. That makes the order of the port calls part of what the fake port tests
// assert.
TEST(PortRecords, BridgePayloadEncodings) {
  EXPECT_EQ(codec::encode_text(FaceTrackingPatch{"m1", "GlobalObjectId_V1-2-abc", true}),
            R"({"menuId":"m1","avatarGlobalObjectId":"GlobalObjectId_V1-2-abc","confirmTrustedCode":true})");
  // An absent key is written as null and an empty list as [], so both members stay in the object.
  EXPECT_EQ(codec::encode_text(RecipeApplyTarget{"g1", std::nullopt, {}}),
            R"({"avatarGlobalObjectId":"g1","newAvatarKey":null,"writeSourceIds":[]})");
  // The source ids keep the caller's order: "s2" stays ahead of "s1".
  EXPECT_EQ(codec::encode_text(RecipeApplyTarget{"g1", "recipe-0123456789abcdef01234567", {"s2", "s1"}}),
            R"({"avatarGlobalObjectId":"g1","newAvatarKey":"recipe-0123456789abcdef01234567","writeSourceIds":["s2","s1"]})");
}

TEST(PortRecords, ProductionSourceWireMembers) {
  // The last two values are the file location and archive entry, which have no wire member.
  ProductionSource source{"cpy-1-0123456789abcdef01234567", "item-1", "Avatar", "Pkg/Body.unitypackage",
                          {"booth:1", "booth:2"}, "/warehouse/a.zip", "Pkg\\Body.unitypackage"};
  const std::string wire =
      R"({"sourceId":"cpy-1-0123456789abcdef01234567","itemId":"item-1","itemName":"Avatar",)"
      R"("name":"Pkg/Body.unitypackage","productIds":["booth:1","booth:2"]})";
  EXPECT_EQ(codec::encode_text(source), wire);  // the file location never leaves the process
  // Decoding the same text leaves the members that have no wire name at their defaults: an empty
  // path and no archive entry.
  auto back = codec::decode_text<ProductionSource>(wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->item_name, "Avatar");
  EXPECT_TRUE(back->file_path.empty());
  EXPECT_FALSE(back->archive_entry);
  // The five known members are present here, so the refusal comes from the extra `filePath`: a
  // sender cannot supply a file location.
  EXPECT_FALSE(codec::decode_text<ProductionSource>(R"({"sourceId":"s","itemId":"i","itemName":"n","name":"p",)"
                                                    R"("productIds":[],"filePath":"/x"})"));
}

TEST(LineProgress, KeysInOrder) {
  const ProductionStep step{"inspect", "Check the work project in Unity", "running", "", "2026-12-17T10:00:00.000Z",
                            std::nullopt};
  EXPECT_EQ(support::json::write_compact(build_line_progress("run-1", step)),
            R"({"operation":"wyk.production","runId":"run-1","step":"inspect","name":"Check the work project in Unity",)"
            R"("startedAt":"2026-12-17T10:00:00.000Z"})");
  // A step without a start time still writes `startedAt`, as an empty string.
  EXPECT_EQ(support::json::write_compact(build_line_progress("r", ProductionStep{"k", "n", "running", "", {}, {}})),
            R"({"operation":"wyk.production","runId":"r","step":"k","name":"n","startedAt":""})");
}

TEST(FakePort, ScriptedAnswersThenFallbacksAndTheLog) {
  testing::FakeProductionPort port;
  ProductionRun line;
  line.run_id = "run-1";
  port.script.protect_project.push(std::unexpected(production_error("snapshot_failed", "disk full")));
  port.script.is_project_open.push(true);

  EXPECT_TRUE(port.is_project_open("/p"));
  // The single queued `true` was used by the call before, so this one gets the fallback.
  EXPECT_FALSE(port.is_project_open("/p"));
  EXPECT_EQ(port.protect_project(line).error().code, "qor.wyk_production.snapshot_failed");
  // The scripted failure is spent; the second call succeeds, and its snapshot name carries a 2
  // although the first call made none.
  EXPECT_EQ(port.protect_project(line).value(), "snap-2");
  EXPECT_EQ(port.verify_editor("/e/Unity").value(), (ProductionEditor{"/e/Unity", "2022.3.22f1"}));
  EXPECT_EQ(port.restore_snapshot(line, "snap-2").has_value(), true);

  // The failed `protect_project` is logged too, which is why the name appears twice.
  EXPECT_EQ(port.operations(), (std::vector<std::string>{"is_project_open", "is_project_open", "protect_project",
                                                         "protect_project", "verify_editor", "restore_snapshot"}));
  const auto calls = port.calls();
  // Positions follow the call order: 0 is the first `is_project_open`, 2 the failed
  // `protect_project`, 5 the restore.
  EXPECT_EQ(calls[0].argument, "/p");
  EXPECT_EQ(calls[2].run_id, "run-1");
  EXPECT_EQ(calls[5].argument, "snap-2");
}

TEST(FakePort, UnityOperationsReportAndStopOnRequest) {
  testing::FakeProductionPort port;
  ProductionRun line;
  port.script.unity_progress = {UnityProgress{UnityStage::importing, 1, 3, "2026-12-17T10:00:00.000Z"}};
  testing::RecordingRelay relay("assembly");

  const auto done = port.assemble(line, AssemblySelection{"Assets/A.prefab", {}}, {GarmentFit{"s1", {}}}, relay);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->editor_version, "2022.3.22f1");
  EXPECT_EQ(relay.reports().size(), 1u);
  // The step key is the text the relay was built with; the run itself was left at its defaults.
  EXPECT_EQ(port.calls().back().step_key, "assembly");
  EXPECT_EQ(port.calls().back().selection->avatar_prefab, "Assets/A.prefab");
  EXPECT_EQ(port.calls().back().fits.at(0).source_id, "s1");

  // The request comes after a finished operation, so it affects only the next call on this relay.
  relay.request_cancel();
  const auto stopped = port.inspect_in_unity(line, relay);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), production_cancelled_error());
}

}  // namespace
}  // namespace qor::orchestrator::wyk_production_port_test
