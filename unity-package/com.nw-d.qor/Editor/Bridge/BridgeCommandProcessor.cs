using System;

namespace Qor.Editor.Bridge
{
    // Decides whether a command may run at all: the envelope rules in their
    // order, then the editor version. Each check answers the first rule a
    // command breaks as a rejected result, or null when it passes.
    internal static class BridgeCommandProcessor
    {
        internal const string SupportedEditorVersion = "2022.3.22f1";

        // The operations this entry point serves: the read-only ones need a
        // dry run, the mutating ones a project fingerprint unless dry.
        internal static readonly string[] ReadOnlyOperations =
        {
            "inspect_project", "validate_asset_paths", "identify_assets", "validate_avatar", "analyze_performance",
            "inspect_avatar_references", "inspect_lighting", "inspect_upload_readiness"
        };

        internal static readonly string[] MutatingOperations =
        {
            "import_unity_package", "materialize_extracted_package", "create_local_vpm_package", "install_outfit",
            "create_toggle", "execute_production_job", "restore_project", "build_preview"
        };

        private static readonly string[] InspectionOperations =
        {
            "inspect_avatar_references", "inspect_lighting", "inspect_upload_readiness"
        };

        internal static bool IsMutating(string operation)
        {
            return Array.IndexOf(MutatingOperations, operation) >= 0;
        }

        internal static bool IsReadOnly(string operation)
        {
            return Array.IndexOf(ReadOnlyOperations, operation) >= 0;
        }

        internal static BridgeResult ValidateEnvelope(BridgeCommand command)
        {
            if (command == null)
            {
                return BridgeResult.Reject(null, "bridge.invalid_json", "命令 JSON 无法解析。");
            }

            var version = command.schemaVersion;
            var operation = command.operation;
            if (version < 1 || version > 4)
            {
                return BridgeResult.Reject(command, "bridge.unsupported_schema", "不支持该协议版本。");
            }

            if (version == 1 && (operation == "execute_production_job" || operation == "restore_project"))
            {
                return BridgeResult.Reject(command, "bridge.unsupported_schema", "生产作业与恢复操作需要协议 v2。");
            }

            if (version < 3 && Array.IndexOf(InspectionOperations, operation) >= 0)
            {
                return BridgeResult.Reject(command, "bridge.unsupported_schema", "检查读面操作需要协议 v3。");
            }

            if (version < 4 && operation == "build_preview")
            {
                return BridgeResult.Reject(command, "bridge.unsupported_schema", "烘焙预览操作需要协议 v4。");
            }

            if (!IsValidCommandId(command.commandId))
            {
                return BridgeResult.Reject(command, "bridge.command_id_required", "命令 ID 无效。");
            }

            if (string.IsNullOrWhiteSpace(command.projectId))
            {
                return BridgeResult.Reject(command, "bridge.project_id_required", "命令缺少项目 ID。");
            }

            if (command.payload == null)
            {
                return BridgeResult.Reject(command, "bridge.payload_required", "命令缺少参数。");
            }

            if (!IsReadOnly(operation) && !IsMutating(operation))
            {
                return BridgeResult.Reject(command, "bridge.operation_not_allowed", "该操作不在允许列表中。");
            }

            if (IsReadOnly(operation) && !command.dryRun)
            {
                return BridgeResult.Reject(command, "bridge.dry_run_required", "只读命令必须使用 dry-run 模式。");
            }

            if (IsMutating(operation) && !command.dryRun && string.IsNullOrWhiteSpace(command.expectedProjectFingerprint))
            {
                return BridgeResult.Reject(command, "bridge.fingerprint_required", "修改项目之前必须提供项目指纹。");
            }

            return null;
        }

        internal static BridgeResult CheckEditorVersion(BridgeCommand command, string editorVersion)
        {
            if (editorVersion == SupportedEditorVersion)
            {
                return null;
            }

            var actual = string.IsNullOrWhiteSpace(editorVersion) ? "unknown" : editorVersion;
            return BridgeResult.Reject(command, "bridge.editor_version_unsupported",
                "当前 Unity Editor 版本为 " + actual + "；Unity Bridge v1 仅支持 " + SupportedEditorVersion + "。");
        }

        // 1 to 128 of A-Z, a-z, 0-9, "_" and "-", and nothing else (a final
        // line feed included).
        internal static bool IsValidCommandId(string commandId)
        {
            if (string.IsNullOrEmpty(commandId) || commandId.Length > 128)
            {
                return false;
            }

            foreach (var c in commandId)
            {
                var allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                if (!allowed)
                {
                    return false;
                }
            }

            return true;
        }
    }
}
