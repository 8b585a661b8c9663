using System;
using System.Collections.Generic;
using System.Text;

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
}
