// Our own stand-in for the few members of Unity's engine assembly that the
// editor package's scripts use, so that they compile without Unity. Bodies
// throw, except the settable application facts the tests pin.
using System;

namespace UnityEngine
{
    public class Object
    {
        public string name
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }
    }

    public class Component : Object
    {
        public T GetComponent<T>()
        {
            throw new NotSupportedException("shim");
        }

        public GameObject gameObject
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform transform
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public class Behaviour : Component
    {
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public class Transform : Component
    {
        public int childCount
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform parent
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform GetChild(int index)
        {
            throw new NotSupportedException("shim");
        }

        public int GetSiblingIndex()
        {
            throw new NotSupportedException("shim");
        }

        public bool IsChildOf(Transform parent)
        {
            throw new NotSupportedException("shim");
        }
    }

    public sealed class GameObject : Object
    {
        public GameObject(string name)
        {
        }

        public UnityEngine.SceneManagement.Scene scene
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Component GetComponent(Type type)
        {
            throw new NotSupportedException("shim");
        }

        public T[] GetComponentsInChildren<T>(bool includeInactive)
        {
            throw new NotSupportedException("shim");
        }

        public bool activeSelf
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform transform
        {
            get { throw new NotSupportedException("shim"); }
        }

        public T GetComponent<T>()
        {
            throw new NotSupportedException("shim");
        }

        public T[] GetComponents<T>()
        {
            throw new NotSupportedException("shim");
        }
    }

    public sealed class Mesh : Object
    {
        public int subMeshCount
        {
            get { throw new NotSupportedException("shim"); }
        }

        public uint GetIndexCount(int submesh)
        {
            throw new NotSupportedException("shim");
        }
    }

    public class Material : Object
    {
    }

    public class Renderer : Component
    {
        public Material[] sharedMaterials
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public class SkinnedMeshRenderer : Renderer
    {
        public Mesh sharedMesh
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform[] bones
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public enum LightmapBakeType
    {
        Realtime = 4,
        Baked = 2,
        Mixed = 1,
    }

    public sealed class Light : Behaviour
    {
        public LightmapBakeType lightmapBakeType
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public sealed class ReflectionProbe : Behaviour
    {
    }

    public struct Hash128
    {
        public override string ToString()
        {
            throw new NotSupportedException("shim");
        }
    }

    public static class Application
    {
        public static string dataPath { get; set; }

        public static string unityVersion { get; set; }

        public static bool isBatchMode { get; set; }
    }

    public static class JsonUtility
    {
        public static string ToJson(object value)
        {
            throw new NotSupportedException("shim");
        }

        public static string ToJson(object value, bool prettyPrint)
        {
            throw new NotSupportedException("shim");
        }

        public static T FromJson<T>(string json)
        {
            throw new NotSupportedException("shim");
        }
    }
}

namespace UnityEngine.SceneManagement
{
    public struct Scene
    {
        public string path
        {
            get { throw new NotSupportedException("shim"); }
        }

        public bool isLoaded
        {
            get { throw new NotSupportedException("shim"); }
        }

        public bool isDirty
        {
            get { throw new NotSupportedException("shim"); }
        }

        public bool IsValid()
        {
            throw new NotSupportedException("shim");
        }

        public GameObject[] GetRootGameObjects()
        {
            throw new NotSupportedException("shim");
        }
    }

    public static class SceneManager
    {
        public static int sceneCount
        {
            get { throw new NotSupportedException("shim"); }
        }

        public static Scene GetActiveScene()
        {
            throw new NotSupportedException("shim");
        }

        public static Scene GetSceneAt(int index)
        {
            throw new NotSupportedException("shim");
        }
    }
}
