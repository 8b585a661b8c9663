/*
 * Turns a command into its document text and works out where that text belongs on disk. The text
 * comes from the record and word tables in the header, so a changed key or wire word is edited
 * there, while the display names are kept in a separate table here. Nothing in these functions
 * touches the disk or checks the command.
 */
#include "unity-bridge/bridge_request.h"

#include "support/json/json.h"

namespace qor::bridge {

namespace {

// In the order of BridgeOperation.
constexpr std::string_view DISPLAY_NAMES[] = {
    "InspectProject",  "ImportUnityPackage",      "MaterializeExtractedPackage", "CreateLocalVpmPackage",
    "ValidateAssetPaths", "IdentifyAssets",       "InstallOutfit",               "CreateToggle",
    "ValidateAvatar",  "AnalyzePerformance",      "ExecuteProductionJob",        "RestoreProject",
    "InspectAvatarReferences", "InspectLighting", "InspectUploadReadiness",      "BuildPreview",
    "WykPrepare",      "WykInspect",              "WykAssemble",                 "WykTurntable",
    "WykSdkFix",       "WykFtPatch",
};
// Catches a missing or extra row, but not two rows swapped.
static_assert(std::size(DISPLAY_NAMES) == BRIDGE_OPERATION_COUNT);
static_assert(std::size(codec::Words<BridgeOperation>::names) == BRIDGE_OPERATION_COUNT);

}  // namespace

std::string_view bridge_operation_wire_name(BridgeOperation operation) { return codec::word(operation); }

std::string_view bridge_operation_display_name(BridgeOperation operation) {
  // The enumerator's value is the row index, so wyk_prepare (16) gives the seventeenth name.
  return DISPLAY_NAMES[static_cast<std::size_t>(operation)];
}

std::string encode_bridge_command(const BridgeCommand& command) {
  return support::json::write_pretty(codec::encode(command));
}

std::filesystem::path bridge_folder(const std::filesystem::path& project_root) {
  return project_root / ".qor" / "bridge";
}

std::filesystem::path bridge_request_path(const std::filesystem::path& project_root, std::string_view command_id) {
  return bridge_folder(project_root) / (std::string(command_id) + ".request.json");
}

}  // namespace qor::bridge
