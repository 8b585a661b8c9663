// Our own stand-in for the few members of Unity's engine assembly that the
// editor package's scripts use, so that they compile without Unity. The
// object tree works (names, active flags, parents, children in sibling
// order, local placement, components), and so do the plain values and
// scenes; rendering and the rest throw. What a test sets up beyond Unity's
// own members lives in the namespace UnityShim, which the package never uses.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Reflection;

namespace UnityEngine
{
    public class Object
    {
        private static int lastInstanceId;
        private readonly int instanceId = ++lastInstanceId;
        private string objectName = "";

        public static T Instantiate<T>(T original) where T : Object
        {
            var tree = original as GameObject;
            if (tree == null)
            {
                throw new NotSupportedException("shim");
            }

            return UnityShim.Objects.Clone(tree, SceneManagement.SceneManager.GetActiveScene()) as T;
        }

        public static void DestroyImmediate(Object target)
        {
            UnityShim.Objects.Destroy(target);
        }

        // A component's name is its object's.
        public string name
        {
            get
            {
                var component = this as Component;
                return component != null && component.owner != null ? component.owner.name : objectName;
            }

            set
            {
                var component = this as Component;
                if (component != null && component.owner != null)
                {
                    component.owner.name = value;
                    return;
                }

                objectName = value ?? "";
            }
        }

        public int GetInstanceID()
        {
            return instanceId;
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
        internal GameObject owner;

        public T GetComponent<T>()
        {
            return owner.GetComponent<T>();
        }

        public T[] GetComponentsInChildren<T>(bool includeInactive)
        {
            return owner.GetComponentsInChildren<T>(includeInactive);
        }

        public GameObject gameObject
        {
            get { return owner; }
        }

        public Transform transform
        {
            get { return owner.transform; }
        }
    }

    public class Behaviour : Component
    {
        public bool enabled { get; set; }
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public class Transform : Component
    {
        internal Transform parentNode;
        internal readonly List<Transform> children = new List<Transform>();

        public Transform()
        {
            localRotation = Quaternion.identity;
            localScale = Vector3.one;
        }

        public int childCount
        {
            get { return children.Count; }
        }

        public Transform parent
        {
            get { return parentNode; }
            set { SetParent(value, true); }
        }

        public Transform GetChild(int index)
        {
            return children[index];
        }

        public int GetSiblingIndex()
        {
            if (parentNode != null)
            {
                return parentNode.children.IndexOf(this);
            }

            return Array.IndexOf(gameObject.scene.GetRootGameObjects(), gameObject);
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

        public Vector3 localPosition { get; set; }

        public Quaternion localRotation { get; set; }

        public Vector3 localScale { get; set; }

        // The shim keeps local placement whatever `worldPositionStays` says:
        // it has no world space.
        public void SetParent(Transform parent, bool worldPositionStays)
        {
            for (var up = parent; up != null; up = up.parentNode)
            {
                if (up == this)
                {
                    throw new InvalidOperationException("shim: a transform cannot become its own descendant");
                }
            }

            var scene = gameObject.scene;
            if (parentNode != null)
            {
                parentNode.children.Remove(this);
            }
            else
            {
                UnityShim.Scenes.RemoveRoot(scene, gameObject);
            }

            parentNode = parent;
            if (parent != null)
            {
                parent.children.Add(this);
            }
            else
            {
                gameObject.home = scene.Data;
                UnityShim.Scenes.AddRoot(scene, gameObject);
            }
        }

        public void LookAt(Vector3 worldPosition)
        {
            throw new NotSupportedException("shim");
        }

        // True for the transform itself and for every descendant of `parent`.
        public bool IsChildOf(Transform parent)
        {
            for (var up = this; up != null; up = up.parentNode)
            {
                if (up == parent)
                {
                    return true;
                }
            }

            return false;
        }
    }

    public sealed class GameObject : Object
    {
        internal readonly List<Component> components = new List<Component>();
        internal UnityShim.SceneData home;
        private bool active = true;

        public GameObject(string name)
        {
            this.name = name;
            var transform = new Transform { owner = this };
            components.Add(transform);
            home = UnityShim.Scenes.Active;
            UnityShim.Scenes.AddRoot(scene, this);
            UnityShim.Objects.Register(this);
        }

        public UnityEngine.SceneManagement.Scene scene
        {
            get
            {
                var root = transform;
                while (root.parentNode != null)
                {
                    root = root.parentNode;
                }

                return new UnityEngine.SceneManagement.Scene(root.gameObject.home);
            }
        }

        public T AddComponent<T>() where T : Component
        {
            return (T)AddComponent(typeof(T));
        }

        public Component AddComponent(Type componentType)
        {
            var component = (Component)Activator.CreateInstance(componentType);
            component.owner = this;
            components.Add(component);
            return component;
        }

        public void SetActive(bool value)
        {
            active = value;
        }

        public Component GetComponent(Type type)
        {
            foreach (var component in components)
            {
                if (component != null && type.IsInstanceOfType(component))
                {
                    return component;
                }
            }

            return null;
        }

        public T GetComponent<T>()
        {
            foreach (var component in components)
            {
                if (component is T)
                {
                    return (T)(object)component;
                }
            }

            return default(T);
        }

        // A missing script shows as a null entry among the components.
        public T[] GetComponents<T>()
        {
            var found = new List<T>();
            foreach (var component in components)
            {
                if (component is T || (component == null && typeof(T) == typeof(Component)))
                {
                    found.Add((T)(object)component);
                }
            }

            return found.ToArray();
        }

        // Depth first, the object itself first; inactive objects only when
        // asked for.
        public T[] GetComponentsInChildren<T>(bool includeInactive)
        {
            var found = new List<T>();
            Collect(found, includeInactive);
            return found.ToArray();
        }

        private void Collect<T>(List<T> found, bool includeInactive)
        {
            if (!includeInactive && !active)
            {
                return;
            }

            found.AddRange(GetComponents<T>());
            foreach (var child in transform.children)
            {
                child.gameObject.Collect(found, includeInactive);
            }
        }

        public bool activeSelf
        {
            get { return active; }
        }

        public bool activeInHierarchy
        {
            get
            {
                for (var t = transform; t != null; t = t.parentNode)
                {
                    if (!t.gameObject.active)
                    {
                        return false;
                    }
                }

                return true;
            }
        }

        public Transform transform
        {
            get { return (Transform)components[0]; }
        }
    }

    public sealed class Mesh : Object
    {
        internal readonly List<string> blendShapes = new List<string>();

        public int blendShapeCount
        {
            get { return blendShapes.Count; }
        }

        public string GetBlendShapeName(int shapeIndex)
        {
            return blendShapes[shapeIndex];
        }

        public int subMeshCount
        {
            get { throw new NotSupportedException("shim"); }
        }

        public uint GetIndexCount(int submesh)
        {
            throw new NotSupportedException("shim");
        }
    }

    public sealed class Shader : Object
    {
        public static Shader Find(string name)
        {
            return new Shader { name = name };
        }
    }

    public class Material : Object
    {
        public Shader shader { get; set; }
    }

    public class Renderer : Component
    {
        public Bounds bounds
        {
            get { throw new NotSupportedException("shim"); }
        }

        public Material[] sharedMaterials { get; set; }

        public Renderer()
        {
            sharedMaterials = new Material[0];
        }
    }

    public class MeshRenderer : Renderer
    {
    }

    public class SkinnedMeshRenderer : Renderer
    {
        public Mesh sharedMesh { get; set; }

        public Transform[] bones { get; set; }

        public SkinnedMeshRenderer()
        {
            bones = new Transform[0];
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

    public struct Vector2
    {
        public float x;
        public float y;

        public Vector2(float x, float y)
        {
            this.x = x;
            this.y = y;
        }
    }

    public class GUIStyle
    {
    }

    // Immediate-mode controls: what a window drew, in order; a button is
    // pressed when a test named it in PressedButtons.
    public static class GUILayout
    {
        public static readonly List<string> Drawn = new List<string>();
        public static readonly List<string> PressedButtons = new List<string>();

        public static bool Button(string text)
        {
            Drawn.Add("button " + text);
            return PressedButtons.Remove(text);
        }
    }

    public class RuntimeAnimatorController : Object
    {
    }

    public class AnimatorOverrideController : RuntimeAnimatorController
    {
        public RuntimeAnimatorController runtimeAnimatorController { get; set; }
    }

    public class AnimatorControllerParameter
    {
        public string name { get; set; }
    }

    public sealed class Animator : Behaviour
    {
        public RuntimeAnimatorController runtimeAnimatorController { get; set; }

        internal readonly Dictionary<HumanBodyBones, Transform> humanBones = new Dictionary<HumanBodyBones, Transform>();

        public bool isHuman
        {
            get { return humanBones.Count > 0; }
        }

        public Transform GetBoneTransform(HumanBodyBones humanBoneId)
        {
            Transform bone;
            return humanBones.TryGetValue(humanBoneId, out bone) ? bone : null;
        }
    }

    // Plain values that work: positions, sizes and turns.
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

        public static Vector3 operator -(Vector3 a, Vector3 b)
        {
            return new Vector3(a.x - b.x, a.y - b.y, a.z - b.z);
        }

        public override string ToString()
        {
            return "(" + x + ", " + y + ", " + z + ")";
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

        // Unity's order: z, then x, then y, each about the fixed axes.
        public static Quaternion Euler(float x, float y, float z)
        {
            double hx = x * Math.PI / 360, hy = y * Math.PI / 360, hz = z * Math.PI / 360;
            double cx = Math.Cos(hx), sx = Math.Sin(hx), cy = Math.Cos(hy), sy = Math.Sin(hy), cz = Math.Cos(hz), sz = Math.Sin(hz);
            return new Quaternion((float)(cy * sx * cz + sy * cx * sz), (float)(sy * cx * cz - cy * sx * sz),
                                  (float)(cy * cx * sz - sy * sx * cz), (float)(cy * cx * cz + sy * sx * sz));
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
        private string text;

        public static Hash128 Compute(string data)
        {
            using (var md5 = System.Security.Cryptography.MD5.Create())
            {
                var bytes = md5.ComputeHash(System.Text.Encoding.UTF8.GetBytes(data ?? ""));
                return new Hash128 { text = BitConverter.ToString(bytes).Replace("-", "").ToLowerInvariant() };
            }
        }

        public override string ToString()
        {
            return text ?? "00000000000000000000000000000000";
        }
    }

    // Messages are kept so that tests can read what the package logged.
    public static class Debug
    {
        public static readonly List<string> Logged = new List<string>();

        public static void Log(object message)
        {
            Logged.Add("log " + message);
        }

        public static void LogWarning(object message)
        {
            Logged.Add("warning " + message);
        }
    }

    public enum LogType
    {
        Error = 0,
        Assert = 1,
        Warning = 2,
        Log = 3,
        Exception = 4,
    }

    public enum StackTraceLogType
    {
        None = 0,
        ScriptOnly = 1,
        Full = 2,
    }

    public static class Application
    {
        public static string dataPath { get; set; }

        public static string unityVersion { get; set; }

        public static bool isBatchMode { get; set; }

        public static StackTraceLogType GetStackTraceLogType(LogType logType)
        {
            return StackTraceLogType.ScriptOnly;
        }

        public static void SetStackTraceLogType(LogType logType, StackTraceLogType stackTraceType)
        {
        }
    }

    // Unity's JSON form of serialisable classes: public fields in order,
    // nested records and lists never null, four spaces per level when
    // pretty. Reading fills the fields a text names and keeps the rest.
    public static class JsonUtility
    {
        public static string ToJson(object value)
        {
            return ToJson(value, false);
        }

        public static string ToJson(object value, bool prettyPrint)
        {
            var text = new System.Text.StringBuilder();
            UnityShim.Json.Write(text, value, value.GetType(), prettyPrint ? 0 : -1);
            return text.ToString();
        }

        public static T FromJson<T>(string json)
        {
            return (T)UnityShim.Json.Bind(UnityShim.Json.Parse(json), typeof(T));
        }
    }
}

namespace UnityEngine.SceneManagement
{
    public struct Scene
    {
        private readonly UnityShim.SceneData data;

        internal Scene(UnityShim.SceneData data)
        {
            this.data = data;
        }

        internal UnityShim.SceneData Data
        {
            get { return data; }
        }

        public string path
        {
            get { return data == null ? "" : data.path; }
        }

        public string name
        {
            get { return System.IO.Path.GetFileNameWithoutExtension(path); }
        }

        public bool isLoaded
        {
            get { return data != null && data.loaded; }
        }

        public bool isDirty
        {
            get { return data != null && data.dirty; }
        }

        public bool IsValid()
        {
            return data != null;
        }

        public GameObject[] GetRootGameObjects()
        {
            return data == null ? new GameObject[0] : data.roots.ToArray();
        }

        public static bool operator ==(Scene a, Scene b)
        {
            return a.data == b.data;
        }

        public static bool operator !=(Scene a, Scene b)
        {
            return a.data != b.data;
        }

        public override bool Equals(object other)
        {
            return other is Scene && ((Scene)other).data == data;
        }

        public override int GetHashCode()
        {
            return data == null ? 0 : data.GetHashCode();
        }
    }

    public static class SceneManager
    {
        public static int sceneCount
        {
            get { return UnityShim.Scenes.Loaded.Count; }
        }

        public static Scene GetActiveScene()
        {
            return new Scene(UnityShim.Scenes.Active);
        }

        public static bool SetActiveScene(Scene scene)
        {
            UnityShim.Scenes.Active = scene.Data;
            return scene.IsValid();
        }

        public static void MoveGameObjectToScene(GameObject go, Scene scene)
        {
            UnityShim.Scenes.RemoveRoot(go.scene, go);
            go.home = scene.Data;
            UnityShim.Scenes.AddRoot(scene, go);
        }

        public static Scene GetSceneAt(int index)
        {
            return new Scene(UnityShim.Scenes.Loaded[index]);
        }
    }
}

// What tests set up that Unity's own members do not reach: scenes, humanoid
// rigs, missing scripts, copies of prefab trees and the live objects by id.
namespace UnityShim
{
    using UnityEngine;
    using UnityEngine.SceneManagement;

    public sealed class SceneData
    {
        public string path = "";
        public bool loaded = true;
        public bool dirty;
        public readonly List<GameObject> roots = new List<GameObject>();
    }

    public static class Scenes
    {
        public static readonly List<SceneData> Loaded = new List<SceneData>();
        public static SceneData Active;

        public static Scene Wrap(SceneData data)
        {
            return new Scene(data);
        }

        public static SceneData DataOf(Scene scene)
        {
            return scene.Data;
        }

        // A fresh scene that replaces every loaded one (single mode).
        public static Scene NewSingle(string path)
        {
            Loaded.Clear();
            Active = new SceneData { path = path ?? "" };
            Loaded.Add(Active);
            return new Scene(Active);
        }

        internal static void AddRoot(Scene scene, GameObject go)
        {
            if (scene.Data != null && !scene.Data.roots.Contains(go))
            {
                scene.Data.roots.Add(go);
            }
        }

        internal static void RemoveRoot(Scene scene, GameObject go)
        {
            if (scene.Data != null)
            {
                scene.Data.roots.Remove(go);
            }
        }
    }

    public static class Objects
    {
        private static readonly Dictionary<int, GameObject> Live = new Dictionary<int, GameObject>();

        internal static void Register(GameObject go)
        {
            Live[go.GetInstanceID()] = go;
        }

        public static GameObject ByInstanceId(int id)
        {
            GameObject found;
            return Live.TryGetValue(id, out found) ? found : null;
        }

        public static void Destroy(Object target)
        {
            var go = target as GameObject;
            if (go == null)
            {
                var component = target as Component;
                if (component != null && !(component is Transform))
                {
                    component.owner.components.Remove(component);
                }

                return;
            }

            if (go.transform.parent != null)
            {
                go.transform.parent.children.Remove(go.transform);
                go.transform.parentNode = null;
            }
            else
            {
                Scenes.RemoveRoot(go.scene, go);
            }

            Forget(go);
        }

        private static void Forget(GameObject go)
        {
            Live.Remove(go.GetInstanceID());
            foreach (var child in go.transform.children)
            {
                Forget(child.gameObject);
            }
        }

        public static void SetHumanBone(Animator animator, HumanBodyBones bone, Transform transform)
        {
            animator.humanBones[bone] = transform;
        }

        public static void SetBlendShapes(Mesh mesh, params string[] names)
        {
            mesh.blendShapes.Clear();
            mesh.blendShapes.AddRange(names);
        }

        public static void AddMissingScript(GameObject go)
        {
            go.components.Add(null);
        }

        // A copy of the tree in `scene`: objects, placement, flags and
        // components, with references inside the tree pointing into the copy.
        public static GameObject Clone(GameObject original, Scene scene)
        {
            var map = new Dictionary<Object, Object>();
            var previous = Scenes.Active;
            Scenes.Active = scene.Data;
            try
            {
                var copy = CopyTree(original, null, map);
                foreach (var pair in map)
                {
                    var component = pair.Key as Component;
                    if (component != null && !(component is Transform))
                    {
                        CopyFields(component, (Component)pair.Value, map);
                    }
                }

                return copy;
            }
            finally
            {
                Scenes.Active = previous;
            }
        }

        private static GameObject CopyTree(GameObject original, Transform parent, Dictionary<Object, Object> map)
        {
            var copy = new GameObject(original.name);
            copy.SetActive(original.activeSelf);
            map[original] = copy;
            map[original.transform] = copy.transform;
            if (parent != null)
            {
                copy.transform.SetParent(parent, false);
            }

            copy.transform.localPosition = original.transform.localPosition;
            copy.transform.localRotation = original.transform.localRotation;
            copy.transform.localScale = original.transform.localScale;
            foreach (var component in original.components)
            {
                if (component == null)
                {
                    copy.components.Add(null);
                }
                else if (!(component is Transform))
                {
                    map[component] = copy.AddComponent(component.GetType());
                }
            }

            foreach (var child in original.transform.children)
            {
                CopyTree(child.gameObject, copy.transform, map);
            }

            return copy;
        }

        private static void CopyFields(Component from, Component to, Dictionary<Object, Object> map)
        {
            for (var type = from.GetType(); type != typeof(Component) && type != null; type = type.BaseType)
            {
                foreach (var field in type.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.DeclaredOnly))
                {
                    field.SetValue(to, Remap(field.GetValue(from), map));
                }
            }
        }

        private static object Remap(object value, Dictionary<Object, Object> map)
        {
            var unityObject = value as Object;
            if (unityObject != null)
            {
                Object mapped;
                return map.TryGetValue(unityObject, out mapped) ? mapped : value;
            }

            var dictionary = value as IDictionary;
            if (dictionary != null)
            {
                var copy = (IDictionary)Activator.CreateInstance(value.GetType());
                foreach (DictionaryEntry entry in dictionary)
                {
                    copy[entry.Key] = Remap(entry.Value, map);
                }

                return copy;
            }

            var array = value as Array;
            if (array != null)
            {
                var copy = (Array)array.Clone();
                for (var i = 0; i < copy.Length; i++)
                {
                    copy.SetValue(Remap(copy.GetValue(i), map), i);
                }

                return copy;
            }

            return value;
        }
    }
}

namespace UnityShim
{
    using System.Globalization;
    using System.Text;

    public static class Json
    {
        internal static void Write(StringBuilder text, object value, Type type, int indent)
        {
            if (type == typeof(string))
            {
                Quote(text, (string)value ?? "");
            }
            else if (type == typeof(bool))
            {
                text.Append((bool)value ? "true" : "false");
            }
            else if (type == typeof(float) || type == typeof(double))
            {
                var number = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                var written = type == typeof(float) ? ((float)number).ToString("R", CultureInfo.InvariantCulture)
                                                    : number.ToString("R", CultureInfo.InvariantCulture);
                text.Append(written.IndexOfAny(new[] { '.', 'E' }) < 0 ? written + ".0" : written);
            }
            else if (type.IsPrimitive || type.IsEnum)
            {
                text.Append(Convert.ToInt64(value, CultureInfo.InvariantCulture).ToString(CultureInfo.InvariantCulture));
            }
            else if (ListItem(type) != null)
            {
                var item = ListItem(type);
                var items = value as IList;
                text.Append('[');
                for (var i = 0; items != null && i < items.Count; i++)
                {
                    text.Append(i == 0 ? "" : ",");
                    Break(text, indent + 1);
                    Write(text, items[i], item, Deeper(indent));
                }

                if (items != null && items.Count > 0)
                {
                    Break(text, indent);
                }

                text.Append(']');
            }
            else
            {
                value = value ?? Activator.CreateInstance(type, true);
                text.Append('{');
                var first = true;
                foreach (var field in type.GetFields(BindingFlags.Instance | BindingFlags.Public))
                {
                    text.Append(first ? "" : ",");
                    first = false;
                    Break(text, indent + 1);
                    Quote(text, field.Name);
                    text.Append(indent < 0 ? ":" : ": ");
                    Write(text, field.GetValue(value), field.FieldType, Deeper(indent));
                }

                if (!first)
                {
                    Break(text, indent);
                }

                text.Append('}');
            }
        }

        private static int Deeper(int indent)
        {
            return indent < 0 ? -1 : indent + 1;
        }

        private static void Break(StringBuilder text, int indent)
        {
            if (indent >= 0)
            {
                text.Append('\n').Append(' ', 4 * indent);
            }
        }

        private static void Quote(StringBuilder text, string value)
        {
            text.Append('"');
            foreach (var c in value)
            {
                if (c == '"' || c == '\\')
                {
                    text.Append('\\').Append(c);
                }
                else if (c < ' ')
                {
                    text.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                }
                else
                {
                    text.Append(c);
                }
            }

            text.Append('"');
        }

        private static Type ListItem(Type type)
        {
            if (type.IsArray)
            {
                return type.GetElementType();
            }

            return type.IsGenericType && type.GetGenericTypeDefinition() == typeof(List<>) ? type.GetGenericArguments()[0] : null;
        }

        // Fills a new `type` from a parsed value: numbers, texts, flags,
        // lists and records; a null record or list becomes an empty one.
        internal static object Bind(object parsed, Type type)
        {
            if (type == typeof(string))
            {
                return parsed as string ?? (parsed == null ? "" : Convert.ToString(parsed, CultureInfo.InvariantCulture));
            }

            if (type == typeof(bool))
            {
                return parsed is bool && (bool)parsed;
            }

            if (type.IsPrimitive || type.IsEnum)
            {
                var number = parsed is double ? (double)parsed : 0.0;
                return type.IsEnum ? Enum.ToObject(type, (long)number) : Convert.ChangeType(number, type, CultureInfo.InvariantCulture);
            }

            var item = ListItem(type);
            if (item != null)
            {
                var list = (IList)Activator.CreateInstance(typeof(List<>).MakeGenericType(item));
                foreach (var element in parsed as List<object> ?? new List<object>())
                {
                    list.Add(Bind(element, item));
                }

                if (!type.IsArray)
                {
                    return list;
                }

                var array = Array.CreateInstance(item, list.Count);
                list.CopyTo(array, 0);
                return array;
            }

            var record = Activator.CreateInstance(type, true);
            var members = parsed as Dictionary<string, object>;
            if (members == null)
            {
                return record;
            }

            foreach (var field in type.GetFields(BindingFlags.Instance | BindingFlags.Public))
            {
                object member;
                if (members.TryGetValue(field.Name, out member))
                {
                    field.SetValue(record, Bind(member, field.FieldType));
                }
            }

            return record;
        }

        internal static object Parse(string json)
        {
            var at = 0;
            var value = Value(json ?? "", ref at);
            Blank(json, ref at);
            if (at != json.Length)
            {
                throw new ArgumentException("JSON parse error: The document root must not follow by other values.");
            }

            return value;
        }

        private static void Blank(string json, ref int at)
        {
            while (at < json.Length && char.IsWhiteSpace(json[at]))
            {
                at++;
            }
        }

        private static object Value(string json, ref int at)
        {
            Blank(json, ref at);
            if (at >= json.Length)
            {
                throw new ArgumentException("JSON parse error: The document is empty.");
            }

            var c = json[at];
            if (c == '{')
            {
                var members = new Dictionary<string, object>();
                at++;
                Blank(json, ref at);
                if (at < json.Length && json[at] == '}')
                {
                    at++;
                    return members;
                }

                while (true)
                {
                    Blank(json, ref at);
                    var key = Text(json, ref at);
                    Blank(json, ref at);
                    Expect(json, ref at, ':');
                    members[key] = Value(json, ref at);
                    Blank(json, ref at);
                    if (at < json.Length && json[at] == ',')
                    {
                        at++;
                        continue;
                    }

                    Expect(json, ref at, '}');
                    return members;
                }
            }

            if (c == '[')
            {
                var items = new List<object>();
                at++;
                Blank(json, ref at);
                if (at < json.Length && json[at] == ']')
                {
                    at++;
                    return items;
                }

                while (true)
                {
                    items.Add(Value(json, ref at));
                    Blank(json, ref at);
                    if (at < json.Length && json[at] == ',')
                    {
                        at++;
                        continue;
                    }

                    Expect(json, ref at, ']');
                    return items;
                }
            }

            if (c == '"')
            {
                return Text(json, ref at);
            }

            foreach (var word in new[] { "true", "false", "null" })
            {
                if (string.CompareOrdinal(json, at, word, 0, word.Length) == 0)
                {
                    at += word.Length;
                    return word == "null" ? null : (object)(word == "true");
                }
            }

            var start = at;
            while (at < json.Length && "+-0123456789.eE".IndexOf(json[at]) >= 0)
            {
                at++;
            }

            double number;
            if (at == start || !double.TryParse(json.Substring(start, at - start), NumberStyles.Float, CultureInfo.InvariantCulture, out number))
            {
                throw new ArgumentException("JSON parse error: Invalid value.");
            }

            return number;
        }

        private static void Expect(string json, ref int at, char wanted)
        {
            if (at >= json.Length || json[at] != wanted)
            {
                throw new ArgumentException("JSON parse error: Missing '" + wanted + "'.");
            }

            at++;
        }

        private static string Text(string json, ref int at)
        {
            Expect(json, ref at, '"');
            var text = new StringBuilder();
            while (at < json.Length && json[at] != '"')
            {
                var c = json[at++];
                if (c != '\\')
                {
                    text.Append(c);
                    continue;
                }

                if (at >= json.Length)
                {
                    break;
                }

                var e = json[at++];
                switch (e)
                {
                    case 'n': text.Append('\n'); break;
                    case 't': text.Append('\t'); break;
                    case 'r': text.Append('\r'); break;
                    case 'b': text.Append('\b'); break;
                    case 'f': text.Append('\f'); break;
                    case 'u':
                        text.Append((char)int.Parse(json.Substring(at, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                        at += 4;
                        break;
                    default: text.Append(e); break;
                }
            }

            Expect(json, ref at, '"');
            return text.ToString();
        }
    }
}
