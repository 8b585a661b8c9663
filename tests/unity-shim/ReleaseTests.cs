// Tests of the release, SDK review and face-tracking scripts' pure parts
// (work project only).
using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using System.Threading.Tasks;
using Qor.Editor.Bridge;
using UnityEditor;
using W = Qor.Editor.Bridge.WykProductionEntryPoint;

namespace Qor.Editor.Tests
{
    // Exceptions named as the SDK names its own.
    internal sealed class ValidationException : Exception
    {
        public ValidationException(string message, List<string> errors) : base(message)
        {
            Errors = errors;
        }

        public List<string> Errors { get; private set; }
    }

    internal sealed class OwnershipException : Exception
    {
        public OwnershipException(string message) : base(message)
        {
        }
    }

    internal sealed class CopyrightOwnershipAgreementException : Exception
    {
        public CopyrightOwnershipAgreementException(string message) : base(message)
        {
        }
    }

    internal sealed class BuildBlockedException : Exception
    {
        public BuildBlockedException(string message) : base(message)
        {
        }
    }

    internal sealed class BuilderException : Exception
    {
        public BuilderException(string message) : base(message)
        {
        }
    }

    internal sealed class UploadException : Exception
    {
        public UploadException(string message) : base(message)
        {
        }
    }

    internal sealed class ApiErrorException : Exception
    {
        public ApiErrorException(string message) : base(message)
        {
        }
    }

    // Creator scripts as the sources would import them.
    internal static class CreatorScript
    {
        [MenuItem("Tools/Creator/Apply FT")]
        private static void Apply()
        {
        }

        [MenuItem("Tools/Creator/Apply FT", true)]
        private static bool ApplyValidate()
        {
            return true;
        }

        [MenuItem("Tools/Creator/With Command")]
        private static void WithCommand(MenuCommand command)
        {
        }

        [MenuItem("GameObject/X")]
        private static void UnderNativeRoot()
        {
        }

        [MenuItem("VRChat SDK/Fix")]
        private static void UnderTheSdk()
        {
        }

        [MenuItem("Tools/Creator/Go %g")]
        private static void WithShortcut()
        {
        }

        [MenuItem("Tools/Creator/Go _g")]
        private static void WithPlainShortcut()
        {
        }

        [MenuItem("Tools//Empty")]
        private static void EmptySegment()
        {
        }

        [MenuItem("NoSlash")]
        private static void NoSlash()
        {
        }

        [MenuItem("Tools/Creator/Two Arguments")]
        private static void TwoArguments(MenuCommand a, MenuCommand b)
        {
        }

        [MenuItem("Tools/Creator/Number")]
        private static void NumberArgument(int a)
        {
        }

        [MenuItem("Tools/Shared")]
        private static void Shared()
        {
        }
    }

    internal sealed class CreatorInstance
    {
        [MenuItem("Tools/Creator/Instance")]
        private void Instance()
        {
        }
    }

    internal static class OtherPackage
    {
        [MenuItem("Tools/Shared")]
        private static void Shared()
        {
        }
    }

    internal static class SharedScript
    {
        [MenuItem("Tools/Both/Apply")]
        private static void Apply()
        {
        }
    }

    internal static partial class Program
    {
        private static void ReleaseRules()
        {
            // Upload exceptions by the innermost type name.
            var cases = new[]
            {
                new object[] { new OwnershipException("You must AGREE to the terms"), "agreement_declined" },
                new object[] { new OwnershipException("not yours"), "ownership" },
                new object[] { new CopyrightOwnershipAgreementException("x"), "agreement_declined" },
                new object[] { new BuildBlockedException("No Permission to publish"), "no_publish_permission" },
                new object[] { new BuildBlockedException("blocked"), "build_blocked" },
                new object[] { new BuilderException("x"), "build" },
                new object[] { new UploadException("Missing THUMBNAIL image"), "thumbnail_missing" },
                new object[] { new UploadException("network"), "upload" },
                new object[] { new ApiErrorException("thumbnail"), "thumbnail_missing" },
                new object[] { new TaskCanceledException("x"), "cancelled" },
                new object[] { new OperationCanceledException("x"), "cancelled" },
                new object[] { new InvalidOperationException("agree permission thumbnail"), "unknown" },
                new object[] { new TargetInvocationException(new AggregateException(new BuilderException("deep"))), "build" },
            };
            foreach (var c in cases)
            {
                var e = (Exception)c[0];
                Equal("upload exception " + e.GetType().Name + " '" + e.Message + "'", c[1], W.ClassifyUploadException(e, new List<string>()));
            }

            var texts = new List<string> { "" };
            for (var i = 0; i < 40; i++)
            {
                texts.Add("error " + i);
            }

            var errors = new List<string>();
            Equal("validation", "validation", W.ClassifyUploadException(new ValidationException("v", texts), errors));
            Equal("validation errors kept", 32, errors.Count);
            Equal("validation first error", "error 0", errors[0]);
            Equal("innermost message", "deep", W.Innermost(new TargetInvocationException(new AggregateException(new BuilderException("deep")))).Message);

            // Thumbnails of a first upload.
            var root = Path.Combine(Scratch, Guid.NewGuid().ToString("N"));
            var previews = Path.Combine(Path.Combine(Path.Combine(root, ".qor"), "previews"), "c1");
            Directory.CreateDirectory(previews);
            File.WriteAllText(Path.Combine(previews, "front.png"), "png");
            File.WriteAllText(Path.Combine(Path.Combine(root, ".qor"), "x.png"), "png");
            foreach (var pair in new[]
                     {
                         new object[] { ".qor/previews/c1/front.png", true }, new object[] { ".qor/previews/../x.png", false },
                         new object[] { ".qor/previews/c1/missing.png", false }, new object[] { "", false },
                         new object[] { ".QOR/previews/c1/front.png", false }, new object[] { "Assets/front.png", false },
                         new object[] { ".qor/previews/c1/..front.png", false }
                     })
            {
                Equal("thumbnail " + pair[0], pair[1], W.ThumbnailUsable(root, (string)pair[0]));
            }

            SessionHandoffRules(root);
            UploadRequestRules();
            UploadObserver(root);
            Equal("upload without the SDK", "InvalidOperationException: The VRChat SDK's builder is not available in this project.",
                  Outcome(() => W.RequireUploadSdk().Count.ToString()));
            Equal("waiting stages", "sdk_panel/sign_in", W.WaitingStage(false) + "/" + W.WaitingStage(true));
            Equal("upload fractions", "0/0.5/1/0", string.Join("/", new[] { W.UploadFraction(-0.5f), W.UploadFraction(0.5f), W.UploadFraction(1.5f), W.UploadFraction(float.NaN) }
                                                                 .Select(f => f.ToString(CultureInfo.InvariantCulture)).ToArray()));
            Equal("turntable id of 161", "InvalidOperationException: The turntable needs a plain command identity.",
                  Outcome(() => W.BakeTurntable(new string('t', 161), new UnityEngine.GameObject("A"), root, new List<string>()).folder));
            Equal("turntable id with a dot", "InvalidOperationException: The turntable needs a plain command identity.",
                  Outcome(() => W.BakeTurntable("t.1", new UnityEngine.GameObject("A"), root, new List<string>()).folder));
            Equal("turntable without avatar", "InvalidOperationException: The finished Avatar is missing from the work scene. Check the work project again.",
                  Outcome(() => W.BakeTurntable(new string('t', 160), null, root, new List<string>()).folder));

            Equal("handshake text",
                  "{\n  \"schemaVersion\": \"1.0\",\n  \"pid\": 4242,\n  \"editorVersion\": \"2022.3.22f1\",\n  \"occurredAt\": \"2026-12-17T10:00:00.0000000Z\"\n}\n",
                  W.HandshakeJson(4242, "2022.3.22f1", "2026-12-17T10:00:00.0000000Z"));
            W.WriteHandshake(root, 7, "2022.3.22f1", "t1");
            W.WriteHandshake(root, 8, "2022.3.22f1", "t2");
            var bridge = Path.Combine(Path.Combine(root, ".qor"), "bridge");
            Equal("handshake replaced", W.HandshakeJson(8, "2022.3.22f1", "t2"), File.ReadAllText(Path.Combine(bridge, "handshake.json")));
            Equal("handshake pending gone", false, File.Exists(Path.Combine(bridge, "handshake.pending")));
            Directory.Delete(root, true);
        }

        private static void SessionHandoffRules(string root)
        {
            var bridge = Path.Combine(Path.Combine(root, ".qor"), "bridge");
            Directory.CreateDirectory(bridge);
            var file = Path.Combine(bridge, W.SessionHandoffFile);
            var now = new DateTime(2026, 12, 17, 10, 0, 0, DateTimeKind.Utc);
            Func<int, int, string> place = (bytes, minutesOld) =>
            {
                File.WriteAllText(file, "{\"schemaVersion\":\"0.1\"}" + new string(' ', Math.Max(0, bytes - 23)));
                File.SetLastWriteTimeUtc(file, now.AddMinutes(-minutesOld));
                return W.TakeSessionHandoffText(bridge, now);
            };

            Equal("session file fresh", "{\"schemaVersion\":\"0.1\"}", place(23, 1));
            Equal("session file deleted after reading", false, File.Exists(file));
            Equal("session file 15 minutes old", true, place(23, 15) != null);
            Equal("session file 16 minutes old", null, place(23, 16));
            Equal("stale session file deleted", false, File.Exists(file));
            Equal("session file of 16 KiB", true, place(16384, 0) != null);
            Equal("session file of 17 KiB", null, place(17 * 1024, 0));
            Equal("oversized session file deleted", false, File.Exists(file));
            Equal("no session file", null, W.TakeSessionHandoffText(bridge, now));

            // A link is deleted unread; what it points to stays.
            var target = Path.Combine(root, "elsewhere.json");
            File.WriteAllText(target, "{\"schemaVersion\":\"0.1\"}");
            var ln = System.Diagnostics.Process.Start("ln", "-s \"" + target + "\" \"" + file + "\"");
            ln.WaitForExit();
            Equal("session link", null, W.TakeSessionHandoffText(bridge, now));
            Equal("session link deleted", false, File.Exists(file) || Directory.Exists(file));
            Equal("link target kept", true, File.Exists(target));

            Equal("usable session", true, W.SessionHandoffUsable(new W.SessionHandoff { schemaVersion = "0.1", username = "u", auth = "a" }));
            Equal("session without auth", false, W.SessionHandoffUsable(new W.SessionHandoff { schemaVersion = "0.1", username = "u" }));
            Equal("session of another version", false, W.SessionHandoffUsable(new W.SessionHandoff { schemaVersion = "0.2", username = "u", auth = "a" }));
        }

        // The observer's one look, with the request read as "run|upload|rights"
        // and the upload itself given per case.
        private static void UploadObserver(string root)
        {
            var bridge = Path.Combine(Path.Combine(root, ".qor"), "bridge");
            Directory.CreateDirectory(bridge);
            File.WriteAllText(Path.Combine(Path.Combine(root, ".qor"), "wyk-run.txt"), "run-1\n");
            var warnings = new List<string>();
            var uploads = 0;
            Func<UploadResultStub, W.UploadResult> body = null;
            var hooks = new W.UploadHooks
            {
                ParseRequest = text =>
                {
                    var cells = text.Split('|');
                    return new W.UploadRequest { schemaVersion = "0.1", runId = cells[0], uploadId = cells[1], rightsConfirmed = cells[2] == "yes" };
                },
                SerializeResult = r => r.outcome + "|" + r.reason + "|" + r.detail + "|" + r.uploadId + "|" + r.sdkReview.state,
                RunUpload = (request, result) =>
                {
                    uploads++;
                    return body(new UploadResultStub { Result = result });
                },
                ReviewAgain = request => { throw new InvalidOperationException("no SDK"); },
                Warn = warnings.Add
            };
            Func<string, string[], string> look = (requestText, extra) =>
            {
                File.WriteAllText(Path.Combine(bridge, W.UploadRequestFile), requestText);
                foreach (var name in extra)
                {
                    File.WriteAllText(Path.Combine(bridge, name), name == W.UploadStartedFile ? "u1" : "{}");
                }

                var answered = W.ObserveUploadOnce(root, bridge, hooks);
                var resultFile = Path.Combine(bridge, W.UploadResultFile);
                var text = answered && File.Exists(resultFile) ? File.ReadAllText(resultFile) : "none";
                if (File.Exists(resultFile))
                {
                    File.Delete(resultFile);
                }

                return text;
            };

            Equal("unreadable request", "none", look("broken", new string[0]));
            Equal("unreadable request kept", true, File.Exists(Path.Combine(bridge, W.UploadRequestFile)));
            Equal("another run's request", "none", look("run-2|u1|yes", new[] { W.SessionHandoffFile }));
            Equal("another run's request deleted", false, File.Exists(Path.Combine(bridge, W.UploadRequestFile)));
            Equal("session beside a refused request deleted", false, File.Exists(Path.Combine(bridge, W.SessionHandoffFile)));
            Equal("rights", "failed|unknown|The content rights for this upload were not confirmed in QOR.|u1|not_run",
                  look("run-1|u1|no", new[] { W.UploadCancelFile }));
            Equal("interrupted", "failed|interrupted|Unity reloaded while this upload ran. Check the Avatar on VRChat, then upload again.|u1|not_run",
                  look("run-1|u1|yes", new[] { W.UploadStartedFile }));
            Equal("no upload run for those", 0, uploads);
            body = stub => { throw new TargetInvocationException(new BuildBlockedException("No permission here")); };
            Equal("blocked", "failed|no_publish_permission|No permission here|u1|not_run", look("run-1|u1|yes", new string[0]));
            body = stub => { throw new OperationCanceledException("stopped"); };
            Equal("cancelled", "cancelled|cancelled|stopped|u1|not_run", look("run-1|u1|yes", new[] { W.SessionHandoffFile }));
            body = stub =>
            {
                stub.Result.outcome = "succeeded";
                return stub.Result;
            };
            Equal("succeeded", "succeeded|||u1|not_run", look("run-1|u1|yes", new string[0]));
            foreach (var name in new[] { W.UploadRequestFile, W.UploadStartedFile, W.UploadCancelFile, W.SessionHandoffFile })
            {
                Equal("after the answer: " + name, false, File.Exists(Path.Combine(bridge, name)));
            }

            Equal("SDK check warnings", "QOR upload SDK check: no SDK", warnings.Count > 0 ? warnings[0] : "");
            File.Delete(Path.Combine(Path.Combine(root, ".qor"), "wyk-run.txt"));
        }

        private sealed class UploadResultStub
        {
            public W.UploadResult Result;
        }

        private static void UploadRequestRules()
        {
            Func<string, string, string, W.UploadRequest> request = (schema, run, upload) =>
                new W.UploadRequest { schemaVersion = schema, runId = run, uploadId = upload, rightsConfirmed = true };
            Equal("request of this run", null, W.UploadRequestRefusal(request("0.1", "run-1", "u1"), "run-1\n"));
            Equal("request of another run", true, W.UploadRequestRefusal(request("0.1", "run-2", "u1"), "run-1") != null);
            Equal("request without marker", true, W.UploadRequestRefusal(request("0.1", "run-1", "u1"), null) != null);
            Equal("request of version 0.2", true, W.UploadRequestRefusal(request("0.2", "run-1", "u1"), "run-1") != null);
            Equal("request without id", true, W.UploadRequestRefusal(request("0.1", "run-1", ""), "run-1") != null);

            var unconfirmed = request("0.1", "run-1", "u1");
            unconfirmed.rightsConfirmed = false;
            var refused = W.UploadRefusedBeforeStart(unconfirmed, null);
            Equal("rights not confirmed", "failed/unknown/The content rights for this upload were not confirmed in QOR.",
                  refused.outcome + "/" + refused.reason + "/" + refused.detail);
            Equal("rights refusal keeps the ids", "run-1/u1", refused.runId + "/" + refused.uploadId);
            Equal("rights refusal review", "not_run", refused.sdkReview.state);
            var interrupted = W.UploadRefusedBeforeStart(request("0.1", "run-1", "u1"), "u1\n");
            Equal("interrupted", "interrupted", interrupted.reason);
            Equal("started by another upload", null, W.UploadRefusedBeforeStart(request("0.1", "run-1", "u1"), "u0"));
            Equal("cancel of this upload", true, W.CancelNames(new W.UploadCancel { uploadId = "u1" }, "u1"));
            Equal("cancel of another upload", false, W.CancelNames(new W.UploadCancel { uploadId = "u0" }, "u1"));
            Equal("stages in order", "sdk_panel,sign_in,checking,building,uploading,finishing", string.Join(",", W.UploadStages));
        }

        private static void SdkReviewRules()
        {
            Equal("bounded: carriage returns", "a\nb", W.BoundedText(" a\r\nb \t"));
            var long700 = new string('x', 700);
            var bounded = W.BoundedText(long700);
            Equal("bounded: 700 characters", new string('x', 599) + "\u2026", bounded);
            Equal("bounded: 600 characters", new string('x', 600), W.BoundedText(new string('x', 600)));

            Func<int, List<string>> distinct = n =>
            {
                var list = new List<string>();
                for (var i = 0; i < n; i++)
                {
                    list.Add("fix " + i);
                }

                return list;
            };
            Equal("16 fixes", 16, W.WantedSdkFixes(distinct(16)).Count);
            Equal("17 fixes", "InvalidOperationException: The SDK fix request is invalid.", Outcome(() => W.WantedSdkFixes(distinct(17)).Count.ToString()));
            var repeated = distinct(16);
            repeated.Add("fix 3");
            repeated.Add("");
            Equal("16 fixes and repeats", 16, W.WantedSdkFixes(repeated).Count);
            Equal("no fix", "InvalidOperationException: The SDK fix request is invalid.", Outcome(() => W.WantedSdkFixes(new List<string> { "" }).Count.ToString()));
            Equal("fix of 601 characters", "InvalidOperationException: The SDK fix request is invalid.",
                  Outcome(() => W.WantedSdkFixes(new List<string> { new string('y', 601) }).Count.ToString()));
            Equal("fix of the bounded 600", 1, W.WantedSdkFixes(new List<string> { bounded }).Count);
            Equal("unavailable fixes", "2 chosen items no longer offer an SDK fix.", W.FixUnavailableMessage(2));

            var review = new W.SdkReview();
            Equal("warning listed", true, W.AddSdkIssue(review, "warning", "Too many bones", true));
            Equal("same warning again", false, W.AddSdkIssue(review, "warning", "Too many bones\r", false));
            Equal("same text as an error", true, W.AddSdkIssue(review, "error", "Too many bones", false));
            Equal("blank issue", false, W.AddSdkIssue(review, "info", "  ", false));
            Equal("long issue bounded", true, W.AddSdkIssue(review, "info", long700, false));
            Equal("long issue text", bounded, review.issues[2].text);
            for (var i = 0; i < 70; i++)
            {
                W.AddSdkIssue(review, "info", "issue " + i, false);
            }

            Equal("issues cut at 64", 64, review.issues.Count);
            Equal("last issue kept", "issue 60", review.issues[63].text);

            // Fixes against what a review lists.
            Action<Action<string, string, Action>> panel = collect =>
            {
                collect("error", "Fix me", () => { });
                collect("warning", "Fix me", () => { });
                collect("warning", "Broken fix", () => { throw new TargetInvocationException(new InvalidOperationException("no")); });
                collect("info", "Not fixable", null);
            };
            var fixes = W.RunSdkFixes(new List<string> { "Fix me", "Broken fix", "Gone", "Not fixable" }, panel);
            Equal("fixes applied", "Fix me", string.Join("|", fixes.Applied.ToArray()));
            Equal("fix warnings", 2, fixes.Warnings.Count);
            Equal("vanished fixes", "wyk.sdk.fix_unavailable: 2 chosen items no longer offer an SDK fix.", fixes.Warnings[0].Key + ": " + fixes.Warnings[0].Value);
            Equal("failed fix", "wyk.sdk.fix_failed: Broken fix: no", fixes.Warnings[1].Key + ": " + fixes.Warnings[1].Value);
            var gone = W.RunSdkFixes(new List<string> { "Gone" }, panel);
            Equal("only a vanished fix", "0/wyk.sdk.fix_unavailable: 1 chosen items no longer offer an SDK fix.",
                  gone.Applied.Count + "/" + gone.Warnings[0].Key + ": " + gone.Warnings[0].Value);

            var none = W.ReviewWithSdk(new UnityEngine.GameObject("Avatar"), null);
            Equal("no SDK", "unavailable/This VRChat SDK does not offer its Avatar checks./0///0",
                  none.state + "/" + none.detail + "/" + none.issues.Count + "/" + none.platform + "/" + none.overall + "/" + none.stats.Count);
            Equal("no avatar", "not_run", W.ReviewWithSdk(null, null).state);
        }

        private static void FaceTrackingRules(string factsFixture)
        {
            Equal("ARKit names", 52, W.Arkit52.Length);
            Equal("ARKit names distinct", 52, new HashSet<string>(W.Arkit52).Count);
            foreach (var pair in new[]
                     {
                         new object[] { "FT/v2/JawOpen", true }, new object[] { "ft/JawOpen", false }, new object[] { "VRCFT/Blink", true },
                         new object[] { "x/v2/y", true }, new object[] { "EyeTrackingActive", true }, new object[] { "eyeTrackingActive", false },
                         new object[] { "JawOpen", true }, new object[] { "jawOpen", true }, new object[] { "Jaw_Open", true }, new object[] { "", false },
                         new object[] { "Walk", false }
                     })
            {
                Equal("face-tracking parameter " + pair[0], pair[1], W.FtParameterName((string)pair[0]));
            }

            Equal("plain text with a tab", false, W.FtText("a\tb", 10));
            Equal("plain text of 11", false, W.FtText(new string('a', 11), 10));
            Equal("Modular Avatar root", "nadena.dev.modular_avatar", W.ModularAvatarRoot());

            // Menus: offered, refused, and their ids.
            var menus = W.FtMenuMethods(new[] { typeof(CreatorScript), typeof(CreatorInstance), typeof(OtherPackage), typeof(SharedScript) });
            var classes = new Dictionary<string, Type>
            {
                { "Assets/Creator/Editor/ApplyFt.cs", typeof(CreatorScript) }, { "Assets/Creator/Editor/Instance.CS", typeof(CreatorInstance) },
                { "Assets/Shared/Both.cs", typeof(SharedScript) }
            };
            Func<string, Type> classOf = path =>
            {
                Type t;
                return classes.TryGetValue(path, out t) ? t : null;
            };
            var sources = new List<W.Source>
            {
                new W.Source { sourceId = "src-1", assetPaths = new List<string> { "Assets/Creator/Editor/ApplyFt.cs", "Assets/Creator/Editor/ApplyFt.cs", "Assets/Creator/Editor/Instance.CS", "Assets/Shared/Both.cs", "Assets/readme.txt" } },
                new W.Source { sourceId = "src-2", assetPaths = new List<string> { "Assets/Shared/Both.cs", "Assets/../ApplyFt.cs" } },
                new W.Source { sourceId = "", assetPaths = new List<string> { "Assets/Creator/Editor/ApplyFt.cs" } },
                new W.Source { sourceId = new string('s', 101), assetPaths = new List<string> { "Assets/Creator/Editor/ApplyFt.cs" } }
            };
            var offered = W.DiscoverFtMenus(menus, sources, classOf);
            var paths = new List<string>();
            foreach (var m in offered)
            {
                paths.Add(m.menuPath);
            }

            Equal("offered menus", "Tools/Creator/Apply FT|Tools/Creator/With Command", string.Join("|", paths.ToArray()));
            Equal("menu id", "81275d4a53e4d3b7189db934bc88771ec1752e10b02bbddc89a31f729465e233", offered[0].id);
            foreach (var pair in new[]
                     {
                         new object[] { "Tools/Creator/Apply FT", true }, new object[] { "GameObject/X", false }, new object[] { "Tools/Go %g", false },
                         new object[] { "Tools/Go _g", false }, new object[] { "Tools/Go #g", false }, new object[] { "Tools/Go &g", false },
                         new object[] { "CONTEXT/Animator/X", false }, new object[] { "Tools/", false }, new object[] { "X", false },
                         new object[] { "Tools/" + new string('a', 395), false }, new object[] { "Tools/" + new string('a', 394), true },
                         new object[] { "Tools/A\u0007", false }
                     })
            {
                Equal("menu path " + ((string)pair[0]).Length + " " + ((string)pair[0]).Substring(0, Math.Min(24, ((string)pair[0]).Length)), pair[1], W.FtMenuPathOffered((string)pair[0]));
            }

            // One observation, as the production result carries it.
            var observation = new W.FtObservation("2026-12-17T10:00:00.0000000Z", false, offered);
            observation.AvatarFound();
            var body = new List<string>(W.Arkit52);
            body.Add("Eye_Left_Blink");
            observation.AddMesh("Body", body);
            observation.AddMesh("Body/Teeth", new List<string> { "tongueOut", "TongueOut" });
            foreach (var type in new[] { "nadena.dev.modular_avatar.core.ModularAvatarMergeArmature", "VF.Model.VRCFury", "UnityEngine.Animator", "Pawlygon.Tools.X", "VF.Model.VRCFury" })
            {
                observation.AddComponent(type, W.ModularAvatarRoot());
            }

            foreach (var name in new[] { "FT/v2/JawOpen", "ft/JawOpen", "EyeTrackingActive", "VRCFT/Blink", "Walk" })
            {
                observation.AddParameterName(name);
            }

            var expression = new List<W.FtExpressionParameter>();
            for (var i = 0; i < 10; i++)
            {
                expression.Add(new W.FtExpressionParameter { name = "Toggle" + i, networkSynced = true, valueType = "Bool" });
            }

            expression.Add(new W.FtExpressionParameter { name = "FT/v2/EyeLid", networkSynced = true, valueType = "Float" });
            expression.Add(new W.FtExpressionParameter { name = "FT/v2/JawOpen", networkSynced = true, valueType = "Float" });
            expression.Add(new W.FtExpressionParameter { name = "Local", networkSynced = false, valueType = "Int" });
            observation.ExpressionParameters(expression);
            Equal("face-tracking facts", File.ReadAllText(factsFixture).Trim(), Json(observation.Finish()));

            var partial = new W.FtObservation("t", true, null);
            partial.AvatarFound();
            partial.AddMesh("Hair", null);
            partial.ExpressionParameters(new List<W.FtExpressionParameter> { new W.FtExpressionParameter { name = "X", networkSynced = true, valueType = "Vector" } });
            var facts = partial.Finish();
            Equal("partial facts", "partial/True/True/False/0", facts.state + "/" + facts.meshes[0].missingMesh + "/" + facts.manualReplayRequired + "/" +
                                                              facts.expressionParametersObserved + "/" + facts.sourceSyncedParameterBits);
            Equal("no avatar", "no_avatar", new W.FtObservation("t", false, null).Finish().state);
            var many = new List<W.FtMenu>();
            for (var i = 0; i < 65; i++)
            {
                many.Add(new W.FtMenu { id = "m" + i });
            }

            var cut = new W.FtObservation("t", false, many).Finish();
            Equal("menus cut at 64", "64/True/no_avatar", cut.patchMenus.Count + "/" + cut.truncated + "/" + cut.state);

            FaceTrackingSession(offered);
        }

        private static void FaceTrackingSession(List<W.FtMenu> menus)
        {
            var patch = new W.FtPatch { menuId = menus[1].id, avatarGlobalObjectId = "GlobalObjectId_V1-2-a-1-0", confirmTrustedCode = true };
            Equal("patch start", "Tools/Creator/With Command", W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-a-1-0", true, menus, false).menuPath);
            const string needed = "InvalidOperationException: The confirmed active Avatar and its assembled relationships are required.";
            Equal("patch of another avatar", needed, Outcome(() => W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-b-1-0", true, menus, false).id));
            Equal("patch without proof", needed, Outcome(() => W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-a-1-0", false, menus, false).id));
            patch.confirmTrustedCode = false;
            Equal("patch not confirmed", needed, Outcome(() => W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-a-1-0", true, menus, false).id));
            patch.confirmTrustedCode = true;
            patch.menuId = "unknown";
            Equal("patch of an unknown menu", "InvalidOperationException: Reinspect and select a unique imported creator menu.",
                  Outcome(() => W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-a-1-0", true, menus, false).id));
            patch.menuId = menus[0].id;
            Equal("second session", "InvalidOperationException: A patch session has already been dispatched.",
                  Outcome(() => W.CheckFtPatchStart(patch, "GlobalObjectId_V1-2-a-1-0", true, menus, true).id));

            string seenByMenu = null;
            W.DispatchFtMenu("{\"s\":1}", "Tools/Creator/Apply FT", path =>
            {
                seenByMenu = SessionState.GetString(W.FtSessionKey, null);
                return true;
            });
            Equal("session stored before the menu runs", "{\"s\":1}", seenByMenu);
            SessionState.EraseString(W.FtSessionKey);
            Equal("menu not run", "InvalidOperationException: The selected creator menu could not be dispatched.",
                  Outcome(() =>
                  {
                      W.DispatchFtMenu("{\"s\":2}", "Tools/Creator/Apply FT", path => false);
                      return "dispatched";
                  }));
            Equal("session erased", null, SessionState.GetString(W.FtSessionKey, null));

            Equal("finish with two scenes", "InvalidOperationException: Return to the single QOR Production scene before finishing.",
                  Outcome(() =>
                  {
                      W.CheckFtFinishScene(2, W.WorkScene, true);
                      return "finished";
                  }));
            Equal("finish without the avatar", "InvalidOperationException: The original owned Avatar is missing. Cancel and restore if the patch replaced its root.",
                  Outcome(() =>
                  {
                      W.CheckFtFinishScene(1, W.WorkScene, false);
                      return "finished";
                  }));
            var session = new W.FtSession { avatarId = "a", selectionJson = "{}", menu = menus[0], request = new BridgeCommand { commandId = "ft-1" } };
            Equal("relationships changed", "InvalidOperationException: The original Avatar/outfit relationships changed. Correct them or cancel and restore.",
                  Outcome(() =>
                  {
                      W.CheckFtRelationships(session, "a", "{\"x\":1}");
                      return "same";
                  }));
            var marker = W.FtMarkerFor(session, "run-1", "t");
            Equal("marker", "0.1/run-1/ft-1/" + menus[0].id + "/src-1/Assets/Creator/Editor/ApplyFt.cs/Tools/Creator/Apply FT/t/manual",
                  string.Join("/", new[] { marker.schemaVersion, marker.runId, marker.commandId, marker.menuId, marker.sourceId, marker.scriptPath, marker.menuPath, marker.appliedAt, marker.replay }));
        }

        // Public fields in declaration order, as Unity's JsonUtility writes
        // them, compact.
        private static string Json(object value)
        {
            var text = new StringBuilder();
            WriteJson(text, value);
            return text.ToString();
        }

        private static void WriteJson(StringBuilder text, object value)
        {
            if (value is string)
            {
                BridgeResultJson.WriteString(text, (string)value);
            }
            else if (value is bool)
            {
                text.Append((bool)value ? "true" : "false");
            }
            else if (value is int)
            {
                text.Append(((int)value).ToString(CultureInfo.InvariantCulture));
            }
            else if (value is IList)
            {
                text.Append('[');
                var first = true;
                foreach (var item in (IList)value)
                {
                    text.Append(first ? "" : ",");
                    first = false;
                    WriteJson(text, item);
                }

                text.Append(']');
            }
            else
            {
                var fields = value.GetType().GetFields(BindingFlags.Public | BindingFlags.Instance);
                Array.Sort(fields, (a, b) => a.MetadataToken.CompareTo(b.MetadataToken));
                text.Append('{');
                for (var i = 0; i < fields.Length; i++)
                {
                    text.Append(i == 0 ? "" : ",");
                    BridgeResultJson.WriteString(text, fields[i].Name);
                    text.Append(':');
                    WriteJson(text, fields[i].GetValue(value));
                }

                text.Append('}');
            }
        }
    }
}
