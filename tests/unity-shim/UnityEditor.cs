// Our own stand-in for the few members of Unity's editor assembly that the
// editor package's scripts use. Bodies throw.
using System;

namespace UnityEditor
{
    public static class EditorApplication
    {
        public static void Exit(int returnValue)
        {
            throw new NotSupportedException("shim");
        }
    }
}
