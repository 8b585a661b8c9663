#pragma once
// The bridge request document: the one file through which the provider hands
// one command to the Unity editor package, `.qor/bridge/<commandId>.request.json`
// in the project folder. The provider only writes it (through
// encode_bridge_command); the editor package only reads it.
//
// Text form: pretty JSON (two spaces per level, one member or element per
// line, ": " between key and value), members in the order declared below,
// non-ASCII characters as raw UTF-8, no line end after the final brace.
// Presence on output:
//   - schemaVersion, commandId, operation, projectId, dryRun, payload and the
//     payload's five object/toggle texts: always written ("" when unused);
//   - expectedProjectFingerprint and the payload's optional texts: only when
//     present (never null; an empty text that is present is written);
//   - packageDependencies and expectedAssetPaths: only when not empty.
//
// The records are declared with the record codec, so codec::decode_text
// reads a document back the way the editor does (absent schemaVersion is 1,
// absent payload members are empty, unknown keys skipped); the stand-in
// editor of the tests uses that.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::bridge {

// The 22 operations, in the order of the enumeration (the order means
// nothing on the wire). The first sixteen are served by the editor's core
// entry point (schemaVersion 1 to 4), the six wyk_ ones only by its
// production entry point (schemaVersion 5).
enum class BridgeOperation : std::uint8_t {
  inspect_project,
  import_unity_package,
  materialize_extracted_package,
  create_local_vpm_package,
  validate_asset_paths,
  identify_assets,
  install_outfit,
  create_toggle,
  validate_avatar,
  analyze_performance,
  execute_production_job,
  restore_project,
  inspect_avatar_references,
  inspect_lighting,
  inspect_upload_readiness,
  build_preview,
  wyk_prepare,
  wyk_inspect,
  wyk_assemble,
  wyk_turntable,
  wyk_sdk_fix,
  wyk_ft_patch,
};
inline constexpr std::size_t BRIDGE_OPERATION_COUNT = 22;

// The JSON text of `operation` ("inspect_project", …, "wyk_ft_patch").
std::string_view bridge_operation_wire_name(BridgeOperation operation);
// The text under which an operation is shown or recorded ("InspectProject",
// …, "WykFtPatch"); the material pipeline records its bridge jobs under it.
std::string_view bridge_operation_display_name(BridgeOperation operation);

// One VPM dependency of the package create_local_vpm_package builds; both
// members always written.
struct BridgePackageDependency {
  std::string package_id;
  std::string version;
  bool operator==(const BridgePackageDependency&) const = default;
};

// The operation's arguments. The four object members hold the text form of a
// Unity GlobalObjectId. Which operation reads which member: see the callers.
struct BridgePayload {
  std::string avatar_global_object_id;
  std::string avatar_armature_global_object_id;
  std::string outfit_global_object_id;
  std::string outfit_armature_global_object_id;
  std::string toggle_name;
  std::optional<std::string> source_package_path;  // .unitypackage path or staged package folder
  std::optional<std::string> source_package_sha256;
  std::optional<std::string> manifest_sha256;
  std::optional<std::string> package_id;
  std::optional<std::string> package_display_name;
  std::optional<std::string> package_version;
  std::vector<BridgePackageDependency> package_dependencies;
  std::optional<std::string> staging_token;
  std::vector<std::string> expected_asset_paths;
  std::optional<std::string> plan_hash;
  std::optional<std::string> plan_schema_version;
  std::optional<std::string> plan_ref;  // project-relative, inside .qor/bridge
  std::optional<std::string> snapshot_id;
  bool operator==(const BridgePayload&) const = default;
};

// One command. `schema_version` is the bridge protocol version: the provider
// writes 1 (material pipeline), 3 (production-job staging) and 5 (work-project
// adapter). `command_id` must pass validate_identifier before a document is
// written (the writer checks it, not the encoder).
struct BridgeCommand {
  std::uint8_t schema_version = 1;
  std::string command_id;
  BridgeOperation operation = BridgeOperation::inspect_project;
  std::string project_id;
  bool dry_run = false;
  std::optional<std::string> expected_project_fingerprint;  // the editor-side "v1:…" text to find
  BridgePayload payload;
  bool operator==(const BridgeCommand&) const = default;
};

// The document text of `command` (see the top of this file). Never fails.
std::string encode_bridge_command(const BridgeCommand& command);

// `<root>/.qor/bridge`: the folder of request, result and plan files.
std::filesystem::path bridge_folder(const std::filesystem::path& project_root);
// `<root>/.qor/bridge/<commandId>.request.json`.
std::filesystem::path bridge_request_path(const std::filesystem::path& project_root, std::string_view command_id);

}  // namespace qor::bridge

template <>
struct qor::codec::Words<qor::bridge::BridgeOperation> {
  static constexpr std::string_view names[] = {
      "inspect_project",           "import_unity_package", "materialize_extracted_package",
      "create_local_vpm_package",  "validate_asset_paths", "identify_assets",
      "install_outfit",            "create_toggle",        "validate_avatar",
      "analyze_performance",       "execute_production_job", "restore_project",
      "inspect_avatar_references", "inspect_lighting",     "inspect_upload_readiness",
      "build_preview",             "wyk_prepare",          "wyk_inspect",
      "wyk_assemble",              "wyk_turntable",        "wyk_sdk_fix",
      "wyk_ft_patch",
  };
};

template <>
struct qor::codec::Record<qor::bridge::BridgePackageDependency> {
  using T = qor::bridge::BridgePackageDependency;
  static constexpr std::string_view name = "BridgePackageDependency";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(defaulted("packageId", &T::package_id), defaulted("version", &T::version));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bridge::BridgePayload> {
  using T = qor::bridge::BridgePayload;
  static constexpr std::string_view name = "BridgePayload";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        defaulted("avatarGlobalObjectId", &T::avatar_global_object_id),
        defaulted("avatarArmatureGlobalObjectId", &T::avatar_armature_global_object_id),
        defaulted("outfitGlobalObjectId", &T::outfit_global_object_id),
        defaulted("outfitArmatureGlobalObjectId", &T::outfit_armature_global_object_id),
        defaulted("toggleName", &T::toggle_name),
        defaulted("sourcePackagePath", &T::source_package_path, omit_when_none),
        defaulted("sourcePackageSha256", &T::source_package_sha256, omit_when_none),
        defaulted("manifestSha256", &T::manifest_sha256, omit_when_none),
        defaulted("packageId", &T::package_id, omit_when_none),
        defaulted("packageDisplayName", &T::package_display_name, omit_when_none),
        defaulted("packageVersion", &T::package_version, omit_when_none),
        defaulted("packageDependencies", &T::package_dependencies, omit_when_empty),
        defaulted("stagingToken", &T::staging_token, omit_when_none),
        defaulted("expectedAssetPaths", &T::expected_asset_paths, omit_when_empty),
        defaulted("planHash", &T::plan_hash, omit_when_none),
        defaulted("planSchemaVersion", &T::plan_schema_version, omit_when_none),
        defaulted("planRef", &T::plan_ref, omit_when_none),
        defaulted("snapshotId", &T::snapshot_id, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bridge::BridgeCommand> {
  using T = qor::bridge::BridgeCommand;
  static constexpr std::string_view name = "BridgeCommand";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        defaulted("schemaVersion", &T::schema_version, u8), required("commandId", &T::command_id),
        required("operation", &T::operation), required("projectId", &T::project_id),
        defaulted("dryRun", &T::dry_run),
        defaulted("expectedProjectFingerprint", &T::expected_project_fingerprint, omit_when_none),
        defaulted("payload", &T::payload));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
