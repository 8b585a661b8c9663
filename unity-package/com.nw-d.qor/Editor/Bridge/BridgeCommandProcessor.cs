using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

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
    // The value rules of the package and asset operations, over plain values.
    internal static class BridgePackageOperations
    {
        // 3 to 128 characters: a lowercase letter or digit, then lowercase
        // letters, digits, ".", "_" or "-".
        internal static bool IsValidPackageId(string packageId)
        {
            if (string.IsNullOrEmpty(packageId) || packageId.Length < 3 || packageId.Length > 128)
            {
                return false;
            }

            for (var i = 0; i < packageId.Length; i++)
            {
                var c = packageId[i];
                var plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                if (!plain && (i == 0 || (c != '.' && c != '_' && c != '-')))
                {
                    return false;
                }
            }

            return true;
        }

        // The package.json of a local VPM package, byte for byte: one member
        // per line, the dependencies sorted by id on one line.
        internal static string LocalPackageManifest(string packageId, string displayName, string version,
            List<BridgePackageDependency> dependencies)
        {
            var sorted = new List<BridgePackageDependency>(dependencies ?? new List<BridgePackageDependency>());
            sorted.Sort((a, b) => string.CompareOrdinal(a.packageId, b.packageId));
            var entries = new StringBuilder();
            foreach (var dependency in sorted)
            {
                if (entries.Length > 0)
                {
                    entries.Append(',');
                }

                entries.Append('"').Append(Escape(dependency.packageId)).Append("\":\"").Append(Escape(dependency.version)).Append('"');
            }

            return "{\n" +
                   "  \"name\": \"" + Escape(packageId) + "\",\n" +
                   "  \"displayName\": \"" + Escape(displayName) + "\",\n" +
                   "  \"version\": \"" + Escape(version) + "\",\n" +
                   "  \"unity\": \"2022.3\",\n" +
                   "  \"vpmDependencies\": {" + entries + "}\n" +
                   "}\n";
        }

        // Backslash, quote, carriage return and line feed in their short
        // forms; every other control character as \u00XX, so that the file
        // stays JSON; everything else as it is.
        internal static string Escape(string value)
        {
            var text = new StringBuilder();
            foreach (var c in value ?? "")
            {
                switch (c)
                {
                    case '\\': text.Append("\\\\"); break;
                    case '"': text.Append("\\\""); break;
                    case '\r': text.Append("\\r"); break;
                    case '\n': text.Append("\\n"); break;
                    default:
                        if (c < ' ')
                        {
                            text.Append("\\u").Append(((int)c).ToString("X4", CultureInfo.InvariantCulture));
                        }
                        else
                        {
                            text.Append(c);
                        }

                        break;
                }
            }

            return text.ToString();
        }

        // The project path an extracted entry's pathname text names:
        // trimmed, backslashes as "/".
        internal static string LogicalPath(string pathnameText)
        {
            return (pathnameText ?? "").Trim().Replace('\\', '/');
        }

        // Whether a logical path may be written: under Assets/ or Packages/,
        // no empty, "." or ".." segment, no colon and no NUL.
        internal static bool IsWritableLogicalPath(string path)
        {
            if (!(path.StartsWith("Assets/", StringComparison.Ordinal) || path.StartsWith("Packages/", StringComparison.Ordinal)))
            {
                return false;
            }

            if (path.IndexOf(':') >= 0 || path.IndexOf('\0') >= 0)
            {
                return false;
            }

            foreach (var segment in path.Split('/'))
            {
                if (segment.Length == 0 || segment == "." || segment == "..")
                {
                    return false;
                }
            }

            return true;
        }

        // A digest given with or without "sha256:", in any case, against the
        // "sha256:<hex>" form of a file's digest.
        internal static bool DigestMatches(string given, string fileDigest)
        {
            if (string.IsNullOrWhiteSpace(given) || fileDigest == null)
            {
                return false;
            }

            var bare = given.Trim();
            if (!bare.StartsWith("sha256:", StringComparison.OrdinalIgnoreCase))
            {
                bare = "sha256:" + bare;
            }

            return string.Equals(bare, fileDigest, StringComparison.OrdinalIgnoreCase);
        }
    }
}
