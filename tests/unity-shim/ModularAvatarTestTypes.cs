// The Modular Avatar types that the production scripts use beyond the
// shipped stub. Compiled with the stub into the test Modular Avatar assembly
// of the work-project compile; never shipped.
using UnityEngine;

namespace nadena.dev.modular_avatar.core
{
    public class ModularAvatarMergeAnimator : MonoBehaviour
    {
    }
}
