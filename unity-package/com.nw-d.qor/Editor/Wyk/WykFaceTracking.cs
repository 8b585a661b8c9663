// The face-tracking patch: written with the editor package's production steps to come.
namespace Qor.Editor.Bridge
{
}
