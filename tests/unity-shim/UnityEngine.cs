// Our own stand-in for the few members of Unity's engine assembly that the
// editor package's scripts use, so that they compile without Unity. Bodies
// throw, except the settable application facts the tests pin.
using System;

namespace UnityEngine
{
    public class Object
    {
        public static T Instantiate<T>(T original) where T : Object
        {
            throw new NotSupportedException("shim");
        }

        public static void DestroyImmediate(Object target)
        {
            throw new NotSupportedException("shim");
        }

        public string name
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }
    }

    [Flags]
    public enum HideFlags
    {
        None = 0,
        HideAndDontSave = 61,
    }

    public class ScriptableObject : Object
    {
        public HideFlags hideFlags { get; set; }

        public static ScriptableObject CreateInstance(Type type)
        {
            throw new NotSupportedException("shim");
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

        public Vector3 position
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public Quaternion rotation
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public Vector3 localPosition
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public Quaternion localRotation
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public Vector3 localScale
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public void SetParent(Transform parent, bool worldPositionStays)
        {
            throw new NotSupportedException("shim");
        }

        public void LookAt(Vector3 worldPosition)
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

        public T AddComponent<T>() where T : Component
        {
            throw new NotSupportedException("shim");
        }

        public Component AddComponent(Type componentType)
        {
            throw new NotSupportedException("shim");
        }

        public void SetActive(bool value)
        {
            throw new NotSupportedException("shim");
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
        public Bounds bounds
        {
            get { throw new NotSupportedException("shim"); }
        }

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

    public enum LightType
    {
        Spot = 0,
        Directional = 1,
        Point = 2,
    }

    public sealed class Light : Behaviour
    {
        public LightType type
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public float intensity
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public LightmapBakeType lightmapBakeType
        {
            get { throw new NotSupportedException("shim"); }
        }
    }

    public sealed class ReflectionProbe : Behaviour
    {
    }

    public enum HumanBodyBones
    {
        Hips = 0,
        LeftUpperLeg = 1,
        RightUpperLeg = 2,
        Spine = 7,
        Chest = 8,
        Neck = 9,
        Head = 10,
        LeftHand = 17,
        RightHand = 18,
        UpperChest = 54,
        LastBone = 55,
    }

    public sealed class Animator : Behaviour
    {
        public bool isHuman
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Transform GetBoneTransform(HumanBodyBones humanBoneId)
        {
            throw new NotSupportedException("shim");
        }
    }

    // Plain values that work: positions and sizes.
    public struct Vector3
    {
        public float x;
        public float y;
        public float z;

        public Vector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }

        public static Vector3 zero
        {
            get { return new Vector3(0, 0, 0); }
        }

        public static Vector3 one
        {
            get { return new Vector3(1, 1, 1); }
        }

        public float sqrMagnitude
        {
            get { return x * x + y * y + z * z; }
        }

        public static Vector3 operator +(Vector3 a, Vector3 b)
        {
            return new Vector3(a.x + b.x, a.y + b.y, a.z + b.z);
        }
    }

    public struct Quaternion
    {
        public float x;
        public float y;
        public float z;
        public float w;

        public Quaternion(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }

        public static Quaternion identity
        {
            get { return new Quaternion { w = 1 }; }
        }

        public static Quaternion Euler(float x, float y, float z)
        {
            throw new NotSupportedException("shim");
        }
    }

    public struct Bounds
    {
        public Bounds(Vector3 center, Vector3 size)
        {
            throw new NotSupportedException("shim");
        }

        public Vector3 center
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Vector3 size
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Vector3 extents
        {
            get { throw new NotSupportedException("shim"); }
        }

        public void Encapsulate(Bounds bounds)
        {
            throw new NotSupportedException("shim");
        }
    }

    public struct Color
    {
        public Color(float r, float g, float b, float a)
        {
        }
    }

    public struct Rect
    {
        public Rect(float x, float y, float width, float height)
        {
        }
    }

    public enum CameraClearFlags
    {
        Skybox = 1,
        SolidColor = 2,
    }

    public sealed class Camera : Behaviour
    {
        public UnityEngine.SceneManagement.Scene scene
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public CameraClearFlags clearFlags
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public Color backgroundColor
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public float fieldOfView
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public float nearClipPlane
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public float farClipPlane
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public bool enabled
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public RenderTexture targetTexture
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public void Render()
        {
            throw new NotSupportedException("shim");
        }
    }

    public enum RenderTextureFormat
    {
        ARGB32 = 0,
    }

    public enum TextureFormat
    {
        RGB24 = 3,
        RGBA32 = 4,
    }

    public class Texture : Object
    {
    }

    public sealed class RenderTexture : Texture
    {
        public RenderTexture(int width, int height, int depth, RenderTextureFormat format)
        {
        }

        public static RenderTexture active
        {
            get { throw new NotSupportedException("shim"); }
            set { throw new NotSupportedException("shim"); }
        }

        public void Release()
        {
            throw new NotSupportedException("shim");
        }
    }

    public sealed class Texture2D : Texture
    {
        public Texture2D(int width, int height, TextureFormat textureFormat, bool mipChain)
        {
        }

        public void ReadPixels(Rect source, int destX, int destY)
        {
            throw new NotSupportedException("shim");
        }

        public void Apply()
        {
            throw new NotSupportedException("shim");
        }
    }

    public static class ImageConversion
    {
        public static byte[] EncodeToPNG(Texture2D tex)
        {
            throw new NotSupportedException("shim");
        }
    }

    public struct Hash128
    {
        public override string ToString()
        {
            throw new NotSupportedException("shim");
        }
    }

    public static class Debug
    {
        public static void Log(object message)
        {
        }

        public static void LogWarning(object message)
        {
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

        public static void MoveGameObjectToScene(GameObject go, Scene scene)
        {
            throw new NotSupportedException("shim");
        }

        public static Scene GetSceneAt(int index)
        {
            throw new NotSupportedException("shim");
        }
    }
}
