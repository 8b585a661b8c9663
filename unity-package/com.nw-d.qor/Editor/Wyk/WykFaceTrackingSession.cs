// The face-tracking session: written with the editor package's production steps to come.
namespace Qor.Editor.Bridge
{
}
