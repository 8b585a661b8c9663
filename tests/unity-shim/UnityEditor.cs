// Our own stand-in for the few members of Unity's editor assembly that the
// editor package's scripts use. Bodies throw.
using System;
using UnityEngine;

namespace UnityEditor
{
    public static class EditorApplication
    {
        public static void Exit(int returnValue)
        {
            throw new NotSupportedException("shim");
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
