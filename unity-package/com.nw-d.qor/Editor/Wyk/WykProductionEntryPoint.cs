using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using nadena.dev.modular_avatar.core;
using UnityEditor;
using UnityEditor.SceneManagement;
using UnityEngine;
using UnityEngine.SceneManagement;

namespace Qor.Editor.Bridge
{
    // The editor side of avatar production: one bound operation on the work
    // project per batch run. These are its constants, the production request
    // as the editor reads it, and the binding checks a command and its
    // request must pass before the work scene is touched; each failing check
    // throws with its reason.
    internal static partial class WykProductionEntryPoint
    {
        internal const string WorkScene = "Assets/QOR/Production.unity";
        internal const string OwnershipFile = "Assets/QOR/Ownership.json";
        internal const string PlayerCompany = "QOR";
        internal const string PlayerProduct = "QOR Avatar Work";
        internal const string PreviewFolder = ".qor/previews";
        internal const int ViewSize = 512;
        internal const int CandidateSize = 256;
        internal const int MaxCandidatePreviews = 128;
        internal const int MaxMissingShaderMaterials = 200;
        internal const int MaxMaterialUse = 512;
        internal const int MaxSources = 64;

        internal static readonly string[] Operations =
        {
            "wyk_prepare", "wyk_inspect", "wyk_assemble", "wyk_sdk_fix", "wyk_turntable", "wyk_ft_patch"
        };

        internal static readonly string[] SupportedEditorVersions = { "2022.3.22f1", "2022.3.22f1c1" };

        [Serializable]
        internal sealed class Request
        {
            public string schemaVersion = "";
            public string runId = "";
            public List<Source> sources = null;
            public Selection selection = new Selection();
            public ApplyTarget applyTarget = new ApplyTarget();
            public List<string> sdkFixes = new List<string>();
            public FtPatch faceTrackingPatch = new FtPatch();
        }

        [Serializable]
        internal sealed class Source
        {
            public string sourceId = "";
            public string role = "";
            public List<string> assetPaths = null;
        }

        [Serializable]
        internal sealed class Selection
        {
            public string avatarPrefab = "";
            public List<Outfit> outfits = new List<Outfit>();
        }

        [Serializable]
        internal sealed class Outfit
        {
            public string sourceId = "";
            public string prefabPath = "";
            public string mode = "";
            public string bone = "";
            public string toggleName = "";
            public bool active = false;
            public FitObjects fit = new FitObjects();
        }

        [Serializable]
        internal sealed class ApplyTarget
        {
            public string avatarGlobalObjectId = "";
            public string newAvatarKey = "";
            public List<string> writeSourceIds = new List<string>();
        }

        [Serializable]
        internal sealed class FtPatch
        {
            public string menuId = "";
            public string avatarGlobalObjectId = "";
            public bool confirmTrustedCode = false;
        }

        // Not empty, under Assets/, no backslash, colon or NUL, and no
        // empty, "." or ".." segment.
        internal static bool SafeAssetPath(string path)
        {
            if (string.IsNullOrEmpty(path) || !path.StartsWith("Assets/", StringComparison.Ordinal) ||
                path.IndexOfAny(new[] { '\\', ':', '\0' }) >= 0)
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

        // The command's own bindings: protocol version and identities, the
        // running editor, the operation and its write mode.
        internal static void CheckCommand(BridgeCommand command, string editorVersion, bool batchMode)
        {
            if (command == null || command.schemaVersion != 5 || string.IsNullOrEmpty(command.commandId) ||
                string.IsNullOrEmpty(command.projectId))
            {
                throw new InvalidOperationException("WYK requires Bridge v5 and bound command/project identities.");
            }

            if (Array.IndexOf(SupportedEditorVersions, editorVersion) < 0)
            {
                throw new InvalidOperationException("Unsupported actual Editor version: " + editorVersion);
            }

            if (Array.IndexOf(Operations, command.operation) < 0)
            {
                throw new InvalidOperationException("Unknown WYK operation.");
            }

            if (command.operation == "wyk_ft_patch" && batchMode)
            {
                throw new InvalidOperationException("Creator patch menus require a dedicated interactive Editor session.");
            }

            if (command.dryRun != (command.operation == "wyk_inspect"))
            {
                throw new InvalidOperationException("Invalid operation write mode.");
            }
        }

        // The request's bytes against the digest the command carries:
        // 64 lowercase hexadecimal digits, no prefix, exactly.
        internal static void CheckRequestHash(byte[] requestBytes, string planHash)
        {
            if (BridgeCommandProcessor.Sha256Hex(requestBytes) != planHash)
            {
                throw new InvalidOperationException("Production request hash changed.");
            }
        }

        // The request read as the editor reads it: an apply target without
        // an avatar counts as none.
        internal static void ApplyAbsentRecordRules(Request request)
        {
            if (request.applyTarget != null && string.IsNullOrEmpty(request.applyTarget.avatarGlobalObjectId))
            {
                request.applyTarget = null;
            }
        }

        // The request bound to this command's run and this work project
        // (`runMarker` is the run marker's text, null when there is none),
        // with safe asset paths only.
        internal static void CheckBinding(Request request, string projectId, string runMarker)
        {
            if (request == null || request.schemaVersion != "0.1" || request.runId != projectId || request.sources == null ||
                request.sources.Count > MaxSources)
            {
                throw new InvalidOperationException("Production request binding is invalid.");
            }

            if (runMarker == null || runMarker.Trim() != request.runId)
            {
                throw new InvalidOperationException("This is not the bound WYK work project.");
            }

            foreach (var source in request.sources)
            {
                if (source == null || source.assetPaths == null || !source.assetPaths.TrueForAll(SafeAssetPath))
                {
                    throw new InvalidOperationException("A source contains an unsafe asset path.");
                }
            }
        }

        // The ownership record of the work scene: which scene objects the
        // production code made, by identity and prefab, under keys scoped by
        // the active avatar.
        [Serializable]
        internal sealed class Owners
        {
            public string runId = "";
            public string activeAvatarKey = "";
            public List<Owner> objects = null;
        }

        [Serializable]
        internal sealed class Owner
        {
            public string key = "";
            public string globalObjectId = "";
            public string prefabGuid = "";
        }

        internal const int MaxToggleLabel = 80;

        // The first 8 bytes of SHA-256 over the UTF-8 text, as 16 lowercase
        // hexadecimal digits.
        internal static string ShortHash(string text)
        {
            return BridgeCommandProcessor.Sha256Hex(Encoding.UTF8.GetBytes(text ?? "")).Substring(0, 16);
        }

        internal static string ScopedKey(Owners owners, string key)
        {
            var scope = owners == null ? "" : owners.activeAvatarKey;
            return string.IsNullOrEmpty(scope) ? key : scope + "/" + key;
        }

        internal static string OutfitKey(Owners owners, string sourceId)
        {
            return ScopedKey(owners, "outfit-" + ShortHash(sourceId));
        }

        internal static string MenuKey(Owners owners, string sourceId)
        {
            return ScopedKey(owners, "menu-" + ShortHash(sourceId));
        }

        // An ownership record of this run with an object list whose entries
        // all have a key, each key once.
        internal static void CheckOwnership(Owners owners, string runId)
        {
            var valid = owners != null && owners.runId == runId && owners.objects != null;
            var keys = new HashSet<string>(StringComparer.Ordinal);
            if (valid)
            {
                foreach (var owner in owners.objects)
                {
                    if (owner == null || string.IsNullOrEmpty(owner.key) || !keys.Add(owner.key))
                    {
                        valid = false;
                        break;
                    }
                }
            }

            if (!valid)
            {
                throw new InvalidOperationException("Saved object ownership is invalid.");
            }
        }

        internal const string NoBoundSource = "An owned object has no bound source identity.";

        // What the saved scene shows of one bound outfit instance.
        [Serializable]
        internal sealed class BoundObject
        {
            public string sourceId = "";
            public string prefabPath = "";
            public string globalObjectId = "";
            public string binding = "unresolved";
            public bool bindingVerified = false;
            public bool menuVerified = false;
            public bool menuModified = false;
            public bool exists = false;
            public bool prefabMatches = false;
            public string bone = "";
            public string toggleName = "";
            public bool active = false;
        }

        // One material in use: the holder ("avatar" or an outfit's source
        // id), the renderer's path below the avatar root and the material's
        // asset path.
        [Serializable]
        internal sealed class MaterialUse
        {
            public string owner = "";
            public string renderer = "";
            public string material = "";
        }

        // One renderer under the avatar as the observation reads it; a
        // material slot is its material's asset path ("" for a material
        // that is not an asset), null when the slot is empty.
        internal sealed class ObservedRenderer
        {
            public string owner = "avatar";
            public string path = "";
            public bool skinned = false;
            public bool meshRenderer = false;
            public bool hasMesh = true;
            public List<string> materials = new List<string>();
            public List<bool> shaders = new List<bool>();
        }

        // A switch object as the scene holds it, counted per component kind.
        internal sealed class ObservedSwitch
        {
            public bool underAvatar = false;
            public int installers = 0;
            public int items = 0;
            public int toggles = 0;
            public bool itemIsToggle = false;
            public float itemValue = 0f;
            public bool itemDefault = false;
            public string label = "";
            public int entries = 0;
            public bool entryIsInstance = false;
            public bool entryActive = false;
        }

        // The source whose outfit key is `key`; none fails the observation.
        internal static Source OwnedSource(Owners owners, string key, List<Source> sources)
        {
            foreach (var source in sources ?? new List<Source>())
            {
                if (source != null && OutfitKey(owners, source.sourceId) == key)
                {
                    return source;
                }
            }

            throw new InvalidOperationException(NoBoundSource);
        }

        // A switch proves the outfit's toggle only as the assembly made it:
        // under the avatar, one installer, one item and one toggle, the item a
        // toggle of value 1 defaulting to the outfit's own active flag with a
        // valid label, and one toggle entry that shows the outfit.
        internal static bool SwitchVerified(ObservedSwitch menu, bool instanceActive)
        {
            return menu != null && menu.underAvatar && menu.installers == 1 && menu.items == 1 && menu.toggles == 1 &&
                   menu.itemIsToggle && menu.itemValue == 1f && menu.itemDefault == instanceActive && ToggleLabelValid(menu.label) &&
                   menu.entries == 1 && menu.entryIsInstance && menu.entryActive;
        }

        // Fills the switch side of a bound outfit; `menu` is null when the
        // run owns no switch for it.
        internal static void ObserveSwitch(BoundObject bound, ObservedSwitch menu)
        {
            bound.menuModified = menu != null;
            bound.toggleName = menu == null ? "" : menu.label ?? "";
            bound.menuVerified = menu == null || SwitchVerified(menu, bound.active);
        }

        // Over every renderer under the avatar: a skinned mesh renderer
        // without mesh counts 1, and so does every empty slot and every
        // material without shader.
        internal static int MissingReferences(IEnumerable<ObservedRenderer> renderers)
        {
            var missing = 0;
            foreach (var renderer in renderers)
            {
                if (renderer.skinned && !renderer.hasMesh)
                {
                    missing++;
                }

                for (var slot = 0; slot < renderer.materials.Count; slot++)
                {
                    if (renderer.materials[slot] == null || slot >= renderer.shaders.Count || !renderer.shaders[slot])
                    {
                        missing++;
                    }
                }
            }

            return missing;
        }

        // The materials of the avatar's mesh renderers, safe ".mat" assets
        // only, cut at 512 entries with a warning when more were in use.
        internal static List<MaterialUse> CollectMaterialUse(IEnumerable<ObservedRenderer> renderers, List<BridgeDiagnostic> diagnostics)
        {
            var uses = new List<MaterialUse>();
            foreach (var renderer in renderers)
            {
                if (!renderer.skinned && !renderer.meshRenderer)
                {
                    continue;
                }

                foreach (var material in renderer.materials)
                {
                    if (string.IsNullOrEmpty(material) || !SafeAssetPath(material) ||
                        !material.EndsWith(".mat", StringComparison.Ordinal))
                    {
                        continue;
                    }

                    if (uses.Count == MaxMaterialUse)
                    {
                        diagnostics.Add(BridgeDiagnostic.Warning("wyk.material_use.truncated",
                                                                 "Material use was truncated at " + MaxMaterialUse + " entries."));
                        return uses;
                    }

                    uses.Add(new MaterialUse { owner = renderer.owner, renderer = renderer.path, material = material });
                }
            }

            return uses;
        }

        // The owner of a renderer: the first existing bound instance that
        // holds it, else the avatar.
        internal static string RendererOwner(List<BoundObject> instances, Func<BoundObject, bool> holds)
        {
            foreach (var instance in instances)
            {
                if (instance.exists && holds(instance))
                {
                    return instance.sourceId;
                }
            }

            return "avatar";
        }

        internal static BridgeDiagnostic AvatarMissing()
        {
            return BridgeDiagnostic.Warning("wyk.avatar.missing", "The previously owned Avatar is missing. No same-name object is substituted.");
        }

        // The closing warnings of an observation: relationships that no
        // longer prove the selection, and missing references once.
        internal static void ObservationWarnings(bool complete, int missingReferences, List<BridgeDiagnostic> diagnostics)
        {
            if (!complete)
            {
                diagnostics.Add(BridgeDiagnostic.Warning("wyk.scene.relationships_changed",
                                                         "Some saved object identities, bindings or switches need review. Previous settings do not prove the current scene."));
            }

            if (missingReferences > 0 && !diagnostics.Exists(d => d.code == "wyk.references.missing"))
            {
                diagnostics.Add(BridgeDiagnostic.Warning("wyk.references.missing", "The result has missing mesh/material references. Review it in Unity."));
            }
        }

        // The avatar scopes the record owns, in file order: "" for the
        // run's first avatar, the key's scope for "<scope>/avatar".
        internal static List<string> AvatarScopes(Owners owners)
        {
            var scopes = new List<string>();
            foreach (var owner in owners.objects)
            {
                if (owner.key == "avatar")
                {
                    scopes.Add("");
                }
                else if (owner.key.EndsWith("/avatar", StringComparison.Ordinal))
                {
                    scopes.Add(owner.key.Substring(0, owner.key.Length - "/avatar".Length));
                }
            }

            return scopes;
        }

        // How an outfit instance sits on the avatar as the scene shows it:
        // its merge components and their targets, else the humanoid bones
        // that are its parent.
        internal sealed class ObservedBinding
        {
            public int merges = 0;
            public bool instanceUnderAvatar = false;
            public int targetsOffAvatar = 0;
            public List<string> parentBones = new List<string>();
            public bool holdsSkinnedMesh = false;
        }

        // Merged when the instance holds merge components, verified when it
        // lies under the avatar and every merge target resolves inside the
        // avatar, outside the instance; else attached when exactly one
        // humanoid bone is its parent, verified without skinned meshes;
        // else unresolved.
        internal static void ObserveBinding(BoundObject bound, ObservedBinding seen)
        {
            bound.binding = "unresolved";
            bound.bone = "";
            bound.bindingVerified = false;
            if (seen.merges > 0)
            {
                bound.binding = "merge_armature";
                bound.bindingVerified = seen.instanceUnderAvatar && seen.targetsOffAvatar == 0;
            }
            else if (seen.parentBones.Count == 1)
            {
                bound.binding = "attach_to_bone";
                bound.bone = seen.parentBones[0];
                bound.bindingVerified = !seen.holdsSkinnedMesh;
            }
        }

        // The recorded prefab proves the instance when it is one of the
        // source's assets and the instance's nearest prefab root asset.
        internal static bool PrefabMatches(string prefabPath, Source source, string nearestRootAsset)
        {
            return !string.IsNullOrEmpty(prefabPath) && source != null && source.assetPaths != null &&
                   source.assetPaths.Contains(prefabPath) && prefabPath == nearestRootAsset;
        }

        // The sources, in request order, with an asset among the avatar's
        // dependencies.
        internal static List<string> UsedSourceIds(List<Source> sources, ICollection<string> dependencies)
        {
            var used = new List<string>();
            foreach (var source in sources ?? new List<Source>())
            {
                if (source != null && source.assetPaths != null && source.assetPaths.Exists(dependencies.Contains))
                {
                    used.Add(source.sourceId);
                }
            }

            return used;
        }

        // The selection the scene proves: only a complete observation with
        // at least one outfit; none otherwise.
        internal static Selection ObservedSelection(bool complete, string avatarPrefab, List<Outfit> outfits)
        {
            if (!complete || outfits == null || outfits.Count == 0)
            {
                return null;
            }

            return new Selection { avatarPrefab = avatarPrefab, outfits = new List<Outfit>(outfits) };
        }

        // A switch label that proves the reviewed selection: not blank, at
        // most 80 characters, no control character.
        internal static bool ToggleLabelValid(string label)
        {
            if (string.IsNullOrWhiteSpace(label) || label.Length > MaxToggleLabel)
            {
                return false;
            }

            foreach (var c in label)
            {
                if (char.IsControl(c))
                {
                    return false;
                }
            }

            return true;
        }

        // A new avatar's scope: at most 60 characters, "recipe-" first, only
        // digits, lowercase letters and "-", and the scope of no owned key.
        internal static bool NewAvatarKeyValid(string key, Owners owners)
        {
            if (string.IsNullOrEmpty(key) || key.Length > 60 || !key.StartsWith("recipe-", StringComparison.Ordinal))
            {
                return false;
            }

            foreach (var c in key)
            {
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'))
                {
                    return false;
                }
            }

            if (owners != null && owners.objects != null)
            {
                foreach (var owner in owners.objects)
                {
                    var slash = owner == null ? -1 : owner.key.IndexOf('/');
                    if (slash >= 0 && owner.key.Substring(0, slash) == key)
                    {
                        return false;
                    }
                }
            }

            return true;
        }

        // A command id that may name a preview folder: 1 to 160 ASCII
        // letters, digits, "-" and "_".
        internal static bool PreviewCommandIdValid(string commandId)
        {
            if (string.IsNullOrEmpty(commandId) || commandId.Length > 160)
            {
                return false;
            }

            foreach (var c in commandId)
            {
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                {
                    return false;
                }
            }

            return true;
        }

        // The thumbnail of the candidate tried `index`-th, or none past the
        // first 128.
        internal static string CandidatePreviewName(int index)
        {
            return index < MaxCandidatePreviews ? "candidate-" + index.ToString("D3") + ".png" : null;
        }
    }

    // The batch run: the command and its request bound, the work scene opened
    // or made, the operation run, the saved scene observed, and one result.
    internal static partial class WykProductionEntryPoint
    {
        internal const string RunMarkerFile = ".qor/wyk-run.txt";
        internal const string OpenRequestFile = "wyk-open.json";
        internal const string OpenReceiptFile = "wyk-open.result.json";
        internal const string AvatarDescriptorType = "VRC.SDK3.Avatars.Components.VRCAvatarDescriptor";
        internal const string ErrorShader = "Hidden/InternalErrorShader";
        internal const string SceneChanged = "The scene changed. Reinspect and review the plan.";

        [Serializable]
        internal sealed class Candidate
        {
            public string sourceId = "";
            public string path = "";
            public string name = "";
            public bool isAvatar = false;
            public bool hasSkinnedMesh = false;
            public bool hasMergeArmature = false;
            public bool hasMissingScripts = false;
            public List<string> humanoidBones = new List<string>();
            public string preview = "";
        }

        [Serializable]
        internal sealed class PreviewImage
        {
            public string view = "";
            public string path = "";
        }

        [Serializable]
        internal sealed class AvatarObservation
        {
            public string globalObjectId = "";
            public string name = "";
            public bool activeTarget = false;
            public Selection observedSelection = new Selection();
            public List<BoundObject> instances = new List<BoundObject>();
            public bool sdkDescriptorRecognized = false;
            public int missingReferences = 0;
        }

        [Serializable]
        internal sealed class ResultData
        {
            public string editorVersion = "";
            public string projectFingerprint = "";
            public string avatarName = "";
            public string avatarGlobalObjectId = "";
            public List<Candidate> prefabs = new List<Candidate>();
            public List<BoundObject> instances = new List<BoundObject>();
            public bool sdkDescriptorRecognized = false;
            public string officialSdkChecks = "not_run";
            public string visualReview = "pending";
            public int missingReferences = 0;
            public bool hasMissingScripts = false;
            public Selection observedSelection = new Selection();
            public List<string> usedSourceIds = new List<string>();
            public List<AvatarObservation> avatars = new List<AvatarObservation>();
            public List<string> missingShaderMaterials = new List<string>();
            public string sdkSignedIn = "unknown";
            public List<PreviewImage> previews = new List<PreviewImage>();
            public List<MaterialUse> materialUse = new List<MaterialUse>();
            public TurntableInfo turntable = new TurntableInfo();
            public SdkReview sdkReview = new SdkReview();
            public List<string> sdkFixesApplied = new List<string>();
            public List<FitChangeEntry> fitChanges = new List<FitChangeEntry>();
            public List<FitSkipEntry> fitSkipped = new List<FitSkipEntry>();
            public FtFacts faceTracking = new FtFacts();
        }

        // The production result document; every member always written.
        [Serializable]
        internal sealed class Result
        {
            public int schemaVersion = 5;
            public string commandId = "";
            public string operation = "";
            public string status = "failed";
            public List<string> changedPaths = new List<string>();
            public List<BridgeDiagnostic> diagnostics = new List<BridgeDiagnostic>();
            public ResultData data = new ResultData();
        }

        [Serializable]
        internal sealed class OpenRequest
        {
            public string schemaVersion = "";
            public string runId = "";
            public string avatarGlobalObjectId = "";
        }

        [Serializable]
        internal sealed class OpenReceipt
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public bool avatarSelected = false;
            public bool sdkPanelRequested = false;
        }

        // The -executeMethod target of a production run. A batch editor ends
        // with 0 when the operation succeeded and 1 otherwise.
        public static void Run()
        {
            var result = Execute(Environment.GetCommandLineArgs());
            if (result == null)
            {
                return;
            }

            if (Application.isBatchMode || result.operation == "wyk_ft_patch")
            {
                EditorApplication.Exit(result.status == "succeeded" ? 0 : 1);
            }
        }

        // One run over the given command line. Null when the face-tracking
        // session took the run over (it writes the result itself); otherwise
        // the result, written to the result path when that was known.
        internal static Result Execute(string[] arguments)
        {
            var result = new Result();
            string resultPath = null;
            try
            {
                resultPath = BridgeEntryPoint.SafeBridgePath(ProductionArgument("-qorResult", arguments));
                var requestPath = BridgeEntryPoint.SafeBridgePath(ProductionArgument("-qorRequest", arguments));
                var command = JsonUtility.FromJson<BridgeCommand>(File.ReadAllText(requestPath, Encoding.UTF8));
                result.commandId = command.commandId ?? "";
                result.operation = command.operation ?? "";
                var request = Process(command, result);
                if (command.operation == "wyk_ft_patch")
                {
                    BeginFtPatch(command, result, request, resultPath);
                    return null;
                }

                result.status = "succeeded";
            }
            catch (Exception e)
            {
                result.status = "failed";
                result.diagnostics.Add(BridgeDiagnostic.Error("wyk.production.failed", e.GetType().Name + ": " + e.Message));
            }

            LogStage("finishing");
            if (resultPath != null)
            {
                AtomicWrite(resultPath, JsonUtility.ToJson(result, true));
            }

            return result;
        }

        internal static string ProductionArgument(string name, string[] arguments)
        {
            var at = Array.IndexOf(arguments, name);
            if (at < 0 || at == arguments.Length - 1)
            {
                throw new ArgumentException("Missing Bridge argument.");
            }

            return arguments[at + 1];
        }

        // Creates the folder, writes `<path>.pending`, then puts it over `path`.
        internal static void AtomicWrite(string path, string text)
        {
            Directory.CreateDirectory(Path.GetDirectoryName(Path.GetFullPath(path)));
            var pending = path + ".pending";
            File.WriteAllText(pending, text, new UTF8Encoding(false));
            if (File.Exists(path))
            {
                File.Replace(pending, path, null);
            }
            else
            {
                File.Move(pending, path);
            }
        }

        // "[QOR] stage=<stage>" in the editor log, without a stack trace, for
        // the provider's log classifier.
        internal static void LogStage(string stage)
        {
            var previous = Application.GetStackTraceLogType(LogType.Log);
            Application.SetStackTraceLogType(LogType.Log, StackTraceLogType.None);
            try
            {
                Debug.Log("[QOR] stage=" + stage);
            }
            finally
            {
                Application.SetStackTraceLogType(LogType.Log, previous);
            }
        }

        // The run marker's text, or null without one.
        internal static string ReadRunMarker(string projectRoot)
        {
            var path = Path.Combine(projectRoot, RunMarkerFile);
            return File.Exists(path) ? File.ReadAllText(path, Encoding.UTF8) : null;
        }

        // The command's plan, read from the bridge folder and checked against its digest.
        internal static Request ReadPlan(BridgeCommand command, string project)
        {
            var requestPath = BridgeEntryPoint.SafeBridgePath(Path.Combine(project, command.payload == null ? "" : command.payload.planRef ?? ""));
            var bytes = File.ReadAllBytes(requestPath);
            CheckRequestHash(bytes, command.payload.planHash);
            var request = JsonUtility.FromJson<Request>(new UTF8Encoding(false, true).GetString(bytes));
            ApplyAbsentRecordRules(request);
            return request;
        }

        internal static Request Process(BridgeCommand command, Result result)
        {
            LogStage("bridge");
            CheckCommand(command, Application.unityVersion, Application.isBatchMode);
            var project = BridgeCommandProcessor.ProjectRoot();
            var request = ReadPlan(command, project);
            CheckBinding(request, command.projectId, ReadRunMarker(project));
            var operation = command.operation;

            var scenePath = Path.Combine(project, WorkScene);
            if (operation == "wyk_prepare")
            {
                if (File.Exists(scenePath))
                {
                    throw new InvalidOperationException("Work scene already exists. Use reinspection.");
                }

                Directory.CreateDirectory(Path.GetDirectoryName(scenePath));
                var scene = EditorSceneManager.NewScene(NewSceneSetup.EmptyScene, NewSceneMode.Single);
                if (!EditorSceneManager.SaveScene(scene, WorkScene))
                {
                    throw new InvalidOperationException("Could not save the work scene.");
                }

                result.changedPaths.Add(WorkScene);
            }
            else
            {
                if (!File.Exists(scenePath))
                {
                    throw new InvalidOperationException("Preparation has no saved work scene.");
                }

                EditorSceneManager.OpenScene(WorkScene, OpenSceneMode.Single);
            }

            var fingerprint = ProjectFingerprint.Compute();
            if ((operation == "wyk_assemble" || operation == "wyk_sdk_fix" || operation == "wyk_ft_patch") &&
                (string.IsNullOrEmpty(command.expectedProjectFingerprint) || command.expectedProjectFingerprint != fingerprint))
            {
                throw new InvalidOperationException(SceneChanged);
            }

            if (PlayerSettings.companyName != PlayerCompany || PlayerSettings.productName != PlayerProduct)
            {
                PlayerSettings.companyName = PlayerCompany;
                PlayerSettings.productName = PlayerProduct;
                AssetDatabase.SaveAssets();
            }

            var data = result.data;
            data.sdkSignedIn = SdkSignedIn();
            data.editorVersion = Application.unityVersion ?? "";
            data.prefabs = Candidates(request);
            if (operation == "wyk_assemble")
            {
                Assemble(request, result);
            }
            else if (operation == "wyk_sdk_fix")
            {
                RunChosenSdkFixes(request, result);
            }

            var avatar = ObserveScene(request, result, null);
            data.faceTracking = ObserveFaceTracking(avatar, project, request);
            data.missingShaderMaterials = MissingShaderMaterials(request, avatar);
            if (data.missingShaderMaterials.Count > 0)
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning("wyk.shaders.missing",
                                                                data.missingShaderMaterials.Count + " materials use a shader that is not in the project."));
            }

            if (operation == "wyk_assemble" && (data.observedSelection == null || data.observedSelection.outfits == null ||
                                                data.observedSelection.outfits.Count == 0))
            {
                throw new InvalidOperationException("The saved scene does not retain the verified Avatar relationships.");
            }

            if (operation == "wyk_inspect" || operation == "wyk_assemble" || operation == "wyk_sdk_fix")
            {
                data.sdkReview = ReviewWithSdk(avatar, null);
            }

            data.projectFingerprint = ProjectFingerprint.Compute();
            if (operation == "wyk_turntable")
            {
                data.turntable = BakeTurntable(command.commandId, avatar, project, result.changedPaths);
            }
            else if (operation != "wyk_prepare" && operation != "wyk_ft_patch")
            {
                RenderPreviews(command, result, avatar, project);
            }

            return request;
        }

        // Whether the SDK holds a saved sign-in: "yes", "no" or "unknown".
        internal static string SdkSignedIn()
        {
            try
            {
                var type = BridgeCommandProcessor.FindType("VRC.Core.ApiCredentials");
                var load = type == null ? null : type.GetMethod("Load", BindingFlags.Public | BindingFlags.Static, null, Type.EmptyTypes, null);
                var answer = load == null ? null : load.Invoke(null, null);
                return answer is bool ? ((bool)answer ? "yes" : "no") : "unknown";
            }
            catch (Exception)
            {
                return "unknown";
            }
        }

        internal static bool IsAvatar(GameObject target)
        {
            var type = BridgeCommandProcessor.FindType(AvatarDescriptorType);
            return target != null && type != null && target.GetComponent(type) != null;
        }

        // The first animator under `target`, inactive ones included, with a humanoid rig.
        internal static Animator HumanAnimator(GameObject target)
        {
            if (target == null)
            {
                return null;
            }

            foreach (var animator in target.GetComponentsInChildren<Animator>(true))
            {
                if (animator != null && animator.isHuman)
                {
                    return animator;
                }
            }

            return null;
        }

        internal static bool MissingScripts(GameObject target)
        {
            foreach (var transform in target.GetComponentsInChildren<Transform>(true))
            {
                foreach (var component in transform.gameObject.GetComponents<Component>())
                {
                    if (component == null)
                    {
                        return true;
                    }
                }
            }

            return false;
        }

        // The humanoid bones a rig maps, in Unity's bone order.
        internal static List<string> MappedBones(Animator animator)
        {
            var bones = new List<string>();
            if (animator == null)
            {
                return bones;
            }

            foreach (HumanBodyBones bone in Enum.GetValues(typeof(HumanBodyBones)))
            {
                if (bone != HumanBodyBones.LastBone && animator.GetBoneTransform(bone) != null)
                {
                    bones.Add(bone.ToString());
                }
            }

            return bones;
        }

        // Every prefab of every source: its distinct ".prefab" paths in
        // ordinal order that load as objects.
        internal static List<Candidate> Candidates(Request request)
        {
            if (BridgeCommandProcessor.FindType(AvatarDescriptorType) == null)
            {
                throw new InvalidOperationException("The real VRChat Avatar SDK is not available.");
            }

            var candidates = new List<Candidate>();
            foreach (var source in request.sources)
            {
                var paths = new List<string>(new HashSet<string>(source.assetPaths, StringComparer.Ordinal));
                paths.Sort(StringComparer.Ordinal);
                foreach (var path in paths)
                {
                    var prefab = path.EndsWith(".prefab", StringComparison.OrdinalIgnoreCase) ? AssetDatabase.LoadAssetAtPath<GameObject>(path) : null;
                    if (prefab == null)
                    {
                        continue;
                    }

                    var isAvatar = IsAvatar(prefab);
                    candidates.Add(new Candidate
                    {
                        sourceId = source.sourceId, path = path, name = prefab.name, isAvatar = isAvatar,
                        hasSkinnedMesh = prefab.GetComponentsInChildren<SkinnedMeshRenderer>(true).Length > 0,
                        hasMergeArmature = prefab.GetComponentsInChildren<ModularAvatarMergeArmature>(true).Length > 0,
                        hasMissingScripts = MissingScripts(prefab),
                        humanoidBones = isAvatar ? MappedBones(HumanAnimator(prefab)) : new List<string>()
                    });
                }
            }

            return candidates;
        }

        // Materials whose shader is gone, by asset path: the sources' ".mat"
        // assets and the avatar's renderers' materials; sorted, at most 200.
        internal static List<string> MissingShaderMaterials(Request request, GameObject avatar)
        {
            var materials = new List<Material>();
            foreach (var source in request.sources)
            {
                foreach (var path in source.assetPaths)
                {
                    if (path.EndsWith(".mat", StringComparison.OrdinalIgnoreCase))
                    {
                        materials.Add(AssetDatabase.LoadAssetAtPath<Material>(path));
                    }
                }
            }

            if (avatar != null)
            {
                foreach (var renderer in avatar.GetComponentsInChildren<Renderer>(true))
                {
                    materials.AddRange(renderer.sharedMaterials);
                }
            }

            var missing = new SortedSet<string>(StringComparer.Ordinal);
            foreach (var material in materials)
            {
                if (material == null || (material.shader != null && material.shader.name != ErrorShader))
                {
                    continue;
                }

                var path = AssetDatabase.GetAssetPath(material);
                if (!string.IsNullOrEmpty(path))
                {
                    missing.Add(path);
                }
            }

            var sorted = new List<string>(missing);
            return sorted.Count > MaxMissingShaderMaterials ? sorted.GetRange(0, MaxMissingShaderMaterials) : sorted;
        }

        // The chosen SDK fixes on the active avatar; the scene is saved when
        // one was applied.
        private static void RunChosenSdkFixes(Request request, Result result)
        {
            var wanted = WantedSdkFixes(request.sdkFixes);
            var avatar = ActiveOwnedAvatar(request);
            if (avatar == null)
            {
                throw new InvalidOperationException(UploadAvatarMissing);
            }

            var outcome = RunSdkFixes(wanted, collect => ReviewWithSdk(avatar, collect));
            result.data.sdkFixesApplied = outcome.Applied;
            foreach (var warning in outcome.Warnings)
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning(warning.Key, warning.Value));
            }

            if (outcome.Applied.Count > 0)
            {
                var scene = SceneManager.GetActiveScene();
                EditorSceneManager.MarkSceneDirty(scene);
                AssetDatabase.SaveAssets();
                if (!EditorSceneManager.SaveScene(scene, WorkScene))
                {
                    throw new InvalidOperationException("Could not save the result scene.");
                }

                result.changedPaths.Add(WorkScene);
            }
        }

        // The face-tracking facts of the active avatar: the sources' creator
        // menus, its skinned meshes and blend shapes, and the components of
        // the kinds that patch faces, and the parameter names its animator
        // controllers and expression parameters declare.
        internal static FtFacts ObserveFaceTracking(GameObject avatar, string projectRoot, Request request)
        {
            var menus = DiscoverFtMenus(FtMenuMethods(LoadedTypes()), request.sources, path =>
            {
                var script = AssetDatabase.LoadAssetAtPath<MonoScript>(path);
                return script == null ? null : script.GetClass();
            });
            var observation = new FtObservation(FtNow(), File.Exists(Path.Combine(projectRoot, FtMarkerFile)), menus);
            if (avatar == null)
            {
                return observation.Finish();
            }

            observation.AvatarFound();
            var root = ModularAvatarRoot();
            foreach (var renderer in avatar.GetComponentsInChildren<SkinnedMeshRenderer>(true))
            {
                List<string> shapes = null;
                if (renderer.sharedMesh != null)
                {
                    shapes = new List<string>();
                    for (var i = 0; i < renderer.sharedMesh.blendShapeCount; i++)
                    {
                        shapes.Add(renderer.sharedMesh.GetBlendShapeName(i));
                    }
                }

                observation.AddMesh(BelowPath(avatar.transform, renderer.transform), shapes);
            }

            foreach (var transform in avatar.GetComponentsInChildren<Transform>(true))
            {
                foreach (var component in transform.gameObject.GetComponents<Component>())
                {
                    if (component == null)
                    {
                        observation.Partial();
                        continue;
                    }

                    observation.AddComponent(component.GetType().FullName, root);
                }
            }

            foreach (var animator in avatar.GetComponentsInChildren<Animator>(true))
            {
                AddFtControllerParameters(observation, animator.runtimeAnimatorController);
            }

            foreach (var merge in avatar.GetComponentsInChildren<ModularAvatarMergeAnimator>(true))
            {
                AddFtControllerParameters(observation, merge.animator);
            }

            var descriptorType = BridgeCommandProcessor.FindType(AvatarDescriptorType);
            var descriptor = descriptorType == null ? null : avatar.GetComponent(descriptorType);
            if (descriptor != null)
            {
                foreach (var layers in new[] { "baseAnimationLayers", "specialAnimationLayers" })
                {
                    var list = FtMemberValue(descriptor, layers) as System.Collections.IList;
                    if (list == null)
                    {
                        observation.Partial();
                        continue;
                    }

                    foreach (var layer in list)
                    {
                        AddFtControllerParameters(observation, layer == null ? null : FtMemberValue(layer, "animatorController") as RuntimeAnimatorController);
                    }
                }

                observation.ExpressionParameters(FtExpressionParameters(FtMemberValue(descriptor, "expressionParameters")));
            }

            return observation.Finish();
        }

        // The parameter names of a concrete animator controller; an override
        // controller gives those of the controller it overrides. Nothing is
        // instantiated or run.
        private static void AddFtControllerParameters(FtObservation observation, RuntimeAnimatorController controller)
        {
            for (var depth = 0; depth < 16 && controller is AnimatorOverrideController; depth++)
            {
                controller = ((AnimatorOverrideController)controller).runtimeAnimatorController;
            }

            var concrete = controller as UnityEditor.Animations.AnimatorController;
            if (concrete == null || concrete.parameters == null)
            {
                return;
            }

            foreach (var parameter in concrete.parameters)
            {
                if (parameter != null)
                {
                    observation.AddParameterName(parameter.name);
                }
            }
        }

        // The entries of an expression parameter asset's `parameters` list,
        // read by name; null when there is no asset or no such list. A type
        // that is not a defined value of its enumeration reads as invalid.
        private static List<FtExpressionParameter> FtExpressionParameters(object asset)
        {
            var unityAsset = asset as UnityEngine.Object;
            if (asset == null || (asset is UnityEngine.Object && unityAsset == null))
            {
                return null;
            }

            var list = FtMemberValue(asset, "parameters") as System.Collections.IList;
            if (list == null)
            {
                return null;
            }

            var entries = new List<FtExpressionParameter>();
            foreach (var item in list)
            {
                var entry = new FtExpressionParameter();
                if (item != null)
                {
                    entry.name = FtMemberValue(item, "name") as string ?? "";
                    entry.networkSynced = FtMemberValue(item, "networkSynced") as bool?;
                    var type = FtMemberValue(item, "valueType");
                    entry.valueType = type != null && type.GetType().IsEnum && Enum.IsDefined(type.GetType(), type)
                                          ? Enum.GetName(type.GetType(), type) : null;
                }

                entries.Add(entry);
            }

            return entries;
        }

        // A public field or property of `target`, or null.
        private static object FtMemberValue(object target, string name)
        {
            try
            {
                var field = target.GetType().GetField(name, BindingFlags.Public | BindingFlags.Instance);
                if (field != null)
                {
                    return field.GetValue(target);
                }

                var property = target.GetType().GetProperty(name, BindingFlags.Public | BindingFlags.Instance);
                return property == null || property.GetIndexParameters().Length > 0 ? null : property.GetValue(target, null);
            }
            catch (Exception)
            {
                return null;
            }
        }

        // Every type of every loaded assembly that can be listed.
        private static List<Type> LoadedTypes()
        {
            var types = new List<Type>();
            foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies())
            {
                try
                {
                    types.AddRange(assembly.GetTypes());
                }
                catch (ReflectionTypeLoadException e)
                {
                    types.AddRange(Array.FindAll(e.Types, t => t != null));
                }
                catch (Exception)
                {
                }
            }

            return types;
        }

        // The names from just below `root` down to `node`, joined by "/".
        internal static string BelowPath(Transform root, Transform node)
        {
            var names = new List<string>();
            for (var t = node; t != null && t != root; t = t.parent)
            {
                names.Insert(0, t.gameObject.name);
            }

            return string.Join("/", names.ToArray());
        }

        // The three views of the active avatar, and for an inspection the
        // first 128 candidates' thumbnails; failures become one warning.
        internal static void RenderPreviews(BridgeCommand command, Result result, GameObject avatar, string projectRoot)
        {
            LogStage("previews");
            if (!PreviewCommandIdValid(command.commandId))
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning("wyk.preview.failed", "Previews need a plain command identity."));
                return;
            }

            var relative = PreviewFolder + "/" + command.commandId;
            var folder = Path.Combine(projectRoot, relative);
            try
            {
                Directory.CreateDirectory(folder);
            }
            catch (Exception e)
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning("wyk.preview.failed", "The preview folder could not be created: " + e.Message));
                return;
            }

            var failures = new List<string>();
            if (avatar != null)
            {
                var views = new List<PreviewView>();
                var names = new[] { "front", "side", "back" };
                for (var i = 0; i < names.Length; i++)
                {
                    views.Add(new PreviewView { Path = Path.Combine(folder, names[i] + ".png"), Yaw = i * 90.0 });
                }

                try
                {
                    BridgePreviewBake.RenderStills(avatar, ViewSize, views);
                    foreach (var name in names)
                    {
                        result.data.previews.Add(new PreviewImage { view = name, path = relative + "/" + name + ".png" });
                    }
                }
                catch (Exception e)
                {
                    failures.Add(avatar.name + ": " + e.Message);
                }
            }

            if (command.operation == "wyk_inspect")
            {
                for (var i = 0; i < result.data.prefabs.Count; i++)
                {
                    var name = CandidatePreviewName(i);
                    if (name == null)
                    {
                        break;
                    }

                    var candidate = result.data.prefabs[i];
                    try
                    {
                        var prefab = AssetDatabase.LoadAssetAtPath<GameObject>(candidate.path);
                        if (prefab == null)
                        {
                            throw new InvalidOperationException("The prefab no longer loads.");
                        }

                        BridgePreviewBake.RenderStills(prefab, CandidateSize,
                                                       new List<PreviewView> { new PreviewView { Path = Path.Combine(folder, name), Yaw = 0 } });
                        candidate.preview = relative + "/" + name;
                    }
                    catch (Exception e)
                    {
                        failures.Add(candidate.path + ": " + e.Message);
                    }
                }
            }

            if (failures.Count > 0)
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning("wyk.preview.failed",
                                                                failures.Count + " preview images could not be rendered. First: " + failures[0]));
            }
        }

        // The owned scene object of an identity: Unity's own lookup, else
        // the active scene's object whose identity reads the same; never an
        // object of the same name.
        internal static GameObject FindOwned(string identity)
        {
            if (string.IsNullOrEmpty(identity))
            {
                return null;
            }

            GlobalObjectId id;
            if (GlobalObjectId.TryParse(identity, out id))
            {
                var found = GlobalObjectId.GlobalObjectIdentifierToObjectSlow(id) as GameObject;
                if (found != null && found.scene.IsValid())
                {
                    return found;
                }
            }

            var scene = SceneManager.GetActiveScene();
            if (!scene.IsValid())
            {
                return null;
            }

            foreach (var root in scene.GetRootGameObjects())
            {
                foreach (var transform in root.GetComponentsInChildren<Transform>(true))
                {
                    if (GlobalObjectId.GetGlobalObjectIdSlow(transform.gameObject).ToString() == identity)
                    {
                        return transform.gameObject;
                    }
                }
            }

            return null;
        }

        internal static string IdentityOf(GameObject target)
        {
            return GlobalObjectId.GetGlobalObjectIdSlow(target).ToString();
        }

        internal static Owner OwnerOf(Owners owners, string key)
        {
            if (owners == null || owners.objects == null)
            {
                return null;
            }

            foreach (var owner in owners.objects)
            {
                if (owner != null && owner.key == key)
                {
                    return owner;
                }
            }

            return null;
        }

        // The ownership file as read, or null when there is none; a file
        // that does not parse throws, and an empty one reads as a record of
        // no run, which no check accepts.
        internal static Owners ReadOwners(string projectRoot)
        {
            var path = Path.Combine(projectRoot, OwnershipFile);
            if (!File.Exists(path))
            {
                return null;
            }

            var text = File.ReadAllText(path, Encoding.UTF8);
            return string.IsNullOrWhiteSpace(text) ? new Owners() : JsonUtility.FromJson<Owners>(text) ?? new Owners();
        }

        // Reads the saved scene into the result: the active avatar and each
        // bound outfit found by identity, how each is bound and switched, and
        // the selection they prove. `given` is another avatar's scope of the
        // same record (a nested look: no materials, avatars or fits).
        // Returns the active avatar, or null.
        // The run's active owned avatar, read from the ownership file as the
        // scene observation reads it; null when there is none.
        internal static GameObject ActiveOwnedAvatar(Request request)
        {
            var owners = ReadOwners(BridgeCommandProcessor.ProjectRoot());
            if (owners == null)
            {
                return null;
            }

            CheckOwnership(owners, request.runId);
            var owner = OwnerOf(owners, ScopedKey(owners, "avatar"));
            return owner == null ? null : FindOwned(owner.globalObjectId);
        }

        internal static GameObject ObserveScene(Request request, Result result, Owners given)
        {
            var data = result.data;
            data.instances = new List<BoundObject>();
            data.missingReferences = 0;
            data.materialUse = new List<MaterialUse>();
            data.avatarName = "";
            data.avatarGlobalObjectId = "";
            data.sdkDescriptorRecognized = false;
            data.observedSelection = new Selection();
            var owners = given ?? ReadOwners(BridgeCommandProcessor.ProjectRoot());
            if (owners == null)
            {
                return null;
            }

            CheckOwnership(owners, request.runId);
            var avatarOwner = OwnerOf(owners, ScopedKey(owners, "avatar"));
            var avatar = avatarOwner == null ? null : FindOwned(avatarOwner.globalObjectId);
            if (avatar == null)
            {
                result.diagnostics.Add(AvatarMissing());
                return null;
            }

            data.avatarName = avatar.name;
            data.avatarGlobalObjectId = avatarOwner.globalObjectId;
            data.sdkDescriptorRecognized = IsAvatar(avatar);
            data.hasMissingScripts = MissingScripts(avatar);
            var avatarPrefab = AssetDatabase.GUIDToAssetPath(avatarOwner.prefabGuid) ?? "";
            var complete = data.sdkDescriptorRecognized && !data.hasMissingScripts && avatarPrefab.Length > 0 &&
                           PrefabUtility.GetPrefabAssetPathOfNearestInstanceRoot(avatar) == avatarPrefab &&
                           data.prefabs.Exists(c => c.isAvatar && c.path == avatarPrefab);

            var animator = HumanAnimator(avatar);
            var outfitPrefix = ScopedKey(owners, "outfit-");
            var observed = new List<Outfit>();
            var holders = new List<KeyValuePair<BoundObject, GameObject>>();
            foreach (var owner in owners.objects)
            {
                if (!owner.key.StartsWith(outfitPrefix, StringComparison.Ordinal))
                {
                    continue;
                }

                var source = OwnedSource(owners, owner.key, request.sources);
                var prefabPath = AssetDatabase.GUIDToAssetPath(owner.prefabGuid) ?? "";
                var instance = FindOwned(owner.globalObjectId);
                var bound = new BoundObject
                {
                    sourceId = source.sourceId, prefabPath = prefabPath, globalObjectId = owner.globalObjectId, exists = instance != null
                };
                data.instances.Add(bound);
                if (instance == null)
                {
                    complete = false;
                    continue;
                }

                holders.Add(new KeyValuePair<BoundObject, GameObject>(bound, instance));
                bound.active = instance.activeSelf;
                bound.prefabMatches = PrefabMatches(prefabPath, source, PrefabUtility.GetPrefabAssetPathOfNearestInstanceRoot(instance));
                ObserveBinding(bound, SeeBinding(avatar, instance, animator));
                var menuOwner = OwnerOf(owners, MenuKey(owners, source.sourceId));
                ObserveSwitch(bound, menuOwner == null ? null : SeeSwitch(avatar, instance, FindOwned(menuOwner.globalObjectId)));
                complete = complete && bound.prefabMatches && bound.bindingVerified && bound.menuVerified;
                observed.Add(new Outfit
                {
                    sourceId = source.sourceId, prefabPath = prefabPath, mode = bound.binding, bone = bound.bone,
                    toggleName = bound.toggleName, active = bound.active
                });
            }

            data.observedSelection = ObservedSelection(complete, avatarPrefab, observed) ?? new Selection();
            data.usedSourceIds = UsedSourceIds(request.sources, Dependencies(avatar));
            var renderers = SeeRenderers(avatar, holders);
            data.missingReferences = MissingReferences(renderers);
            if (given == null)
            {
                data.materialUse = CollectMaterialUse(renderers, result.diagnostics);
            }

            ObservationWarnings(complete, data.missingReferences, result.diagnostics);
            if (given != null)
            {
                return avatar;
            }

            data.avatars = new List<AvatarObservation>();
            foreach (var scope in AvatarScopes(owners))
            {
                var key = scope.Length == 0 ? "avatar" : scope + "/avatar";
                if (scope == (owners.activeAvatarKey ?? ""))
                {
                    data.avatars.Add(new AvatarObservation
                    {
                        globalObjectId = data.avatarGlobalObjectId, name = data.avatarName, activeTarget = true,
                        observedSelection = data.observedSelection, instances = data.instances,
                        sdkDescriptorRecognized = data.sdkDescriptorRecognized, missingReferences = data.missingReferences
                    });
                    continue;
                }

                var other = new Result();
                other.data.prefabs = data.prefabs;
                ObserveScene(request, other, new Owners { runId = owners.runId, activeAvatarKey = scope, objects = owners.objects });
                data.avatars.Add(new AvatarObservation
                {
                    globalObjectId = OwnerOf(owners, key).globalObjectId, name = other.data.avatarName, activeTarget = false,
                    observedSelection = other.data.observedSelection, instances = other.data.instances,
                    sdkDescriptorRecognized = other.data.sdkDescriptorRecognized, missingReferences = other.data.missingReferences
                });
            }

            data.fitChanges = DetectFitChanges(owners, request.runId);
            return avatar;
        }

        // The asset paths the avatar depends on: what its objects refer to
        // and the prefabs its instances come from.
        private static HashSet<string> Dependencies(GameObject avatar)
        {
            var paths = new HashSet<string>(StringComparer.Ordinal);
            foreach (var asset in EditorUtility.CollectDependencies(new UnityEngine.Object[] { avatar }))
            {
                var path = asset == null ? "" : AssetDatabase.GetAssetPath(asset);
                if (!string.IsNullOrEmpty(path))
                {
                    paths.Add(path);
                }
            }

            foreach (var transform in avatar.GetComponentsInChildren<Transform>(true))
            {
                var prefab = PrefabUtility.GetPrefabAssetPathOfNearestInstanceRoot(transform.gameObject);
                if (!string.IsNullOrEmpty(prefab))
                {
                    paths.Add(prefab);
                }
            }

            return paths;
        }

        private static ObservedBinding SeeBinding(GameObject avatar, GameObject instance, Animator animator)
        {
            var seen = new ObservedBinding
            {
                instanceUnderAvatar = instance != avatar && instance.transform.IsChildOf(avatar.transform),
                holdsSkinnedMesh = instance.GetComponentsInChildren<SkinnedMeshRenderer>(true).Length > 0
            };
            foreach (var merge in instance.GetComponentsInChildren<ModularAvatarMergeArmature>(true))
            {
                seen.merges++;
                if (!TargetsAvatar(merge, avatar, instance))
                {
                    seen.targetsOffAvatar++;
                }
            }

            var parent = instance.transform.parent;
            foreach (var bone in MappedBones(animator))
            {
                if (parent != null && animator.GetBoneTransform((HumanBodyBones)Enum.Parse(typeof(HumanBodyBones), bone)) == parent)
                {
                    seen.parentBones.Add(bone);
                }
            }

            return seen;
        }

        // A merge target that resolves inside the avatar and outside the outfit.
        private static bool TargetsAvatar(ModularAvatarMergeArmature merge, GameObject avatar, GameObject outfit)
        {
            var target = merge.mergeTarget == null ? null : merge.mergeTarget.Get(merge);
            return target != null && target.transform.IsChildOf(avatar.transform) && !target.transform.IsChildOf(outfit.transform);
        }

        private static ObservedSwitch SeeSwitch(GameObject avatar, GameObject instance, GameObject menu)
        {
            var seen = new ObservedSwitch();
            if (menu == null)
            {
                return seen;
            }

            seen.underAvatar = menu != avatar && menu.transform.IsChildOf(avatar.transform);
            seen.installers = menu.GetComponents<ModularAvatarMenuInstaller>().Length;
            seen.items = menu.GetComponents<ModularAvatarMenuItem>().Length;
            seen.toggles = menu.GetComponents<ModularAvatarObjectToggle>().Length;
            var item = menu.GetComponent<ModularAvatarMenuItem>();
            if (item != null)
            {
                seen.label = item.label ?? "";
                seen.itemIsToggle = item.PortableControl != null && item.PortableControl.Type == PortableControlType.Toggle;
                seen.itemValue = item.PortableControl == null ? 0f : item.PortableControl.Value;
                seen.itemDefault = item.isDefault;
            }

            var toggle = menu.GetComponent<ModularAvatarObjectToggle>();
            if (toggle != null && toggle.Objects != null)
            {
                seen.entries = toggle.Objects.Count;
                var entry = toggle.Objects.Count == 1 ? toggle.Objects[0] : null;
                if (entry != null)
                {
                    seen.entryIsInstance = entry.Object != null && entry.Object.Get(toggle) == instance;
                    seen.entryActive = entry.Active;
                }
            }

            return seen;
        }

        // Every renderer under the avatar, inactive ones included, with the
        // outfit that holds it and its material slots.
        private static List<ObservedRenderer> SeeRenderers(GameObject avatar, List<KeyValuePair<BoundObject, GameObject>> holders)
        {
            var instances = holders.ConvertAll(h => h.Key);
            var seen = new List<ObservedRenderer>();
            foreach (var renderer in avatar.GetComponentsInChildren<Renderer>(true))
            {
                var skinned = renderer as SkinnedMeshRenderer;
                var observed = new ObservedRenderer
                {
                    owner = RendererOwner(instances, b => renderer.transform.IsChildOf(holders.Find(h => h.Key == b).Value.transform)),
                    path = BelowPath(avatar.transform, renderer.transform), skinned = skinned != null,
                    meshRenderer = renderer is MeshRenderer, hasMesh = skinned == null || skinned.sharedMesh != null
                };
                foreach (var material in renderer.sharedMaterials)
                {
                    observed.materials.Add(material == null ? null : AssetDatabase.GetAssetPath(material) ?? "");
                    observed.shaders.Add(material != null && material.shader != null);
                }

                seen.Add(observed);
            }

            return seen;
        }

        // Hands an interactive editor to the chosen creator menu: the
        // session is stored before the menu runs; the face-tracking session
        // writes the result when the user finishes.
        internal static void BeginFtPatch(BridgeCommand command, Result result, Request request, string resultPath)
        {
            var selection = result.data.observedSelection;
            var menu = CheckFtPatchStart(request.faceTrackingPatch, result.data.avatarGlobalObjectId,
                                         selection != null && selection.outfits != null && selection.outfits.Count > 0,
                                         result.data.faceTracking.patchMenus, !string.IsNullOrEmpty(SessionState.GetString(FtSessionKey, "")));
            var session = new FtSession
            {
                request = command, result = result, output = resultPath, avatarId = result.data.avatarGlobalObjectId,
                selectionJson = JsonUtility.ToJson(selection), menu = menu
            };
            UnityEditor.Selection.activeGameObject = FindOwned(result.data.avatarGlobalObjectId);
            LogStage("face_tracking");
            WykFaceTrackingWindow.Open();
            DispatchFtMenu(JsonUtility.ToJson(session), menu.menuPath, EditorApplication.ExecuteMenuItem);
        }

        // One look for an open hand-off request. Unparsable: left for the
        // next look. Of another run, or without a run marker: deleted and not
        // answered. Otherwise the work scene is opened (if the user lets its
        // scenes go), the avatar selected, the SDK panel asked for, and the
        // receipt written. True when a receipt was written.
        internal static bool ObserveOpenOnce(string projectRoot)
        {
            var bridge = Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge");
            var path = Path.Combine(bridge, OpenRequestFile);
            if (!File.Exists(path))
            {
                return false;
            }

            try
            {
                var request = JsonUtility.FromJson<OpenRequest>(File.ReadAllText(path, Encoding.UTF8));
                File.Delete(path);
                var marker = ReadRunMarker(projectRoot);
                if (request == null || request.schemaVersion != "0.1" || marker == null || marker.Trim() != request.runId)
                {
                    return false;
                }

                var receipt = new OpenReceipt { runId = request.runId };
                if (SceneManager.GetActiveScene().path != WorkScene)
                {
                    if (!EditorSceneManager.SaveCurrentModifiedScenesIfUserWantsTo())
                    {
                        AtomicWrite(Path.Combine(bridge, OpenReceiptFile), JsonUtility.ToJson(receipt, true));
                        return true;
                    }

                    EditorSceneManager.OpenScene(WorkScene, OpenSceneMode.Single);
                }

                var avatar = FindOwned(request.avatarGlobalObjectId);
                if (avatar != null)
                {
                    UnityEditor.Selection.activeGameObject = avatar;
                    EditorGUIUtility.PingObject(avatar);
                    receipt.avatarSelected = true;
                }

                receipt.sdkPanelRequested = EditorApplication.ExecuteMenuItem(ControlPanelMenu);
                AtomicWrite(Path.Combine(bridge, OpenReceiptFile), JsonUtility.ToJson(receipt, true));
                return true;
            }
            catch (Exception e)
            {
                Debug.LogWarning("QOR SDK handoff: " + e.Message);
                return false;
            }
        }
    }

    // Installed when an interactive editor loads the package: the open
    // hand-off observer on the update tick, and the fits' scene-save hook.
    [InitializeOnLoad]
    internal static class WykProductionObservers
    {
        private static double lastLook;

        static WykProductionObservers()
        {
            if (Application.isBatchMode)
            {
                return;
            }

            EditorApplication.update += Tick;
            EditorSceneManager.sceneSaved += WykProductionEntryPoint.OnWorkSceneSaved;
        }

        private static void Tick()
        {
            if (EditorApplication.isCompiling || EditorApplication.isUpdating || EditorApplication.timeSinceStartup - lastLook < 0.5)
            {
                return;
            }

            lastLook = EditorApplication.timeSinceStartup;
            WykProductionEntryPoint.ObserveOpenOnce(BridgeCommandProcessor.ProjectRoot());
        }
    }
    // The assembly: the reviewed avatar and outfit prefabs instantiated into
    // the work scene, each outfit bound and switched, saved fits applied,
    // the scene saved and the objects owned by identity and prefab recorded.
    // Every refusal throws before the scene is saved.
    internal static partial class WykProductionEntryPoint
    {
        internal const string SwitchPrefix = "QOR switch ";
        internal const string MenuPrefabGuid = "menu";

        internal static void Assemble(Request request, Result result)
        {
            var projectRoot = BridgeCommandProcessor.ProjectRoot();
            // The request's reader gives an absent selection as an empty one.
            var selection = request.selection;
            if (selection == null || string.IsNullOrEmpty(selection.avatarPrefab))
            {
                throw new InvalidOperationException("No reviewed selection.");
            }

            var avatarCandidate = result.data.prefabs.Find(c => c.isAvatar && c.path == selection.avatarPrefab &&
                                                                 RoleIn(request, c.sourceId, "avatar"));
            if (avatarCandidate == null || avatarCandidate.hasMissingScripts)
            {
                throw new InvalidOperationException("The chosen Avatar is not a valid observed input.");
            }

            CheckOutfits(request, result.data.prefabs, avatarCandidate);
            var scope = WriteScope(request);
            var owners = ReadOwners(projectRoot) ?? new Owners { runId = request.runId, objects = new List<Owner>() };
            if (owners.runId != request.runId)
            {
                throw new InvalidOperationException("Object ownership belongs to another run.");
            }

            CheckOwnership(owners, request.runId);
            SelectAvatarScope(request, owners);

            var avatar = OwnedInstance(owners, ScopedKey(owners, "avatar"), selection.avatarPrefab, null);
            if (!IsAvatar(avatar))
            {
                throw new InvalidOperationException("The actual result has no SDK Avatar descriptor.");
            }

            var bound = new List<KeyValuePair<BoundObject, Outfit>>();
            foreach (var outfit in selection.outfits)
            {
                if (!scope.Contains(outfit.sourceId))
                {
                    continue;
                }

                var instance = OwnedInstance(owners, OutfitKey(owners, outfit.sourceId), outfit.prefabPath, avatar.transform);
                if (outfit.mode == "merge_armature")
                {
                    ConfigureMerge(avatar, instance);
                }
                else
                {
                    var bone = HumanBone(avatar, outfit.bone);
                    if (instance.transform.parent != bone)
                    {
                        Undo.RecordObject(instance.transform, "QOR: attach to bone");
                        instance.transform.SetParent(bone, false);
                    }
                }

                instance.SetActive(outfit.active);
                if (outfit.fit != null && outfit.fit.objects != null)
                {
                    var skipped = ApplyFitObjects(instance.transform, outfit.fit.objects);
                    if (skipped.Count > 0)
                    {
                        result.data.fitSkipped.Add(new FitSkipEntry { sourceId = outfit.sourceId, paths = skipped });
                    }
                }

                var switched = ConfigureSwitch(owners, avatar, instance, outfit);
                var placed = outfit.mode == "merge_armature" ? MergesTargetAvatar(avatar, instance) : instance.transform.parent == HumanBone(avatar, outfit.bone);
                if (!switched || !placed)
                {
                    throw new InvalidOperationException("Actual binding/menu verification failed: " + instance.name);
                }

                var entry = new BoundObject
                {
                    sourceId = outfit.sourceId, prefabPath = outfit.prefabPath, binding = outfit.mode, bindingVerified = true,
                    menuVerified = true, menuModified = !string.IsNullOrWhiteSpace(outfit.toggleName), exists = true, prefabMatches = true,
                    bone = outfit.mode == "attach_to_bone" ? outfit.bone : "", toggleName = outfit.toggleName ?? "", active = outfit.active
                };
                result.data.instances.Add(entry);
                bound.Add(new KeyValuePair<BoundObject, Outfit>(entry, outfit));
            }

            var renderers = SeeRenderers(avatar, new List<KeyValuePair<BoundObject, GameObject>>());
            result.data.missingReferences = MissingReferences(renderers);
            if (MissingScripts(avatar))
            {
                throw new InvalidOperationException("The assembled Avatar has missing scripts.");
            }

            if (result.data.missingReferences > 0)
            {
                result.diagnostics.Add(BridgeDiagnostic.Warning("wyk.references.missing", "The result has missing mesh/material references. Review it in Unity."));
            }

            var scene = SceneManager.GetActiveScene();
            EditorSceneManager.MarkSceneDirty(scene);
            AssetDatabase.SaveAssets();
            if (!EditorSceneManager.SaveScene(scene, WorkScene))
            {
                throw new InvalidOperationException("Could not save the result scene.");
            }

            foreach (var owner in owners.objects)
            {
                var target = FindOwned(owner.globalObjectId);
                if (target != null)
                {
                    owner.globalObjectId = IdentityOf(target);
                }
            }

            result.data.avatarName = avatar.name;
            result.data.sdkDescriptorRecognized = true;
            result.data.avatarGlobalObjectId = OwnerOf(owners, ScopedKey(owners, "avatar")).globalObjectId;
            foreach (var pair in bound)
            {
                pair.Key.globalObjectId = OwnerOf(owners, OutfitKey(owners, pair.Value.sourceId)).globalObjectId;
            }

            AtomicWrite(Path.Combine(projectRoot, OwnershipFile), JsonUtility.ToJson(owners, true));
            AssetDatabase.ImportAsset(OwnershipFile, ImportAssetOptions.ForceSynchronousImport);
            result.changedPaths.Add(WorkScene);
            result.changedPaths.Add(OwnershipFile);
            CaptureFitBaseline(owners, request);
        }

        private static bool RoleIn(Request request, string sourceId, string role)
        {
            var source = request.sources.Find(s => s.sourceId == sourceId);
            return source != null && (source.role == role || source.role == "auto");
        }

        // Each chosen outfit against the observed candidates, its binding
        // mode, bone and switch label; without an apply target every outfit
        // source must be chosen.
        private static void CheckOutfits(Request request, List<Candidate> candidates, Candidate avatar)
        {
            var outfits = request.selection.outfits;
            if (outfits == null || outfits.Count == 0)
            {
                throw new InvalidOperationException("No outfit selection.");
            }

            var chosen = new HashSet<string>(StringComparer.Ordinal);
            foreach (var outfit in outfits)
            {
                var candidate = candidates.Find(c => !c.isAvatar && c.sourceId == outfit.sourceId && c.path == outfit.prefabPath);
                if (!RoleIn(request, outfit.sourceId, "outfit") || !chosen.Add(outfit.sourceId) || candidate == null ||
                    candidate.hasMissingScripts)
                {
                    throw new InvalidOperationException("Outfit selection no longer matches its source: " + outfit.prefabPath);
                }

                if (outfit.mode != "merge_armature" && outfit.mode != "attach_to_bone")
                {
                    throw new InvalidOperationException("Unsupported binding mode.");
                }

                if (outfit.mode == "attach_to_bone" && (candidate.hasSkinnedMesh || !avatar.humanoidBones.Contains(outfit.bone)))
                {
                    throw new InvalidOperationException("A static accessory needs an observed humanoid bone.");
                }

                if (!string.IsNullOrWhiteSpace(outfit.toggleName) && !ToggleLabelValid(outfit.toggleName))
                {
                    throw new InvalidOperationException("Invalid switch label.");
                }
            }

            if (request.applyTarget == null)
            {
                foreach (var source in request.sources)
                {
                    if (source.role == "outfit" && !chosen.Contains(source.sourceId))
                    {
                        throw new InvalidOperationException("Some inputs lack an explicit target prefab.");
                    }
                }
            }
        }

        // The sources this assembly may write: the chosen ones, or a recipe
        // apply's own list within them.
        internal static HashSet<string> WriteScope(Request request)
        {
            var chosen = new HashSet<string>(StringComparer.Ordinal);
            foreach (var outfit in request.selection.outfits)
            {
                chosen.Add(outfit.sourceId);
            }

            if (request.applyTarget == null)
            {
                return chosen;
            }

            var ids = request.applyTarget.writeSourceIds;
            var scope = new HashSet<string>(StringComparer.Ordinal);
            // The document's reader cannot tell an absent list from an empty
            // one; an apply that may write nothing is refused as unscoped.
            if (ids == null || ids.Count == 0 || ids.Count > MaxSources || ids.Exists(string.IsNullOrEmpty))
            {
                throw new InvalidOperationException("Missing Recipe write scope.");
            }

            foreach (var id in ids)
            {
                if (!scope.Add(id) || !chosen.Contains(id))
                {
                    throw new InvalidOperationException("Recipe write scope does not match its reviewed selection.");
                }
            }

            if (!string.IsNullOrEmpty(request.applyTarget.newAvatarKey) && !scope.SetEquals(chosen))
            {
                throw new InvalidOperationException("Recipe write scope does not match its reviewed selection.");
            }

            return scope;
        }

        // A recipe apply acts on the avatar it reviewed, or starts a new one
        // under a fresh key; existing avatars stay as they are.
        private static void SelectAvatarScope(Request request, Owners owners)
        {
            if (request.applyTarget == null)
            {
                return;
            }

            var newKey = request.applyTarget.newAvatarKey;
            if (!string.IsNullOrEmpty(newKey))
            {
                if (!NewAvatarKeyValid(newKey, owners))
                {
                    throw new InvalidOperationException("Invalid or previously used new Avatar identity.");
                }

                owners.activeAvatarKey = newKey;
                return;
            }

            foreach (var owner in owners.objects)
            {
                if ((owner.key == "avatar" || owner.key.EndsWith("/avatar", StringComparison.Ordinal)) &&
                    owner.globalObjectId == request.applyTarget.avatarGlobalObjectId && FindOwned(owner.globalObjectId) != null)
                {
                    owners.activeAvatarKey = owner.key == "avatar" ? "" : owner.key.Substring(0, owner.key.Length - "/avatar".Length);
                    return;
                }
            }

            throw new InvalidOperationException("The reviewed Avatar identity changed. Reinspect before applying the Recipe.");
        }

        // The owned object of `key`: the one recorded, where it is, for the
        // same prefab; else a new instance of the prefab under `parent`.
        internal static GameObject OwnedInstance(Owners owners, string key, string prefabPath, Transform parent)
        {
            var guid = AssetDatabase.AssetPathToGUID(prefabPath);
            if (string.IsNullOrEmpty(guid))
            {
                throw new InvalidOperationException("Prefab identity is missing.");
            }

            var owner = OwnerOf(owners, key);
            if (owner != null)
            {
                if (owner.prefabGuid != guid)
                {
                    throw new InvalidOperationException("Changing a previously bound prefab requires a fresh plan/project.");
                }

                var existing = FindOwned(owner.globalObjectId);
                if (existing == null)
                {
                    throw new InvalidOperationException("A previously owned object is missing. No same-name object is substituted.");
                }

                return existing;
            }

            var prefab = AssetDatabase.LoadAssetAtPath<GameObject>(prefabPath);
            var instance = prefab == null ? null : PrefabUtility.InstantiatePrefab(prefab, SceneManager.GetActiveScene()) as GameObject;
            if (instance == null)
            {
                throw new InvalidOperationException("Prefab instantiation failed.");
            }

            Undo.RegisterCreatedObjectUndo(instance, "QOR: assemble");
            if (parent != null)
            {
                instance.transform.SetParent(parent, false);
            }

            owners.objects.Add(new Owner { key = key, prefabGuid = guid, globalObjectId = IdentityOf(instance) });
            return instance;
        }

        // A humanoid bone other than LastBone, by its exact name, that the
        // avatar's rig maps.
        private static Transform HumanBone(GameObject avatar, string name)
        {
            HumanBodyBones bone;
            var animator = HumanAnimator(avatar);
            var mapped = animator != null && MappedBones(animator).Contains(name ?? "") &&
                         BridgeProductionJobs.TryParseBone(name, out bone) ? animator.GetBoneTransform(bone) : null;
            if (mapped == null)
            {
                throw new InvalidOperationException("The selected humanoid bone is unavailable.");
            }

            return mapped;
        }

        private static bool MergesTargetAvatar(GameObject avatar, GameObject outfit)
        {
            var merges = outfit.GetComponentsInChildren<ModularAvatarMergeArmature>(true);
            foreach (var merge in merges)
            {
                if (!TargetsAvatar(merge, avatar, outfit))
                {
                    return false;
                }
            }

            return true;
        }

        // Merges the outfit's armature into the avatar's: an author's valid
        // merge set-up stays; otherwise the armature above the outfit's
        // skeleton gets a merge component aimed at the avatar's armature.
        internal static void ConfigureMerge(GameObject avatar, GameObject outfit)
        {
            var merges = outfit.GetComponentsInChildren<ModularAvatarMergeArmature>(true);
            if (merges.Length > 0 && MergesTargetAvatar(avatar, outfit))
            {
                return;
            }

            var animator = HumanAnimator(avatar);
            var hips = animator == null ? null : animator.GetBoneTransform(HumanBodyBones.Hips);
            if (hips == null || hips.parent == null)
            {
                throw new InvalidOperationException("The Avatar needs an unambiguous humanoid armature.");
            }

            var avatarArmature = hips.parent.gameObject;
            if (merges.Length == 0)
            {
                var armature = OutfitArmature(outfit);
                merges = new[] { Undo.AddComponent<ModularAvatarMergeArmature>(armature) };
            }

            foreach (var merge in merges)
            {
                if (TargetsAvatar(merge, avatar, outfit))
                {
                    continue;
                }

                Undo.RecordObject(merge, "QOR: configure Merge Armature");
                merge.mergeTarget = new AvatarObjectReference(avatarArmature);
                merge.InferPrefixSuffix();
                EditorUtility.SetDirty(merge);
            }
        }

        // The parent of the lowest object that holds every bone of the
        // outfit's skinned meshes.
        private static GameObject OutfitArmature(GameObject outfit)
        {
            var bones = new List<Transform>();
            foreach (var renderer in outfit.GetComponentsInChildren<SkinnedMeshRenderer>(true))
            {
                foreach (var bone in renderer.bones ?? new Transform[0])
                {
                    if (bone != null && !bones.Contains(bone))
                    {
                        bones.Add(bone);
                    }
                }
            }

            if (bones.Count == 0)
            {
                throw new InvalidOperationException("No outfit skeleton. Choose an explicit static attachment.");
            }

            var common = bones[0];
            while (common != null && !bones.TrueForAll(b => b.IsChildOf(common)))
            {
                common = common.parent;
            }

            if (common == null || common == outfit.transform || common.parent == null || !common.IsChildOf(outfit.transform))
            {
                throw new InvalidOperationException("Multiple or unsupported skeleton roots. Use an author-prepared MA prefab.");
            }

            if (common.parent == outfit.transform)
            {
                throw new InvalidOperationException("Outfit skeleton has no distinct armature root.");
            }

            return common.parent.gameObject;
        }

        // The outfit's switch: none for a blank label; otherwise the owned
        // switch object (made under the avatar when new) with one installer,
        // one toggle item and one toggle entry showing the outfit.
        internal static bool ConfigureSwitch(Owners owners, GameObject avatar, GameObject outfitInstance, Outfit outfit)
        {
            if (string.IsNullOrWhiteSpace(outfit.toggleName))
            {
                return true;
            }

            var key = MenuKey(owners, outfit.sourceId);
            var owner = OwnerOf(owners, key);
            GameObject menu;
            if (owner != null)
            {
                menu = FindOwned(owner.globalObjectId);
                if (menu == null)
                {
                    throw new InvalidOperationException("Previously owned switch is missing.");
                }
            }
            else
            {
                menu = new GameObject(SwitchPrefix + ShortHash(outfit.sourceId));
                Undo.RegisterCreatedObjectUndo(menu, "QOR: create outfit switch");
                menu.transform.SetParent(avatar.transform, false);
                owners.objects.Add(new Owner { key = key, prefabGuid = MenuPrefabGuid, globalObjectId = IdentityOf(menu) });
            }

            BridgeCommandProcessor.EnsureComponent<ModularAvatarMenuInstaller>(menu);
            var item = BridgeCommandProcessor.EnsureComponent<ModularAvatarMenuItem>(menu);
            var toggle = BridgeCommandProcessor.EnsureComponent<ModularAvatarObjectToggle>(menu);
            Undo.RecordObject(item, "QOR: configure outfit switch");
            Undo.RecordObject(toggle, "QOR: configure outfit switch");
            item.label = outfit.toggleName;
            if (item.PortableControl == null)
            {
                item.PortableControl = new PortableControl();
            }

            item.PortableControl.Type = PortableControlType.Toggle;
            item.PortableControl.Value = 1;
            item.isDefault = outfit.active;
            toggle.Objects = new List<ToggledObject> { new ToggledObject { Object = new AvatarObjectReference(outfitInstance), Active = true } };
            EditorUtility.SetDirty(menu.GetComponent<ModularAvatarMenuInstaller>());
            EditorUtility.SetDirty(item);
            EditorUtility.SetDirty(toggle);
            return toggle.Objects.Count == 1 && toggle.Objects[0].Object.Get(toggle) == outfitInstance &&
                   item.PortableControl.Type == PortableControlType.Toggle;
        }
    }
}
