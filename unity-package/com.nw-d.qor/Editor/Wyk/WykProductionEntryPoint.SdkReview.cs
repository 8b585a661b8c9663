using System;
using System.Collections;
using System.Collections.Generic;
using System.Reflection;
using UnityEngine;

namespace Qor.Editor.Bridge
{
    // The VRChat SDK's own avatar checks and performance estimate, read in
    // batch mode from a hidden control panel, and the SDK's auto-fixes for
    // the items the user chose by their exact words. The SDK is reached only
    // by reflection, so the package compiles and runs without it; a review
    // never throws.
    internal static partial class WykProductionEntryPoint
    {
        internal const int MaxSdkIssues = 64;
        internal const int MaxSdkFixes = 16;
        internal const int MaxSdkText = 600;
        internal const string SdkChecksMissing = "This VRChat SDK does not offer its Avatar checks.";
        internal const string SdkDescriptorMissing = "The Avatar has no VRChat Avatar descriptor.";

        [Serializable]
        internal sealed class SdkIssue
        {
            public string level = "";
            public string text = "";
            public bool canFix;
        }

        [Serializable]
        internal sealed class SdkStat
        {
            public string category = "";
            public string rating = "";
            public string text = "";
        }

        [Serializable]
        internal sealed class SdkReview
        {
            public string state = "not_run";
            public string platform = "";
            public string overall = "";
            public List<SdkIssue> issues = new List<SdkIssue>();
            public List<SdkStat> stats = new List<SdkStat>();
            public string detail = "";
        }

        // Carriage returns removed, surrounding white space trimmed, cut to
        // 599 characters and "…" past 600.
        internal static string BoundedText(string text)
        {
            var bounded = (text ?? "").Replace("\r", "").Trim();
            return bounded.Length > MaxSdkText ? bounded.Substring(0, MaxSdkText - 1) + "\u2026" : bounded;
        }

        // The chosen fixes without empty entries and repeats: 1 to 16 texts of
        // at most 600 characters, else the request is invalid.
        internal static List<string> WantedSdkFixes(IList<string> requested)
        {
            var wanted = new List<string>();
            foreach (var text in requested ?? new List<string>())
            {
                if (!string.IsNullOrEmpty(text) && !wanted.Contains(text))
                {
                    wanted.Add(text);
                }
            }

            foreach (var text in wanted)
            {
                if (text.Length > MaxSdkText)
                {
                    throw new InvalidOperationException("The SDK fix request is invalid.");
                }
            }

            if (wanted.Count == 0 || wanted.Count > MaxSdkFixes)
            {
                throw new InvalidOperationException("The SDK fix request is invalid.");
            }

            return wanted;
        }

        // The warning of wanted fixes the SDK no longer offers.
        internal static string FixUnavailableMessage(int count)
        {
            return count + " chosen items no longer offer an SDK fix.";
        }

        internal const string FixUnavailableCode = "wyk.sdk.fix_unavailable";
        internal const string FixFailedCode = "wyk.sdk.fix_failed";

        // What one run of the chosen fixes did: the texts applied, and the
        // warnings (code and message) for failed and vanished ones.
        internal sealed class SdkFixOutcome
        {
            public readonly List<string> Applied = new List<string>();
            public readonly List<KeyValuePair<string, string>> Warnings = new List<KeyValuePair<string, string>>();
        }

        // Runs the SDK's auto-fix of every collected issue whose bounded text
        // is wanted and not yet applied. `review` runs one review and passes
        // each listed issue (level, bounded text, auto-fix or null) to the
        // callback it is given. Nothing to save when Applied stays empty.
        internal static SdkFixOutcome RunSdkFixes(IList<string> wanted, Action<Action<string, string, Action>> review)
        {
            var outcome = new SdkFixOutcome();
            var failures = new List<string>();
            var failed = new HashSet<string>(StringComparer.Ordinal);
            review((level, text, fix) =>
            {
                if (fix == null || !wanted.Contains(text) || outcome.Applied.Contains(text))
                {
                    return;
                }

                try
                {
                    fix();
                    outcome.Applied.Add(text);
                }
                catch (Exception e)
                {
                    failed.Add(text);
                    failures.Add(BoundedText(text) + ": " + Innermost(e).Message);
                }
            });
            var vanished = 0;
            foreach (var text in wanted)
            {
                if (!outcome.Applied.Contains(text) && !failed.Contains(text))
                {
                    vanished++;
                }
            }

            if (vanished > 0)
            {
                outcome.Warnings.Add(new KeyValuePair<string, string>(FixUnavailableCode, FixUnavailableMessage(vanished)));
            }

            for (var i = 0; i < failures.Count && i < MaxSdkFixes; i++)
            {
                outcome.Warnings.Add(new KeyValuePair<string, string>(FixFailedCode, failures[i]));
            }

            return outcome;
        }

        // Adds one issue of the panel's lists: blank ones skipped, the text
        // bounded, a level and text already listed skipped, at most 64. True
        // when it was listed (and so passed on to a fix callback).
        internal static bool AddSdkIssue(SdkReview review, string level, string text, bool canFix)
        {
            if (string.IsNullOrEmpty(text) || text.Trim().Length == 0)
            {
                return false;
            }

            var bounded = BoundedText(text);
            foreach (var issue in review.issues)
            {
                if (issue.level == level && issue.text == bounded)
                {
                    return false;
                }
            }

            if (review.issues.Count >= MaxSdkIssues)
            {
                return false;
            }

            review.issues.Add(new SdkIssue { level = level, text = bounded, canFix = canFix });
            return true;
        }

        // A type of the SDK by its full name in the loaded assemblies, else by
        // its simple name in assemblies whose name begins with "VRC".
        internal static Type SdkType(string fullName)
        {
            var assemblies = AppDomain.CurrentDomain.GetAssemblies();
            foreach (var assembly in assemblies)
            {
                var type = assembly.GetType(fullName, false);
                if (type != null)
                {
                    return type;
                }
            }

            var simple = fullName.Substring(fullName.LastIndexOf('.') + 1);
            foreach (var assembly in assemblies)
            {
                if (!assembly.GetName().Name.StartsWith("VRC", StringComparison.Ordinal))
                {
                    continue;
                }

                Type[] types;
                try
                {
                    types = assembly.GetTypes();
                }
                catch (ReflectionTypeLoadException e)
                {
                    types = e.Types;
                }

                foreach (var type in types)
                {
                    if (type != null && type.Name == simple)
                    {
                        return type;
                    }
                }
            }

            return null;
        }

        // The SDK review of `avatar`; `fix` receives every listed issue with
        // its auto-fix action (or null) as it is collected.
        internal static SdkReview ReviewWithSdk(GameObject avatar, Action<string, string, Action> fix)
        {
            var review = new SdkReview();
            if (avatar == null)
            {
                return review;
            }

            try
            {
                EstimatePerformance(avatar, review);
            }
            catch (Exception e)
            {
                review.stats.Clear();
                review.detail = BoundedText("Performance: " + Innermost(e).Message);
            }

            var panelType = SdkType("VRCSdkControlPanel");
            var builderType = SdkType("VRC.SDK3A.Editor.VRCSdkControlPanelAvatarBuilder");
            var descriptorType = SdkType("VRC.SDKBase.VRC_AvatarDescriptor");
            var check = builderType == null ? null : builderType.GetMethod("OnGUIAvatarCheck", AnyInstance);
            var descriptor = descriptorType == null ? null : avatar.GetComponent(descriptorType);
            if (panelType == null || check == null || descriptor == null)
            {
                review.state = "unavailable";
                review.detail = panelType != null && check != null && descriptorType != null ? SdkDescriptorMissing : SdkChecksMissing;
                return review;
            }

            ScriptableObject panel = null;
            try
            {
                panel = ScriptableObject.CreateInstance(panelType);
                panel.hideFlags = HideFlags.HideAndDontSave;
                var builder = Activator.CreateInstance(builderType);
                Call(builderType, builder, "RegisterBuilder", panel);
                Call(panelType, panel, "ResetIssues");
                review.state = "checked";
                try
                {
                    check.Invoke(builder, new object[] { descriptor });
                }
                catch (Exception e)
                {
                    review.state = "partial";
                    review.detail = BoundedText(Innermost(e).Message);
                }

                foreach (var list in new[] { new[] { "GUIErrors", "error" }, new[] { "GUIWarnings", "warning" }, new[] { "GUIInfos", "info" } })
                {
                    CollectPanelIssues(review, panelType.GetField(list[0], AnyInstance).GetValue(panel) as IDictionary, list[1], fix);
                }
            }
            catch (Exception e)
            {
                review.state = "unavailable";
                review.issues.Clear();
                review.detail = BoundedText(Innermost(e).Message);
            }
            finally
            {
                if (panel != null)
                {
                    UnityEngine.Object.DestroyImmediate(panel);
                }
            }

            return review;
        }

        // The SDK's performance estimate for the project's build target:
        // the platform, the overall rating and one stat per rated category.
        // No estimate when the SDK lacks a part of it.
        private static void EstimatePerformance(GameObject avatar, SdkReview review)
        {
            var statsType = SdkType("VRC.SDKBase.Validation.Performance.Stats.AvatarPerformanceStats");
            var performanceType = SdkType("VRC.SDKBase.Validation.Performance.AvatarPerformance");
            var categoryType = SdkType("VRC.SDKBase.Validation.Performance.AvatarPerformanceCategory");
            if (statsType == null || performanceType == null || categoryType == null)
            {
                return;
            }

            const BindingFlags anyStatic = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static;
            var helpers = SdkType("VRC.SDKBase.Editor.Validation.ValidationEditorHelpers");
            var isMobile = helpers == null ? null : helpers.GetMethod("IsMobilePlatform", anyStatic, null, Type.EmptyTypes, null);
            var mobile = isMobile != null && Equals(isMobile.Invoke(null, null), true);
            var stats = Activator.CreateInstance(statsType, mobile);
            var calculate = performanceType.GetMethod("CalculatePerformanceStats", anyStatic);
            var rating = statsType.GetMethod("GetPerformanceRatingForCategory", AnyInstance);
            if (calculate == null || rating == null)
            {
                return;
            }

            calculate.Invoke(null, new object[] { avatar.name, avatar, stats, mobile });
            review.platform = mobile ? "android" : "pc";
            var display = SdkType("VRC.SDKBase.Validation.Performance.SDKPerformanceDisplay");
            var describe = display == null ? null : display.GetMethod("GetSDKPerformanceInfoText", anyStatic);
            foreach (var category in Enum.GetValues(categoryType))
            {
                var name = category.ToString();
                if (name == "None" || name == "AvatarPerformanceCategoryCount")
                {
                    continue;
                }

                var rated = rating.Invoke(stats, new[] { category });
                var ratingName = rated == null ? "None" : rated.ToString();
                if (name == "Overall")
                {
                    review.overall = ratingName;
                    continue;
                }

                if (ratingName == "None")
                {
                    continue;
                }

                var text = "";
                if (describe != null && describe.GetParameters().Length >= 3)
                {
                    var arguments = new object[describe.GetParameters().Length];
                    arguments[0] = stats;
                    arguments[1] = category;
                    describe.Invoke(null, arguments);
                    text = BoundedText(arguments[2] as string);
                }

                review.stats.Add(new SdkStat { category = name, rating = ratingName, text = text });
            }
        }

        private const BindingFlags AnyInstance = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance;

        private static void Call(Type type, object target, string name, params object[] args)
        {
            var method = type.GetMethod(name, AnyInstance | BindingFlags.Static);
            if (method == null)
            {
                throw new MissingMethodException(type.Name, name);
            }

            method.Invoke(target, args);
        }

        private static void CollectPanelIssues(SdkReview review, IDictionary lists, string level, Action<string, string, Action> fix)
        {
            if (lists == null)
            {
                return;
            }

            foreach (var value in lists.Values)
            {
                var issues = value as IEnumerable;
                if (issues == null)
                {
                    continue;
                }

                foreach (var issue in issues)
                {
                    if (issue == null)
                    {
                        continue;
                    }

                    var type = issue.GetType();
                    var textField = type.GetField("issueText", AnyInstance);
                    var fixField = type.GetField("fixThisIssue", AnyInstance);
                    var text = textField == null ? null : textField.GetValue(issue) as string;
                    var action = fixField == null ? null : fixField.GetValue(issue) as Delegate;
                    var run = action == null ? (Action)null : () => action.DynamicInvoke();
                    if (AddSdkIssue(review, level, text, action != null) && fix != null)
                    {
                        fix(level, BoundedText(text), run);
                    }
                }
            }
        }

        // The innermost exception with reflection and aggregate wrappers removed.
        internal static Exception Innermost(Exception e)
        {
            while (e != null && e.InnerException != null &&
                   (e is TargetInvocationException || e is AggregateException))
            {
                e = e.InnerException;
            }

            var aggregate = e as AggregateException;
            return aggregate != null && aggregate.InnerExceptions.Count > 0 ? Innermost(aggregate.InnerExceptions[0]) : e;
        }
    }
}
