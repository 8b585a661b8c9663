using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using UnityEngine;
using UnityEngine.SceneManagement;

namespace Qor.Editor.Bridge
{
    // Garment fits: the local placements of a bound outfit and everything
    // below it, addressed by path under the instance root; the baseline
    // recorded after each assembly, the changes since (compared in double
    // precision so that the smallest angle counted still shows), saved fits
    // applied again, and the change report written when the work scene is
    // saved.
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

        internal const string FitBaselineFile = ".qor/wyk-fit-baseline.json";
        internal const string FitChangesFile = ".qor/bridge/wyk-fit-changes.json";

        [Serializable]
        internal sealed class FitVec3
        {
            public float x;
            public float y;
            public float z;
        }

        [Serializable]
        internal sealed class FitQuat
        {
            public float x;
            public float y;
            public float z;
            public float w = 1f;
        }

        [Serializable]
        internal sealed class FitObject
        {
            public string path = "";
            public FitVec3 localPosition = new FitVec3();
            public FitQuat localRotation = new FitQuat();
            public FitVec3 localScale = new FitVec3 { x = 1f, y = 1f, z = 1f };
        }

        [Serializable]
        internal sealed class FitObjects
        {
            public List<FitObject> objects = null;
        }

        [Serializable]
        internal sealed class FitChangeEntry
        {
            public string sourceId = "";
            public List<FitObject> moved = new List<FitObject>();
            public List<string> missing = new List<string>();
        }

        [Serializable]
        internal sealed class FitSkipEntry
        {
            public string sourceId = "";
            public List<string> paths = new List<string>();
        }

        [Serializable]
        internal sealed class BaselineGarment
        {
            public string sourceId = "";
            public string ownerKey = "";
            public List<FitObject> objects = new List<FitObject>();
        }

        [Serializable]
        internal sealed class FitBaseline
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public List<BaselineGarment> garments = null;
        }

        [Serializable]
        internal sealed class FitChangesReport
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public string writtenAt = "";
            public List<FitChangeEntry> fitChanges = new List<FitChangeEntry>();
        }

        private static FitObject FitOf(Transform root, Transform node)
        {
            var p = node.localPosition;
            var r = node.localRotation;
            var s = node.localScale;
            return new FitObject
            {
                path = TransformPath(root, node), localPosition = new FitVec3 { x = p.x, y = p.y, z = p.z },
                localRotation = new FitQuat { x = r.x, y = r.y, z = r.z, w = r.w }, localScale = new FitVec3 { x = s.x, y = s.y, z = s.z }
            };
        }

        // The garment's objects: the root (path ""), then every descendant
        // depth first, parent before children, children in order.
        internal static List<FitObject> CollectObjects(Transform root)
        {
            var objects = new List<FitObject>();
            foreach (var node in root.GetComponentsInChildren<Transform>(true))
            {
                objects.Add(FitOf(root, node));
            }

            return objects;
        }

        // Sets each resolved object's local placement from its entry; the
        // paths that resolve to nothing are returned, never thrown.
        internal static List<string> ApplyFitObjects(Transform root, List<FitObject> objects)
        {
            var skipped = new List<string>();
            foreach (var entry in objects ?? new List<FitObject>())
            {
                var target = entry == null ? null : FindByPath(root, entry.path);
                if (target == null)
                {
                    skipped.Add(entry == null ? "" : entry.path);
                    continue;
                }

                var p = entry.localPosition ?? new FitVec3();
                var r = entry.localRotation ?? new FitQuat();
                var s = entry.localScale ?? new FitVec3 { x = 1f, y = 1f, z = 1f };
                target.localPosition = new Vector3(p.x, p.y, p.z);
                target.localRotation = new Quaternion(r.x, r.y, r.z, r.w);
                target.localScale = new Vector3(s.x, s.y, s.z);
            }

            return skipped;
        }

        // What moved or vanished below `root` since the baseline; null when
        // nothing did.
        internal static FitChangeEntry CompareFitObjects(string sourceId, List<FitObject> baseline, Transform root)
        {
            var change = new FitChangeEntry { sourceId = sourceId };
            foreach (var entry in baseline ?? new List<FitObject>())
            {
                var node = root == null || entry == null ? null : FindByPath(root, entry.path);
                if (node == null)
                {
                    change.missing.Add(entry == null ? "" : entry.path);
                    continue;
                }

                var now = FitOf(root, node);
                now.path = entry.path;
                if (FitMoved(Vec(now.localPosition), Vec(entry.localPosition), Quat(now.localRotation), Quat(entry.localRotation),
                             Vec(now.localScale), Vec(entry.localScale)))
                {
                    change.moved.Add(now);
                }
            }

            return change.moved.Count == 0 && change.missing.Count == 0 ? null : change;
        }

        private static double[] Vec(FitVec3 v)
        {
            return v == null ? new double[3] : new double[] { v.x, v.y, v.z };
        }

        private static double[] Quat(FitQuat q)
        {
            return q == null ? new double[] { 0, 0, 0, 1 } : new double[] { q.x, q.y, q.z, q.w };
        }

        // The run's baseline, or null when it is missing, unreadable, of
        // another run or without a garment list.
        internal static FitBaseline ReadFitBaseline(string projectRoot, string runId)
        {
            try
            {
                var path = Path.Combine(projectRoot, FitBaselineFile);
                var baseline = File.Exists(path) ? JsonUtility.FromJson<FitBaseline>(File.ReadAllText(path, Encoding.UTF8)) : null;
                return baseline != null && baseline.runId == runId && baseline.garments != null ? baseline : null;
            }
            catch (Exception)
            {
                return null;
            }
        }

        // The changes of every garment still in the scene against the run's
        // baseline; none without one.
        internal static List<FitChangeEntry> DetectFitChanges(Owners owners, string runId)
        {
            var changes = new List<FitChangeEntry>();
            var baseline = ReadFitBaseline(BridgeCommandProcessor.ProjectRoot(), runId);
            if (baseline == null)
            {
                return changes;
            }

            foreach (var garment in baseline.garments)
            {
                var owner = garment == null ? null : OwnerOf(owners, garment.ownerKey);
                var instance = owner == null ? null : FindOwned(owner.globalObjectId);
                if (instance == null)
                {
                    continue;
                }

                var change = CompareFitObjects(garment.sourceId, garment.objects, instance.transform);
                if (change != null)
                {
                    changes.Add(change);
                }
            }

            return changes;
        }

        // After an assembly: the baseline of every owned garment of the
        // active avatar; a recipe apply keeps the old garments it did not
        // write. Any pending change report goes.
        internal static void CaptureFitBaseline(Owners owners, Request request)
        {
            var projectRoot = BridgeCommandProcessor.ProjectRoot();
            var garments = new List<BaselineGarment>();
            var prefix = ScopedKey(owners, "outfit-");
            foreach (var owner in owners.objects)
            {
                if (!owner.key.StartsWith(prefix, StringComparison.Ordinal))
                {
                    continue;
                }

                var source = OwnedSource(owners, owner.key, request.sources);
                var instance = FindOwned(owner.globalObjectId);
                if (instance != null)
                {
                    garments.Add(new BaselineGarment { sourceId = source.sourceId, ownerKey = owner.key, objects = CollectObjects(instance.transform) });
                }
            }

            var old = request.applyTarget != null ? ReadFitBaseline(projectRoot, request.runId) : null;
            var kept = new List<BaselineGarment>();
            if (old != null)
            {
                foreach (var garment in old.garments)
                {
                    if (garment != null && !garments.Exists(g => g.sourceId == garment.sourceId))
                    {
                        kept.Add(garment);
                    }
                }
            }

            kept.AddRange(garments);
            AtomicWrite(Path.Combine(projectRoot, FitBaselineFile),
                        JsonUtility.ToJson(new FitBaseline { runId = request.runId, garments = kept }, true));
            var report = Path.Combine(projectRoot, FitChangesFile);
            if (File.Exists(report))
            {
                File.Delete(report);
            }
        }

        // The scene-save hook of an interactive editor: saving the work scene
        // of a bound run with a baseline writes the change report, changes
        // or not. It never interrupts the save.
        internal static void OnWorkSceneSaved(Scene scene)
        {
            try
            {
                if (scene.path != WorkScene)
                {
                    return;
                }

                var projectRoot = BridgeCommandProcessor.ProjectRoot();
                var marker = ReadRunMarker(projectRoot);
                var owners = marker == null ? null : ReadOwners(projectRoot);
                if (owners == null)
                {
                    return;
                }

                var runId = marker.Trim();
                if (ReadFitBaseline(projectRoot, runId) == null)
                {
                    return;
                }

                var report = new FitChangesReport
                {
                    runId = runId, writtenAt = FtNow(), fitChanges = DetectFitChanges(owners, runId)
                };
                AtomicWrite(Path.Combine(projectRoot, FitChangesFile), JsonUtility.ToJson(report, true));
            }
            catch (Exception e)
            {
                Debug.LogWarning("[QOR] fit change report failed: " + e.GetType().Name + ": " + e.Message);
            }
        }
    }
}
