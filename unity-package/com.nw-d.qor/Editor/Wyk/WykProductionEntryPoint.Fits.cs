using System;
using System.Collections.Generic;
using System.Globalization;
using UnityEngine;

namespace Qor.Editor.Bridge
{
    // Garment fits: whether an object moved since its baseline, compared in
    // double precision so that the smallest angle counted still shows.
    internal static partial class WykProductionEntryPoint
    {
        internal const double FitDistanceThreshold = 0.0001;
        internal const double FitAngleThresholdDegrees = 0.01;

        // Moved: position or scale farther than the distance threshold, or
        // rotation turned by more than the angle threshold.
        internal static bool FitMoved(double[] position, double[] basePosition, double[] rotation, double[] baseRotation,
            double[] scale, double[] baseScale)
        {
            return Distance(position, basePosition) > FitDistanceThreshold || Distance(scale, baseScale) > FitDistanceThreshold ||
                   RotationAngleDegrees(baseRotation, rotation) > FitAngleThresholdDegrees;
        }

        // The path of `node` below `root`: the names from just below the
        // root down, "/" between them; a name that several siblings share
        // carries "#" and the object's 1-based place among them.
        internal static string TransformPath<T>(T root, T node, Func<T, string> nameOf, Func<T, T> parentOf,
            Func<T, IList<T>> childrenOf) where T : class
        {
            var segments = new List<string>();
            for (var current = node; current != null && current != root; current = parentOf(current))
            {
                var parent = parentOf(current);
                var name = nameOf(current);
                if (parent == null)
                {
                    return null;
                }

                int place = 0, same = 0;
                foreach (var sibling in childrenOf(parent))
                {
                    if (nameOf(sibling) != name)
                    {
                        continue;
                    }

                    same++;
                    if (sibling == current)
                    {
                        place = same;
                    }
                }

                segments.Insert(0, same > 1 ? name + "#" + place.ToString(CultureInfo.InvariantCulture) : name);
            }

            return string.Join("/", segments.ToArray());
        }

        internal static string TransformPath(Transform root, Transform node)
        {
            return TransformPath(root, node, NameOf, t => t.parent, ChildrenOf);
        }

        internal static Transform FindByPath(Transform root, string path)
        {
            return FindByPath(root, path, NameOf, ChildrenOf);
        }

        private static string NameOf(Transform node)
        {
            return node.gameObject.name;
        }

        private static IList<Transform> ChildrenOf(Transform node)
        {
            var children = new List<Transform>(node.childCount);
            for (var i = 0; i < node.childCount; i++)
            {
                children.Add(node.GetChild(i));
            }

            return children;
        }

        // The object a path names below `root`, or none.
        internal static T FindByPath<T>(T root, string path, Func<T, string> nameOf, Func<T, IList<T>> childrenOf)
            where T : class
        {
            if (string.IsNullOrEmpty(path))
            {
                return root;
            }

            var current = root;
            foreach (var segment in path.Split('/'))
            {
                var name = segment;
                var place = 1;
                var indexed = false;
                var hash = segment.LastIndexOf('#');
                if (hash >= 0 && hash < segment.Length - 1 && AllDigits(segment.Substring(hash + 1)))
                {
                    int parsed;
                    if (int.TryParse(segment.Substring(hash + 1), NumberStyles.None, CultureInfo.InvariantCulture, out parsed))
                    {
                        name = segment.Substring(0, hash);
                        place = parsed;
                        indexed = true;
                    }
                }

                T found = null;
                var seen = 0;
                foreach (var child in childrenOf(current))
                {
                    if (nameOf(child) == name && ++seen == place)
                    {
                        found = child;
                        break;
                    }
                }

                if (found == null && indexed)
                {
                    foreach (var child in childrenOf(current))
                    {
                        if (nameOf(child) == segment)
                        {
                            found = child;
                            break;
                        }
                    }
                }

                if (found == null)
                {
                    return null;
                }

                current = found;
            }

            return current;
        }

        private static bool AllDigits(string text)
        {
            foreach (var c in text)
            {
                if (c < '0' || c > '9')
                {
                    return false;
                }
            }

            return true;
        }

        internal static double Distance(double[] a, double[] b)
        {
            var dx = a[0] - b[0];
            var dy = a[1] - b[1];
            var dz = a[2] - b[2];
            return Math.Sqrt(dx * dx + dy * dy + dz * dz);
        }

        // The angle of the rotation from `a` to `b` (x, y, z, w), in degrees:
        // 2·atan2(|v|, |w|) of conj(a)·b, the same rotation either way the
        // quaternion is signed.
        internal static double RotationAngleDegrees(double[] a, double[] b)
        {
            double ax = -a[0], ay = -a[1], az = -a[2], aw = a[3];
            double bx = b[0], by = b[1], bz = b[2], bw = b[3];
            var w = aw * bw - ax * bx - ay * by - az * bz;
            var x = aw * bx + ax * bw + ay * bz - az * by;
            var y = aw * by - ax * bz + ay * bw + az * bx;
            var z = aw * bz + ax * by - ay * bx + az * bw;
            var v = Math.Sqrt(x * x + y * y + z * z);
            return 2 * Math.Atan2(v, Math.Abs(w)) * 180 / Math.PI;
        }
    }
}
