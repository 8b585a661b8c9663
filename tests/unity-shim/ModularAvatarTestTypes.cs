// The Modular Avatar assembly of the work-project compile: the types the
// shipped stub declares, with object references that resolve as the real
// package's do (Get answers the referenced object while it lives), and the
// further types the production scripts use. Never shipped.
using System.Collections.Generic;
using UnityEngine;

namespace nadena.dev.modular_avatar.core
{
    public class AvatarObjectReference
    {
        public string referencePath = "";
        private GameObject target;

        public AvatarObjectReference()
        {
        }

        public AvatarObjectReference(GameObject target)
        {
            this.target = target;
            referencePath = target == null ? "" : target.name;
        }

        public GameObject Get(Component container)
        {
            return target != null && UnityShim.Objects.ByInstanceId(target.GetInstanceID()) == target ? target : null;
        }
    }

    public enum PortableControlType
    {
        Menu,
        Toggle,
        Submenu,
        Action
    }

    public class PortableControl
    {
        public PortableControlType Type;
        public int Value;
    }

    public class ToggledObject
    {
        public AvatarObjectReference Object;
        public bool Active;
    }

    public class ModularAvatarMergeArmature : MonoBehaviour
    {
        public AvatarObjectReference mergeTarget;
        public int inferred;

        public void InferPrefixSuffix()
        {
            inferred++;
        }
    }

    public class ModularAvatarMenuInstaller : MonoBehaviour
    {
    }

    public class ModularAvatarMenuItem : MonoBehaviour
    {
        public string label;
        public PortableControl PortableControl = new PortableControl();
        public bool isDefault;
    }

    public class ModularAvatarObjectToggle : MonoBehaviour
    {
        public List<ToggledObject> Objects;
    }

    public class ModularAvatarMergeAnimator : MonoBehaviour
    {
        public RuntimeAnimatorController animator;
    }
}
