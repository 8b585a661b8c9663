// Tests of the production entry point over a work project held by the shim:
// real files in a temporary project, prefab assets, the work scene, owned
// objects found by identity, fits, assembly and the open hand-off.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using nadena.dev.modular_avatar.core;
using Qor.Editor.Bridge;
using UnityEngine;
using W = Qor.Editor.Bridge.WykProductionEntryPoint;

namespace VRC.SDK3.Avatars.Components
{
    // The avatar descriptor as the production scripts look it up by name,
    // with the lists and the asset they read by name.
    public class VRCAvatarDescriptor : MonoBehaviour
    {
        public CustomAnimLayer[] baseAnimationLayers = new CustomAnimLayer[0];
        public CustomAnimLayer[] specialAnimationLayers = new CustomAnimLayer[0];
        public VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters expressionParameters;

        public struct CustomAnimLayer
        {
            public RuntimeAnimatorController animatorController;
        }
    }
}

namespace VRC.SDK3.Avatars.ScriptableObjects
{
    public class VRCExpressionParameters : ScriptableObject
    {
        public enum ValueType
        {
            Int = 0,
            Float = 1,
            Bool = 2,
        }

        public class Parameter
        {
            public string name;
            public ValueType valueType;
            public bool networkSynced;
        }

        public Parameter[] parameters;
    }
}

namespace Qor.Editor.Tests
{
    // A creator's face-tracking patch menu, as a source's script declares it.
    internal static class CreatorPatch
    {
        [UnityEditor.MenuItem("Creator/Patch face")]
        private static void PatchFace()
        {
        }
    }

    internal static partial class Program
    {
        private const string AvatarPrefab = "Assets/Avatar/Avatar.prefab";
        private const string CoatPrefab = "Assets/Coat/Coat.prefab";
        private const string HatPrefab = "Assets/Hat/Hat.prefab";
        private const string TwinPrefab = "Assets/Coat/Twin.prefab";

        // A work project: avatar, coat and hat prefabs, the run marker, and
        // a prepared work scene.
        private sealed class WorkProject
        {
            public string Root;
            public string Fingerprint = "";
            public int Commands;

            public string Bridge
            {
                get { return Path.Combine(Path.Combine(Root, ".qor"), "bridge"); }
            }
        }

        private static Transform Child(Transform parent, string name)
        {
            var child = new GameObject(name).transform;
            child.SetParent(parent, false);
            return child;
        }

        private static Material MaterialAsset(string path)
        {
            var material = new Material { name = Path.GetFileNameWithoutExtension(path), shader = Shader.Find("Standard") };
            UnityShim.Assets.Add(path, material);
            return material;
        }

        // Avatar > Armature > Hips > Spine > Chest > Head, and Body (skinned).
        // Coat > Armature > Hips > Spine, and CoatMesh skinned on Hips and Spine.
        // Hat > Bow, Bow, Tag#2 (a mesh renderer on Bow#1).
        private static WorkProject NewWorkProject()
        {
            UnityShim.Assets.Clear();
            UnityShim.Editor.MenuItemsRun.Clear();
            UnityShim.Editor.UserSavesScenes = true;
            UnityShim.Editor.SceneSavesFail = false;
            UnityEditor.SessionState.EraseString(W.FtSessionKey);
            UnityShim.Scenes.NewSingle("");
            var project = new WorkProject { Root = TempFolder() };
            Directory.CreateDirectory(Path.Combine(project.Root, "Assets"));
            Application.dataPath = Path.Combine(project.Root, "Assets");
            Application.unityVersion = "2022.3.22f1";
            Application.isBatchMode = true;
            Directory.CreateDirectory(Path.Combine(project.Root, ".qor"));
            File.WriteAllText(Path.Combine(Path.Combine(project.Root, ".qor"), "wyk-run.txt"), "run-1\n");

            var avatar = new GameObject("Avatar");
            avatar.AddComponent<VRC.SDK3.Avatars.Components.VRCAvatarDescriptor>();
            var animator = avatar.AddComponent<Animator>();
            var armature = Child(avatar.transform, "Armature");
            var hips = Child(armature, "Hips");
            var spine = Child(hips, "Spine");
            var chest = Child(spine, "Chest");
            var head = Child(chest, "Head");
            UnityShim.Objects.SetHumanBone(animator, HumanBodyBones.Hips, hips);
            UnityShim.Objects.SetHumanBone(animator, HumanBodyBones.Spine, spine);
            UnityShim.Objects.SetHumanBone(animator, HumanBodyBones.Chest, chest);
            UnityShim.Objects.SetHumanBone(animator, HumanBodyBones.Head, head);
            var body = Child(avatar.transform, "Body").gameObject.AddComponent<SkinnedMeshRenderer>();
            body.sharedMesh = new Mesh { name = "Body" };
            UnityShim.Objects.SetBlendShapes(body.sharedMesh, "jawOpen", "mouthClose");
            body.sharedMaterials = new[] { MaterialAsset("Assets/Avatar/Skin.mat") };
            body.bones = new[] { hips, spine };
            UnityShim.Assets.Prefab(AvatarPrefab, avatar);

            var cloth = MaterialAsset("Assets/Coat/Coat.mat");
            UnityShim.Assets.Prefab(CoatPrefab, Outfit("Coat", cloth));
            UnityShim.Assets.Prefab(TwinPrefab, Outfit("Twin", cloth));

            var hat = new GameObject("Hat");
            var bow = Child(hat.transform, "Bow");
            Child(hat.transform, "Bow");
            Child(hat.transform, "Tag#2");
            bow.gameObject.AddComponent<MeshRenderer>().sharedMaterials = new[] { MaterialAsset("Assets/Hat/Hat.mat") };
            UnityShim.Assets.Prefab(HatPrefab, hat);
            UnityShim.Assets.Script("Assets/Hat/Patch.cs", typeof(CreatorPatch));

            Equal("work project prepared", "succeeded", RunWyk(project, "wyk_prepare", Request(null), "").status);
            return project;
        }

        private static GameObject Outfit(string name, Material material)
        {
            var outfit = new GameObject(name);
            var hips = Child(Child(outfit.transform, "Armature"), "Hips");
            var spine = Child(hips, "Spine");
            var mesh = Child(outfit.transform, name + "Mesh").gameObject.AddComponent<SkinnedMeshRenderer>();
            mesh.sharedMesh = new Mesh { name = name };
            mesh.bones = new[] { hips, spine };
            mesh.sharedMaterials = new[] { material };
            return outfit;
        }

        private static W.Outfit Wear(string sourceId, string prefab, string mode, string bone, string toggle, bool active)
        {
            return new W.Outfit { sourceId = sourceId, prefabPath = prefab, mode = mode, bone = bone, toggleName = toggle, active = active };
        }

        // The run's request: the three sources, and a selection of the avatar
        // and the given outfits (none: no selection).
        private static W.Request Request(W.Outfit[] outfits)
        {
            var request = new W.Request
            {
                schemaVersion = "0.1", runId = "run-1",
                sources = new List<W.Source>
                {
                    new W.Source { sourceId = "avatar", role = "avatar", assetPaths = new List<string> { AvatarPrefab, "Assets/Avatar/Skin.mat" } },
                    new W.Source { sourceId = "coat", role = "outfit", assetPaths = new List<string> { CoatPrefab, TwinPrefab, "Assets/Coat/Coat.mat" } },
                    new W.Source { sourceId = "hat", role = "auto", assetPaths = new List<string> { HatPrefab, "Assets/Hat/Hat.mat", "Assets/Hat/Patch.cs" } },
                }
            };
            if (outfits != null)
            {
                request.selection = new W.Selection { avatarPrefab = AvatarPrefab, outfits = new List<W.Outfit>(outfits) };
            }

            return request;
        }

        // One batch run through the command line, as the editor starts it.
        private static W.Result RunWyk(WorkProject project, string operation, W.Request request, string fingerprint)
        {
            var id = "w" + ++project.Commands;
            Directory.CreateDirectory(project.Bridge);
            var plan = Encoding.UTF8.GetBytes(JsonUtility.ToJson(request, true));
            File.WriteAllBytes(Path.Combine(project.Bridge, id + ".wyk-plan.json"), plan);
            var command = new BridgeCommand
            {
                schemaVersion = 5, commandId = id, operation = operation, projectId = "run-1", dryRun = operation == "wyk_inspect",
                expectedProjectFingerprint = fingerprint,
                payload = new BridgePayload { planRef = ".qor/bridge/" + id + ".wyk-plan.json", planHash = BridgeCommandProcessor.Sha256Hex(plan) }
            };
            var requestPath = Path.Combine(project.Bridge, id + ".request.json");
            var resultPath = Path.Combine(project.Bridge, id + ".result.json");
            File.WriteAllText(requestPath, JsonUtility.ToJson(command, true));
            W.Execute(new[] { "Unity", "-qorRequest", requestPath, "-qorResult", resultPath });
            var written = JsonUtility.FromJson<W.Result>(File.ReadAllText(resultPath));
            if (written.status == "succeeded")
            {
                project.Fingerprint = written.data.projectFingerprint;
            }

            return written;
        }

        private static W.Result Assembled(WorkProject project, W.Request request)
        {
            return RunWyk(project, "wyk_assemble", request, project.Fingerprint);
        }

        // What every successful run over an avatar adds here: the shim renders nothing.
        private const string AvatarNotRendered = "warning wyk.preview.failed 1 preview images could not be rendered. First: Avatar: shim";

        private static string Diagnostics(W.Result result)
        {
            return string.Join("|", result.diagnostics.ConvertAll(d => d.severity + " " + d.code + " " + d.message).ToArray());
        }

        private static string Failure(W.Result result)
        {
            return result.status + " " + Diagnostics(result);
        }

        private static GameObject Owned(WorkProject project, string key)
        {
            var owners = W.ReadOwners(project.Root);
            var owner = W.OwnerOf(owners, key);
            return owner == null ? null : W.FindOwned(owner.globalObjectId);
        }

        private static W.Outfit[] CoatAndHat(string coatToggle, W.FitObjects hatFit)
        {
            var hat = Wear("hat", HatPrefab, "attach_to_bone", "Head", "", false);
            hat.fit = hatFit ?? new W.FitObjects();
            return new[] { Wear("coat", CoatPrefab, "merge_armature", "", coatToggle, true), hat };
        }

        private static void ProductionRuns()
        {
            var project = NewWorkProject();
            Equal("prepare made the work scene", true, File.Exists(Path.Combine(project.Root, "Assets/QOR/Production.unity")));
            Equal("prepare twice", "failed error wyk.production.failed InvalidOperationException: Work scene already exists. Use reinspection.",
                  Failure(RunWyk(project, "wyk_prepare", Request(null), "")));

            UnityEngine.Debug.Logged.Clear();
            var inspected = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("inspect before assembly", "succeeded warning wyk.preview.failed 4 preview images could not be rendered. First: " + AvatarPrefab + ": shim",
                  Failure(inspected));
            Equal("stages", "log [QOR] stage=bridge|log [QOR] stage=previews|log [QOR] stage=finishing", string.Join("|", UnityEngine.Debug.Logged.ToArray()));
            Equal("candidates", AvatarPrefab + ":True:True:False:Hips,Spine,Chest,Head " + CoatPrefab + ":False:True:False: " + TwinPrefab +
                  ":False:True:False: " + HatPrefab + ":False:False:False:",
                  string.Join(" ", inspected.data.prefabs.ConvertAll(c => c.path + ":" + c.isAvatar + ":" + c.hasSkinnedMesh + ":" +
                                                                           c.hasMergeArmature + ":" + string.Join(",", c.humanoidBones.ToArray())).ToArray()));
            Equal("inspect echoes the operation", "wyk_inspect 5 2022.3.22f1 unknown not_run pending", inspected.operation + " " + inspected.schemaVersion + " " +
                  inspected.data.editorVersion + " " + inspected.data.sdkSignedIn + " " + inspected.data.officialSdkChecks + " " + inspected.data.visualReview);
            Equal("nothing owned yet", "0 0 ", inspected.data.instances.Count + " " + inspected.data.avatars.Count + " " + inspected.data.avatarName);

            var stale = RunWyk(project, "wyk_assemble", Request(CoatAndHat("Coat", null)), "v1:old");
            Equal("assembly against a stale fingerprint", "failed error wyk.production.failed InvalidOperationException: The scene changed. Reinspect and review the plan.",
                  Failure(stale));

            var fit = new W.FitObjects
            {
                objects = new List<W.FitObject>
                {
                    new W.FitObject { path = "Bow#2", localPosition = new W.FitVec3 { y = 0.5f } }, new W.FitObject { path = "Gone" },
                }
            };
            var first = Assembled(project, Request(CoatAndHat("Coat", fit)));
            Equal("assembly", "succeeded " + AvatarNotRendered, Failure(first));
            Equal("assembly changed paths", "Assets/QOR/Production.unity Assets/QOR/Ownership.json",
                  string.Join(" ", first.changedPaths.ToArray()));
            var hatKey = "outfit-" + W.ShortHash("hat");
            var coatKey = "outfit-" + W.ShortHash("coat");
            var avatar = Owned(project, "avatar");
            var coat = Owned(project, coatKey);
            var hat = Owned(project, hatKey);
            Equal("coat merged into the avatar's armature", "Armature True", coat.transform.GetChild(0).name + " " +
                  (coat.transform.GetChild(0).GetComponent<ModularAvatarMergeArmature>().mergeTarget.Get(null) == avatar.transform.GetChild(0).gameObject));
            Equal("hat on the head, hidden", "Head False", hat.transform.parent.name + " " + hat.activeSelf);
            Equal("saved fit applied", 0.5f, W.FindByPath(hat.transform, "Bow#2").localPosition.y);
            Equal("fit path gone skipped", "hat:Gone", string.Join(" ", first.data.fitSkipped.ConvertAll(s => s.sourceId + ":" + string.Join(",", s.paths.ToArray())).ToArray()));
            var menu = Owned(project, "menu-" + W.ShortHash("coat"));
            Equal("coat switch", "QOR switch " + W.ShortHash("coat") + " Avatar Coat", menu.name + " " + menu.transform.parent.name + " " + menu.GetComponent<ModularAvatarMenuItem>().label);
            Equal("observed selection", AvatarPrefab + " coat:merge_armature::Coat:True hat:attach_to_bone:Head::False",
                  first.data.observedSelection.avatarPrefab + " " + string.Join(" ", first.data.observedSelection.outfits.ConvertAll(o =>
                      o.sourceId + ":" + o.mode + ":" + o.bone + ":" + o.toggleName + ":" + o.active).ToArray()));
            Equal("bound instances", "coat:True:True:True:True hat:True:True:True:False",
                  string.Join(" ", first.data.instances.ConvertAll(b => b.sourceId + ":" + b.exists + ":" + b.prefabMatches + ":" + b.bindingVerified + ":" + b.menuModified).ToArray()));
            Equal("avatar identity", W.IdentityOf(avatar), first.data.avatarGlobalObjectId);
            Equal("used sources", "avatar coat hat", string.Join(" ", first.data.usedSourceIds.ToArray()));
            Equal("material use", "hat:Armature/Hips/Spine/Chest/Head/Hat/Bow:Assets/Hat/Hat.mat avatar:Body:Assets/Avatar/Skin.mat coat:Coat/CoatMesh:Assets/Coat/Coat.mat",
                  string.Join(" ", first.data.materialUse.ConvertAll(u => u.owner + ":" + u.renderer + ":" + u.material).ToArray()));
            Equal("one avatar", "True Avatar", first.data.avatars.Count == 1 && first.data.avatars[0].activeTarget ? "True " + first.data.avatars[0].name : "False");
            Equal("face tracking observed", "observed 1", first.data.faceTracking.state + " " + first.data.faceTracking.meshes.FindAll(m => m.blendShapeCount == 2).Count);
            Equal("baseline written", true, File.Exists(Path.Combine(project.Root, W.FitBaselineFile)));

            var owned = W.ReadOwners(project.Root).objects.ConvertAll(o => o.key + "=" + o.globalObjectId);
            var again = Assembled(project, Request(CoatAndHat("Coat", null)));
            Equal("assembly twice", "succeeded " + AvatarNotRendered, Failure(again));
            Equal("assembly twice reuses every object", string.Join(" ", owned.ToArray()),
                  string.Join(" ", W.ReadOwners(project.Root).objects.ConvertAll(o => o.key + "=" + o.globalObjectId).ToArray()));

            // The scene is evidence: a renamed avatar is still found; moves
            // and deletions inside a garment are fit changes.
            avatar.name = "Renamed";
            W.FindByPath(hat.transform, "Bow#1").localPosition = new Vector3(0.00011f, 0, 0);
            W.FindByPath(hat.transform, "Bow#2").localPosition = new Vector3(0, 0.5f, 0.0001f);
            UnityEngine.Object.DestroyImmediate(W.FindByPath(hat.transform, "Tag#2").gameObject);
            var edited = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("renamed avatar found", "Renamed " + W.IdentityOf(avatar), edited.data.avatarName + " " + edited.data.avatarGlobalObjectId);
            Equal("fit changes", "hat moved Bow#1 missing Tag#2",
                  string.Join(" ", edited.data.fitChanges.ConvertAll(c => c.sourceId + " moved " + string.Join(",", c.moved.ConvertAll(m => m.path).ToArray()) +
                                                                          " missing " + string.Join(",", c.missing.ToArray())).ToArray()));

            // A switch label edited beyond 80 characters no longer proves the selection.
            menu.GetComponent<ModularAvatarMenuItem>().label = new string('c', 81);
            var relabelled = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("relabelled switch", "False 0", relabelled.data.instances[0].menuVerified + " " + relabelled.data.observedSelection.outfits.Count);
            Equal("relabelled switch warning", true, Diagnostics(relabelled).Contains("warning wyk.scene.relationships_changed Some saved object identities"));
            menu.GetComponent<ModularAvatarMenuItem>().label = "Coat";

            // A merged outfit moved out of the avatar is no longer verified.
            coat.transform.SetParent(null, true);
            var moved = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("coat moved out", "merge_armature False", moved.data.instances[0].binding + " " + moved.data.instances[0].bindingVerified);
            coat.transform.SetParent(avatar.transform, true);

            // A deleted outfit is reported missing and never made again.
            UnityEngine.Object.DestroyImmediate(hat);
            var gone = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("deleted hat", "hat False", gone.data.instances[1].sourceId + " " + gone.data.instances[1].exists);
            Equal("deleted hat reports no fit change", 0, gone.data.fitChanges.FindAll(c => c.sourceId == "hat").Count);
            Equal("deleted hat not substituted", "failed error wyk.production.failed InvalidOperationException: A previously owned object is missing. No same-name object is substituted.",
                  Failure(Assembled(project, Request(CoatAndHat("Coat", null)))));

            // The avatar is owned by identity: a look-alike is not taken.
            UnityEngine.Object.DestroyImmediate(avatar);
            new GameObject("Renamed").AddComponent<VRC.SDK3.Avatars.Components.VRCAvatarDescriptor>();
            var missing = RunWyk(project, "wyk_inspect", Request(null), "");
            Equal("avatar missing", "succeeded warning wyk.avatar.missing The previously owned Avatar is missing. No same-name object is substituted.|warning wyk.preview.failed 4 preview images could not be rendered. First: " + AvatarPrefab + ": shim",
                  Failure(missing));
            Equal("avatar missing leaves the observation empty", "0 ", missing.data.instances.Count + " " + missing.data.avatarName);

            var ownership = Path.Combine(project.Root, W.OwnershipFile);
            var owners = W.ReadOwners(project.Root);
            owners.objects.Add(new W.Owner { key = "avatar", globalObjectId = "x", prefabGuid = "y" });
            File.WriteAllText(ownership, JsonUtility.ToJson(owners, true));
            Equal("ownership with a key twice", "failed error wyk.production.failed InvalidOperationException: Saved object ownership is invalid.",
                  Failure(RunWyk(project, "wyk_inspect", Request(null), "")));
            File.WriteAllText(ownership, "");
            Equal("empty ownership", "failed error wyk.production.failed InvalidOperationException: Saved object ownership is invalid.",
                  Failure(RunWyk(project, "wyk_inspect", Request(null), "")));
            File.WriteAllText(ownership, "{");
            Equal("ownership that does not parse", true, Failure(RunWyk(project, "wyk_inspect", Request(null), "")).StartsWith("failed error wyk.production.failed ArgumentException: JSON parse error"));
        }

        private static void AssemblyRefusals()
        {
            const string failed = "failed error wyk.production.failed InvalidOperationException: ";
            Func<W.Outfit[], W.Request> plain = outfits => Request(outfits);
            var cases = new[]
            {
                new object[] { "label of 80", CoatAndHat(new string('l', 80), null), "succeeded " + AvatarNotRendered },
                new object[] { "label of 81", CoatAndHat(new string('l', 81), null), failed + "Invalid switch label." },
                new object[] { "label with a control character", CoatAndHat("Coat\u0001", null), failed + "Invalid switch label." },
                new object[] { "no outfit", new W.Outfit[0], failed + "No outfit selection." },
                new object[] { "outfit source left out", new[] { Wear("hat", HatPrefab, "attach_to_bone", "Head", "", true) },
                               failed + "Some inputs lack an explicit target prefab." },
                new object[] { "coat chosen twice", new[] { Wear("coat", CoatPrefab, "merge_armature", "", "", true), Wear("coat", TwinPrefab, "merge_armature", "", "", true) },
                               failed + "Outfit selection no longer matches its source: " + TwinPrefab },
                new object[] { "prefab of another source", new[] { Wear("coat", HatPrefab, "merge_armature", "", "", true) },
                               failed + "Outfit selection no longer matches its source: " + HatPrefab },
                new object[] { "unknown mode", new[] { Wear("coat", CoatPrefab, "weld", "", "", true) }, failed + "Unsupported binding mode." },
                new object[] { "skinned accessory", new[] { Wear("coat", CoatPrefab, "attach_to_bone", "Head", "", true) },
                               failed + "A static accessory needs an observed humanoid bone." },
                new object[] { "unmapped bone", new[] { Wear("coat", CoatPrefab, "merge_armature", "", "", true), Wear("hat", HatPrefab, "attach_to_bone", "Neck", "", true) },
                               failed + "A static accessory needs an observed humanoid bone." },
                new object[] { "bone in another case", new[] { Wear("coat", CoatPrefab, "merge_armature", "", "", true), Wear("hat", HatPrefab, "attach_to_bone", "head", "", true) },
                               failed + "A static accessory needs an observed humanoid bone." },
            };
            foreach (var c in cases)
            {
                var project = NewWorkProject();
                RunWyk(project, "wyk_inspect", Request(null), "");
                var result = Assembled(project, plain((W.Outfit[])c[1]));
                Equal("assembly: " + c[0], c[2], Failure(result));
                if (result.status == "failed")
                {
                    Equal("assembly: " + c[0] + " wrote no ownership", false, File.Exists(Path.Combine(project.Root, W.OwnershipFile)));
                }
            }

            var unselected = NewWorkProject();
            RunWyk(unselected, "wyk_inspect", Request(null), "");
            Equal("assembly: no selection", failed + "No reviewed selection.", Failure(Assembled(unselected, Request(null))));

            var avatarless = NewWorkProject();
            RunWyk(avatarless, "wyk_inspect", Request(null), "");
            var noAvatar = Request(CoatAndHat("", null));
            noAvatar.selection.avatarPrefab = HatPrefab;
            Equal("assembly: avatar not a candidate", failed + "The chosen Avatar is not a valid observed input.", Failure(Assembled(avatarless, noAvatar)));

            // Another prefab for a bound source needs a fresh plan.
            var rebound = NewWorkProject();
            RunWyk(rebound, "wyk_inspect", Request(null), "");
            Assembled(rebound, Request(CoatAndHat("", null)));
            var twin = CoatAndHat("", null);
            twin[0].prefabPath = TwinPrefab;
            Equal("assembly: another prefab for the coat", failed + "Changing a previously bound prefab requires a fresh plan/project.", Failure(Assembled(rebound, Request(twin))));

            // An outfit whose meshes hang on two separate skeletons.
            var split = NewWorkProject();
            var coatAsset = (GameObject)UnityShim.Assets.At(CoatPrefab);
            var second = Child(coatAsset.transform, "Other");
            var mesh = coatAsset.transform.GetChild(1).GetComponent<SkinnedMeshRenderer>();
            mesh.bones = new[] { mesh.bones[0], second };
            RunWyk(split, "wyk_inspect", Request(null), "");
            Equal("assembly: two skeleton roots", failed + "Multiple or unsupported skeleton roots. Use an author-prepared MA prefab.",
                  Failure(Assembled(split, Request(CoatAndHat("", null)))));
        }

        private static List<string> Ids(int count)
        {
            var ids = new List<string>();
            for (var i = 0; i < count; i++)
            {
                ids.Add(i == 0 ? "coat" : "s" + i);
            }

            return ids;
        }

        private static void RecipeApplies()
        {
            const string failed = "failed error wyk.production.failed InvalidOperationException: ";
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            var first = Assembled(project, Request(CoatAndHat("Coat", null)));
            var avatarId = first.data.avatarGlobalObjectId;
            var hat = Owned(project, "outfit-" + W.ShortHash("hat"));
            var baseline = File.ReadAllText(Path.Combine(project.Root, W.FitBaselineFile));

            // Only the coat is written: the hat's new flag stays unapplied.
            var apply = Request(CoatAndHat("Coat", null));
            apply.selection.outfits[1].active = true;
            apply.applyTarget = new W.ApplyTarget { avatarGlobalObjectId = avatarId, writeSourceIds = new List<string> { "coat" } };
            var applied = Assembled(project, apply);
            Equal("recipe apply to the coat", "succeeded", applied.status);
            Equal("the hat is only observed", false, hat.activeSelf);
            Equal("baseline keeps the hat", true, File.ReadAllText(Path.Combine(project.Root, W.FitBaselineFile)).Contains("\"ownerKey\": \"outfit-" + W.ShortHash("hat") + "\""));
            Equal("baseline of the first assembly also had it", true, baseline.Contains("outfit-" + W.ShortHash("hat")));

            foreach (var c in new[]
                     {
                         new object[] { "no write scope", null, "", failed + "Missing Recipe write scope." },
                         new object[] { "empty write scope", new List<string>(), "", failed + "Missing Recipe write scope." },
                         new object[] { "65 ids", Ids(65), "", failed + "Missing Recipe write scope." },
                         new object[] { "empty id", new List<string> { "" }, "", failed + "Missing Recipe write scope." },
                         new object[] { "outside the selection", new List<string> { "avatar" }, "", failed + "Recipe write scope does not match its reviewed selection." },
                         new object[] { "repeated", new List<string> { "coat", "coat" }, "", failed + "Recipe write scope does not match its reviewed selection." },
                         new object[] { "new avatar for part of it", new List<string> { "coat" }, "recipe-2", failed + "Recipe write scope does not match its reviewed selection." },
                         new object[] { "new avatar in upper case", new List<string> { "coat", "hat" }, "Recipe-2", failed + "Invalid or previously used new Avatar identity." },
                         new object[] { "new avatar of 61", new List<string> { "coat", "hat" }, "recipe-" + new string('a', 54), failed + "Invalid or previously used new Avatar identity." },
                     })
            {
                var bad = Request(CoatAndHat("Coat", null));
                bad.applyTarget = new W.ApplyTarget { avatarGlobalObjectId = avatarId, writeSourceIds = (List<string>)c[1], newAvatarKey = (string)c[2] };
                Equal("recipe apply: " + c[0], c[3], Failure(Assembled(project, bad)));
            }

            var other = Request(CoatAndHat("Coat", null));
            other.applyTarget = new W.ApplyTarget { avatarGlobalObjectId = "GlobalObjectId_V1-2-x-1-0", writeSourceIds = new List<string> { "coat" } };
            Equal("recipe apply to an unknown avatar", failed + "The reviewed Avatar identity changed. Reinspect before applying the Recipe.", Failure(Assembled(project, other)));

            // A second avatar beside the first; later operations act on it.
            var second = Request(CoatAndHat("Coat", null));
            second.applyTarget = new W.ApplyTarget { avatarGlobalObjectId = avatarId, newAvatarKey = "recipe-2", writeSourceIds = new List<string> { "coat", "hat" } };
            var two = Assembled(project, second);
            Equal("new avatar", "succeeded " + AvatarNotRendered, Failure(two));
            Equal("two avatars", "False:" + avatarId + " True:" + two.data.avatarGlobalObjectId,
                  string.Join(" ", two.data.avatars.ConvertAll(a => a.activeTarget + ":" + a.globalObjectId).ToArray()));
            Equal("the new avatar is another object", false, avatarId == two.data.avatarGlobalObjectId);
            Equal("material use of the active avatar only", 3, two.data.materialUse.Count);
            Equal("active scope", "recipe-2", W.ReadOwners(project.Root).activeAvatarKey);
            Equal("recipe-2 again", failed + "Invalid or previously used new Avatar identity.", Failure(Assembled(project, second)));
        }

        private static void FitFiles()
        {
            var project = NewWorkProject();
            var report = Path.Combine(project.Root, W.FitChangesFile);
            var scene = UnityEngine.SceneManagement.SceneManager.GetActiveScene();
            W.OnWorkSceneSaved(scene);
            Equal("save without ownership writes nothing", false, File.Exists(report));

            RunWyk(project, "wyk_inspect", Request(null), "");
            Assembled(project, Request(CoatAndHat("", null)));
            File.Delete(Path.Combine(project.Root, W.FitBaselineFile));
            W.OnWorkSceneSaved(UnityEngine.SceneManagement.SceneManager.GetActiveScene());
            Equal("save without a baseline writes nothing", false, File.Exists(report));

            Assembled(project, Request(CoatAndHat("", null)));
            W.OnWorkSceneSaved(UnityEngine.SceneManagement.SceneManager.GetActiveScene());
            var written = JsonUtility.FromJson<W.FitChangesReport>(File.ReadAllText(report));
            Equal("save right after an assembly", "0.1 run-1 0 True", written.schemaVersion + " " + written.runId + " " + written.fitChanges.Count + " " +
                  System.Text.RegularExpressions.Regex.IsMatch(written.writtenAt, "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{7}Z$"));

            var coat = Owned(project, "outfit-" + W.ShortHash("coat"));
            coat.transform.localRotation = Quaternion.Euler(0, 0.011f, 0);
            W.OnWorkSceneSaved(UnityEngine.SceneManagement.SceneManager.GetActiveScene());
            written = JsonUtility.FromJson<W.FitChangesReport>(File.ReadAllText(report));
            Equal("save after a turn of 0.011°", "coat []", string.Join(" ", written.fitChanges.ConvertAll(c => c.sourceId + " [" + string.Join(",", c.moved.ConvertAll(m => m.path).ToArray()) + "]").ToArray()));

            UnityShim.Scenes.NewSingle("Assets/Other.unity");
            File.Delete(report);
            W.OnWorkSceneSaved(UnityEngine.SceneManagement.SceneManager.GetActiveScene());
            Equal("another scene saved", false, File.Exists(report));

            File.WriteAllText(report, "{}");
            Assembled(project, Request(CoatAndHat("", null)));
            Equal("an assembly removes the report", false, File.Exists(report));
            File.WriteAllText(Path.Combine(project.Root, W.FitBaselineFile), "{ not json");
            Equal("an unreadable baseline is none", null, W.ReadFitBaseline(project.Root, "run-1"));
        }

        private static void FitRules()
        {
            UnityShim.Scenes.NewSingle("");
            var root = new GameObject("Garment").transform;
            var bow1 = Child(root, "Bow");
            var bow2 = Child(root, "Bow");
            Child(bow2, "Knot");
            var collected = W.CollectObjects(root);
            Equal("collected in order", "|Bow#1|Bow#2|Bow#2/Knot", string.Join("|", collected.ConvertAll(o => o.path).ToArray()));
            var baseline = JsonUtility.FromJson<W.FitObjects>(JsonUtility.ToJson(new W.FitObjects { objects = collected })).objects;

            foreach (var c in new[]
                     {
                         new object[] { "still", (Action)(() => { }), "" },
                         new object[] { "moved 0.0001", (Action)(() => bow1.localPosition = new Vector3(0.0001f, 0, 0)), "" },
                         new object[] { "moved 0.00011", (Action)(() => bow1.localPosition = new Vector3(0.00011f, 0, 0)), "moved Bow#1" },
                         new object[] { "scaled 0.00011", (Action)(() => bow2.localScale = new Vector3(1, 1.00011f, 1)), "moved Bow#2" },
                         new object[] { "turned 0.005°", (Action)(() => root.localRotation = Quaternion.Euler(0.005f, 0, 0)), "" },
                         new object[] { "turned 0.011°", (Action)(() => root.localRotation = Quaternion.Euler(0, 0, 0.011f)), "moved " },
                         new object[] { "child deleted", (Action)(() => UnityEngine.Object.DestroyImmediate(bow2.GetChild(0).gameObject)), "missing Bow#2/Knot" },
                     })
            {
                var fresh = W.ApplyFitObjects(root, baseline);
                ((Action)c[1])();
                var change = W.CompareFitObjects("g", baseline, root);
                Equal("fit compare: " + c[0], c[2], change == null ? "" : (change.moved.Count > 0 ? "moved " + string.Join(",", change.moved.ConvertAll(m => m.path).ToArray()) : "") +
                                                                          (change.missing.Count > 0 ? "missing " + string.Join(",", change.missing.ToArray()) : ""));
                Equal("fit apply restores: " + c[0], 0, fresh.Count);
            }

            Equal("fit apply skips", "Bow#2/Knot|Hat", string.Join("|", W.ApplyFitObjects(root, new List<W.FitObject>
            {
                new W.FitObject { path = "Bow#2/Knot" }, new W.FitObject { path = "Hat" }, new W.FitObject { path = "Bow#1", localPosition = new W.FitVec3 { x = 2 } },
            }).ToArray()));
            Equal("fit apply sets", 2f, bow1.localPosition.x);
            Equal("compare without a root", "a|b", string.Join("|", W.CompareFitObjects("g", new List<W.FitObject> { new W.FitObject { path = "a" }, new W.FitObject { path = "b" } }, null).missing.ToArray()));
        }

        private static void OpenHandoffs()
        {
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            var assembled = Assembled(project, Request(CoatAndHat("", null)));
            Application.isBatchMode = false;
            var request = Path.Combine(project.Bridge, W.OpenRequestFile);
            var receipt = Path.Combine(project.Bridge, W.OpenReceiptFile);

            File.WriteAllText(request, "{\"schemaVersion\":\"0.1\",\"runId\":\"run-2\",\"avatarGlobalObjectId\":\"" + assembled.data.avatarGlobalObjectId + "\"}");
            Equal("open of another run", "False False False", W.ObserveOpenOnce(project.Root) + " " + File.Exists(request) + " " + File.Exists(receipt));

            File.WriteAllText(request, "{\"schemaVersion\":\"0.2\",\"runId\":\"run-1\"}");
            Equal("open of another version", "False False False", W.ObserveOpenOnce(project.Root) + " " + File.Exists(request) + " " + File.Exists(receipt));

            UnityEngine.Debug.Logged.Clear();
            File.WriteAllText(request, "{\"schemaVersion\":");
            Equal("open that does not parse stays", "False True False", W.ObserveOpenOnce(project.Root) + " " + File.Exists(request) + " " + File.Exists(receipt));
            Equal("open that does not parse is logged", true, UnityEngine.Debug.Logged.Count == 1 && UnityEngine.Debug.Logged[0].StartsWith("warning QOR SDK handoff: "));

            UnityShim.Scenes.NewSingle("Assets/Elsewhere.unity");
            File.WriteAllText(request, "{\"schemaVersion\":\"0.1\",\"runId\":\"run-1\",\"avatarGlobalObjectId\":\"" + assembled.data.avatarGlobalObjectId + "\"}");
            Equal("open of this run", "True False", W.ObserveOpenOnce(project.Root) + " " + File.Exists(request));
            var answer = JsonUtility.FromJson<W.OpenReceipt>(File.ReadAllText(receipt));
            Equal("open receipt", "0.1 run-1 True True", answer.schemaVersion + " " + answer.runId + " " + answer.avatarSelected + " " + answer.sdkPanelRequested);
            Equal("open selected the avatar in the work scene", W.WorkScene + " " + assembled.data.avatarGlobalObjectId,
                  UnityEngine.SceneManagement.SceneManager.GetActiveScene().path + " " + W.IdentityOf(UnityEditor.Selection.activeGameObject));
            Equal("open asked for the panel", "VRChat SDK/Show Control Panel", string.Join("|", UnityShim.Editor.MenuItemsRun.ToArray()));
            Equal("open left no pending file", false, File.Exists(receipt + ".pending"));

            UnityShim.Scenes.NewSingle("Assets/Elsewhere.unity");
            UnityShim.Editor.UserSavesScenes = false;
            File.WriteAllText(request, "{\"schemaVersion\":\"0.1\",\"runId\":\"run-1\",\"avatarGlobalObjectId\":\"" + assembled.data.avatarGlobalObjectId + "\"}");
            W.ObserveOpenOnce(project.Root);
            answer = JsonUtility.FromJson<W.OpenReceipt>(File.ReadAllText(receipt));
            Equal("open declined by the user", "False False Assets/Elsewhere.unity", answer.avatarSelected + " " + answer.sdkPanelRequested + " " +
                  UnityEngine.SceneManagement.SceneManager.GetActiveScene().path);
            Application.isBatchMode = true;
        }

        // An interactive editor hands the patch to the chosen creator menu and
        // leaves the result to the session.
        private static void FaceTrackingPatchStarts()
        {
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            var assembled = Assembled(project, Request(CoatAndHat("Coat", null)));
            var menu = assembled.data.faceTracking.patchMenus;
            Equal("creator menu found", "hat Assets/Hat/Patch.cs Creator/Patch face " + W.FtMenuId("hat", "Assets/Hat/Patch.cs", "Creator/Patch face"),
                  menu.Count == 1 ? menu[0].sourceId + " " + menu[0].scriptPath + " " + menu[0].menuPath + " " + menu[0].id : menu.Count.ToString());

            Application.isBatchMode = false;
            var wrong = Request(CoatAndHat("Coat", null));
            wrong.faceTrackingPatch = new W.FtPatch { menuId = "0", avatarGlobalObjectId = assembled.data.avatarGlobalObjectId, confirmTrustedCode = true };
            Equal("patch of an unknown menu", "failed error wyk.production.failed InvalidOperationException: Reinspect and select a unique imported creator menu.",
                  Failure(RunWyk(project, "wyk_ft_patch", wrong, project.Fingerprint)));

            var patch = Request(CoatAndHat("Coat", null));
            patch.faceTrackingPatch = new W.FtPatch { menuId = menu[0].id, avatarGlobalObjectId = assembled.data.avatarGlobalObjectId, confirmTrustedCode = true };
            var id = "w" + (project.Commands + 1);
            UnityShim.Editor.MenuItemsRun.Clear();
            UnityEngine.Debug.Logged.Clear();
            Equal("patch hands over", true, Outcome(() => RunWyk(project, "wyk_ft_patch", patch, project.Fingerprint).status).StartsWith("FileNotFoundException"));
            Equal("patch wrote no result", false, File.Exists(Path.Combine(project.Bridge, id + ".result.json")));
            Equal("patch ran the menu", "Creator/Patch face", string.Join("|", UnityShim.Editor.MenuItemsRun.ToArray()));
            Equal("patch stage", true, UnityEngine.Debug.Logged.Contains("log [QOR] stage=face_tracking"));
            var stored = JsonUtility.FromJson<W.FtSession>(UnityEditor.SessionState.GetString(W.FtSessionKey, ""));
            Equal("patch session stored", "Creator/Patch face " + Path.Combine(project.Bridge, id + ".result.json") + " " + assembled.data.avatarGlobalObjectId,
                  stored.menu.menuPath + " " + stored.output + " " + stored.avatarId);
            Application.isBatchMode = true;
        }

        // The session window after a patch started: its texts, a finish
        // refused in another scene, a finish that writes the result, and a
        // cancel.
        private static void FaceTrackingFinishes()
        {
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            var assembled = Assembled(project, Request(CoatAndHat("Coat", null)));
            var menu = assembled.data.faceTracking.patchMenus[0];
            Application.isBatchMode = false;
            UnityEditor.EditorWindow.OpenWindows.Clear();
            UnityShim.Editor.ExitCodes.Clear();
            var patch = Request(CoatAndHat("Coat", null));
            patch.faceTrackingPatch = new W.FtPatch { menuId = menu.id, avatarGlobalObjectId = assembled.data.avatarGlobalObjectId, confirmTrustedCode = true };
            var output = Path.Combine(project.Bridge, "w" + (project.Commands + 1) + ".result.json");
            Outcome(() => RunWyk(project, "wyk_ft_patch", patch, project.Fingerprint).status);
            var window = (WykFaceTrackingWindow)UnityEditor.EditorWindow.OpenWindows[typeof(WykFaceTrackingWindow)];
            Equal("session window", "QOR Face Tracking True 420x280", window.title + " " + window.shown + " " + window.minSize.x + "x" + window.minSize.y);
            Func<string[], string> draw = pressed =>
            {
                GUILayout.Drawn.Clear();
                GUILayout.PressedButtons.Clear();
                GUILayout.PressedButtons.AddRange(pressed);
                typeof(WykFaceTrackingWindow).GetMethod("OnGUI", BindingFlags.NonPublic | BindingFlags.Instance).Invoke(window, null);
                return string.Join("|", GUILayout.Drawn.ToArray());
            };
            var texts = "label Complete the creator's patch|label Creator/Patch face|info " + W.FtInformation + "|warning " + W.FtWarning;
            const string buttons = "button Select the QOR Avatar|button Finish and check|button Cancel and restore";
            Equal("session window texts", texts + "|" + buttons, draw(new string[0]));

            UnityShim.Scenes.NewSingle("Assets/Elsewhere.unity");
            Equal("finish in another scene", texts + "|" + buttons + "|error Return to the single QOR Production scene before finishing.|" + buttons,
                  draw(new[] { "Finish and check" }) + "|" + draw(new string[0]).Substring(texts.Length + 1));
            Equal("nothing written or ended", "False 0", File.Exists(output) + " " + UnityShim.Editor.ExitCodes.Count);

            UnityEditor.SceneManagement.EditorSceneManager.OpenScene(W.WorkScene, UnityEditor.SceneManagement.OpenSceneMode.Single);
            UnityEditor.Selection.activeGameObject = null;
            draw(new[] { "Select the QOR Avatar" });
            Equal("select the avatar", assembled.data.avatarGlobalObjectId, W.IdentityOf(UnityEditor.Selection.activeGameObject));
            draw(new[] { "Finish and check" });
            var finished = JsonUtility.FromJson<W.Result>(File.ReadAllText(output));
            Equal("patch finished", "succeeded wyk_ft_patch True " + W.WorkScene + "," + W.FtMarkerFile + " 0",
                  finished.status + " " + finished.operation + " " + finished.data.faceTracking.manualReplayRequired + " " +
                  string.Join(",", finished.changedPaths.ToArray()) + " " + string.Join(",", UnityShim.Editor.ExitCodes.ConvertAll(c => c.ToString()).ToArray()));
            var marker = JsonUtility.FromJson<W.FtMarker>(File.ReadAllText(Path.Combine(project.Root, W.FtMarkerFile)));
            Equal("patch marker", "run-1 " + menu.id + " manual", marker.runId + " " + marker.menuId + " " + marker.replay);
            Equal("session erased", "label No active QOR patch session.", draw(new string[0]));

            UnityEditor.SessionState.SetString(W.FtSessionKey, JsonUtility.ToJson(new W.FtSession { avatarId = "x", menu = menu }));
            draw(new[] { "Cancel and restore" });
            Equal("patch cancelled", "0,1 False", string.Join(",", UnityShim.Editor.ExitCodes.ConvertAll(c => c.ToString()).ToArray()) + " " +
                                                  (W.StoredFtSession() != null));
            Application.isBatchMode = true;
        }

        private static UnityEditor.Animations.AnimatorController Controller(params string[] names)
        {
            return new UnityEditor.Animations.AnimatorController
            {
                parameters = Array.ConvertAll(names, n => new AnimatorControllerParameter { name = n })
            };
        }

        private static VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.Parameter Expression(
            string name, VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType type, bool synced)
        {
            return new VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.Parameter { name = name, valueType = type, networkSynced = synced };
        }

        // Parameter names from the avatar's animators, merged animators, the
        // descriptor's layers and its expression parameters, with their bits.
        private static void FaceTrackingWalks()
        {
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            Assembled(project, Request(CoatAndHat("", null)));
            var avatar = Owned(project, "avatar");
            var descriptor = avatar.GetComponent<VRC.SDK3.Avatars.Components.VRCAvatarDescriptor>();
            avatar.GetComponent<Animator>().runtimeAnimatorController =
                new AnimatorOverrideController { runtimeAnimatorController = Controller("FT/v2/JawOpen", "ft/JawOpen", "GestureLeft") };
            Child(avatar.transform, "Merged").gameObject.AddComponent<ModularAvatarMergeAnimator>().animator = Controller("LipTrackingActive");
            descriptor.baseAnimationLayers = new[]
            {
                new VRC.SDK3.Avatars.Components.VRCAvatarDescriptor.CustomAnimLayer { animatorController = Controller("EyeTrackingActive") },
                new VRC.SDK3.Avatars.Components.VRCAvatarDescriptor.CustomAnimLayer()
            };
            var bools = Enumerable.Range(0, 10).Select(i => Expression("Toggle" + i, VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Bool, true));
            var floats = new[]
            {
                Expression("JawOpen", VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Float, true),
                Expression("Mood", VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Float, true),
                Expression("Local", VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Int, false),
                Expression("", VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Bool, false)
            };
            var list = new VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters { parameters = bools.Concat(floats).ToArray() };
            descriptor.expressionParameters = list;
            Func<string> observe = () =>
            {
                var facts = W.ObserveFaceTracking(avatar, project.Root, Request(null));
                return facts.state + " " + facts.expressionParametersObserved + " " + facts.sourceSyncedParameterBits + " " +
                       string.Join(",", facts.parameters.ToArray());
            };
            Equal("face-tracking parameters", "observed True 26 EyeTrackingActive,FT/v2/JawOpen,JawOpen,LipTrackingActive", observe());

            list.parameters[0].valueType = (VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType)7;
            Equal("expression parameter of an unknown type", "partial False 0 EyeTrackingActive,FT/v2/JawOpen,JawOpen,LipTrackingActive", observe());
            list.parameters = Enumerable.Range(0, 8193).Select(i => Expression("I" + i, VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Int, true)).ToArray();
            Equal("more than 65536 synced bits", "partial False 0 EyeTrackingActive,FT/v2/JawOpen,LipTrackingActive", observe());
            list.parameters = Enumerable.Range(0, 8192).Select(i => Expression("I" + i, VRC.SDK3.Avatars.ScriptableObjects.VRCExpressionParameters.ValueType.Int, true)).ToArray();
            Equal("65536 synced bits", "observed True 65536 EyeTrackingActive,FT/v2/JawOpen,LipTrackingActive", observe());
            descriptor.expressionParameters = null;
            descriptor.specialAnimationLayers = null;
            Equal("a layer list missing", "partial False 0 EyeTrackingActive,FT/v2/JawOpen,LipTrackingActive", observe());
        }

        private static void PreviewRuns()
        {
            var project = NewWorkProject();
            project.Commands = 0;
            RunWyk(project, "wyk_inspect", Request(null), "");
            var id = new string('p', 160);
            Directory.CreateDirectory(project.Bridge);
            var command = new BridgeCommand { schemaVersion = 5, commandId = id + "q", operation = "wyk_inspect", projectId = "run-1", dryRun = true };
            var plan = Encoding.UTF8.GetBytes(JsonUtility.ToJson(Request(null)));
            File.WriteAllBytes(Path.Combine(project.Bridge, "long.wyk-plan.json"), plan);
            command.payload = new BridgePayload { planRef = ".qor/bridge/long.wyk-plan.json", planHash = BridgeCommandProcessor.Sha256Hex(plan) };
            var requestPath = Path.Combine(project.Bridge, "long.request.json");
            File.WriteAllText(requestPath, JsonUtility.ToJson(command));
            var result = W.Execute(new[] { "-qorRequest", requestPath, "-qorResult", Path.Combine(project.Bridge, "long.result.json") });
            Equal("161-character command id", "succeeded warning wyk.preview.failed Previews need a plain command identity.", Failure(result));
            Equal("161-character command id made no folder", false, Directory.Exists(Path.Combine(project.Root, ".qor/previews/" + id + "q")));
            // 127 more prefabs, 131 candidates: only the first 128 are tried.
            var many = Request(null);
            many.sources.Add(new W.Source { sourceId = "many", role = "auto", assetPaths = new List<string>() });
            for (var i = 0; i < 127; i++)
            {
                var path = "Assets/Many/P" + i.ToString("D3") + ".prefab";
                UnityShim.Assets.Prefab(path, new GameObject("P" + i));
                many.sources[3].assetPaths.Add(path);
            }

            var crowded = RunWyk(project, "wyk_inspect", many, "");
            Equal("131 candidates", 131, crowded.data.prefabs.Count);
            Equal("131 candidates, 128 tried", "succeeded warning wyk.preview.failed 128 preview images could not be rendered. First: " + AvatarPrefab + ": shim",
                  Failure(crowded));
            Equal("missing argument", "failed error wyk.production.failed ArgumentException: Missing Bridge argument.",
                  Failure(W.Execute(new[] { "-qorRequest", requestPath })));
        }
    }
}
