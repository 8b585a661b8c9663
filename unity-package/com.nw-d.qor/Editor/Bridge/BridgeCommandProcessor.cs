using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Security.Cryptography;
using System.Text;
using nadena.dev.modular_avatar.core;
using UnityEditor;
using UnityEditor.SceneManagement;
using UnityEngine;
using UnityEngine.SceneManagement;

namespace Qor.Editor.Bridge
{
    // What processing a command needs of the running editor. Kept apart so
    // that the order of checks, replays and receipts runs without one.
    internal interface IBridgeEditor
    {
        string ProjectRoot();

        string Fingerprint();

        BridgeResult Dispatch(BridgeCommand command);

        // Saves the assets and a dirty active scene; false when the scene
        // has no path yet or its save fails.
        bool SaveChanges();

        string CommandJson(BridgeCommand command);

        string Serialize(BridgeResult result);

        BridgeResult Parse(string json);
    }

    // Runs one command: the envelope rules in their order, the editor
    // version, a replay from the command's receipt, the project fingerprint,
    // the operation's handler, the save, and the receipt of a change.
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

        public static BridgeResult Process(BridgeCommand command)
        {
            return Process(command, Application.unityVersion);
        }

        public static BridgeResult Process(BridgeCommand command, string editorVersion)
        {
            return Process(command, editorVersion, new UnityBridgeEditor());
        }

        internal static BridgeResult Process(BridgeCommand command, string editorVersion, IBridgeEditor editor)
        {
            if (command == null || command.schemaVersion != 4)
            {
                return Checked(command, editorVersion, editor);
            }

            try
            {
                return BridgeResult.ForCommand(command, Checked(command, editorVersion, editor));
            }
            catch (Exception e)
            {
                return BridgeResult.Fail(command, "bridge.unhandled", e.GetType().Name + "：" + e.Message);
            }
        }

        private static BridgeResult Checked(BridgeCommand command, string editorVersion, IBridgeEditor editor)
        {
            var refusal = ValidateEnvelope(command) ?? CheckEditorVersion(command, editorVersion);
            if (refusal != null)
            {
                return refusal;
            }

            var mutating = IsMutating(command.operation);
            var receipt = ReceiptPath(editor.ProjectRoot(), command.commandId);
            if (mutating)
            {
                var stored = UsableReceipt(receipt, command.commandId, editor.Parse);
                if (stored != null)
                {
                    return Replay(command, stored, CommandFingerprint(editor.CommandJson(command)));
                }
            }

            try
            {
                var expected = command.expectedProjectFingerprint;
                if (!string.IsNullOrWhiteSpace(expected) && expected != editor.Fingerprint())
                {
                    return BridgeResult.Reject(command, "bridge.stale_project", "Unity 项目已经发生变化，请重新检查后再执行。");
                }

                var result = editor.Dispatch(command);
                var succeeded = result.status == "succeeded";
                if (succeeded && mutating && command.operation != "build_preview" && !editor.SaveChanges())
                {
                    result = BridgeResult.Fail(command, "bridge.scene_save_failed", "Unity 场景无法保存，本次操作未记录为成功。");
                    succeeded = false;
                }

                result.data.projectFingerprint = editor.Fingerprint();
                if (succeeded && mutating)
                {
                    result.data.commandFingerprint = CommandFingerprint(editor.CommandJson(command));
                    WriteReceipt(receipt, editor.Serialize(result));
                }

                return result;
            }
            catch (Exception e)
            {
                return BridgeResult.Fail(command, "bridge.unhandled",
                    e.GetType().Name + "：" + e.Message + " @ " + FirstLine(e.StackTrace));
            }
        }

        private static string FirstLine(string text)
        {
            if (string.IsNullOrEmpty(text))
            {
                return "";
            }

            var end = text.IndexOf('\n');
            return (end < 0 ? text : text.Substring(0, end)).Trim();
        }

        // The stored result with the replay noted, when this very command
        // stored it; a refusal when the id was bound to another command.
        internal static BridgeResult Replay(BridgeCommand command, BridgeResult stored, string commandFingerprint)
        {
            var bound = stored.data == null ? "" : stored.data.commandFingerprint;
            if (bound != commandFingerprint)
            {
                return BridgeResult.Reject(command, "bridge.command_id_conflict", "相同 commandId 已绑定到不同请求，请重新规划。");
            }

            stored.diagnostics.Add(BridgeDiagnostic.Info("bridge.idempotent_replay", "相同 commandId 已完成；返回既有结果，未重复执行副作用。"));
            return stored;
        }

        internal static string ReceiptPath(string projectRoot, string commandId)
        {
            return Path.Combine(Path.Combine(Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge"), "completed"), commandId + ".json");
        }

        // The stored result of a completed command: only a receipt of this
        // command id that succeeded counts. A receipt that does not parse
        // throws.
        internal static BridgeResult UsableReceipt(string path, string commandId, Func<string, BridgeResult> parse)
        {
            if (!File.Exists(path))
            {
                return null;
            }

            var stored = parse(File.ReadAllText(path, Encoding.UTF8));
            if (stored == null || stored.commandId != commandId || stored.status != "succeeded")
            {
                return null;
            }

            return stored;
        }

        // Through a temporary file; the first receipt of a command id stands.
        internal static void WriteReceipt(string path, string json)
        {
            var folder = Path.GetDirectoryName(path);
            if (string.IsNullOrEmpty(folder))
            {
                throw new InvalidOperationException("回执路径缺少父目录。");
            }

            Directory.CreateDirectory(folder);
            var temporary = path + ".tmp";
            File.WriteAllText(temporary, json, new UTF8Encoding(false));
            if (File.Exists(path))
            {
                File.Delete(temporary);
                return;
            }

            File.Move(temporary, path);
        }

        // "sha256:" and the lowercase digest of the command's compact JSON.
        internal static string CommandFingerprint(string commandJson)
        {
            return "sha256:" + Sha256Hex(Encoding.UTF8.GetBytes(commandJson));
        }

        internal static string Sha256Hex(byte[] bytes)
        {
            using (var sha = SHA256.Create())
            {
                var digest = sha.ComputeHash(bytes);
                var text = new StringBuilder(digest.Length * 2);
                foreach (var b in digest)
                {
                    text.Append(b.ToString("x2", CultureInfo.InvariantCulture));
                }

                return text.ToString();
            }
        }

        internal static string FileSha256(string path)
        {
            return "sha256:" + Sha256Hex(File.ReadAllBytes(path));
        }

        internal static BridgeResult Dispatch(BridgeCommand command)
        {
            switch (command.operation)
            {
                case "inspect_project": return BridgePackageOperations.InspectProject(command);
                case "import_unity_package": return BridgePackageOperations.ImportUnityPackage(command);
                case "materialize_extracted_package": return BridgePackageOperations.MaterializeExtractedPackage(command);
                case "create_local_vpm_package": return BridgePackageOperations.CreateLocalVpmPackage(command);
                case "validate_asset_paths": return BridgePackageOperations.ValidateAssetPaths(command);
                case "identify_assets": return BridgePackageOperations.IdentifyAssets(command);
                case "install_outfit": return BridgeAvatarOperations.InstallOutfit(command);
                case "create_toggle": return BridgeAvatarOperations.CreateToggle(command);
                case "validate_avatar": return BridgeAvatarOperations.ValidateAvatar(command);
                case "analyze_performance": return BridgeAvatarOperations.AnalyzePerformance(command);
                case "inspect_avatar_references": return BridgeAvatarOperations.InspectAvatarReferences(command);
                case "inspect_lighting": return BridgeAvatarOperations.InspectLighting(command);
                case "inspect_upload_readiness": return BridgeAvatarOperations.InspectUploadReadiness(command);
                case "build_preview": return BridgePreviewBake.Bake(command);
                case "execute_production_job": return BridgeProductionJobs.ExecuteProductionJob(command);
                case "restore_project": return BridgeProductionJobs.RestoreProject(command);
                default:
                    return BridgeResult.Reject(command, "bridge.operation_not_allowed", "该操作不在允许列表中。");
            }
        }

        // The project folder: the parent of the Assets folder, in full.
        internal static string ProjectRoot()
        {
            return ProjectRootOf(Application.dataPath);
        }

        internal static string ProjectRootOf(string assetsFolder)
        {
            return Directory.GetParent(Path.GetFullPath(assetsFolder)).FullName;
        }

        internal static void MarkSceneDirty(Scene scene)
        {
            if (scene.IsValid())
            {
                EditorSceneManager.MarkSceneDirty(scene);
            }
        }

        internal static T EnsureComponent<T>(GameObject target) where T : Component
        {
            var existing = target.GetComponent<T>();
            return existing != null ? existing : Undo.AddComponent<T>(target);
        }

        // The first loaded assembly's type of that full name; assemblies
        // that cannot be asked are passed over.
        internal static Type FindType(string fullName)
        {
            foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies())
            {
                try
                {
                    var type = assembly.GetType(fullName, false);
                    if (type != null)
                    {
                        return type;
                    }
                }
                catch (Exception)
                {
                }
            }

            return null;
        }

        internal static string HierarchyPath(GameObject target)
        {
            var names = new List<string>();
            for (var t = target.transform; t != null; t = t.parent)
            {
                names.Insert(0, t.gameObject.name);
            }

            return string.Join("/", names.ToArray());
        }

        internal static int TriangleCount(Mesh mesh)
        {
            if (mesh == null)
            {
                return 0;
            }

            long indices = 0;
            for (var i = 0; i < mesh.subMeshCount; i++)
            {
                indices += mesh.GetIndexCount(i);
            }

            return ClampedTriangles(indices);
        }

        internal static int ClampedTriangles(long indices)
        {
            return (int)Math.Min(indices / 3, int.MaxValue);
        }

        // A scene object by the text of its GlobalObjectId. Objects of a
        // never-saved scene carry a zero scene id that the parser refuses, so
        // the loaded scenes are searched for an object with that very text.
        internal static bool TryResolve(string globalObjectId, out GameObject found)
        {
            found = null;
            if (string.IsNullOrWhiteSpace(globalObjectId))
            {
                return false;
            }

            GlobalObjectId id;
            if (GlobalObjectId.TryParse(globalObjectId, out id))
            {
                found = GlobalObjectId.GlobalObjectIdentifierToObjectSlow(id) as GameObject;
                if (found != null)
                {
                    return true;
                }
            }

            for (var i = 0; i < SceneManager.sceneCount; i++)
            {
                var scene = SceneManager.GetSceneAt(i);
                if (!scene.IsValid() || !scene.isLoaded)
                {
                    continue;
                }

                foreach (var root in scene.GetRootGameObjects())
                {
                    found = FindById(root.transform, globalObjectId);
                    if (found != null)
                    {
                        return true;
                    }
                }
            }

            found = null;
            return false;
        }

        private static GameObject FindById(Transform node, string globalObjectId)
        {
            if (GlobalObjectId.GetGlobalObjectIdSlow(node.gameObject).ToString() == globalObjectId)
            {
                return node.gameObject;
            }

            for (var i = 0; i < node.childCount; i++)
            {
                var found = FindById(node.GetChild(i), globalObjectId);
                if (found != null)
                {
                    return found;
                }
            }

            return null;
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

    // The running editor behind the processor.
    internal sealed class UnityBridgeEditor : IBridgeEditor
    {
        public string ProjectRoot()
        {
            return BridgeCommandProcessor.ProjectRoot();
        }

        public string Fingerprint()
        {
            return ProjectFingerprint.Compute();
        }

        public BridgeResult Dispatch(BridgeCommand command)
        {
            return BridgeCommandProcessor.Dispatch(command);
        }

        public bool SaveChanges()
        {
            AssetDatabase.SaveAssets();
            var scene = SceneManager.GetActiveScene();
            if (!scene.IsValid() || !scene.isDirty)
            {
                return true;
            }

            return !string.IsNullOrEmpty(scene.path) && EditorSceneManager.SaveScene(scene);
        }

        public string CommandJson(BridgeCommand command)
        {
            return JsonUtility.ToJson(command);
        }

        public string Serialize(BridgeResult result)
        {
            return BridgeResultJson.Serialize(result);
        }

        public BridgeResult Parse(string json)
        {
            return JsonUtility.FromJson<BridgeResult>(json);
        }
    }

    // The editor's fingerprint of the active scene: its path and saved
    // dependencies, then every object's sibling index, name, activity and
    // component types, depth first.
    internal static class ProjectFingerprint
    {
        internal const string NoScene = "no-scene";

        internal static string Compute()
        {
            var scene = SceneManager.GetActiveScene();
            if (!scene.IsValid())
            {
                return NoScene;
            }

            var description = new StringBuilder();
            description.Append(scene.path).Append('|')
                .Append(string.IsNullOrEmpty(scene.path) ? "unsaved" : AssetDatabase.GetAssetDependencyHash(scene.path).ToString());
            foreach (var root in scene.GetRootGameObjects())
            {
                Describe(description, root);
            }

            return FromDescription(description.ToString());
        }

        internal static string FromDescription(string description)
        {
            return "v1:" + BridgeCommandProcessor.Sha256Hex(Encoding.UTF8.GetBytes(description));
        }

        private static void Describe(StringBuilder description, GameObject node)
        {
            var transform = node.transform;
            description.Append('|').Append(transform.GetSiblingIndex().ToString(CultureInfo.InvariantCulture))
                .Append(':').Append(node.name).Append(':').Append(node.activeSelf ? "1" : "0");
            foreach (var component in node.GetComponents<Component>())
            {
                description.Append(':').Append(component == null ? "missing" : component.GetType().FullName);
            }

            for (var i = 0; i < transform.childCount; i++)
            {
                Describe(description, transform.GetChild(i).gameObject);
            }
        }
    }

    // The package and asset operations: source packages brought into the
    // project, a staging project turned into a local VPM package, and the
    // checks that assets load and selections resolve. Their file work is
    // kept in helpers over plain paths.
    internal static class BridgePackageOperations
    {
        internal static BridgeResult InspectProject(BridgeCommand command)
        {
            var scene = SceneManager.GetActiveScene();
            if (!scene.IsValid() || !scene.isLoaded)
            {
                return BridgeResult.Reject(command, "project.no_scene", "请先打开包含 Avatar 的场景。");
            }

            var result = BridgeResult.Success(command);
            result.diagnostics.Add(BridgeDiagnostic.Info("project.ready", "Unity 项目和当前场景可以读取。"));
            return result;
        }

        internal static BridgeResult ImportUnityPackage(BridgeCommand command)
        {
            var source = command.payload.sourcePackagePath;
            if (string.IsNullOrWhiteSpace(source) || !Path.IsPathRooted(source) || !File.Exists(source))
            {
                return BridgeResult.Reject(command, "package.source_missing", "找不到待导入的 Unity Package。");
            }

            if (!source.EndsWith(".unitypackage", StringComparison.OrdinalIgnoreCase))
            {
                return BridgeResult.Reject(command, "package.source_type_invalid", "来源文件不是 .unitypackage。");
            }

            var given = command.payload.sourcePackageSha256;
            if (string.IsNullOrWhiteSpace(given) ||
                !string.Equals(given, BridgeCommandProcessor.FileSha256(source), StringComparison.OrdinalIgnoreCase))
            {
                return BridgeResult.Reject(command, "package.source_drift", "来源包摘要已变化，请重新检查。");
            }

            if (command.dryRun)
            {
                return ImportReady(command);
            }

            var before = new HashSet<string>(AssetDatabase.GetAllAssetPaths());
            AssetDatabase.ImportPackage(source, false);
            AssetDatabase.Refresh(ImportAssetOptions.ForceSynchronousImport);
            var after = AssetDatabase.GetAllAssetPaths();
            var imported = new List<string>();
            foreach (var path in after)
            {
                if (path.StartsWith("Assets/", StringComparison.Ordinal) && !before.Contains(path))
                {
                    imported.Add(path);
                }
            }

            return Imported(command, imported, before.Count, after.Length);
        }

        internal static BridgeResult MaterializeExtractedPackage(BridgeCommand command)
        {
            var folder = command.payload.sourcePackagePath;
            if (string.IsNullOrWhiteSpace(folder) || !Directory.Exists(folder))
            {
                return BridgeResult.Reject(command, "package.source_missing", "找不到待物化的解包目录。");
            }

            var manifestPath = Path.Combine(folder, "manifest.sha256");
            if (!File.Exists(manifestPath))
            {
                return BridgeResult.Reject(command, "package.manifest_missing", "解包目录缺少 manifest.sha256。");
            }

            // The digest and the entries from the same bytes.
            var manifestBytes = File.ReadAllBytes(manifestPath);
            if (!DigestMatches(command.payload.manifestSha256, "sha256:" + BridgeCommandProcessor.Sha256Hex(manifestBytes)))
            {
                return BridgeResult.Reject(command, "package.manifest_drift", "解包清单自身摘要不符，解包内容可能在检查后被替换。");
            }

            var manifest = ReadManifest(new UTF8Encoding(false).GetString(manifestBytes));
            if (command.dryRun)
            {
                MaterializeEntries(folder, BridgeCommandProcessor.ProjectRoot(), manifest, false);
                return ImportReady(command);
            }

            var before = AssetDatabase.GetAllAssetPaths().Length;
            var written = MaterializeEntries(folder, BridgeCommandProcessor.ProjectRoot(), manifest, true);
            AssetDatabase.Refresh(ImportAssetOptions.ForceSynchronousImport);
            return Imported(command, written, before, AssetDatabase.GetAllAssetPaths().Length);
        }

        private static BridgeResult ImportReady(BridgeCommand command)
        {
            var result = BridgeResult.Success(command);
            result.diagnostics.Add(BridgeDiagnostic.Info("package.import_ready", "来源包可读取，尚未导入。"));
            return result;
        }

        private static BridgeResult Imported(BridgeCommand command, List<string> paths, int before, int after)
        {
            paths.Sort(string.CompareOrdinal);
            var result = BridgeResult.Success(command);
            result.changedPaths = new List<string>(paths);
            result.data.importedAssetPaths = new List<string>(paths);
            result.diagnostics.Add(BridgeDiagnostic.Info("package.import_debug", ImportCounters(before, after, paths.Count)));
            result.diagnostics.Add(BridgeDiagnostic.Info("package.imported", "Unity Package 已完成受控导入。"));
            return result;
        }

        internal static string ImportCounters(int before, int after, int imported)
        {
            return "beforeAssets=" + before.ToString(CultureInfo.InvariantCulture) +
                   " afterAssets=" + after.ToString(CultureInfo.InvariantCulture) +
                   " imported=" + imported.ToString(CultureInfo.InvariantCulture);
        }

        // manifest.sha256: "<digest>  <relative path>" per line; a line
        // without the two blanks, or starting with them, says nothing; the
        // last line of a path wins.
        internal static Dictionary<string, string> ReadManifest(string text)
        {
            var entries = new Dictionary<string, string>(StringComparer.Ordinal);
            foreach (var raw in text.Split('\n'))
            {
                var line = raw.TrimEnd('\r');
                var at = line.IndexOf("  ", StringComparison.Ordinal);
                if (at <= 0)
                {
                    continue;
                }

                entries[line.Substring(at + 2)] = line.Substring(0, at);
            }

            return entries;
        }

        // Every entry of an extracted package whose pathname names a
        // writable project path: each file checked against the manifest
        // before it is read or copied, pathname included. With `copy` false
        // the entries are only checked. Returns the logical paths in
        // ordinal order.
        internal static List<string> MaterializeEntries(string folder, string projectRoot,
            Dictionary<string, string> manifest, bool copy)
        {
            var written = new List<string>();
            foreach (var entry in Directory.GetDirectories(folder))
            {
                var key = Path.GetFileName(entry) + "/";
                var pathname = Path.Combine(entry, "pathname");
                if (!File.Exists(pathname))
                {
                    continue;
                }

                Verify(manifest, key + "pathname", pathname);
                var logical = LogicalPath(ReadPathnameText(pathname));
                if (!IsWritableLogicalPath(logical))
                {
                    continue;
                }

                var target = Path.Combine(projectRoot, logical);
                var asset = Path.Combine(entry, "asset");
                if (File.Exists(asset))
                {
                    Verify(manifest, key + "asset", asset);
                    if (copy)
                    {
                        Directory.CreateDirectory(Path.GetDirectoryName(target));
                        File.Copy(asset, target, true);
                    }
                }
                else if (copy)
                {
                    Directory.CreateDirectory(target);
                }

                var meta = Path.Combine(entry, "asset.meta");
                if (File.Exists(meta))
                {
                    Verify(manifest, key + "asset.meta", meta);
                    if (copy)
                    {
                        File.Copy(meta, target + ".meta", true);
                    }
                }

                written.Add(logical);
            }

            written.Sort(string.CompareOrdinal);
            return written;
        }

        private static void Verify(Dictionary<string, string> manifest, string key, string file)
        {
            string digest;
            if (!manifest.TryGetValue(key, out digest))
            {
                throw new InvalidDataException("解包文件不在清单中，key=" + key);
            }

            if (!string.Equals(digest, BridgeCommandProcessor.FileSha256(file), StringComparison.OrdinalIgnoreCase))
            {
                throw new InvalidDataException("摘要不一致，key=" + key);
            }
        }

        internal static BridgeResult CreateLocalVpmPackage(BridgeCommand command)
        {
            var payload = command.payload;
            if (!IsValidPackageId(payload.packageId) || string.IsNullOrWhiteSpace(payload.packageDisplayName) ||
                string.IsNullOrWhiteSpace(payload.packageVersion))
            {
                return BridgeResult.Reject(command, "vpm.manifest_invalid", "本地 VPM 包身份或版本无效。");
            }

            var root = BridgeCommandProcessor.ProjectRoot();
            if (!StagingTokenMatches(root, payload.stagingToken))
            {
                return BridgeResult.Reject(command, "vpm.staging_required", "该操作只允许在 QOR 暂存项目中执行。");
            }

            var packageRoot = "Packages/" + payload.packageId;
            if (AssetDatabase.IsValidFolder(packageRoot))
            {
                return BridgeResult.Reject(command, "vpm.package_root_exists", "目标本地包目录已经存在。");
            }

            var result = BridgeResult.Success(command);
            result.data.packageRoot = packageRoot;
            if (command.dryRun)
            {
                result.diagnostics.Add(BridgeDiagnostic.Info("vpm.creation_ready", "暂存项目可转换为本地 VPM 包。"));
                return result;
            }

            result.changedPaths = MoveAssetsIntoPackage(root, payload.packageId);
            var manifest = Path.Combine(Path.Combine(Path.Combine(root, "Packages"), payload.packageId), "package.json");
            WriteWhole(manifest, LocalPackageManifest(payload.packageId, payload.packageDisplayName, payload.packageVersion,
                payload.packageDependencies));
            result.changedPaths.Add(packageRoot + "/package.json");
            AssetDatabase.Refresh(ImportAssetOptions.ForceSynchronousImport);
            result.diagnostics.Add(BridgeDiagnostic.Info("vpm.package_created", "已生成 local-reusable VPM 包。"));
            return result;
        }

        // Whether the project holds the staging marker with this token (the
        // marker's content trimmed, compared exactly).
        internal static bool StagingTokenMatches(string projectRoot, string token)
        {
            var marker = Path.Combine(Path.Combine(projectRoot, ".qor"), "staging.json");
            if (!File.Exists(marker) || string.IsNullOrWhiteSpace(token))
            {
                return false;
            }

            return File.ReadAllText(marker, Encoding.UTF8).Trim() == token;
        }

        // Moves what lies directly in Assets into Packages/<id>: an Editor
        // folder (any case) to Editor, other folders and every file but a
        // .meta to Runtime. Returns the new project paths in moving order.
        internal static List<string> MoveAssetsIntoPackage(string projectRoot, string packageId)
        {
            var assets = Path.Combine(projectRoot, "Assets");
            var package = Path.Combine(Path.Combine(projectRoot, "Packages"), packageId);
            var logicalRoot = "Packages/" + packageId;
            Directory.CreateDirectory(Path.Combine(package, "Runtime"));
            var entries = new List<string>(Directory.GetFileSystemEntries(assets));
            entries.Sort(string.CompareOrdinal);
            var folders = entries.FindAll(Directory.Exists);
            var files = entries.FindAll(e => !folders.Contains(e) && !e.EndsWith(".meta", StringComparison.OrdinalIgnoreCase));
            var moved = new List<string>();
            foreach (var folder in folders)
            {
                if (!Directory.Exists(folder))
                {
                    throw new IOException("source entry missing: " + folder);
                }

                var name = Path.GetFileName(folder);
                var logical = string.Equals(name, "Editor", StringComparison.OrdinalIgnoreCase)
                    ? logicalRoot + "/Editor"
                    : logicalRoot + "/Runtime/" + name;
                Directory.Move(folder, Path.Combine(projectRoot, logical));
                moved.Add(logical);
            }

            foreach (var file in files)
            {
                if (!File.Exists(file))
                {
                    throw new IOException("source entry missing: " + file);
                }

                var logical = logicalRoot + "/Runtime/" + Path.GetFileName(file);
                File.Move(file, Path.Combine(projectRoot, logical));
                moved.Add(logical);
            }

            return moved;
        }

        private static void WriteWhole(string path, string text)
        {
            var temporary = path + ".tmp";
            File.WriteAllText(temporary, text, new UTF8Encoding(false));
            if (File.Exists(path))
            {
                File.Delete(path);
            }

            File.Move(temporary, path);
        }

        internal static BridgeResult ValidateAssetPaths(BridgeCommand command)
        {
            var paths = command.payload.expectedAssetPaths;
            if (!AssetPathsValid(paths))
            {
                return BridgeResult.Reject(command, "validation.asset_paths_invalid", "最小结构验证缺少有效素材路径。");
            }

            var missing = new List<string>();
            foreach (var path in paths)
            {
                if (AssetDatabase.LoadMainAssetAtPath(path) == null)
                {
                    missing.Add(path);
                }
            }

            if (missing.Count > 0)
            {
                var refused = BridgeResult.Reject(command, "validation.asset_load_failed", "至少一个计划素材无法由 AssetDatabase 加载。");
                refused.diagnostics.Add(BridgeDiagnostic.Error("validation.missing_assets", "missing: " + string.Join("; ", missing.ToArray())));
                return refused;
            }

            var result = BridgeResult.Success(command);
            result.data.loadedAssetPaths = new List<string>(paths);
            result.data.loadedAssetPaths.Sort(string.CompareOrdinal);
            result.diagnostics.Add(BridgeDiagnostic.Info("validation.minimum_structure_passed",
                "计划素材可由 AssetDatabase 加载；该结果不代表 Avatar 或衣装语义正确。"));
            return result;
        }

        // At least one path, each under Assets/ or Packages/.
        internal static bool AssetPathsValid(List<string> paths)
        {
            if (paths == null || paths.Count == 0)
            {
                return false;
            }

            foreach (var path in paths)
            {
                if (string.IsNullOrWhiteSpace(path) ||
                    !(path.StartsWith("Assets/", StringComparison.Ordinal) || path.StartsWith("Packages/", StringComparison.Ordinal)))
                {
                    return false;
                }
            }

            return true;
        }

        internal static BridgeResult IdentifyAssets(BridgeCommand command)
        {
            GameObject avatar;
            GameObject outfit;
            if (!BridgeCommandProcessor.TryResolve(command.payload.avatarGlobalObjectId, out avatar) ||
                !BridgeCommandProcessor.TryResolve(command.payload.outfitGlobalObjectId, out outfit))
            {
                return BridgeResult.Reject(command, "selection.not_found", "找不到已选择的 Avatar 或衣装，请重新选择。");
            }

            var result = BridgeResult.Success(command);
            result.data.avatarName = avatar.name;
            result.data.outfitName = outfit.name;
            result.diagnostics.Add(BridgeDiagnostic.Info("selection.identified", "已确认 " + avatar.name + " 与 " + outfit.name + "。"));
            return result;
        }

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

        // A pathname file's text exactly as its bytes read in UTF-8: a
        // byte-order mark stays part of the text (and so refuses it), and
        // bytes that are not UTF-8 make the text unusable (null).
        internal static string ReadPathnameText(string file)
        {
            try
            {
                return new UTF8Encoding(false, true).GetString(File.ReadAllBytes(file));
            }
            catch (DecoderFallbackException)
            {
                return null;
            }
        }

        // The project path an extracted entry's pathname text names, by the
        // rule the provider's staging applies to the same text: trimmed of
        // white space, backslashes as "/", "." segments dropped; null when
        // the text holds a byte-order mark or a control character, so the
        // entry is never written.
        internal static string LogicalPath(string pathnameText)
        {
            if (pathnameText == null)
            {
                return null;
            }

            var text = pathnameText.Trim().Replace('\\', '/');
            foreach (var c in text)
            {
                if (c == '\uFEFF' || char.IsControl(c))
                {
                    return null;
                }
            }

            var kept = new List<string>();
            foreach (var segment in text.Split('/'))
            {
                if (segment != ".")
                {
                    kept.Add(segment);
                }
            }

            return string.Join("/", kept.ToArray());
        }

        // Whether a logical path may be written: under Assets/ only (Packages/
        // is the VPM channel's, and holds this package itself), no empty, "."
        // or ".." segment, no colon and no NUL.
        internal static bool IsWritableLogicalPath(string path)
        {
            if (path == null || !path.StartsWith("Assets/", StringComparison.Ordinal))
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

    // The avatar operations: an outfit merged onto an avatar and switched by
    // a menu toggle through Modular Avatar, and what the editor observes of
    // an avatar locally (no official VRChat verdict).
    internal static class BridgeAvatarOperations
    {
        internal const string TogglePrefix = "QOR Toggle - ";
        internal const string DescriptorType = "VRC.SDK3.Avatars.Components.VRCAvatarDescriptor";

        private static bool Resolve(out GameObject found, string globalObjectId)
        {
            return BridgeCommandProcessor.TryResolve(globalObjectId, out found);
        }

        internal static BridgeResult InstallOutfit(BridgeCommand command)
        {
            var p = command.payload;
            GameObject avatar, avatarArmature, outfit, outfitArmature;
            if (!Resolve(out avatar, p.avatarGlobalObjectId) || !Resolve(out avatarArmature, p.avatarArmatureGlobalObjectId) ||
                !Resolve(out outfit, p.outfitGlobalObjectId) || !Resolve(out outfitArmature, p.outfitArmatureGlobalObjectId))
            {
                return BridgeResult.Reject(command, "outfit.selection_incomplete", "Avatar、衣装或 Armature 选择已失效。");
            }

            if (avatar.transform.IsChildOf(outfit.transform))
            {
                return BridgeResult.Reject(command, "outfit.invalid_hierarchy", "衣装不能是 Avatar 的父对象。");
            }

            var result = BridgeResult.Success(command);
            if (command.dryRun)
            {
                result.diagnostics.Add(BridgeDiagnostic.Info("outfit.dry_run", "衣装安装检查通过，尚未修改项目。"));
                return result;
            }

            if (!outfit.transform.IsChildOf(avatar.transform))
            {
                Undo.SetTransformParent(outfit.transform, avatar.transform, "QOR: attach outfit");
            }

            var merge = BridgeCommandProcessor.EnsureComponent<ModularAvatarMergeArmature>(outfitArmature);
            Undo.RecordObject(merge, "QOR: configure Merge Armature");
            merge.mergeTarget = new AvatarObjectReference(avatarArmature);
            merge.InferPrefixSuffix();
            EditorUtility.SetDirty(merge);
            BridgeCommandProcessor.MarkSceneDirty(avatar.scene);
            result.changedPaths.Add(BridgeCommandProcessor.HierarchyPath(outfit));
            result.diagnostics.Add(BridgeDiagnostic.Info("outfit.installed", "已创建并配置 MA Merge Armature。"));
            return result;
        }

        internal static BridgeResult CreateToggle(BridgeCommand command)
        {
            GameObject avatar, outfit;
            if (!Resolve(out avatar, command.payload.avatarGlobalObjectId) || !Resolve(out outfit, command.payload.outfitGlobalObjectId))
            {
                return BridgeResult.Reject(command, "toggle.selection_incomplete", "Avatar 或衣装选择已失效。");
            }

            var name = (command.payload.toggleName ?? "").Trim();
            if (name.Length == 0)
            {
                return BridgeResult.Reject(command, "toggle.name_required", "请输入衣装开关名称。");
            }

            var result = BridgeResult.Success(command);
            if (command.dryRun)
            {
                result.diagnostics.Add(BridgeDiagnostic.Info("toggle.dry_run", "开关创建检查通过，尚未修改项目。"));
                return result;
            }

            var switchName = TogglePrefix + name;
            GameObject toggleObject = null;
            for (var i = 0; i < avatar.transform.childCount && toggleObject == null; i++)
            {
                var child = avatar.transform.GetChild(i);
                if (child.gameObject.name == switchName)
                {
                    toggleObject = child.gameObject;
                }
            }

            if (toggleObject == null)
            {
                toggleObject = new GameObject(switchName);
                Undo.RegisterCreatedObjectUndo(toggleObject, "QOR: create outfit toggle");
                Undo.SetTransformParent(toggleObject.transform, avatar.transform, "QOR: parent outfit toggle");
            }

            BridgeCommandProcessor.EnsureComponent<ModularAvatarMenuInstaller>(toggleObject);
            var item = BridgeCommandProcessor.EnsureComponent<ModularAvatarMenuItem>(toggleObject);
            Undo.RecordObject(item, "QOR: configure menu item");
            item.label = name;
            if (item.PortableControl == null)
            {
                item.PortableControl = new PortableControl();
            }

            item.PortableControl.Type = PortableControlType.Toggle;
            item.PortableControl.Value = 1;
            item.isDefault = outfit.activeSelf;
            var toggle = BridgeCommandProcessor.EnsureComponent<ModularAvatarObjectToggle>(toggleObject);
            Undo.RecordObject(toggle, "QOR: configure object toggle");
            toggle.Objects = new List<ToggledObject> { new ToggledObject { Object = new AvatarObjectReference(outfit), Active = true } };
            EditorUtility.SetDirty(item);
            EditorUtility.SetDirty(toggle);
            BridgeCommandProcessor.MarkSceneDirty(avatar.scene);
            result.changedPaths.Add(BridgeCommandProcessor.HierarchyPath(toggleObject));
            result.diagnostics.Add(BridgeDiagnostic.Info("toggle.created", "已创建 MA 菜单项和衣装开关。"));
            return result;
        }

        internal static BridgeResult ValidateAvatar(BridgeCommand command)
        {
            var p = command.payload;
            GameObject avatar, outfit, outfitArmature;
            if (!Resolve(out avatar, p.avatarGlobalObjectId) || !Resolve(out outfit, p.outfitGlobalObjectId) ||
                !Resolve(out outfitArmature, p.outfitArmatureGlobalObjectId))
            {
                return BridgeResult.Reject(command, "validation.selection_incomplete", "验证对象已经失效。");
            }

            if (!outfit.transform.IsChildOf(avatar.transform))
            {
                return BridgeResult.Reject(command, "validation.outfit_not_attached", "衣装尚未放入 Avatar 层级。");
            }

            if (outfitArmature.GetComponent<ModularAvatarMergeArmature>() == null)
            {
                return BridgeResult.Reject(command, "validation.merge_missing", "衣装 Armature 缺少 MA Merge Armature。");
            }

            var result = BridgeResult.Success(command);
            result.diagnostics.Add(BridgeDiagnostic.Info("validation.passed", "衣装层级、Merge Armature 和选择引用检查通过。"));
            return result;
        }

        internal static BridgeResult AnalyzePerformance(BridgeCommand command)
        {
            GameObject avatar;
            if (!Resolve(out avatar, command.payload.avatarGlobalObjectId))
            {
                return BridgeResult.Reject(command, "performance.avatar_not_found", "找不到要分析的 Avatar。");
            }

            var result = BridgeResult.Success(command);
            Estimate(avatar, result.data);
            result.data.recommendations = Recommendations(result.data.triangles, result.data.materialSlots, result.data.skinnedMeshRenderers);
            result.diagnostics.Add(BridgeDiagnostic.Info("performance.estimated", "已生成本地结构估算；这不是 VRChat 官方性能等级。"));
            return result;
        }

        // The local structure estimate over every skinned mesh renderer under
        // the avatar, inactive ones included.
        internal static void Estimate(GameObject avatar, BridgeData data)
        {
            long triangles = 0;
            var renderers = avatar.GetComponentsInChildren<SkinnedMeshRenderer>(true);
            data.skinnedMeshRenderers = renderers.Length;
            data.materialSlots = 0;
            data.bones = 0;
            foreach (var renderer in renderers)
            {
                var materials = renderer.sharedMaterials;
                var bones = renderer.bones;
                data.materialSlots += materials == null ? 0 : materials.Length;
                data.bones += bones == null ? 0 : bones.Length;
                triangles += BridgeCommandProcessor.TriangleCount(renderer.sharedMesh);
            }

            data.triangles = (int)Math.Min(triangles, int.MaxValue);
            data.basis = "local_estimate";
        }

        internal static List<string> Recommendations(int triangles, int materialSlots, int skinnedMeshRenderers)
        {
            var recommendations = new List<string>();
            if (triangles > 70000)
            {
                recommendations.Add("三角面较多，建议检查衣装遮挡区域与 LOD/网格合并方案。");
            }

            if (materialSlots > 16)
            {
                recommendations.Add("材质槽较多，建议合并可共用贴图和材质的部件。");
            }

            if (skinnedMeshRenderers > 8)
            {
                recommendations.Add("Skinned Mesh Renderer 较多，可评估 Avatar Optimizer 的合并功能。");
            }

            return recommendations;
        }

        private static BridgeResult AvatarNotFound(BridgeCommand command)
        {
            return BridgeResult.Reject(command, "validation.avatar_not_found", "找不到要检查的 Avatar。");
        }

        internal static BridgeResult InspectAvatarReferences(BridgeCommand command)
        {
            GameObject avatar;
            if (!Resolve(out avatar, command.payload.avatarGlobalObjectId))
            {
                return AvatarNotFound(command);
            }

            var result = BridgeResult.Success(command);
            foreach (var renderer in avatar.GetComponentsInChildren<Renderer>(true))
            {
                var skinned = renderer as SkinnedMeshRenderer;
                if (skinned != null && skinned.sharedMesh == null)
                {
                    result.diagnostics.Add(MissingMesh(renderer.name));
                }

                var materials = renderer.sharedMaterials ?? new Material[0];
                for (var slot = 0; slot < materials.Length; slot++)
                {
                    if (materials[slot] == null)
                    {
                        result.diagnostics.Add(MissingMaterial(renderer.name, slot));
                    }
                }
            }

            foreach (var node in avatar.GetComponentsInChildren<Transform>(true))
            {
                foreach (var component in node.gameObject.GetComponents<Component>())
                {
                    if (component == null)
                    {
                        result.diagnostics.Add(BridgeDiagnostic.Error("references.missing_script", "层级中存在脚本缺失的组件（m_Script 空引用）。"));
                    }
                }
            }

            if (result.diagnostics.Count == 0)
            {
                result.diagnostics.Add(BridgeDiagnostic.Info("references.clean", "Avatar 层级内网格、材质槽与脚本引用完整。"));
            }

            return result;
        }

        internal static BridgeDiagnostic MissingMesh(string renderer)
        {
            return BridgeDiagnostic.Error("references.missing_mesh", "SkinnedMeshRenderer「" + renderer + "」的网格引用丢失。");
        }

        internal static BridgeDiagnostic MissingMaterial(string renderer, int slot)
        {
            return BridgeDiagnostic.Error("references.missing_material",
                "Renderer「" + renderer + "」材质槽 " + slot.ToString(CultureInfo.InvariantCulture) + " 引用丢失。");
        }

        internal static BridgeResult InspectLighting(BridgeCommand command)
        {
            GameObject avatar;
            if (!Resolve(out avatar, command.payload.avatarGlobalObjectId))
            {
                return AvatarNotFound(command);
            }

            var scene = avatar.scene.IsValid() ? avatar.scene : SceneManager.GetActiveScene();
            if (!scene.IsValid())
            {
                return BridgeResult.Reject(command, "lighting.scene_invalid", "没有可检查的有效场景。");
            }

            int baked = 0, other = 0, probes = 0;
            foreach (var root in scene.GetRootGameObjects())
            {
                foreach (var light in root.GetComponentsInChildren<Light>(true))
                {
                    if (light.lightmapBakeType == LightmapBakeType.Baked)
                    {
                        baked++;
                    }
                    else
                    {
                        other++;
                    }
                }

                probes += root.GetComponentsInChildren<ReflectionProbe>(true).Length;
            }

            var result = BridgeResult.Success(command);
            result.diagnostics.Add(LightingDiagnostic(baked, other, probes));
            return result;
        }

        // One diagnostic: realtime or mixed lights warn; otherwise baked
        // lights or none are reported with the reflection probes.
        internal static BridgeDiagnostic LightingDiagnostic(int baked, int realtime, int probes)
        {
            const string observed = "本操作报告观察事实，不是官方光照评级。";
            if (realtime > 0)
            {
                return BridgeDiagnostic.Warning("lighting.realtime_lights_present",
                    "场景存在 " + Count(realtime) + " 个非纯烘焙光源（实时/混合）；光照烘焙状态可能影响观感一致性。" + observed);
            }

            if (baked > 0)
            {
                return BridgeDiagnostic.Info("lighting.baked_only",
                    "场景 " + Count(baked) + " 个光源均为纯烘焙；另观察到 " + Count(probes) + " 个反射探针。" + observed);
            }

            return BridgeDiagnostic.Info("lighting.clean", "场景无光源；观察到 " + Count(probes) + " 个反射探针。" + observed);
        }

        private static string Count(int value)
        {
            return value.ToString(CultureInfo.InvariantCulture);
        }

        internal static BridgeResult InspectUploadReadiness(BridgeCommand command)
        {
            GameObject avatar;
            if (!Resolve(out avatar, command.payload.avatarGlobalObjectId))
            {
                return AvatarNotFound(command);
            }

            var descriptor = BridgeCommandProcessor.FindType(DescriptorType);
            var hasDescriptor = descriptor != null && avatar.GetComponent(descriptor) != null;
            var hasPipeline = false;
            foreach (var component in avatar.GetComponents<Component>())
            {
                hasPipeline |= component != null && component.GetType().Name == "PipelineManager";
            }

            var result = BridgeResult.Success(command);
            result.diagnostics.AddRange(ReadinessDiagnostics(descriptor != null, hasDescriptor, hasPipeline,
                EditorUserBuildSettings.activeBuildTarget.ToString()));
            return result;
        }

        internal static List<BridgeDiagnostic> ReadinessDiagnostics(bool sdkPresent, bool hasDescriptor, bool hasPipeline,
            string buildTarget)
        {
            var diagnostics = new List<BridgeDiagnostic>();
            if (!sdkPresent)
            {
                diagnostics.Add(BridgeDiagnostic.Warning("upload_readiness.sdk_absent",
                    "本项目未检测到 VRChat Avatar SDK 前置组件；上传前置未就绪。这是前置观察，不是官方 SDK 判定。"));
            }
            else if (!hasDescriptor)
            {
                diagnostics.Add(BridgeDiagnostic.Error("upload_readiness.descriptor_missing", "Avatar 上缺少 VRCAvatarDescriptor 组件。"));
            }
            else if (!hasPipeline)
            {
                diagnostics.Add(BridgeDiagnostic.Warning("upload_readiness.pipeline_missing", "Avatar 上缺少 PipelineManager 组件（SDK 上传管道前置）。"));
            }
            else
            {
                diagnostics.Add(BridgeDiagnostic.Info("upload_readiness.clean",
                    "Avatar Descriptor 与 PipelineManager 前置组件在位。这是前置观察，不是官方 SDK 判定。"));
            }

            diagnostics.Add(BridgeDiagnostic.Info("upload_readiness.build_target", "活动构建目标：" + buildTarget + "。"));
            return diagnostics;
        }
    }

    // What one job of a plan came to: success with the identity of an
    // instance it made, or a typed failure.
    internal sealed class JobOutcome
    {
        public bool Succeeded;
        public string Code = "";
        public string Message = "";
        public string InstanceGlobalObjectId = "";

        internal static JobOutcome Done(string instanceGlobalObjectId)
        {
            return new JobOutcome { Succeeded = true, InstanceGlobalObjectId = instanceGlobalObjectId ?? "" };
        }

        internal static JobOutcome Failed(string code, string message)
        {
            return new JobOutcome { Code = code, Message = message };
        }
    }

    // Approved plans run in the work project after a snapshot of it, and the
    // restore of such a snapshot. The plan file's digest is checked here,
    // whatever the provider says.
    internal static class BridgeProductionJobs
    {
        internal static readonly string[] SupportedPlanVersions = { "0.3" };

        internal static readonly string[] JobKinds =
        {
            "install_modular_asset", "attach_to_bone", "exclude_object", "set_object_active"
        };

        private static readonly string[] ExcludeMarkerTypes =
        {
            "VRC.SDKVRCStripe.VRCMetaObject", "VRC.SDK3A.VRCMetaObject", "VRC.SDKBase.VRCMetaObject"
        };

        internal static BridgeResult ExecuteProductionJob(BridgeCommand command)
        {
            return Execute(command, BridgeCommandProcessor.ProjectRoot(), JsonUtility.FromJson<BridgePlanDocument>,
                ProjectFingerprint.Compute, RunJob, AssetDatabase.SaveAssets);
        }

        internal static BridgeResult Execute(BridgeCommand command, string projectRoot, Func<string, BridgePlanDocument> parse,
            Func<string> fingerprint, Func<BridgeCommand, BridgePlanDocument, BridgePlanJob, JobOutcome> runJob, Action saveAssets)
        {
            var payload = command.payload;
            if (string.IsNullOrWhiteSpace(payload.planHash) || string.IsNullOrWhiteSpace(payload.planSchemaVersion) ||
                string.IsNullOrWhiteSpace(payload.planRef))
            {
                return BridgeResult.Reject(command, "bridge.payload_required", "execute_production_job 需要 planHash、planSchemaVersion 与 planRef。");
            }

            if (Array.IndexOf(SupportedPlanVersions, payload.planSchemaVersion) < 0)
            {
                return BridgeResult.Reject(command, "plan_schema_version_unsupported",
                    "计划 schemaVersion " + payload.planSchemaVersion + " 不在支持集合内。");
            }

            var planPath = PlanPath(projectRoot, payload.planRef);
            if (planPath == null || !File.Exists(planPath))
            {
                return BridgeResult.Reject(command, "plan_ref_missing", "计划文件在 job 目录中不存在或越出 job 目录。");
            }

            var bytes = File.ReadAllBytes(planPath);
            if (!string.Equals(payload.planHash, "sha256:" + BridgeCommandProcessor.Sha256Hex(bytes), StringComparison.OrdinalIgnoreCase))
            {
                return BridgeResult.Reject(command, "plan_hash_mismatch", "计划文件哈希与 planHash 不一致，拒绝执行。");
            }

            BridgePlanDocument plan;
            try
            {
                plan = parse(new UTF8Encoding(false).GetString(bytes));
            }
            catch (Exception e)
            {
                return BridgeResult.Reject(command, "plan_unreadable", "计划文件无法解析：" + e.Message);
            }

            if (plan == null || plan.jobs == null)
            {
                return BridgeResult.Reject(command, "plan_unreadable", "计划文件缺少作业序列。");
            }

            if (plan.jobs.Count == 0)
            {
                return BridgeResult.Reject(command, "plan_empty", "计划不含任何作业。");
            }

            var result = BridgeResult.Success(command);
            result.schemaVersion = command.schemaVersion;
            result.operation = command.operation;
            result.data.dryRun = command.dryRun;
            result.data.replayed = false;
            result.data.planHash = payload.planHash;
            foreach (var job in plan.jobs)
            {
                result.data.steps.Add(new BridgeStep { kind = job.kind, status = "pending", resolvedSource = job.resolvedSource });
            }

            if (command.dryRun)
            {
                result.data.projectFingerprint = fingerprint();
                return result;
            }

            result.data.projectFingerprintBefore = fingerprint();
            string problem;
            var snapshotId = ProjectSnapshot.Create(projectRoot, out problem);
            if (snapshotId == null)
            {
                return BridgeResult.Reject(command, "snapshot_failed", problem);
            }

            result.data.snapshotId = snapshotId;
            for (var i = 0; i < plan.jobs.Count; i++)
            {
                var job = plan.jobs[i];
                var outcome = Array.IndexOf(JobKinds, job.kind) < 0
                    ? JobOutcome.Failed("job_kind_unknown", "作业 " + job.jobId + " 的 kind「" + job.kind + "」不在计划词表内。")
                    : runJob(command, plan, job);
                if (!outcome.Succeeded)
                {
                    result.data.steps[i].status = "failed";
                    result.status = "failed";
                    result.diagnostics.Add(BridgeDiagnostic.Error(outcome.Code,
                        "作业 " + job.jobId + "（" + job.kind + "）：" + outcome.Message + "；序列已中断，未执行后续作业。"));
                    break;
                }

                result.data.steps[i].status = "executed";
                if (!string.IsNullOrEmpty(outcome.InstanceGlobalObjectId) && string.IsNullOrEmpty(result.data.instanceGlobalObjectId))
                {
                    result.data.instanceGlobalObjectId = outcome.InstanceGlobalObjectId;
                }
            }

            saveAssets();
            result.data.projectFingerprint = fingerprint();
            return result;
        }

        // The plan file's full path when it lies inside the bridge folder
        // (exact case); null otherwise.
        internal static string PlanPath(string projectRoot, string planRef)
        {
            var bridge = Path.GetFullPath(Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge"));
            var full = Path.GetFullPath(Path.Combine(projectRoot, planRef.Replace('\\', '/')));
            return full.StartsWith(bridge + Path.DirectorySeparatorChar, StringComparison.Ordinal) ? full : null;
        }

        private static JobOutcome RunJob(BridgeCommand command, BridgePlanDocument plan, BridgePlanJob job)
        {
            switch (job.kind)
            {
                case "install_modular_asset": return InstallModularAsset(command, job);
                case "attach_to_bone": return AttachToBone(plan, job);
                case "exclude_object": return ExcludeObject(job);
                default: return SetObjectActive(job);
            }
        }

        private static JobOutcome InstallModularAsset(BridgeCommand command, BridgePlanJob job)
        {
            if (string.IsNullOrWhiteSpace(job.sourcePackagePath) || string.IsNullOrWhiteSpace(job.manifestSha256))
            {
                return JobOutcome.Failed("source_not_staged", "来源物未由 provider 物化到 job 目录（缺 sourcePackagePath/manifestSha256）。");
            }

            var materialize = new BridgeCommand
            {
                schemaVersion = command.schemaVersion, commandId = command.commandId, projectId = command.projectId,
                operation = "materialize_extracted_package", dryRun = false,
                payload = new BridgePayload { sourcePackagePath = job.sourcePackagePath, manifestSha256 = job.manifestSha256 }
            };
            var imported = BridgePackageOperations.MaterializeExtractedPackage(materialize);
            if (imported.status != "succeeded")
            {
                var error = imported.diagnostics.Find(d => d.severity == "error");
                return error != null ? JobOutcome.Failed(error.code, error.message) : JobOutcome.Failed("source_import_failed", "来源物物化未成功。");
            }

            var prefabPath = FirstPrefab(imported.data.importedAssetPaths);
            if (prefabPath == null)
            {
                return JobOutcome.Failed("instance_prefab_missing", "来源物内容已入项目，但未找到可实例化的 prefab 根。");
            }

            var prefab = AssetDatabase.LoadAssetAtPath<GameObject>(prefabPath);
            if (prefab == null)
            {
                return JobOutcome.Failed("instance_prefab_missing", "prefab 无法由 AssetDatabase 加载。");
            }

            var instance = PrefabUtility.InstantiatePrefab(prefab, SceneManager.GetActiveScene()) as GameObject;
            if (instance == null)
            {
                return JobOutcome.Failed("instance_failed", "prefab 实例化失败。");
            }

            if (!string.IsNullOrWhiteSpace(job.assetId))
            {
                instance.name = job.assetId;
            }

            return JobOutcome.Done(GlobalObjectId.GetGlobalObjectIdSlow(instance).ToString());
        }

        // The first ".prefab" (any case) of the paths in ordinal order.
        internal static string FirstPrefab(List<string> paths)
        {
            var sorted = new List<string>(paths ?? new List<string>());
            sorted.Sort(string.CompareOrdinal);
            return sorted.Find(p => p.EndsWith(".prefab", StringComparison.OrdinalIgnoreCase));
        }

        private static JobOutcome AttachToBone(BridgePlanDocument plan, BridgePlanJob job)
        {
            var roots = SceneRoots();
            var target = FindByName(null, roots, job.selectorId);
            if (target == null)
            {
                return JobOutcome.Failed("selector_unresolved", "挂载对象 selectorId「" + job.selectorId + "」无解（场景中无同名对象）。");
            }

            Animator animator = null;
            var avatarName = plan.target == null ? "" : plan.target.avatarInstanceId;
            var named = string.IsNullOrEmpty(avatarName) ? null : FindByName(null, roots, avatarName);
            if (named != null)
            {
                animator = named.GetComponent<Animator>();
                if (animator == null)
                {
                    return AvatarNotFound();
                }
            }
            else
            {
                foreach (var root in roots)
                {
                    var candidate = root.GetComponent<Animator>();
                    if (candidate != null && candidate.isHuman)
                    {
                        animator = candidate;
                        break;
                    }
                }
            }

            if (animator == null)
            {
                return AvatarNotFound();
            }

            HumanBodyBones bone;
            var boneTransform = TryParseBone(job.bone, out bone) ? animator.GetBoneTransform(bone) : null;
            if (boneTransform == null)
            {
                return JobOutcome.Failed("bone_not_in_humanoid_mapping", "骨骼「" + job.bone + "」不在 Avatar 的 humanoid 映射内。");
            }

            var placement = job.localTransform ?? new BridgeLocalTransform();
            target.SetParent(boneTransform, false);
            target.localPosition = new Vector3(placement.px, placement.py, placement.pz);
            target.localRotation = new Quaternion(placement.qx, placement.qy, placement.qz, placement.qw);
            target.localScale = new Vector3(placement.sx, placement.sy, placement.sz);
            return JobOutcome.Done(null);
        }

        private static JobOutcome AvatarNotFound()
        {
            return JobOutcome.Failed("avatar_not_found", "目标 Avatar 实例不存在或缺少 Animator。");
        }

        // A humanoid bone by its name in any case; never the end marker.
        internal static bool TryParseBone(string name, out HumanBodyBones bone)
        {
            bone = HumanBodyBones.LastBone;
            foreach (var known in Enum.GetNames(typeof(HumanBodyBones)))
            {
                if (string.Equals(known, name, StringComparison.OrdinalIgnoreCase) && known != "LastBone")
                {
                    bone = (HumanBodyBones)Enum.Parse(typeof(HumanBodyBones), known);
                    return true;
                }
            }

            return false;
        }

        private static JobOutcome ExcludeObject(BridgePlanJob job)
        {
            var target = ResolveSelector(job.selector, SceneRoots());
            if (target == null)
            {
                return JobOutcome.Failed("selector_unresolved", "排除对象 selector 无解（目录条目不可达且 pathHint 无命中）。");
            }

            var marker = FindExcludeMarker();
            if (marker == null)
            {
                return JobOutcome.Failed("exclude_marker_unavailable", "VRCMetaObject 类型未找到（VRCSDK 未在当前项目加载）；对象已定位但未被修改。");
            }

            const BindingFlags members = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance;
            var property = marker.GetProperty("excluded", members);
            var field = property == null ? marker.GetField("excluded", members) : null;
            if (property == null && field == null)
            {
                return JobOutcome.Failed("exclude_marker_unavailable", "VRCMetaObject 上找不到 excluded 成员（SDK 版本差异）；对象已定位但未被修改。");
            }

            var component = target.gameObject.GetComponent(marker);
            if (component == null)
            {
                component = target.gameObject.AddComponent(marker);
            }

            if (property != null)
            {
                property.SetValue(component, true, null);
            }
            else
            {
                field.SetValue(component, true);
            }

            return JobOutcome.Done(null);
        }

        private static Type FindExcludeMarker()
        {
            foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies())
            {
                foreach (var name in ExcludeMarkerTypes)
                {
                    try
                    {
                        var type = assembly.GetType(name, false);
                        if (type != null)
                        {
                            return type;
                        }
                    }
                    catch (Exception)
                    {
                    }
                }
            }

            return null;
        }

        private static JobOutcome SetObjectActive(BridgePlanJob job)
        {
            var target = ResolveSelector(job.selector, SceneRoots());
            if (target == null)
            {
                return JobOutcome.Failed("selector_unresolved", "对象 selector 无解。");
            }

            target.gameObject.SetActive(job.active);
            if (target.gameObject.activeSelf != job.active)
            {
                return JobOutcome.Failed("active_state_mismatch", "激活态未按目标生效。");
            }

            return JobOutcome.Done(null);
        }

        private static List<Transform> SceneRoots()
        {
            var roots = new List<Transform>();
            var scene = SceneManager.GetActiveScene();
            if (scene.IsValid())
            {
                foreach (var root in scene.GetRootGameObjects())
                {
                    roots.Add(root.transform);
                }
            }

            return roots;
        }

        private static string NameOf(Transform node)
        {
            return node.gameObject.name;
        }

        private static IEnumerable<Transform> ChildrenOf(Transform node)
        {
            for (var i = 0; i < node.childCount; i++)
            {
                yield return node.GetChild(i);
            }
        }

        private static Transform FindByName(Transform start, List<Transform> roots, string name)
        {
            return SceneSearch.FindByName(start, roots, name, NameOf, ChildrenOf);
        }

        private static Transform ResolveSelector(BridgeObjectSelector selector, List<Transform> roots)
        {
            return SceneSearch.Resolve(selector, roots, NameOf, ChildrenOf);
        }

        internal static BridgeResult RestoreProject(BridgeCommand command)
        {
            var id = command.payload.snapshotId;
            if (string.IsNullOrWhiteSpace(id))
            {
                return BridgeResult.Reject(command, "bridge.payload_required", "restore_project 需要 snapshotId。");
            }

            var root = BridgeCommandProcessor.ProjectRoot();
            var problem = ProjectSnapshot.VerifyExists(root, id);
            if (problem == null && !command.dryRun)
            {
                problem = ProjectSnapshot.Restore(root, id);
            }

            if (problem != null)
            {
                return BridgeResult.Fail(command, "restore_failed", problem);
            }

            var result = BridgeResult.Success(command);
            if (!command.dryRun)
            {
                AssetDatabase.Refresh(ImportAssetOptions.ForceSynchronousImport);
                result.changedPaths.AddRange(new[] { "Assets/", "Packages/", "ProjectSettings/" });
            }

            result.data.restoredFrom = id;
            result.data.replayed = false;
            result.data.projectFingerprint = ProjectFingerprint.Compute();
            return result;
        }
    }

    // Scene-object search over any tree of named nodes: by name, breadth
    // first, and by the selectors of a plan.
    internal static class SceneSearch
    {
        // The start node when its name matches, else breadth first through
        // its descendants; without a start, breadth first from the roots.
        internal static T FindByName<T>(T start, IList<T> roots, string name, Func<T, string> nameOf,
            Func<T, IEnumerable<T>> childrenOf) where T : class
        {
            var queue = new Queue<T>();
            if (start != null)
            {
                queue.Enqueue(start);
            }
            else
            {
                foreach (var root in roots)
                {
                    queue.Enqueue(root);
                }
            }

            while (queue.Count > 0)
            {
                var node = queue.Dequeue();
                if (nameOf(node) == name)
                {
                    return node;
                }

                foreach (var child in childrenOf(node))
                {
                    queue.Enqueue(child);
                }
            }

            return null;
        }

        // A path of names followed from the roots, else the selector id by
        // name; a catalog entry alone finds nothing here.
        internal static T Resolve<T>(BridgeObjectSelector selector, IList<T> roots, Func<T, string> nameOf,
            Func<T, IEnumerable<T>> childrenOf) where T : class
        {
            if (selector == null)
            {
                return null;
            }

            if (selector.pathHint != null && selector.pathHint.Count > 0)
            {
                T current = null;
                foreach (var root in roots)
                {
                    current = FindByName(root, roots, selector.pathHint[0], nameOf, childrenOf);
                    if (current != null)
                    {
                        break;
                    }
                }

                for (var i = 1; i < selector.pathHint.Count && current != null; i++)
                {
                    current = FindByName(current, roots, selector.pathHint[i], nameOf, childrenOf);
                }

                return current;
            }

            return string.IsNullOrWhiteSpace(selector.selectorId) ? null : FindByName(null, roots, selector.selectorId, nameOf, childrenOf);
        }
    }

    // The editor's own snapshots of a project's Assets, Packages and
    // ProjectSettings under .qor/bridge/snapshots, and their restore.
    internal static class ProjectSnapshot
    {
        private static readonly string[] TrackedFolders = { "Assets", "Packages", "ProjectSettings" };

        internal static string SnapshotsFolder(string projectRoot)
        {
            return Path.Combine(Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge"), "snapshots");
        }

        // The new snapshot's id, or null with the problem.
        internal static string Create(string projectRoot, out string problem)
        {
            problem = null;
            try
            {
                var id = NewUuidV7();
                var folder = Path.Combine(SnapshotsFolder(projectRoot), id);
                Directory.CreateDirectory(folder);
                foreach (var name in TrackedFolders)
                {
                    var source = Path.Combine(projectRoot, name);
                    if (Directory.Exists(source))
                    {
                        CopyTree(source, Path.Combine(folder, name));
                    }
                }

                File.WriteAllText(Path.Combine(folder, "snapshot.meta"), "{\"snapshotId\":\"" + id + "\",\"phase\":\"pre_job\"}",
                    new UTF8Encoding(false));
                return id;
            }
            catch (Exception e)
            {
                problem = "快照创建失败：" + e.Message;
                return null;
            }
        }

        // Null when the snapshot exists; an id that is not a plain folder
        // name counts as missing.
        internal static string VerifyExists(string projectRoot, string snapshotId)
        {
            var plain = !string.IsNullOrEmpty(snapshotId) && snapshotId != "." && snapshotId != ".." &&
                        snapshotId.IndexOfAny(new[] { '/', '\\', ':', Path.DirectorySeparatorChar, Path.AltDirectorySeparatorChar }) < 0;
            if (!plain || !Directory.Exists(Path.Combine(SnapshotsFolder(projectRoot), snapshotId)))
            {
                return "恢复点不存在或已被清理：" + snapshotId;
            }

            return null;
        }

        // Puts each folder the snapshot holds back in place, the replaced one
        // kept beside the snapshot. Null on success, else the problem.
        internal static string Restore(string projectRoot, string snapshotId)
        {
            var missing = VerifyExists(projectRoot, snapshotId);
            if (missing != null)
            {
                return missing;
            }

            try
            {
                var snapshots = SnapshotsFolder(projectRoot);
                foreach (var name in TrackedFolders)
                {
                    var saved = Path.Combine(Path.Combine(snapshots, snapshotId), name);
                    if (!Directory.Exists(saved))
                    {
                        continue;
                    }

                    var current = Path.Combine(projectRoot, name);
                    if (Directory.Exists(current))
                    {
                        var replaced = Path.Combine(Path.Combine(snapshots, snapshotId + ".replaced"), name);
                        if (Directory.Exists(replaced))
                        {
                            Directory.Delete(replaced, true);
                        }

                        Directory.CreateDirectory(Path.GetDirectoryName(replaced));
                        Directory.Move(current, replaced);
                    }

                    CopyTree(saved, current);
                }

                return null;
            }
            catch (Exception e)
            {
                return "恢复失败：" + e.Message;
            }
        }

        // Files first, replacing, then the sub-folders.
        internal static void CopyTree(string source, string target)
        {
            Directory.CreateDirectory(target);
            foreach (var file in Directory.GetFiles(source))
            {
                File.Copy(file, Path.Combine(target, Path.GetFileName(file)), true);
            }

            foreach (var folder in Directory.GetDirectories(source))
            {
                CopyTree(folder, Path.Combine(target, Path.GetFileName(folder)));
            }
        }

        internal static string NewUuidV7()
        {
            var random = new byte[10];
            using (var source = RandomNumberGenerator.Create())
            {
                source.GetBytes(random);
            }

            return UuidV7(DateTimeOffset.UtcNow.ToUnixTimeMilliseconds(), random);
        }

        // Unix milliseconds in the first six bytes, the version and variant
        // bits, and ten random bytes around them.
        internal static string UuidV7(long unixMilliseconds, byte[] random)
        {
            var bytes = new byte[16];
            for (var i = 0; i < 6; i++)
            {
                bytes[i] = (byte)(unixMilliseconds >> (8 * (5 - i)));
            }

            bytes[6] = (byte)(0x70 | (random[0] & 0x0F));
            bytes[7] = random[1];
            bytes[8] = (byte)(0x80 | (random[2] & 0x3F));
            for (var i = 9; i < 16; i++)
            {
                bytes[i] = random[i - 6];
            }

            var hex = new StringBuilder(36);
            for (var i = 0; i < 16; i++)
            {
                if (i == 4 || i == 6 || i == 8 || i == 10)
                {
                    hex.Append('-');
                }

                hex.Append(bytes[i].ToString("x2", CultureInfo.InvariantCulture));
            }

            return hex.ToString();
        }
    }
}
