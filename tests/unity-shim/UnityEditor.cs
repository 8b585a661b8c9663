// Our own stand-in for the few members of Unity's editor assembly that the
// editor package's scripts use. Bodies throw.
using System;
using UnityEngine;

namespace UnityEditor
{
    public static class EditorApplication
    {
        public delegate void CallbackFunction();

        public static CallbackFunction update;

        public static bool isCompiling { get; set; }

        public static bool isUpdating { get; set; }

        public static double timeSinceStartup { get; set; }

        public static void Exit(int returnValue)
        {
            throw new NotSupportedException("shim");
        }

        public static bool ExecuteMenuItem(string menuItemPath)
        {
            throw new NotSupportedException("shim");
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
            throw new NotSupportedException("shim");
        }

        public static string[] GetAllAssetPaths()
        {
            throw new NotSupportedException("shim");
        }

        public static UnityEngine.Object LoadMainAssetAtPath(string assetPath)
        {
            throw new NotSupportedException("shim");
        }

        public static T LoadAssetAtPath<T>(string assetPath) where T : UnityEngine.Object
        {
            throw new NotSupportedException("shim");
        }

        public static bool IsValidFolder(string path)
        {
            throw new NotSupportedException("shim");
        }

        public static Hash128 GetAssetDependencyHash(string path)
        {
            throw new NotSupportedException("shim");
        }
    }

    public struct GlobalObjectId
    {
        public static bool TryParse(string value, out GlobalObjectId id)
        {
            throw new NotSupportedException("shim");
        }

        public static GlobalObjectId GetGlobalObjectIdSlow(UnityEngine.Object targetObject)
        {
            throw new NotSupportedException("shim");
        }

        public static UnityEngine.Object GlobalObjectIdentifierToObjectSlow(GlobalObjectId id)
        {
            throw new NotSupportedException("shim");
        }

        public override string ToString()
        {
            throw new NotSupportedException("shim");
        }
    }

    public enum BuildTarget
    {
        StandaloneWindows64 = 19,
        Android = 13,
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
            throw new NotSupportedException("shim");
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
            throw new NotSupportedException("shim");
        }
    }

    public static class Undo
    {
        public static void RecordObject(UnityEngine.Object objectToUndo, string name)
        {
            throw new NotSupportedException("shim");
        }

        public static void RegisterCreatedObjectUndo(UnityEngine.Object objectToUndo, string name)
        {
            throw new NotSupportedException("shim");
        }

        public static void SetTransformParent(Transform transform, Transform newParent, string name)
        {
            throw new NotSupportedException("shim");
        }

        public static T AddComponent<T>(GameObject gameObject) where T : Component
        {
            throw new NotSupportedException("shim");
        }
    }
}

namespace UnityEditor.SceneManagement
{
    public static class EditorSceneManager
    {
        public static bool SaveScene(UnityEngine.SceneManagement.Scene scene)
        {
            throw new NotSupportedException("shim");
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
            throw new NotSupportedException("shim");
        }
    }
}
