/*
 * Holds the request document to its exact text by comparing encoded commands with whole literals,
 * so member order, indentation, escaping and omitted keys all count. A small base command supplies
 * the required members, and tests change only what they are about. Further tests decode the text
 * again, walk the table of operations and check the request path. No file is read or written.
 */
#include "unity-bridge/bridge_request.h"

#include <gtest/gtest.h>

namespace qor::bridge::bridge_request_test {
namespace {

// The payload stays at its defaults, so text built from this command shows which members are
// written even when unused. It is returned by value, so a test can change its copy without
// affecting the others.
BridgeCommand inspect_command() {
  BridgeCommand c;
  c.schema_version = 1;
  c.command_id = "plan-7-stage-inspect";
  c.operation = BridgeOperation::inspect_project;
  c.project_id = "proj-7-staging";
  c.dry_run = true;
  return c;
}

TEST(BridgeRequest, DryRunInspectProjectText) {
  // The absent fingerprint, the absent optional texts and the two empty lists must leave no key at
  // all. The literal stops at the last brace, so an added line end would fail here too.
  EXPECT_EQ(encode_bridge_command(inspect_command()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"commandId\": \"plan-7-stage-inspect\",\n"
            "  \"operation\": \"inspect_project\",\n"
            "  \"projectId\": \"proj-7-staging\",\n"
            "  \"dryRun\": true,\n"
            "  \"payload\": {\n"
            "    \"avatarGlobalObjectId\": \"\",\n"
            "    \"avatarArmatureGlobalObjectId\": \"\",\n"
            "    \"outfitGlobalObjectId\": \"\",\n"
            "    \"outfitArmatureGlobalObjectId\": \"\",\n"
            "    \"toggleName\": \"\"\n"
            "  }\n"
            "}");
}

TEST(BridgeRequest, ListsOptionalMembersAndRawUtf8) {
  BridgeCommand c;
  c.schema_version = 1;
  c.command_id = "p-stage-vpm";
  c.operation = BridgeOperation::create_local_vpm_package;
  c.project_id = "p-staging";
  c.dry_run = false;
  c.expected_project_fingerprint = "v1:ab";
  // Mixes what must be escaped with what must not: the quotes and the backslash each gain a
  // backslash in the JSON, while the Japanese characters stay raw. The expected literal escapes
  // that result once more for C++.
  c.payload.toggle_name = "衣装 \"A\"\\";
  c.payload.package_id = "com.nw-d.qor.local.x";
  c.payload.package_display_name = "Ö-Kleid";
  c.payload.package_version = "0.1.0";
  c.payload.package_dependencies = {{"com.vrchat.avatars", ">=3.5.0"}};
  // Present but empty: omission depends on presence and not on length, so the key must still be
  // written.
  c.payload.staging_token = "";
  EXPECT_EQ(encode_bridge_command(c),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"commandId\": \"p-stage-vpm\",\n"
            "  \"operation\": \"create_local_vpm_package\",\n"
            "  \"projectId\": \"p-staging\",\n"
            "  \"dryRun\": false,\n"
            "  \"expectedProjectFingerprint\": \"v1:ab\",\n"
            "  \"payload\": {\n"
            "    \"avatarGlobalObjectId\": \"\",\n"
            "    \"avatarArmatureGlobalObjectId\": \"\",\n"
            "    \"outfitGlobalObjectId\": \"\",\n"
            "    \"outfitArmatureGlobalObjectId\": \"\",\n"
            "    \"toggleName\": \"衣装 \\\"A\\\"\\\\\",\n"
            "    \"packageId\": \"com.nw-d.qor.local.x\",\n"
            "    \"packageDisplayName\": \"Ö-Kleid\",\n"
            "    \"packageVersion\": \"0.1.0\",\n"
            "    \"packageDependencies\": [\n"
            "      {\n"
            "        \"packageId\": \"com.vrchat.avatars\",\n"
            "        \"version\": \">=3.5.0\"\n"
            "      }\n"
            "    ],\n"
            "    \"stagingToken\": \"\"\n"
            "  }\n"
            "}");

  // Covers the second list, whose elements are plain texts and not objects.
  BridgeCommand v = inspect_command();
  v.operation = BridgeOperation::validate_asset_paths;
  v.payload.expected_asset_paths = {"Assets/Ä/Body.fbx"};
  const std::string text = encode_bridge_command(v);
  // Finding toggleName directly before expectedAssetPaths shows that the absent members declared
  // between them left no trace, and the closing braces show that nothing follows the list.
  EXPECT_NE(text.find("    \"toggleName\": \"\",\n"
                      "    \"expectedAssetPaths\": [\n"
                      "      \"Assets/Ä/Body.fbx\"\n"
                      "    ]\n"
                      "  }\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("packageDependencies"), std::string::npos) << "an empty list is left out";
}

TEST(BridgeRequest, EditorReadsTheTextBack) {
  BridgeCommand c = inspect_command();
  c.payload.plan_ref = ".qor/bridge/plan-x.json";
  auto back = codec::decode_text<BridgeCommand>(encode_bridge_command(c));
  // ASSERT ends the test on a decoding error, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message;
  // The comparison covers every member, so the plan_ref set above must survive both directions
  // along with the base values.
  EXPECT_EQ(*back, c);
  // As the editor reads it: no schemaVersion is version 1, unknown keys pass.
  auto bare = codec::decode_text<BridgeCommand>(
      R"({"commandId":"a","operation":"wyk_inspect","projectId":"r","future":1})");
  ASSERT_TRUE(bare) << bare.error().message;
  // The missing key leaves the member's default of 1. The absent payload is accepted in the same
  // way, and wyk_inspect decodes although the version is 1: the decoder does not tie operations to
  // versions.
  EXPECT_EQ(bare->schema_version, 1);
  EXPECT_EQ(bare->operation, BridgeOperation::wyk_inspect);
}

// The table repeats both name lists by hand, in enumeration order, so a swapped or misspelled name
// is caught, which a comparison of counts cannot do.
TEST(BridgeRequest, OperationNames) {
  const struct {
    BridgeOperation op;
    std::string_view wire;
    std::string_view display;
  } table[] = {
      {BridgeOperation::inspect_project, "inspect_project", "InspectProject"},
      {BridgeOperation::import_unity_package, "import_unity_package", "ImportUnityPackage"},
      {BridgeOperation::materialize_extracted_package, "materialize_extracted_package", "MaterializeExtractedPackage"},
      {BridgeOperation::create_local_vpm_package, "create_local_vpm_package", "CreateLocalVpmPackage"},
      {BridgeOperation::validate_asset_paths, "validate_asset_paths", "ValidateAssetPaths"},
      {BridgeOperation::identify_assets, "identify_assets", "IdentifyAssets"},
      {BridgeOperation::install_outfit, "install_outfit", "InstallOutfit"},
      {BridgeOperation::create_toggle, "create_toggle", "CreateToggle"},
      {BridgeOperation::validate_avatar, "validate_avatar", "ValidateAvatar"},
      {BridgeOperation::analyze_performance, "analyze_performance", "AnalyzePerformance"},
      {BridgeOperation::execute_production_job, "execute_production_job", "ExecuteProductionJob"},
      {BridgeOperation::restore_project, "restore_project", "RestoreProject"},
      {BridgeOperation::inspect_avatar_references, "inspect_avatar_references", "InspectAvatarReferences"},
      {BridgeOperation::inspect_lighting, "inspect_lighting", "InspectLighting"},
      {BridgeOperation::inspect_upload_readiness, "inspect_upload_readiness", "InspectUploadReadiness"},
      {BridgeOperation::build_preview, "build_preview", "BuildPreview"},
      {BridgeOperation::wyk_prepare, "wyk_prepare", "WykPrepare"},
      {BridgeOperation::wyk_inspect, "wyk_inspect", "WykInspect"},
      {BridgeOperation::wyk_assemble, "wyk_assemble", "WykAssemble"},
      {BridgeOperation::wyk_turntable, "wyk_turntable", "WykTurntable"},
      {BridgeOperation::wyk_sdk_fix, "wyk_sdk_fix", "WykSdkFix"},
      {BridgeOperation::wyk_ft_patch, "wyk_ft_patch", "WykFtPatch"},
  };
  // If the count is raised without a row being added here, the build stops; otherwise the loop
  // would silently pass over the new operation.
  static_assert(std::size(table) == BRIDGE_OPERATION_COUNT);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // The display name lookup uses this value as its index, so the enumeration's order matters in
    // memory even though it means nothing on the wire.
    EXPECT_EQ(static_cast<std::size_t>(table[i].op), i);
    EXPECT_EQ(bridge_operation_wire_name(table[i].op), table[i].wire);
    EXPECT_EQ(bridge_operation_display_name(table[i].op), table[i].display);
    BridgeCommand c = inspect_command();
    c.operation = table[i].op;
    // The closing quote is part of the sought text, so a wire name cannot match as the mere
    // beginning of a longer one.
    EXPECT_NE(encode_bridge_command(c).find("\"operation\": \"" + std::string(table[i].wire) + "\""),
              std::string::npos);
  }
}

TEST(BridgeRequest, Paths) {
  // The literal is converted and both sides are compared as paths, so the folder need not exist.
  EXPECT_EQ(bridge_request_path("/p/Proj", "cmd-1"), "/p/Proj/.qor/bridge/cmd-1.request.json");
}

}  // namespace
}  // namespace qor::bridge
