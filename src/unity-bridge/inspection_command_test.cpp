// The dry-run command of one inspection dimension, as the request file
// carries it.

#include "unity-bridge/inspection_command.h"

#include <gtest/gtest.h>

#include "support/json/json.h"

namespace qor::bridge::inspection_command_test {
namespace {

// Runs through the operation values by index, not just the inspections, because the builder takes
// any operation and gives schema 1 to all but three.
TEST(InspectionBridgeCommand, SchemaByOperationAndADryRun) {
  for (std::size_t i = 0; i < BRIDGE_OPERATION_COUNT; ++i) {
    // The cast needs the enumerators to run from 0 without gaps.
    const auto operation = static_cast<BridgeOperation>(i);
    const BridgeCommand command = new_inspection_bridge_command("cmd-1", "project-1", operation, "GlobalObjectId_V1-2");
    const bool newer = operation == BridgeOperation::inspect_avatar_references ||
                       operation == BridgeOperation::inspect_lighting ||
                       operation == BridgeOperation::inspect_upload_readiness;
    // Comparing whole commands also catches a field the builder sets beyond the six below, since
    // `expected` keeps its defaults elsewhere.
    BridgeCommand expected;
    expected.schema_version = newer ? 3 : 1;
    expected.command_id = "cmd-1";
    expected.operation = operation;
    expected.project_id = "project-1";
    expected.dry_run = true;
    expected.payload.avatar_global_object_id = "GlobalObjectId_V1-2";
    EXPECT_EQ(command, expected) << bridge_operation_wire_name(operation);
  }
  const auto text = encode_bridge_command(new_inspection_bridge_command(
      "c", "p", BridgeOperation::inspect_lighting, "g"));
  // Parsing and rewriting compactly takes the layout out of the comparison. Empty payload texts
  // still appear as "", while absent optional members must not appear.
  EXPECT_EQ(support::json::write_compact(*support::json::parse(text)),
            R"({"schemaVersion":3,"commandId":"c","operation":"inspect_lighting","projectId":"p","dryRun":true,)"
            R"("payload":{"avatarGlobalObjectId":"g","avatarArmatureGlobalObjectId":"","outfitGlobalObjectId":"",)"
            R"("outfitArmatureGlobalObjectId":"","toggleName":""}})");
}

}  // namespace
}  // namespace qor::bridge::inspection_command_test
