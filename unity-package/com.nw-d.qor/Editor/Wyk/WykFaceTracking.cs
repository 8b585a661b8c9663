using System;
using System.Collections.Generic;
using System.Globalization;
using System.Reflection;
using System.Text;
using UnityEditor;

namespace Qor.Editor.Bridge
{
    // Face-tracking facts of the active avatar: which blend-shape vocabularies
    // its meshes carry, which face-tracking parameters its animators and
    // expression parameters name, the synced bits, the relevant tool
    // components and the creator menus the imported sources register. Facts
    // only: nothing is judged, instantiated or run here.
    internal static partial class WykProductionEntryPoint
    {
        internal const string FtMarkerFile = "ProjectSettings/QOR.FaceTracking.json";
        internal const int MaxFtMeshes = 128;
        internal const int MaxFtParameters = 1024;
        internal const int MaxFtComponents = 64;
        internal const int MaxFtMenus = 64;
        internal const int MaxFtSyncedBits = 65536;
        internal const int MaxFtBlendShapes = 65536;

        internal static readonly string[] Arkit52 =
        {
            "browDownLeft", "browDownRight", "browInnerUp", "browOuterUpLeft", "browOuterUpRight", "cheekPuff",
            "cheekSquintLeft", "cheekSquintRight", "eyeBlinkLeft", "eyeBlinkRight", "eyeLookDownLeft",
            "eyeLookDownRight", "eyeLookInLeft", "eyeLookInRight", "eyeLookOutLeft", "eyeLookOutRight", "eyeLookUpLeft",
            "eyeLookUpRight", "eyeSquintLeft", "eyeSquintRight", "eyeWideLeft", "eyeWideRight", "jawForward", "jawLeft",
            "jawOpen", "jawRight", "mouthClose", "mouthDimpleLeft", "mouthDimpleRight", "mouthFrownLeft",
            "mouthFrownRight", "mouthFunnel", "mouthLeft", "mouthLowerDownLeft", "mouthLowerDownRight",
            "mouthPressLeft", "mouthPressRight", "mouthPucker", "mouthRight", "mouthRollLower", "mouthRollUpper",
            "mouthShrugLower", "mouthShrugUpper", "mouthSmileLeft", "mouthSmileRight", "mouthStretchLeft",
            "mouthStretchRight", "mouthUpperUpLeft", "mouthUpperUpRight", "noseSneerLeft", "noseSneerRight", "tongueOut"
        };

        internal static readonly string[] UnifiedCore12 =
        {
            "EyeClosedLeft", "EyeClosedRight", "EyeSquintLeft", "EyeSquintRight", "EyeWideLeft", "EyeWideRight",
            "JawOpen", "JawLeft", "JawRight", "JawForward", "MouthClosed", "TongueOut"
        };

        internal static readonly string[] SranipalCore12 =
        {
            "Eye_Left_Blink", "Eye_Right_Blink", "Eye_Left_Wide", "Eye_Right_Wide", "Jaw_Open", "Jaw_Left",
            "Jaw_Right", "Jaw_Forward", "Mouth_Ape_Shape", "Mouth_Pout", "Tongue_LongStep1", "Tongue_LongStep2"
        };

        private static readonly KeyValuePair<string, string[]>[] FtVocabularies =
        {
            new KeyValuePair<string, string[]>("arkit52-v1", Arkit52),
            new KeyValuePair<string, string[]>("unified-core12-v1", UnifiedCore12),
            new KeyValuePair<string, string[]>("sranipal-core12-v1", SranipalCore12)
        };

        // Native menu roots: a creator script registering under them is no
        // authority for a patch.
        private static readonly string[] NativeMenuRoots =
        {
            "File", "Edit", "Assets", "GameObject", "Component", "Window", "Help", "CONTEXT", "VRChat SDK"
        };

        [Serializable]
        internal sealed class FtProfile
        {
            public string id = "";
            public int referenceCount;
            public List<string> matched = new List<string>();
        }

        [Serializable]
        internal sealed class FtMesh
        {
            public string renderer = "";
            public int blendShapeCount;
            public bool missingMesh;
            public List<FtProfile> profiles = new List<FtProfile>();
        }

        [Serializable]
        internal sealed class FtMenu
        {
            public string id = "";
            public string sourceId = "";
            public string scriptPath = "";
            public string menuPath = "";
        }

        [Serializable]
        internal sealed class FtFacts
        {
            public string schemaVersion = "0.1";
            public string evidence = "unity_source";
            public string observedAt = "";
            public string state = "no_avatar";
            public string runtime = "unknown";
            public string builtParameterBudget = "unknown";
            public bool truncated;
            public bool manualReplayRequired;
            public bool expressionParametersObserved;
            public int sourceSyncedParameterBits;
            public List<FtMesh> meshes = new List<FtMesh>();
            public List<string> parameters = new List<string>();
            public List<string> components = new List<string>();
            public List<FtMenu> patchMenus = new List<FtMenu>();
        }

        [Serializable]
        internal sealed class FtMarker
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public string commandId = "";
            public string menuId = "";
            public string sourceId = "";
            public string scriptPath = "";
            public string menuPath = "";
            public string appliedAt = "";
            public string replay = "manual";
        }

        // One entry of the avatar's expression parameter list as serialised.
        internal sealed class FtExpressionParameter
        {
            public string name = "";
            public bool? networkSynced = null;
            public string valueType = null; // "Bool", "Int", "Float", anything else, or null when absent or invalid
        }

        // Present, at most `max` characters, no control character.
        internal static bool FtText(string text, int max)
        {
            if (string.IsNullOrEmpty(text) || text.Length > max)
            {
                return false;
            }

            foreach (var c in text)
            {
                if (char.IsControl(c))
                {
                    return false;
                }
            }

            return true;
        }

        internal static bool FtParameterName(string name)
        {
            if (string.IsNullOrEmpty(name))
            {
                return false;
            }

            if (name.Contains("/v2/") || name.StartsWith("FT/", StringComparison.Ordinal) ||
                name.StartsWith("VRCFT/", StringComparison.Ordinal) || name == "FacialExpressionsDisabled" ||
                name == "EyeTrackingActive" || name == "LipTrackingActive")
            {
                return true;
            }

            foreach (var vocabulary in FtVocabularies)
            {
                if (Array.IndexOf(vocabulary.Value, name) >= 0)
                {
                    return true;
                }
            }

            return false;
        }

        // The three vocabularies against one mesh's blend-shape names: the
        // names present, in vocabulary order.
        internal static List<FtProfile> MatchFtProfiles(ICollection<string> blendShapes)
        {
            var present = new HashSet<string>(blendShapes ?? new string[0], StringComparer.Ordinal);
            var profiles = new List<FtProfile>();
            foreach (var vocabulary in FtVocabularies)
            {
                var profile = new FtProfile { id = vocabulary.Key, referenceCount = vocabulary.Value.Length };
                foreach (var name in vocabulary.Value)
                {
                    if (present.Contains(name))
                    {
                        profile.matched.Add(name);
                    }
                }

                profiles.Add(profile);
            }

            return profiles;
        }

        // Whether a component's full type name belongs to a face-tracking or
        // avatar tool: the Modular Avatar root namespace, VRCFury, Pawlygon.
        internal static bool FtRelevantComponent(string fullName, string modularAvatarRoot)
        {
            if (string.IsNullOrEmpty(fullName))
            {
                return false;
            }

            return (!string.IsNullOrEmpty(modularAvatarRoot) &&
                    fullName.StartsWith(modularAvatarRoot + ".", StringComparison.Ordinal)) ||
                   fullName.StartsWith("VF.", StringComparison.Ordinal) ||
                   fullName.IndexOf("VRCFury", StringComparison.OrdinalIgnoreCase) >= 0 ||
                   fullName.StartsWith("Pawlygon.", StringComparison.Ordinal);
        }

        // Collects what one observation finds and closes it into the facts:
        // lists sorted and cut, cuts recorded as truncated, unreadable parts
        // as partial.
        internal sealed class FtObservation
        {
            private readonly FtFacts facts = new FtFacts();
            private readonly HashSet<string> parameterNames = new HashSet<string>(StringComparer.Ordinal);
            private readonly HashSet<string> componentNames = new HashSet<string>(StringComparer.Ordinal);
            private int meshesSeen;

            internal FtObservation(string observedAt, bool markerExists, List<FtMenu> menus)
            {
                facts.observedAt = observedAt;
                facts.manualReplayRequired = markerExists;
                menus = menus ?? new List<FtMenu>();
                facts.patchMenus = menus.Count > MaxFtMenus ? menus.GetRange(0, MaxFtMenus) : menus;
                facts.truncated = menus.Count > MaxFtMenus;
            }

            // The active avatar was found: from here on the facts are observed.
            internal void AvatarFound()
            {
                facts.state = "observed";
            }

            internal void Partial()
            {
                facts.state = "partial";
            }

            // One skinned mesh renderer: `blendShapes` null when it has no mesh.
            internal void AddMesh(string path, IList<string> blendShapes)
            {
                meshesSeen++;
                if (meshesSeen > MaxFtMeshes)
                {
                    facts.truncated = true;
                    return;
                }

                if (!FtText(path, 1024) || (blendShapes != null && blendShapes.Count > MaxFtBlendShapes))
                {
                    facts.truncated = true;
                    return;
                }

                if (blendShapes == null)
                {
                    facts.state = "partial";
                }

                facts.meshes.Add(new FtMesh
                {
                    renderer = path,
                    blendShapeCount = blendShapes == null ? 0 : blendShapes.Count,
                    missingMesh = blendShapes == null,
                    profiles = MatchFtProfiles(blendShapes ?? new string[0])
                });
            }

            internal void AddComponent(string fullName, string modularAvatarRoot)
            {
                if (FtRelevantComponent(fullName, modularAvatarRoot))
                {
                    componentNames.Add(fullName);
                }
            }

            internal void AddParameterName(string name)
            {
                if (!string.IsNullOrEmpty(name))
                {
                    parameterNames.Add(name);
                }
            }

            // The descriptor's expression parameter list; null when it has none.
            internal void ExpressionParameters(IList<FtExpressionParameter> entries)
            {
                if (entries == null)
                {
                    return;
                }

                var observed = true;
                long bits = 0;
                foreach (var entry in entries)
                {
                    if (!string.IsNullOrEmpty(entry.name))
                    {
                        AddParameterName(entry.name);
                    }

                    var bitsOfType = entry.valueType == "Bool" ? 1 : entry.valueType == "Int" || entry.valueType == "Float" ? 8 : -1;
                    if (entry.networkSynced == null || bitsOfType < 0)
                    {
                        observed = false;
                        facts.state = "partial";
                        continue;
                    }

                    if (entry.networkSynced.Value)
                    {
                        bits += bitsOfType;
                    }
                }

                if (bits > MaxFtSyncedBits)
                {
                    observed = false;
                    facts.state = "partial";
                }

                facts.expressionParametersObserved = observed;
                facts.sourceSyncedParameterBits = observed ? (int)bits : 0;
            }

            internal FtFacts Finish()
            {
                facts.components = Cut(componentNames, 256, MaxFtComponents, name => true);
                facts.parameters = Cut(parameterNames, 256, MaxFtParameters, FtParameterName);
                if (facts.truncated && facts.state != "no_avatar")
                {
                    facts.state = "partial";
                }

                return facts;
            }

            // The names that pass `keep`, sorted by ordinal comparison, those
            // of plain text up to `maxLength`, at most `max`; any left out
            // marks the facts truncated.
            private List<string> Cut(IEnumerable<string> names, int maxLength, int max, Func<string, bool> keep)
            {
                var sorted = new List<string>();
                foreach (var name in names)
                {
                    if (keep(name))
                    {
                        sorted.Add(name);
                    }
                }

                sorted.Sort(StringComparer.Ordinal);
                var kept = new List<string>();
                foreach (var name in sorted)
                {
                    if (!FtText(name, maxLength) || kept.Count == max)
                    {
                        facts.truncated = true;
                        continue;
                    }

                    kept.Add(name);
                }

                return kept;
            }
        }

        // The Modular Avatar package's root namespace: the parent of the
        // namespace its components live in.
        internal static string ModularAvatarRoot()
        {
            var ns = typeof(nadena.dev.modular_avatar.core.ModularAvatarMergeArmature).Namespace ?? "";
            var dot = ns.LastIndexOf('.');
            return dot < 0 ? ns : ns.Substring(0, dot);
        }

        // Whether a menu path may be a creator's patch command: a "/" and no
        // empty segment, at most 400 characters, no control character or
        // shortcut marker, and not under a native menu root.
        internal static bool FtMenuPathOffered(string path)
        {
            if (string.IsNullOrEmpty(path) || path.Length > 400 || path.IndexOf('/') < 0 ||
                path.IndexOfAny(new[] { '%', '#', '&' }) >= 0 || path.Contains(" _"))
            {
                return false;
            }

            foreach (var c in path)
            {
                if (char.IsControl(c))
                {
                    return false;
                }
            }

            var segments = path.Split('/');
            foreach (var segment in segments)
            {
                if (segment.Length == 0)
                {
                    return false;
                }
            }

            return Array.IndexOf(NativeMenuRoots, segments[0]) < 0;
        }

        // Lowercase hexadecimal SHA-256 of source id, script path and menu
        // path joined by line feeds.
        internal static string FtMenuId(string sourceId, string scriptPath, string menuPath)
        {
            return BridgeCommandProcessor.Sha256Hex(Encoding.UTF8.GetBytes(sourceId + "\n" + scriptPath + "\n" + menuPath));
        }

        // A method that carries a menu item: its path and whether it is the
        // validating half.
        internal struct FtMenuMethod
        {
            public MethodInfo Method;
            public string Path;
        }

        // Every non-validating menu item of `types` with a non-empty path.
        internal static List<FtMenuMethod> FtMenuMethods(IEnumerable<Type> types)
        {
            var found = new List<FtMenuMethod>();
            const BindingFlags all = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static |
                                     BindingFlags.Instance | BindingFlags.DeclaredOnly;
            foreach (var type in types)
            {
                MethodInfo[] methods;
                try
                {
                    methods = type.GetMethods(all);
                }
                catch (Exception)
                {
                    continue;
                }

                foreach (var method in methods)
                {
                    foreach (MenuItem item in method.GetCustomAttributes(typeof(MenuItem), false))
                    {
                        if (!item.validate && !string.IsNullOrEmpty(item.menuItem))
                        {
                            found.Add(new FtMenuMethod { Method = method, Path = item.menuItem });
                        }
                    }
                }
            }

            return found;
        }

        // The candidate creator menus of the sources: menus registered once in
        // the whole editor, static, declared by the class of one of a source's
        // scripts, with an acceptable path and at most a MenuCommand
        // parameter; a path offered twice is dropped; sorted by id.
        internal static List<FtMenu> DiscoverFtMenus(List<FtMenuMethod> allMenus, IList<Source> sources,
                                                     Func<string, Type> classOfScript)
        {
            var registrations = new Dictionary<string, int>(StringComparer.Ordinal);
            foreach (var menu in allMenus)
            {
                int n;
                registrations.TryGetValue(menu.Path, out n);
                registrations[menu.Path] = n + 1;
            }

            var candidates = new List<FtMenu>();
            foreach (var source in sources ?? new List<Source>())
            {
                if (source == null || !FtText(source.sourceId, 100) || source.assetPaths == null)
                {
                    continue;
                }

                var seen = new HashSet<string>(StringComparer.Ordinal);
                foreach (var path in source.assetPaths)
                {
                    if (path == null || !seen.Add(path) || !path.EndsWith(".cs", StringComparison.OrdinalIgnoreCase) ||
                        !SafeAssetPath(path) || !FtText(path, 1024))
                    {
                        continue;
                    }

                    var type = classOfScript(path);
                    if (type == null)
                    {
                        continue;
                    }

                    foreach (var menu in allMenus)
                    {
                        if (registrations[menu.Path] != 1 || !menu.Method.IsStatic || menu.Method.DeclaringType != type ||
                            !FtMenuPathOffered(menu.Path) || !FtMenuParameters(menu.Method))
                        {
                            continue;
                        }

                        candidates.Add(new FtMenu
                        {
                            id = FtMenuId(source.sourceId, path, menu.Path), sourceId = source.sourceId, scriptPath = path,
                            menuPath = menu.Path
                        });
                    }
                }
            }

            var offered = new Dictionary<string, int>(StringComparer.Ordinal);
            foreach (var c in candidates)
            {
                int n;
                offered.TryGetValue(c.menuPath, out n);
                offered[c.menuPath] = n + 1;
            }

            candidates.RemoveAll(c => offered[c.menuPath] > 1);
            candidates.Sort((a, b) => string.CompareOrdinal(a.id, b.id));
            return candidates;
        }

        private static bool FtMenuParameters(MethodInfo method)
        {
            var parameters = method.GetParameters();
            return parameters.Length == 0 || (parameters.Length == 1 && parameters[0].ParameterType == typeof(MenuCommand));
        }

        // UTC now as the facts and the marker write it: seven fractional digits and "Z".
        internal static string FtNow()
        {
            return DateTime.UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss.fffffff'Z'", CultureInfo.InvariantCulture);
        }
    }
}
