using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using UnityEditor;
using UnityEditor.SceneManagement;
using UnityEngine;
using UnityEngine.SceneManagement;

namespace Qor.Editor.Bridge
{
    // One picture to render: where it goes and the camera's yaw in degrees
    // (0 faces the object's front).
    internal sealed class PreviewView
    {
        public string Path;
        public double Yaw;
    }

    // The preview manifest beside a baked turntable.
    [Serializable]
    internal sealed class BridgePreviewManifest
    {
        public int schemaVersion = 1;
        public string commandId = "";
        public string avatarName = "";
        public string bakedAt = "";
        public string basis = "qor-unity-editor-bake";
        public int frames = BridgePreviewBake.Frames;
        public int width = BridgePreviewBake.Size;
        public int height = BridgePreviewBake.Size;
        public string framePattern = "frames/frame_{0:D2}.png";
        public string cover = "cover.png";
        public int triangles;
        public int materialSlots;
        public int skinnedMeshRenderers;
        public int bones;
    }

    // Pictures of an avatar, each rendered from a copy inside a preview scene
    // of its own with its own camera and lights, so that the user's scene and
    // its lighting stay untouched: the turntable of build_preview, and the
    // stills and turntables the production entry point asks for.
    internal static class BridgePreviewBake
    {
        internal const int Frames = 60;
        internal const int Size = 1024;

        internal static BridgeResult Bake(BridgeCommand command)
        {
            var avatar = ChooseAvatar(command.payload.avatarGlobalObjectId);
            if (avatar == null)
            {
                return BridgeResult.Reject(command, "preview.no_avatar",
                    "当前场景没有找到可预览的 Avatar（自动识别 VRC_AvatarDescriptor / Animator / 网格量，或在 payload 指定 avatarGlobalObjectId）。");
            }

            var result = BridgeResult.Success(command);
            result.data.avatarName = avatar.name;
            BridgeAvatarOperations.Estimate(avatar, result.data);
            if (command.dryRun)
            {
                result.diagnostics.Add(BridgeDiagnostic.Info("preview.dry_run", "预览烘焙检查通过:" + avatar.name + ",尚未生成图片。"));
                return result;
            }

            var relative = Path.Combine(Path.Combine(Path.Combine(".qor", "bridge"), "preview"), command.commandId);
            var folder = Path.Combine(BridgeCommandProcessor.ProjectRoot(), relative);
            var frames = Path.Combine(folder, "frames");
            Directory.CreateDirectory(frames);
            var scene = EditorSceneManager.NewPreviewScene();
            try
            {
                var copy = UnityEngine.Object.Instantiate(avatar);
                copy.name = avatar.name + " (Preview)";
                SceneManager.MoveGameObjectToScene(copy, scene);
                Place(copy);
                var views = new List<PreviewView>();
                for (var i = 0; i < Frames; i++)
                {
                    views.Add(new PreviewView { Path = Path.Combine(frames, FrameName(i)), Yaw = i * 360.0 / Frames });
                }

                RenderViews(scene, copy, Size, true, views);
                File.Copy(Path.Combine(frames, FrameName(0)), Path.Combine(folder, "cover.png"), true);
                var manifest = new BridgePreviewManifest
                {
                    commandId = command.commandId,
                    avatarName = avatar.name,
                    bakedAt = DateTimeOffset.Now.ToString("o", CultureInfo.InvariantCulture),
                    triangles = result.data.triangles,
                    materialSlots = result.data.materialSlots,
                    skinnedMeshRenderers = result.data.skinnedMeshRenderers,
                    bones = result.data.bones
                };
                File.WriteAllText(Path.Combine(folder, "manifest.json"), JsonUtility.ToJson(manifest, true));
                result.changedPaths.Add(relative);
                result.diagnostics.Add(BridgeDiagnostic.Info("preview.baked",
                    "已烘焙 " + Frames.ToString(CultureInfo.InvariantCulture) + " 帧到 " + relative + "/。"));
                return result;
            }
            catch (Exception e)
            {
                return BridgeResult.Reject(command, "preview.bake_failed", BakeFailure(e.GetType().Name, e.Message, e.StackTrace));
            }
            finally
            {
                EditorSceneManager.ClosePreviewScene(scene);
            }
        }

        internal static string FrameName(int frame)
        {
            return "frame_" + frame.ToString("D2", CultureInfo.InvariantCulture) + ".png";
        }

        internal static string BakeFailure(string typeName, string message, string stackTrace)
        {
            var stack = stackTrace ?? "";
            return typeName + ": " + message + " | " + (stack.Length > 600 ? stack.Substring(0, 600) : stack);
        }

        // Square pictures of a scene object or a prefab asset on a grey
        // background, one per view, each put in place whole.
        internal static void RenderStills(UnityEngine.Object source, int size, List<PreviewView> views)
        {
            var scene = EditorSceneManager.NewPreviewScene();
            try
            {
                var original = source as GameObject;
                GameObject copy = null;
                if (original != null && EditorUtility.IsPersistent(original))
                {
                    copy = PrefabUtility.InstantiatePrefab(original, scene) as GameObject;
                }
                else if (original != null)
                {
                    copy = UnityEngine.Object.Instantiate(original);
                    if (copy != null)
                    {
                        SceneManager.MoveGameObjectToScene(copy, scene);
                    }
                }

                if (copy == null)
                {
                    throw new InvalidOperationException("Could not copy " + (source == null ? "" : source.name) + " for its preview.");
                }

                copy.SetActive(true);
                Place(copy);
                RenderViews(scene, copy, size, false, views);
            }
            finally
            {
                EditorSceneManager.ClosePreviewScene(scene);
            }
        }

        internal static void RenderTurntable(UnityEngine.Object source, int size, int frames, Func<int, string> pathFor)
        {
            RenderStills(source, size, TurntableViews(frames, pathFor));
        }

        internal static List<PreviewView> TurntableViews(int frames, Func<int, string> pathFor)
        {
            var views = new List<PreviewView>();
            for (var i = 0; i < frames; i++)
            {
                views.Add(new PreviewView { Path = pathFor(i), Yaw = i * 360.0 / frames });
            }

            return views;
        }

        private static void Place(GameObject copy)
        {
            copy.transform.position = Vector3.zero;
            copy.transform.rotation = Quaternion.identity;
        }

        // The avatar of build_preview: the object the payload names, else the
        // best-scoring root of the active scene.
        internal static GameObject ChooseAvatar(string avatarGlobalObjectId)
        {
            GlobalObjectId id;
            if (!string.IsNullOrWhiteSpace(avatarGlobalObjectId) && GlobalObjectId.TryParse(avatarGlobalObjectId, out id))
            {
                var named = GlobalObjectId.GlobalObjectIdentifierToObjectSlow(id) as GameObject;
                if (named != null)
                {
                    return named;
                }
            }

            var scene = SceneManager.GetActiveScene();
            if (!scene.IsValid() || !scene.isLoaded)
            {
                return null;
            }

            var roots = scene.GetRootGameObjects();
            var scores = new int[roots.Length];
            for (var i = 0; i < roots.Length; i++)
            {
                var types = new List<string>();
                foreach (var component in roots[i].GetComponents<Component>())
                {
                    if (component != null)
                    {
                        types.Add(component.GetType().FullName);
                    }
                }

                scores[i] = AvatarScore(types.Contains("VRC.SDK3.Avatars.Components.VRCAvatarDescriptor"),
                    types.Contains("VRM10.Vrm10Instance"), roots[i].GetComponent<Animator>() != null,
                    roots[i].GetComponentsInChildren<SkinnedMeshRenderer>(true).Length);
            }

            var best = BestAvatar(scores);
            return best < 0 ? null : roots[best];
        }

        // 0 without skinned meshes; otherwise 100 for an avatar descriptor,
        // 80 for a VRM instance, 10 for an animator, and one per skinned mesh
        // up to 20.
        internal static int AvatarScore(bool descriptor, bool vrm, bool animator, int skinnedMeshRenderers)
        {
            if (skinnedMeshRenderers <= 0)
            {
                return 0;
            }

            return (descriptor ? 100 : 0) + (vrm ? 80 : 0) + (animator ? 10 : 0) + Math.Min(skinnedMeshRenderers, 20);
        }

        // The first of the highest scores; -1 when none scores above 0.
        internal static int BestAvatar(int[] scores)
        {
            var best = -1;
            for (var i = 0; i < scores.Length; i++)
            {
                if (scores[i] > 0 && (best < 0 || scores[i] > scores[best]))
                {
                    best = i;
                }
            }

            return best;
        }

        // How far the camera stands from the centre for a given largest
        // half-extent: the 28° field of view with some margin.
        internal static double CameraDistance(double largestHalfExtent)
        {
            return Math.Max(largestHalfExtent, 0.05) / Math.Tan(14.0 * Math.PI / 180.0) * 1.18;
        }

        // The camera's offset from the centre for a yaw: on a circle of the
        // distance, a little above the centre.
        internal static double[] CameraOffset(double yawDegrees, double distance, double halfHeight)
        {
            var angle = yawDegrees * Math.PI / 180.0;
            return new[] { Math.Sin(angle) * distance, halfHeight * 0.12, Math.Cos(angle) * distance };
        }

        // The skinned meshes of active objects, else all skinned meshes, else
        // every renderer of active objects; particles and effects thus never
        // widen an avatar's frame. No renderer: an empty box at the object.
        private static Bounds FramingBounds(GameObject target)
        {
            Renderer[] renderers = target.GetComponentsInChildren<SkinnedMeshRenderer>(false);
            if (renderers.Length == 0)
            {
                renderers = target.GetComponentsInChildren<SkinnedMeshRenderer>(true);
            }

            if (renderers.Length == 0)
            {
                renderers = target.GetComponentsInChildren<Renderer>(false);
            }

            if (renderers.Length == 0)
            {
                return new Bounds(target.transform.position, Vector3.zero);
            }

            var bounds = renderers[0].bounds;
            for (var i = 1; i < renderers.Length; i++)
            {
                bounds.Encapsulate(renderers[i].bounds);
            }

            return bounds;
        }

        private static void RenderViews(Scene scene, GameObject copy, int size, bool transparent, List<PreviewView> views)
        {
            var bounds = FramingBounds(copy);
            if (bounds.size.sqrMagnitude < 0.000001f)
            {
                bounds = new Bounds(copy.transform.position + new Vector3(0, 1, 0), Vector3.one);
            }

            var rig = BuildRig(scene, transparent ? new Color(0, 0, 0, 0) : new Color(0.62f, 0.62f, 0.62f, 1));
            var camera = rig.GetComponent<Camera>();
            var extents = bounds.extents;
            var distance = CameraDistance(Math.Max(extents.x, Math.Max(extents.y, extents.z)));
            var previous = RenderTexture.active;
            var target = new RenderTexture(size, size, 24, RenderTextureFormat.ARGB32);
            var pixels = new Texture2D(size, size, transparent ? TextureFormat.RGBA32 : TextureFormat.RGB24, false);
            try
            {
                camera.targetTexture = target;
                foreach (var view in views)
                {
                    var offset = CameraOffset(view.Yaw, distance, extents.y);
                    camera.transform.position = bounds.center + new Vector3((float)offset[0], (float)offset[1], (float)offset[2]);
                    camera.transform.LookAt(bounds.center);
                    camera.Render();
                    RenderTexture.active = target;
                    pixels.ReadPixels(new Rect(0, 0, size, size), 0, 0);
                    pixels.Apply();
                    var png = ImageConversion.EncodeToPNG(pixels);
                    if (transparent)
                    {
                        File.WriteAllBytes(view.Path, png);
                    }
                    else
                    {
                        ReplaceWhole(view.Path, png);
                    }
                }
            }
            finally
            {
                RenderTexture.active = previous;
                camera.targetTexture = null;
                target.Release();
                UnityEngine.Object.DestroyImmediate(target);
                UnityEngine.Object.DestroyImmediate(pixels);
                UnityEngine.Object.DestroyImmediate(rig);
            }
        }

        // Written beside the final name, then put in its place.
        internal static void ReplaceWhole(string path, byte[] bytes)
        {
            var pending = path + ".pending";
            File.WriteAllBytes(pending, bytes);
            if (File.Exists(path))
            {
                File.Delete(path);
            }

            File.Move(pending, path);
        }

        private static GameObject BuildRig(Scene scene, Color background)
        {
            var rig = new GameObject("QOR Preview Rig");
            SceneManager.MoveGameObjectToScene(rig, scene);
            var camera = rig.AddComponent<Camera>();
            camera.scene = scene;
            camera.clearFlags = CameraClearFlags.SolidColor;
            camera.backgroundColor = background;
            camera.fieldOfView = 28;
            camera.nearClipPlane = 0.01f;
            camera.farClipPlane = 100;
            camera.enabled = false;
            AddLight(rig, "Key", 35, 30, 1.35f);
            AddLight(rig, "Fill", 12, -145, 0.65f);
            AddLight(rig, "Rim", 20, 95, 0.4f);
            return rig;
        }

        private static void AddLight(GameObject rig, string name, float pitch, float yaw, float intensity)
        {
            var holder = new GameObject(name);
            holder.transform.SetParent(rig.transform, false);
            holder.transform.rotation = Quaternion.Euler(pitch, yaw, 0);
            var light = holder.AddComponent<Light>();
            light.type = LightType.Directional;
            light.intensity = intensity;
        }
    }
}
