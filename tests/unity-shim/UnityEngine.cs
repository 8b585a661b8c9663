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
    }

    public class Behaviour : Component
    {
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public sealed class GameObject : Object
    {
    }

    public static class Application
    {
        public static string dataPath { get; set; }

        public static string unityVersion { get; set; }

        public static bool isBatchMode { get; set; }
    }

    public static class JsonUtility
    {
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
