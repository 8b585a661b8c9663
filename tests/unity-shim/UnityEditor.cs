// Our own stand-in for the few members of Unity's editor assembly that the
// editor package's scripts use. Object identities, prefab instances, the
// assets a test registers and work scenes saved and opened work; the rest
// throws. What a test sets up lives in the namespace UnityShim.
using System;
using System.Collections.Generic;
using UnityEngine;

namespace UnityEditor
{
    public static class EditorApplication
    {
        public delegate void CallbackFunction();

        public static CallbackFunction update;

        public static CallbackFunction delayCall;

        public static bool isCompiling { get; set; }

        public static bool isUpdating { get; set; }

        public static double timeSinceStartup { get; set; }

        // The editor stays; the code asked for is kept.
        public static void Exit(int returnValue)
        {
            UnityShim.Editor.ExitCodes.Add(returnValue);
        }

        public static bool ExecuteMenuItem(string menuItemPath)
        {
            UnityShim.Editor.MenuItemsRun.Add(menuItemPath);
            return UnityShim.Editor.MenuItemsExist;
        }
    }

    // A window: opened windows are kept by type; OnGUI is called by tests.
    public class EditorWindow : ScriptableObject
    {
        public static readonly Dictionary<Type, EditorWindow> OpenWindows = new Dictionary<Type, EditorWindow>();

        public string title = "";

        public Vector2 minSize { get; set; }

        public bool shown;

        public static T GetWindow<T>(bool utility, string title) where T : EditorWindow, new()
        {
            EditorWindow window;
            if (!OpenWindows.TryGetValue(typeof(T), out window))
            {
                window = new T();
                OpenWindows[typeof(T)] = window;
            }

            window.title = title;
            return (T)window;
        }

        public void Show()
        {
            shown = true;
        }

        public void Close()
        {
            OpenWindows.Remove(GetType());
        }
    }

    public enum MessageType
    {
        None = 0,
        Info = 1,
        Warning = 2,
        Error = 3,
    }

    public static class EditorStyles
    {
        public static readonly GUIStyle boldLabel = new GUIStyle();
    }

    public static class EditorGUILayout
    {
        public static void LabelField(string label)
        {
            GUILayout.Drawn.Add("label " + label);
        }

        public static void LabelField(string label, GUIStyle style)
        {
            GUILayout.Drawn.Add("label " + label);
        }

        public static void HelpBox(string message, MessageType type)
        {
            GUILayout.Drawn.Add(type.ToString().ToLowerInvariant() + " " + message);
        }
    }

    public static class EditorGUI
    {
        public static bool Disabled { get; private set; }

        public static void BeginDisabledGroup(bool disabled)
        {
            Disabled = disabled;
        }

        public static void EndDisabledGroup()
        {
            Disabled = false;
        }
    }

    [AttributeUsage(AttributeTargets.Class)]
    public sealed class InitializeOnLoadAttribute : Attribute
    {
    }

    [AttributeUsage(AttributeTargets.Method, AllowMultiple = true)]
    public sealed class MenuItem : Attribute
    {
        public string menuItem;
        public bool validate;
        public int priority;

        public MenuItem(string itemName) : this(itemName, false)
        {
        }

        public MenuItem(string itemName, bool isValidateFunction) : this(itemName, isValidateFunction, 1000)
        {
        }

        public MenuItem(string itemName, bool isValidateFunction, int priority)
        {
            menuItem = itemName;
            validate = isValidateFunction;
            this.priority = priority;
        }
    }

    public sealed class MenuCommand
    {
        public UnityEngine.Object context;
        public int userData;
    }

    // Kept for the editor session; the shim keeps it for the process.
    public static class SessionState
    {
        private static readonly System.Collections.Generic.Dictionary<string, string> Values =
            new System.Collections.Generic.Dictionary<string, string>();

        public static string GetString(string key, string defaultValue)
        {
            string value;
            return Values.TryGetValue(key, out value) ? value : defaultValue;
        }

        public static void SetString(string key, string value)
        {
            Values[key] = value;
        }

        public static void EraseString(string key)
        {
            Values.Remove(key);
        }
    }

    [Flags]
    public enum ImportAssetOptions
    {
        Default = 0,
        ForceUpdate = 1,
        ForceSynchronousImport = 8,
    }

    public static class AssetDatabase
    {
        public static void ImportPackage(string packagePath, bool interactive)
        {
            throw new NotSupportedException("shim");
        }

        public static void Refresh(ImportAssetOptions options)
        {
            throw new NotSupportedException("shim");
        }

        public static void SaveAssets()
        {
            UnityShim.Editor.AssetSaves++;
        }

        public static string[] GetAllAssetPaths()
        {
            throw new NotSupportedException("shim");
        }

        public static UnityEngine.Object LoadMainAssetAtPath(string assetPath)
        {
            return UnityShim.Assets.At(assetPath);
        }

        public static T LoadAssetAtPath<T>(string assetPath) where T : UnityEngine.Object
        {
            return UnityShim.Assets.At(assetPath) as T;
        }

        public static string AssetPathToGUID(string path)
        {
            string guid;
            return UnityShim.Assets.Guids.TryGetValue(path ?? "", out guid) ? guid : "";
        }

        public static string GUIDToAssetPath(string guid)
        {
            foreach (var pair in UnityShim.Assets.Guids)
            {
                if (pair.Value == guid)
                {
                    return pair.Key;
                }
            }

            return "";
        }

        public static string GetAssetPath(UnityEngine.Object assetObject)
        {
            foreach (var pair in UnityShim.Assets.ByPath)
            {
                if (ReferenceEquals(pair.Value, assetObject))
                {
                    return pair.Key;
                }
            }

            return "";
        }

        public static void ImportAsset(string path, ImportAssetOptions options)
        {
            UnityShim.Assets.Imported.Add(path);
        }

        public static bool IsValidFolder(string path)
        {
            throw new NotSupportedException("shim");
        }

        public static Hash128 GetAssetDependencyHash(string path)
        {
            return Hash128.Compute(path);
        }
    }

    // "GlobalObjectId_V1-2-<scene guid>-<object id>-0". An object of a
    // never-saved scene carries a zero scene guid, which TryParse refuses,
    // as Unity does.
    public struct GlobalObjectId
    {
        private const string Prefix = "GlobalObjectId_V1-2-";
        internal const string ZeroGuid = "00000000000000000000000000000000";
        private string text;

        public static bool TryParse(string value, out GlobalObjectId id)
        {
            id = new GlobalObjectId();
            if (value == null || !value.StartsWith(Prefix, StringComparison.Ordinal))
            {
                return false;
            }

            var parts = value.Substring(Prefix.Length).Split('-');
            int objectId;
            if (parts.Length != 3 || parts[0].Length != 32 || parts[0] == ZeroGuid || !int.TryParse(parts[1], out objectId))
            {
                return false;
            }

            id.text = value;
            return true;
        }

        public static GlobalObjectId GetGlobalObjectIdSlow(UnityEngine.Object targetObject)
        {
            var go = targetObject as GameObject;
            var guid = go == null ? "" : AssetDatabase.AssetPathToGUID(go.scene.path);
            return new GlobalObjectId
            {
                text = Prefix + (guid.Length == 0 ? ZeroGuid : guid) + "-" + (targetObject == null ? 0 : targetObject.GetInstanceID()) + "-0"
            };
        }

        // The live object of that id in a loaded scene of that guid.
        public static UnityEngine.Object GlobalObjectIdentifierToObjectSlow(GlobalObjectId id)
        {
            if (id.text == null)
            {
                return null;
            }

            var parts = id.text.Substring(Prefix.Length).Split('-');
            var found = UnityShim.Objects.ByInstanceId(int.Parse(parts[1]));
            return found != null && found.scene.IsValid() && UnityShim.Scenes.Loaded.Contains(UnityShim.Scenes.DataOf(found.scene)) &&
                   AssetDatabase.AssetPathToGUID(found.scene.path) == parts[0]
                ? found
                : null;
        }

        public override string ToString()
        {
            return text ?? Prefix + ZeroGuid + "-0-0";
        }
    }

    public enum BuildTarget
    {
        StandaloneWindows64 = 19,
        Android = 13,
    }

    public class MonoScript : UnityEngine.Object
    {
        internal Type scriptClass;

        public Type GetClass()
        {
            return scriptClass;
        }
    }

    public static class PlayerSettings
    {
        public static string companyName { get; set; }

        public static string productName { get; set; }
    }

    public static class Selection
    {
        public static GameObject activeGameObject { get; set; }
    }

    public static class EditorGUIUtility
    {
        public static void PingObject(UnityEngine.Object obj)
        {
        }
    }

    public static class EditorUserBuildSettings
    {
        public static BuildTarget activeBuildTarget
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public static class PrefabUtility
    {
        public static UnityEngine.Object InstantiatePrefab(UnityEngine.Object assetComponentOrGameObject,
            UnityEngine.SceneManagement.Scene destinationScene)
        {
            var asset = assetComponentOrGameObject as GameObject;
            var path = AssetDatabase.GetAssetPath(asset);
            if (asset == null || path.Length == 0 || UnityShim.Assets.InstantiationFails)
            {
                return null;
            }

            var copy = UnityShim.Objects.Clone(asset, destinationScene);
            UnityShim.Assets.InstanceRoots[copy] = path;
            return copy;
        }

        public static UnityEngine.Object InstantiatePrefab(UnityEngine.Object assetComponentOrGameObject)
        {
            return InstantiatePrefab(assetComponentOrGameObject, UnityEngine.SceneManagement.SceneManager.GetActiveScene());
        }

        public static GameObject GetNearestPrefabInstanceRoot(UnityEngine.Object componentOrGameObject)
        {
            var go = componentOrGameObject as GameObject;
            for (var t = go == null ? null : go.transform; t != null; t = t.parent)
            {
                if (UnityShim.Assets.InstanceRoots.ContainsKey(t.gameObject))
                {
                    return t.gameObject;
                }
            }

            return null;
        }

        public static string GetPrefabAssetPathOfNearestInstanceRoot(UnityEngine.Object instanceComponentOrGameObject)
        {
            var root = GetNearestPrefabInstanceRoot(instanceComponentOrGameObject);
            return root == null ? "" : UnityShim.Assets.InstanceRoots[root];
        }
    }

    public static class EditorUtility
    {
        public static bool IsPersistent(UnityEngine.Object target)
        {
            throw new NotSupportedException("shim");
        }

        public static void SetDirty(UnityEngine.Object target)
        {
        }

        // The assets the objects' trees refer to: what their components hold
        // and the prefabs their instances come from.
        public static UnityEngine.Object[] CollectDependencies(UnityEngine.Object[] roots)
        {
            var found = new List<UnityEngine.Object>();
            foreach (var root in roots)
            {
                var go = root as GameObject;
                if (go == null)
                {
                    continue;
                }

                foreach (var t in go.GetComponentsInChildren<Transform>(true))
                {
                    string prefab;
                    if (UnityShim.Assets.InstanceRoots.TryGetValue(t.gameObject, out prefab))
                    {
                        found.Add(UnityShim.Assets.At(prefab));
                    }

                    foreach (var renderer in t.gameObject.GetComponents<Renderer>())
                    {
                        found.AddRange(renderer.sharedMaterials);
                    }
                }
            }

            found.RemoveAll(o => o == null);
            return found.ToArray();
        }
    }

    public static class Undo
    {
        public static void RecordObject(UnityEngine.Object objectToUndo, string name)
        {
        }

        public static void RegisterCreatedObjectUndo(UnityEngine.Object objectToUndo, string name)
        {
        }

        public static void SetTransformParent(Transform transform, Transform newParent, string name)
        {
            transform.SetParent(newParent, true);
        }

        public static T AddComponent<T>(GameObject gameObject) where T : Component
        {
            return gameObject.AddComponent<T>();
        }

        public static Component AddComponent(GameObject gameObject, Type componentType)
        {
            return gameObject.AddComponent(componentType);
        }
    }
}

namespace UnityEditor.SceneManagement
{
    public enum NewSceneSetup
    {
        EmptyScene = 0,
        DefaultGameObjects = 1,
    }

    public enum NewSceneMode
    {
        Single = 0,
        Additive = 1,
    }

    public enum OpenSceneMode
    {
        Single = 0,
        Additive = 1,
    }

    public static class EditorSceneManager
    {
        public delegate void SceneSavedCallback(UnityEngine.SceneManagement.Scene scene);

        public static event SceneSavedCallback sceneSaved;

        public static bool SaveScene(UnityEngine.SceneManagement.Scene scene)
        {
            return SaveScene(scene, scene.path);
        }

        // Saved scenes stay in memory under their path; the first save gives
        // the path an asset guid.
        public static bool SaveScene(UnityEngine.SceneManagement.Scene scene, string dstScenePath)
        {
            if (UnityShim.Editor.SceneSavesFail || string.IsNullOrEmpty(dstScenePath) || !scene.IsValid())
            {
                return false;
            }

            UnityShim.Assets.AddScene(dstScenePath, scene);
            if (!string.IsNullOrEmpty(Application.dataPath))
            {
                var file = System.IO.Path.Combine(System.IO.Path.GetDirectoryName(System.IO.Path.GetFullPath(Application.dataPath)), dstScenePath);
                System.IO.Directory.CreateDirectory(System.IO.Path.GetDirectoryName(file));
                System.IO.File.WriteAllText(file, "shim scene\n");
            }

            if (sceneSaved != null)
            {
                sceneSaved(scene);
            }

            return true;
        }

        public static UnityEngine.SceneManagement.Scene NewScene(NewSceneSetup setup, NewSceneMode mode)
        {
            return UnityShim.Scenes.NewSingle("");
        }

        public static UnityEngine.SceneManagement.Scene OpenScene(string scenePath, OpenSceneMode mode)
        {
            return UnityShim.Assets.OpenScene(scenePath);
        }

        public static bool SaveCurrentModifiedScenesIfUserWantsTo()
        {
            return UnityShim.Editor.UserSavesScenes;
        }

        public static UnityEngine.SceneManagement.Scene NewPreviewScene()
        {
            throw new NotSupportedException("shim");
        }

        public static bool ClosePreviewScene(UnityEngine.SceneManagement.Scene scene)
        {
            throw new NotSupportedException("shim");
        }

        public static bool MarkSceneDirty(UnityEngine.SceneManagement.Scene scene)
        {
            return scene.IsValid();
        }
    }
}

// What tests set up in the editor: assets by path and guid, prefab
// instances, saved scenes, and the answers of menus and dialogs.
namespace UnityShim
{
    using UnityEngine;

    public static class Assets
    {
        public static readonly Dictionary<string, UnityEngine.Object> ByPath = new Dictionary<string, UnityEngine.Object>();
        public static readonly Dictionary<string, string> Guids = new Dictionary<string, string>();
        public static readonly Dictionary<GameObject, string> InstanceRoots = new Dictionary<GameObject, string>();
        public static readonly Dictionary<string, SceneData> SavedScenes = new Dictionary<string, SceneData>();
        public static readonly List<string> Imported = new List<string>();
        public static bool InstantiationFails;

        public static void Clear()
        {
            ByPath.Clear();
            Guids.Clear();
            InstanceRoots.Clear();
            SavedScenes.Clear();
            Imported.Clear();
            InstantiationFails = false;
        }

        // A fixed guid per path: 32 lowercase hexadecimal digits.
        private static string GuidFor(string path)
        {
            using (var md5 = System.Security.Cryptography.MD5.Create())
            {
                var bytes = md5.ComputeHash(System.Text.Encoding.UTF8.GetBytes(path));
                return BitConverter.ToString(bytes).Replace("-", "").ToLowerInvariant();
            }
        }

        public static void Add(string path, UnityEngine.Object asset)
        {
            ByPath[path] = asset;
            if (!Guids.ContainsKey(path))
            {
                Guids[path] = GuidFor(path);
            }
        }

        public static UnityEngine.Object At(string path)
        {
            UnityEngine.Object found;
            return path != null && ByPath.TryGetValue(path, out found) ? found : null;
        }

        // A script asset whose class is `type`.
        public static void Script(string path, Type type)
        {
            Add(path, new UnityEditor.MonoScript { scriptClass = type });
        }

        // A prefab asset: a tree kept out of every scene.
        public static GameObject Prefab(string path, GameObject tree)
        {
            UnityEngine.SceneManagement.SceneManager.MoveGameObjectToScene(tree, new UnityEngine.SceneManagement.Scene());
            Add(path, tree);
            return tree;
        }

        internal static void AddScene(string path, UnityEngine.SceneManagement.Scene scene)
        {
            SavedScenes[path] = Scenes.DataOf(scene);
            Scenes.DataOf(scene).path = path;
            Scenes.DataOf(scene).dirty = false;
            if (!Guids.ContainsKey(path))
            {
                Guids[path] = GuidFor(path);
            }
        }

        internal static UnityEngine.SceneManagement.Scene OpenScene(string path)
        {
            SceneData data;
            if (!SavedScenes.TryGetValue(path ?? "", out data))
            {
                throw new ArgumentException("shim: no saved scene " + path);
            }

            Scenes.Loaded.Clear();
            Scenes.Loaded.Add(data);
            Scenes.Active = data;
            return Scenes.Wrap(data);
        }
    }

    public static class Editor
    {
        public static readonly List<string> MenuItemsRun = new List<string>();
        public static bool MenuItemsExist = true;
        public static bool UserSavesScenes = true;
        public static bool SceneSavesFail;
        public static int AssetSaves;
        public static readonly List<int> ExitCodes = new List<int>();
    }
}

namespace UnityEditor.Animations
{
    // A controller of the editor's own with its parameter list; nothing runs.
    public sealed class AnimatorController : UnityEngine.RuntimeAnimatorController
    {
        public UnityEngine.AnimatorControllerParameter[] parameters { get; set; }
    }
}
