// BridgePreviewBake: written with the editor package's next step.
namespace Qor.Editor.Bridge
{
}
