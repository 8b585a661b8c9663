using System;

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
