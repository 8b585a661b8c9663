// A script that must not compile: the compile check has to catch it.
namespace Qor.Editor.Bridge
{
    internal static class Broken
    {
        public static int Value() { return "not a number"; }
    }
}
