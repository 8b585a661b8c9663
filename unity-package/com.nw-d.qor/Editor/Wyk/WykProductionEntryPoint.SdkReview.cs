// SDK review and fixes: written with the editor package's production steps to come.
namespace Qor.Editor.Bridge
{
    internal static partial class WykProductionEntryPoint
    {
    }
}
