// Tests of the editor package's pure parts, run under mono against the shim.
// Prints "N passed, N failed"; the exit code is 0 only when none failed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
using Qor.Editor.Bridge;
using UnityEngine;

namespace Qor.Editor.Tests
{
    internal static partial class Program
    {
        private static int passed;
        private static int failed;

        // args[0]: the shared envelope table (tests/fixtures/bridge-envelope.tsv);
        // args[1]: the production entry point's checks (wyk-production-checks.tsv);
        // args[2]: the face-tracking facts one observation gives (face-tracking-facts.json).
        // Every folder a test makes lies below this one, which the run removes
        // however it ends.
        private static readonly string Scratch =
            Path.Combine(Path.GetTempPath(), "qor-editor-tests-" + Guid.NewGuid().ToString("N"));

        private static int Main(string[] args)
        {
            try
            {
                return RunAll(args);
            }
            finally
            {
                if (Directory.Exists(Scratch)) Directory.Delete(Scratch, true);
            }
        }

        private static int RunAll(string[] args)
        {
            EnvelopeTable(args[0]);
            EditorVersion();
            BridgePaths();
            ResultFiles();
            PackageRules();
            ResultConstructors();
            VersionFourNormalisation();
            CompactProjection();
            Processing();
            EntryPointRuns();
            ExtractedPackages();
            LocalPackageFiles();
            AvatarObservations();
            PreviewRules();
            ProductionJobs();
            SceneSelectors();
            Snapshots();
#if WORK_PROJECT
            ProductionRules();
            ObservationRules();
            ProductionChecksTable(args[1]);
            ReleaseRules();
            SdkReviewRules();
            FaceTrackingRules(args[2]);
            FitRules();
            ProductionRuns();
            AssemblyRefusals();
            RecipeApplies();
            FitFiles();
            OpenHandoffs();
            FaceTrackingPatchStarts();
            PreviewRuns();
            UploadRuns();
            FaceTrackingWalks();
            FaceTrackingFinishes();
#endif
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }

        private static void Equal(string name, object expected, object actual)
        {
            if (Equals(expected, actual))
            {
                passed++;
                return;
            }

            failed++;
            Console.WriteLine("FAILED " + name + ": expected <" + expected + "> but was <" + actual + ">");
        }

        private static BridgeCommand Command(int schema, string id, string operation, bool dryRun)
        {
            return new BridgeCommand { schemaVersion = schema, commandId = id, operation = operation, projectId = "p1", dryRun = dryRun };
        }

        // The cells of a shared tab-separated table's rows, comments and the
        // heading left out.
        private static List<string[]> TableRows(string path)
        {
            var rows = new List<string[]>();
            foreach (var line in File.ReadAllLines(path, Encoding.UTF8))
            {
                if (line.Length > 0 && !line.StartsWith("#", StringComparison.Ordinal) && !line.StartsWith("case\t", StringComparison.Ordinal))
                {
                    rows.Add(line.Split('\t'));
                }
            }

            return rows;
        }

        // The same rows the stand-in editor answers: a row that succeeds there
        // passes the envelope here; a refused row is refused alike.
        private static void EnvelopeTable(string path)
        {
            var rows = 0;
            foreach (var c in TableRows(path))
            {
                rows++;
                BridgeCommand command = null;
                if (c[1] != "NOCOMMAND")
                {
                    command = new BridgeCommand
                    {
                        commandId = c[2], operation = c[3], projectId = c[4], dryRun = c[5] == "true",
                        expectedProjectFingerprint = c[6] == "-" ? "" : c[6],
                        payload = c[7] == "null" ? null : new BridgePayload()
                    };
                    if (c[1] != "-")
                    {
                        command.schemaVersion = int.Parse(c[1]);
                    }
                }

                var refusal = BridgeCommandProcessor.ValidateEnvelope(command);
                if (c[8] == "succeeded")
                {
                    Equal(c[0] + ": passes", null, refusal);
                    continue;
                }

                if (refusal == null)
                {
                    Equal(c[0] + ": refused", c[10], null);
                    continue;
                }

                Equal(c[0] + ": status", c[8], refusal.status);
                Equal(c[0] + ": commandId", c[9], refusal.commandId);
                Equal(c[0] + ": code", c[10], refusal.diagnostics[0].code);
                Equal(c[0] + ": message", c[11], refusal.diagnostics[0].message);
            }

            Equal("envelope rows read", true, rows > 0);
        }

        private static void EditorVersion()
        {
            var command = Command(1, "c1", "inspect_project", true);
            Equal("supported version", null, BridgeCommandProcessor.CheckEditorVersion(command, "2022.3.22f1"));
            foreach (var pair in new[]
                     {
                         new[] { "2022.3.22f1c1", "2022.3.22f1c1" }, new[] { "2022.3.21f1", "2022.3.21f1" },
                         new[] { " ", "unknown" }, new[] { "", "unknown" }
                     })
            {
                var refusal = BridgeCommandProcessor.CheckEditorVersion(command, pair[0]);
                Equal("version '" + pair[0] + "'", "当前 Unity Editor 版本为 " + pair[1] + "；Unity Bridge v1 仅支持 2022.3.22f1。",
                      refusal == null ? null : refusal.diagnostics[0].message);
            }

            Equal("id with a final line feed", false, BridgeCommandProcessor.IsValidCommandId("abc\n"));
        }

        private static string Outcome(Func<string> f)
        {
            try
            {
                return f();
            }
            catch (Exception e)
            {
                return e.GetType().Name + ": " + e.Message;
            }
        }

        private static void BridgePaths()
        {
            var root = Path.Combine(Scratch, Guid.NewGuid().ToString("N"));
            var assets = Path.Combine(Path.Combine(root, "Proj"), "Assets");
            var bridge = Path.Combine(Path.Combine(Path.Combine(root, "Proj"), ".qor"), "bridge");
            const string refused = "UnauthorizedAccessException: 桥接文件必须位于当前项目的 .qor/bridge 目录中。";
            var cases = new[]
            {
                new[] { "a file in it", bridge + "/c1.request.json", bridge + "/c1.request.json" },
                new[] { "a sub-folder", bridge + "/plans/p.json", bridge + "/plans/p.json" },
                new[] { "dot segments", bridge + "/./x/../c1.result.json", bridge + "/c1.result.json" },
                new[] { "climbing out", bridge + "/../c1.request.json", refused },
                new[] { "the folder itself", bridge, refused },
                // A trailing separator passes the prefix rule; reading it then fails.
                new[] { "the folder with a separator", bridge + "/", bridge + "/" },
                new[] { "another project", root + "/Other/.qor/bridge/c1.request.json", refused },
                new[] { "a longer sibling name", bridge + "2/c1.request.json", refused },
                new[] { "case only", root + "/Proj/.QOR/Bridge/c1.request.json", root + "/Proj/.QOR/Bridge/c1.request.json" },
                new[] { "the root", "/", refused },
            };
            foreach (var c in cases)
            {
                Equal("bridge path: " + c[0], c[2], Outcome(() => BridgeEntryPoint.SafeBridgePath(c[1], assets)));
            }

            Application.dataPath = assets;
            Equal("bridge path from the running project", bridge + "/r.json", Outcome(() => BridgeEntryPoint.SafeBridgePath(bridge + "/r.json")));

            const string missing = "ArgumentException: 缺少桥接文件参数。";
            Equal("argument", "/r", Outcome(() => BridgeEntryPoint.Argument("-qorRequest", new[] { "-batchmode", "-qorRequest", "/r", "-qorRequest", "/s" })));
            Equal("argument last", missing, Outcome(() => BridgeEntryPoint.Argument("-qorRequest", new[] { "-qorResult", "/x", "-qorRequest" })));
            Equal("argument absent", missing, Outcome(() => BridgeEntryPoint.Argument("-qorRequest", new[] { "-qorresult", "/x" })));
        }

        private static void ResultFiles()
        {
            var folder = Path.Combine(Scratch, Guid.NewGuid().ToString("N"));
            var result = Path.Combine(Path.Combine(folder, "bridge"), "c1.result.json");
            try
            {
                BridgeEntryPoint.WriteResultAtomically(result, "{\"first\":1}");
                BridgeEntryPoint.WriteResultAtomically(result, "{\"second\":\"中\"}");
                Equal("result replaced", "{\"second\":\"中\"}", File.ReadAllText(result, Encoding.UTF8));
                Equal("no byte-order mark", (byte)'{', File.ReadAllBytes(result)[0]);
                Equal("no temporary file left", false, File.Exists(result + ".tmp"));
                Equal("no parent folder", "InvalidOperationException: 结果路径缺少父目录。",
                      Outcome(() => { BridgeEntryPoint.WriteResultAtomically("c1.result.json", "{}"); return ""; }));

                var request = Path.Combine(folder, "c1.request.json");
                var failed = BridgeEntryPoint.ReadAndProcess(request, c => BridgeResult.Success(c));
                Equal("unreadable request: id", "unknown", failed.commandId);
                Equal("unreadable request: status", "failed", failed.status);
                Equal("unreadable request: code", "bridge.entry_failed", failed.diagnostics[0].code);
                Equal("unreadable request: message", "FileNotFoundException：无法执行 Unity 命令。", failed.diagnostics[0].message);
            }
            finally
            {
                if (Directory.Exists(folder))
                {
                    Directory.Delete(folder, true);
                }
            }
        }

        private static void PackageRules()
        {
            var deps = new List<BridgePackageDependency>
            {
                new BridgePackageDependency { packageId = "com.vrchat.base", version = "3.10.0" },
                new BridgePackageDependency { packageId = "com.vrchat.avatars", version = "3.10.1" },
            };
            Equal("local package manifest",
                  "{\n  \"name\": \"com.qor.local.outfit\",\n  \"displayName\": \"Outfit\",\n  \"version\": \"1.0.0\",\n" +
                  "  \"unity\": \"2022.3\",\n  \"vpmDependencies\": {\"com.vrchat.avatars\":\"3.10.1\",\"com.vrchat.base\":\"3.10.0\"}\n}\n",
                  BridgePackageOperations.LocalPackageManifest("com.qor.local.outfit", "Outfit", "1.0.0", deps));
            Equal("local package manifest without dependencies",
                  "{\n  \"name\": \"a.b\",\n  \"displayName\": \"名前 \\\"x\\\" \\\\ y\",\n  \"version\": \"1.0.0\",\n" +
                  "  \"unity\": \"2022.3\",\n  \"vpmDependencies\": {}\n}\n",
                  BridgePackageOperations.LocalPackageManifest("a.b", "名前 \"x\" \\ y", "1.0.0", new List<BridgePackageDependency>()));
            Equal("a tab and line ends", "a\\u0009b\\r\\nc\\u001F",
                  BridgePackageOperations.Escape("a\tb\r\nc\u001f"));

            foreach (var id in new[] { "abc", "a.b", "0-x", "a_b.c-d", new string('a', 128) })
            {
                Equal("package id " + id, true, BridgePackageOperations.IsValidPackageId(id));
            }

            foreach (var id in new[] { "ab", ".ab", "-ab", "_ab", "Abc", "a b", "ab/", "", new string('a', 129) })
            {
                Equal("package id '" + id + "'", false, BridgePackageOperations.IsValidPackageId(id));
            }

            var paths = new[]
            {
                new object[] { "Assets/x.prefab", true }, new object[] { "Packages/p/a.asset", false }, new object[] { null, false },
                new object[] { "Assets/../../x", false }, new object[] { "ProjectSettings/x", false },
                new object[] { "Assets//x", false }, new object[] { "Assets/./x", false }, new object[] { "Assets/", false },
                new object[] { "Assets/C:x", false }, new object[] { "Assets/a\0b", false }, new object[] { "assets/x", false },
            };
            foreach (var p in paths)
            {
                Equal("logical path " + p[0], p[1], BridgePackageOperations.IsWritableLogicalPath((string)p[0]));
            }

            // The same rule as the provider's staging: trimmed, backslashes as
            // "/", "." segments dropped; a byte-order mark or a control
            // character anywhere makes the text name nothing.
            var logical = new[]
            {
                new[] { "  Assets\\A\\b.png \n", "Assets/A/b.png" }, new[] { "./Assets/./x.png", "Assets/x.png" },
                new[] { "\uFEFFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", null },
                new[] { "Assets/a\u0085b", null }, new[] { "Assets/a\tb", null }, new[] { "Assets/a\u0000", null },
                new[] { "\u3000Assets/x\u00A0", "Assets/x" },
            };
            foreach (var l in logical)
            {
                Equal("pathname " + l[0], l[1], BridgePackageOperations.LogicalPath(l[0]));
            }

            var digest = "sha256:" + new string('a', 64);
            Equal("digest with prefix", true, BridgePackageOperations.DigestMatches(digest, digest));
            Equal("digest bare", true, BridgePackageOperations.DigestMatches(new string('a', 64), digest));
            Equal("digest upper case", true, BridgePackageOperations.DigestMatches("SHA256:" + new string('A', 64), digest));
            Equal("digest blank", false, BridgePackageOperations.DigestMatches(" ", digest));
            Equal("digest other", false, BridgePackageOperations.DigestMatches(new string('b', 64), digest));
        }

        private static void ResultConstructors()
        {
            var rejected = BridgeResult.Reject(null, "bridge.invalid_json", "命令 JSON 无法解析。");
            Equal("no command: id", "unknown", rejected.commandId);
            Equal("no command: status", "rejected", rejected.status);
            Equal("no command: one diagnostic", 1, rejected.diagnostics.Count);
            Equal("no command: severity", "error", rejected.diagnostics[0].severity);
            Equal("no command: code", "bridge.invalid_json", rejected.diagnostics[0].code);

            var blank = BridgeResult.Fail(Command(1, "  ", "inspect_project", true), "bridge.unhandled", "x");
            Equal("blank id", "unknown", blank.commandId);
            Equal("blank id: status", "failed", blank.status);

            var v3 = BridgeResult.Success(Command(3, "c3", "execute_production_job", false));
            Equal("v3: version", 1, v3.schemaVersion);
            Equal("v3: operation", "", v3.operation);
            Equal("v3: status", "succeeded", v3.status);
            Equal("v3: no diagnostics", 0, v3.diagnostics.Count);
            Equal("warning factory", "warning", BridgeDiagnostic.Warning("a", "b").severity);
            Equal("info factory", "info", BridgeDiagnostic.Info("a", "b").severity);
        }

        private static void VersionFourNormalisation()
        {
            var job = Command(4, "j4", "execute_production_job", true);
            job.payload.planHash = "sha256:aa";
            job.payload.snapshotId = "s-1";
            var r = BridgeResult.Reject(job, "bridge.stale_project", "m");
            Equal("v4: version", 4, r.schemaVersion);
            Equal("v4: operation", "execute_production_job", r.operation);
            Equal("v4: dry run copied", true, r.data.dryRun);
            Equal("v4: plan hash filled", "sha256:aa", r.data.planHash);
            Equal("v4: only restore fills restoredFrom", "", r.data.restoredFrom);

            var restore = Command(4, "r4", "restore_project", false);
            restore.payload.snapshotId = "s-1";
            var done = BridgeResult.Success(restore);
            done.data.restoredFrom = "";
            done = BridgeResult.ForCommand(restore, done);
            Equal("v4: restoredFrom filled", "s-1", done.data.restoredFrom);
            done.data.restoredFrom = "s-0";
            Equal("v4: restoredFrom kept when set", "s-0", BridgeResult.ForCommand(restore, done).data.restoredFrom);
        }

        private static void CompactProjection()
        {
            var preview = BridgeResult.Success(Command(4, "c1", "build_preview", true));
            Equal("v4 success", "{\"schemaVersion\":4,\"commandId\":\"c1\",\"operation\":\"build_preview\",\"status\":\"succeeded\"," +
                  "\"changedPaths\":[],\"diagnostics\":[],\"data\":{\"projectFingerprint\":\"\",\"projectFingerprintBefore\":\"\"," +
                  "\"avatarName\":\"\",\"outfitName\":\"\",\"basis\":\"\",\"triangles\":0,\"materialSlots\":0,\"skinnedMeshRenderers\":0," +
                  "\"bones\":0,\"recommendations\":[],\"importedAssetPaths\":[],\"packageRoot\":\"\",\"loadedAssetPaths\":[]," +
                  "\"replayed\":false,\"dryRun\":true,\"steps\":[]}}",
                  BridgeResultJson.Serialize(preview));

            var failedJob = BridgeResult.Fail(Command(4, "j", "execute_production_job", false), "x", "m");
            Equal("failed job before its snapshot has no data",
                  "{\"schemaVersion\":4,\"commandId\":\"j\",\"operation\":\"execute_production_job\",\"status\":\"failed\"," +
                  "\"changedPaths\":[],\"diagnostics\":[{\"code\":\"x\",\"severity\":\"error\",\"message\":\"m\"}]}",
                  BridgeResultJson.Serialize(failedJob));
            failedJob.data.snapshotId = "s-1";
            Equal("failed job after its snapshot keeps data", true,
                  BridgeResultJson.Serialize(failedJob).Contains("\"data\":{"));

            var steps = BridgeResult.Success(Command(4, "s", "execute_production_job", false));
            steps.data.steps.Add(new BridgeStep { kind = "k1", status = "executed" });
            steps.data.steps.Add(new BridgeStep
            {
                kind = "k2", status = "failed",
                resolvedSource = new BridgeResolvedSource { sourceKind = "original", artifactSha256 = "sha256:1" }
            });
            steps.data.commandFingerprint = "sha256:f";
            var text = BridgeResultJson.Serialize(steps);
            Equal("steps", true, text.Contains(
                "\"steps\":[{\"kind\":\"k1\",\"status\":\"executed\",\"warning\":\"\"}," +
                "{\"kind\":\"k2\",\"status\":\"failed\",\"warning\":\"\",\"resolvedSource\":{\"sourceKind\":\"original\",\"artifactSha256\":\"sha256:1\"}}]"));
            Equal("receipt member once set", true, text.Contains("\"commandFingerprint\":\"sha256:f\""));

            var quoted = BridgeResult.Reject(Command(4, "q", "inspect_project", true), "c", "a\"b\\c\nd\te\u0001中");
            Equal("escapes", true, BridgeResultJson.Serialize(quoted).Contains("\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001中\""));
        }
        // A stand-in for the running editor: results are stored under a
        // token rather than serialised, and a receipt reads back a copy.
        private sealed class FakeEditor : IBridgeEditor
        {
            public string Root;
            public string Current = "v1:now";
            public string After = "v1:after";
            public bool Dispatched;
            public int Saves;
            public bool SaveWorks = true;
            public Func<BridgeCommand, BridgeResult> Handler = BridgeResult.Success;
            private static readonly Dictionary<string, BridgeResult> stored = new Dictionary<string, BridgeResult>();

            public string ProjectRoot()
            {
                return Root;
            }

            public string Fingerprint()
            {
                return Dispatched ? After : Current;
            }

            public BridgeResult Dispatch(BridgeCommand command)
            {
                Dispatched = true;
                return Handler(command);
            }

            public bool SaveChanges()
            {
                Saves++;
                return SaveWorks;
            }

            public string CommandJson(BridgeCommand c)
            {
                var p = c.payload;
                return c.schemaVersion + "|" + c.commandId + "|" + c.operation + "|" + c.projectId + "|" + c.dryRun + "|" +
                       c.expectedProjectFingerprint + "|" + p.sourcePackagePath + "|" + p.manifestSha256;
            }

            public string Serialize(BridgeResult result)
            {
                var token = "result-" + stored.Count;
                stored[token] = result;
                return token;
            }

            public BridgeResult Parse(string json)
            {
                BridgeResult r;
                if (!stored.TryGetValue(json, out r))
                {
                    throw new ArgumentException("JSON parse error");
                }

                return new BridgeResult
                {
                    schemaVersion = r.schemaVersion, commandId = r.commandId, operation = r.operation, status = r.status,
                    changedPaths = new List<string>(r.changedPaths), diagnostics = new List<BridgeDiagnostic>(r.diagnostics),
                    data = r.data
                };
            }
        }

        private static string TempFolder()
        {
            var folder = Path.Combine(Scratch, Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
            return folder;
        }

        private static string Codes(BridgeResult r)
        {
            var codes = new List<string>();
            foreach (var d in r.diagnostics)
            {
                codes.Add(d.code);
            }

            return r.status + " " + string.Join(",", codes.ToArray());
        }

        private static void Processing()
        {
            var root = TempFolder();
            try
            {
                var editor = new FakeEditor { Root = root };
                var receipt = Path.Combine(root, ".qor/bridge/completed/m1.json");
                var change = Command(1, "m1", "materialize_extracted_package", false);
                change.expectedProjectFingerprint = "v1:now";
                var first = BridgeCommandProcessor.Process(change, "2022.3.22f1", editor);
                Equal("change: status", "succeeded", first.status);
                Equal("change: fresh fingerprint", "v1:after", first.data.projectFingerprint);
                Equal("change: saved once", 1, editor.Saves);
                Equal("change: command fingerprint", BridgeCommandProcessor.CommandFingerprint(editor.CommandJson(change)),
                      first.data.commandFingerprint);
                Equal("change: receipt written", true, File.Exists(receipt));
                Equal("change: no temporary receipt", false, File.Exists(receipt + ".tmp"));

                // The same command again: the stored result, noted, untouched project.
                var again = new FakeEditor { Root = root, Current = "v1:after" };
                var replay = BridgeCommandProcessor.Process(change, "2022.3.22f1", again);
                Equal("replay: nothing runs", false, again.Dispatched);
                Equal("replay: nothing saved", 0, again.Saves);
                Equal("replay", "succeeded bridge.idempotent_replay", Codes(replay));
                Equal("replay: message", "相同 commandId 已完成；返回既有结果，未重复执行副作用。", replay.diagnostics[0].message);
                Equal("replay: stored fingerprint kept", "v1:after", replay.data.projectFingerprint);
                var receiptText = File.ReadAllText(receipt);

                // One field changed, dryRun included: the id is bound to another command.
                var changed = Command(1, "m1", "materialize_extracted_package", true);
                changed.expectedProjectFingerprint = "v1:now";
                var conflict = BridgeCommandProcessor.Process(changed, "2022.3.22f1", again);
                Equal("conflict", "rejected bridge.command_id_conflict", Codes(conflict));
                Equal("conflict: message", "相同 commandId 已绑定到不同请求，请重新规划。", conflict.diagnostics[0].message);
                Equal("conflict: nothing runs", false, again.Dispatched);
                Equal("first receipt stands", receiptText, File.ReadAllText(receipt));

                // Receipts of another id or of a failure are passed over.
                BridgeCommandProcessor.WriteReceipt(Path.Combine(root, ".qor/bridge/completed/m2.json"),
                    again.Serialize(BridgeResult.Success(Command(1, "other", "materialize_extracted_package", false))));
                BridgeCommandProcessor.WriteReceipt(Path.Combine(root, ".qor/bridge/completed/m3.json"),
                    again.Serialize(BridgeResult.Fail(Command(1, "m3", "materialize_extracted_package", false), "x", "y")));
                foreach (var id in new[] { "m2", "m3" })
                {
                    var run = new FakeEditor { Root = root };
                    var c = Command(1, id, "materialize_extracted_package", true);
                    BridgeCommandProcessor.Process(c, "2022.3.22f1", run);
                    Equal("receipt ignored: " + id, true, run.Dispatched);
                }

                // A stale fingerprint refuses even a read-only dry run.
                var stale = new FakeEditor { Root = root };
                var look = Command(1, "r1", "inspect_project", true);
                look.expectedProjectFingerprint = "v1:before";
                var refused = BridgeCommandProcessor.Process(look, "2022.3.22f1", stale);
                Equal("stale", "rejected bridge.stale_project", Codes(refused));
                Equal("stale: message", "Unity 项目已经发生变化，请重新检查后再执行。", refused.diagnostics[0].message);
                Equal("stale: nothing runs", false, stale.Dispatched);
                var noScene = new FakeEditor { Root = root, Current = "no-scene" };
                look.expectedProjectFingerprint = "no-scene";
                Equal("no-scene expected there", "succeeded", BridgeCommandProcessor.Process(look, "2022.3.22f1", noScene).status);
                Equal("read-only: no save", 0, noScene.Saves);
                Equal("read-only: no receipt", false, File.Exists(Path.Combine(root, ".qor/bridge/completed/r1.json")));

                // A handler's refusal still gets the fresh fingerprint; no receipt.
                var refusing = new FakeEditor { Root = root, Handler = c => BridgeResult.Reject(c, "package.source_missing", "m") };
                var own = BridgeCommandProcessor.Process(Command(1, "h1", "materialize_extracted_package", true), "2022.3.22f1", refusing);
                Equal("handler refusal", "rejected package.source_missing", Codes(own));
                Equal("handler refusal: fingerprint", "v1:after", own.data.projectFingerprint);
                Equal("handler refusal: no save", 0, refusing.Saves);
                Equal("handler refusal: no receipt", false, File.Exists(Path.Combine(root, ".qor/bridge/completed/h1.json")));

                // A scene that cannot be saved fails the command and binds nothing.
                var unsaved = new FakeEditor { Root = root, SaveWorks = false };
                var lost = BridgeCommandProcessor.Process(Command(1, "s1", "materialize_extracted_package", true), "2022.3.22f1", unsaved);
                Equal("save fails", "failed bridge.scene_save_failed", Codes(lost));
                Equal("save fails: message", "Unity 场景无法保存，本次操作未记录为成功。", lost.diagnostics[0].message);
                Equal("save fails: fingerprint", "v1:after", lost.data.projectFingerprint);
                Equal("save fails: no receipt", false, File.Exists(Path.Combine(root, ".qor/bridge/completed/s1.json")));

                // A preview never saves the scene but binds its id.
                var preview = new FakeEditor { Root = root, SaveWorks = false };
                var baked = BridgeCommandProcessor.Process(Command(4, "b1", "build_preview", true), "2022.3.22f1", preview);
                Equal("preview", "succeeded ", Codes(baked));
                Equal("preview: no save", 0, preview.Saves);
                Equal("preview: receipt", true, File.Exists(Path.Combine(root, ".qor/bridge/completed/b1.json")));

                // Exceptions inside the dispatch guard name their first stack line.
                var throwing = new FakeEditor { Root = root, Handler = c => { throw new InvalidOperationException("boom"); } };
                var thrown = BridgeCommandProcessor.Process(Command(1, "t1", "inspect_project", true), "2022.3.22f1", throwing);
                Equal("unhandled", "failed bridge.unhandled", Codes(thrown));
                Equal("unhandled: message", true, thrown.diagnostics[0].message.StartsWith("InvalidOperationException：boom @ at ", StringComparison.Ordinal));

                // An unreadable receipt: version 4 answers it, older versions let it escape.
                File.WriteAllText(Path.Combine(root, ".qor/bridge/completed/u1.json"), "{nope");
                var v4 = Command(4, "u1", "build_preview", true);
                var broken = BridgeCommandProcessor.Process(v4, "2022.3.22f1", new FakeEditor { Root = root });
                Equal("bad receipt v4", "failed bridge.unhandled", Codes(broken));
                Equal("bad receipt v4: message", "ArgumentException：JSON parse error", broken.diagnostics[0].message);
                Equal("bad receipt v4: normalised", "build_preview", broken.operation);
                var v3 = Command(3, "u1", "materialize_extracted_package", true);
                Equal("bad receipt v3 escapes", "ArgumentException: JSON parse error",
                      Outcome(() => BridgeCommandProcessor.Process(v3, "2022.3.22f1", new FakeEditor { Root = root }).status));

                // The editor version comes before everything that touches the project.
                var old = new FakeEditor { Root = root };
                Equal("old editor", "rejected bridge.editor_version_unsupported",
                      Codes(BridgeCommandProcessor.Process(change, "2022.3.21f1", old)));
                Equal("old editor: nothing runs", false, old.Dispatched);
                Equal("command fingerprint form", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                      BridgeCommandProcessor.CommandFingerprint(""));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }

        private static void EntryPointRuns()
        {
            var root = TempFolder();
            try
            {
                var assets = Path.Combine(root, "Assets");
                var bridge = Path.Combine(root, ".qor/bridge");
                Directory.CreateDirectory(bridge);
                var request = Path.Combine(bridge, "c1.request.json");
                var result = Path.Combine(bridge, "c1.result.json");
                File.WriteAllText(request, "c1");
                Func<string, BridgeCommand> decode = text =>
                {
                    if (text != "c1")
                    {
                        throw new FormatException("not JSON");
                    }

                    return new BridgeCommand { commandId = "c1" };
                };
                Func<BridgeResult, string> serialize = r => r.commandId + " " + Codes(r);
                Func<string[], Func<BridgeCommand, BridgeResult>, int> run = (args, process) =>
                    BridgeEntryPoint.Execute(args, assets, decode, process, serialize);

                Equal("success exits 0", 0, run(new[] { "-qorRequest", request, "-qorResult", result }, BridgeResult.Success));
                Equal("success written", "c1 succeeded ", File.ReadAllText(result));
                Equal("refusal exits 1", 1, run(new[] { "-qorRequest", request, "-qorResult", result },
                                                c => BridgeResult.Reject(c, "x", "y")));
                Equal("refusal written", "c1 rejected x", File.ReadAllText(result));
                Equal("processor throws", 1, run(new[] { "-qorRequest", request, "-qorResult", result },
                                                 c => { throw new InvalidOperationException("x"); }));
                Equal("processor throws: written", "c1 failed bridge.entry_failed", File.ReadAllText(result));

                File.WriteAllText(request, "{nope");
                Equal("not JSON exits 1", 1, run(new[] { "-qorRequest", request, "-qorResult", result }, BridgeResult.Success));
                Equal("not JSON: unknown id", "unknown failed bridge.entry_failed", File.ReadAllText(result));

                File.Delete(result);
                var cases = new[]
                {
                    new[] { "-qorResult", result, "-qorRequest" },
                    new[] { "-qorRequest", bridge + "/../c1.request.json", "-qorResult", result },
                    new[] { "-qorRequest", request, "-qorResult", root + "/other/.qor/bridge/c1.result.json" },
                    new[] { "-qorRequest", request },
                };
                foreach (var args in cases)
                {
                    Equal("no result: " + string.Join(" ", args), 1, run(args, BridgeResult.Success));
                    Equal("no result file: " + string.Join(" ", args), false, File.Exists(result));
                }

                Equal("nothing written elsewhere", false, Directory.Exists(Path.Combine(root, "other")));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }

        private static string Sha(string text)
        {
            return "sha256:" + BridgeCommandProcessor.Sha256Hex(Encoding.UTF8.GetBytes(text));
        }

        // An extracted package: entries of (folder, pathname text, asset text
        // or null, meta text or null); every file listed in the manifest
        // unless `unlisted` names its key.
        private static string Extracted(string folder, string[][] entries, string unlisted, string wrongDigest)
        {
            Directory.CreateDirectory(folder);
            var manifest = new StringBuilder("# digests\n  sha256:leading-blanks  x/pathname\n");
            foreach (var e in entries)
            {
                var dir = Path.Combine(folder, e[0]);
                Directory.CreateDirectory(dir);
                var files = new[] { new[] { "pathname", e[1] }, new[] { "asset", e[2] }, new[] { "asset.meta", e[3] } };
                foreach (var f in files)
                {
                    if (f[1] == null)
                    {
                        continue;
                    }

                    File.WriteAllText(Path.Combine(dir, f[0]), f[1]);
                    var key = e[0] + "/" + f[0];
                    if (key != unlisted)
                    {
                        manifest.Append(key == wrongDigest ? Sha("other") : Sha(f[1]).ToUpperInvariant()).Append("  ").Append(key).Append("\r\n");
                    }
                }
            }

            File.WriteAllText(Path.Combine(folder, "manifest.sha256"), manifest.ToString());
            return Sha(manifest.ToString());
        }

        private static string Tree(string root)
        {
            if (!Directory.Exists(root))
            {
                return "";
            }

            var all = new List<string>();
            foreach (var f in Directory.GetFileSystemEntries(root, "*", SearchOption.AllDirectories))
            {
                all.Add(f.Substring(root.Length + 1).Replace('\\', '/') + (Directory.Exists(f) ? "/" : ""));
            }

            all.Sort(string.CompareOrdinal);
            return string.Join(" ", all.ToArray());
        }

        private static void ExtractedPackages()
        {
            var manifest = BridgePackageOperations.ReadManifest(
                "sha256:aa  g1/asset\r\nno-two-blanks g2/asset\n  sha256:bb  g3/asset\nsha256:cc  g1/asset\nsha256:dd  with space/x\n");
            Equal("manifest: last digest wins", "sha256:cc", manifest["g1/asset"]);
            Equal("manifest: odd lines ignored", 2, manifest.Count);
            Equal("manifest: path with a blank", "sha256:dd", manifest["with space/x"]);

            var root = TempFolder();
            try
            {
                var project = Path.Combine(root, "project");
                var entries = new[]
                {
                    new[] { "g1", " Assets\\Models\\hat.fbx\n", "fbx", "meta-1" },
                    new[] { "g2", "Assets/Models", null, "folder-meta" },
                    new[] { "g3", "ProjectSettings/TagManager.asset", "tags", null },
                    new[] { "g4", "Assets/../../escape.txt", "x", null },
                    new[] { "g5", "Packages/com.example/p.asset", "p", null },
                    new[] { "g6", "\uFEFFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", "overwritten", null },
                    new[] { "g7", "./Assets/./Tex/a.png", "png", null },
                };
                var folder = Path.Combine(root, "ok");
                Extracted(folder, entries, null, null);
                var m = BridgePackageOperations.ReadManifest(File.ReadAllText(Path.Combine(folder, "manifest.sha256")));
                var checkedOnly = BridgePackageOperations.MaterializeEntries(folder, project, m, false);
                Equal("check only: paths", "Assets/Models Assets/Models/hat.fbx Assets/Tex/a.png", string.Join(" ", checkedOnly.ToArray()));
                Equal("check only: nothing written", "", Tree(project));
                var written = BridgePackageOperations.MaterializeEntries(folder, project, m, true);
                Equal("written: paths", "Assets/Models Assets/Models/hat.fbx Assets/Tex/a.png", string.Join(" ", written.ToArray()));
                Equal("written: files", "Assets/ Assets/Models.meta Assets/Models/ Assets/Models/hat.fbx Assets/Models/hat.fbx.meta " +
                      "Assets/Tex/ Assets/Tex/a.png", Tree(project));
                Equal("written: bytes", "fbx", File.ReadAllText(Path.Combine(project, "Assets/Models/hat.fbx")));
                Equal("nothing outside", false, File.Exists(Path.Combine(root, "escape.txt")));

                // Pathnames are checked before they are read: an edited or
                // unlisted pathname stops the run before it is followed.
                var cases = new[]
                {
                    new[] { "g1/pathname", null, "解包文件不在清单中，key=g1/pathname" },
                    new[] { null, "g1/pathname", "摘要不一致，key=g1/pathname" },
                    new[] { "g1/asset", null, "解包文件不在清单中，key=g1/asset" },
                    new[] { null, "g1/asset.meta", "摘要不一致，key=g1/asset.meta" },
                };
                var n = 0;
                foreach (var c in cases)
                {
                    var bad = Path.Combine(root, "bad" + n++);
                    var target = Path.Combine(root, "target" + n);
                    Extracted(bad, new[] { entries[0] }, c[0], c[1]);
                    var bm = BridgePackageOperations.ReadManifest(File.ReadAllText(Path.Combine(bad, "manifest.sha256")));
                    foreach (var copy in new[] { false, true })
                    {
                        Equal("refused " + c[2] + (copy ? "" : " (check only)"), "InvalidDataException: " + c[2],
                              Outcome(() => string.Join(" ", BridgePackageOperations.MaterializeEntries(bad, target, bm, copy).ToArray())));
                    }

                    Equal("refused before copying: " + c[2], c[2].EndsWith("meta", StringComparison.Ordinal) ? "Assets/ Assets/Models/ Assets/Models/hat.fbx" : "",
                          Tree(target));
                }

                // The handler: refusals before any file is read, and the dry run.
                Application.dataPath = Path.Combine(project, "Assets");
                Func<string, string, bool, BridgeResult> materialize = (source, digest, isDry) =>
                {
                    var c = Command(1, "m1", "materialize_extracted_package", isDry);
                    c.payload.sourcePackagePath = source;
                    c.payload.manifestSha256 = digest;
                    return BridgePackageOperations.MaterializeExtractedPackage(c);
                };
                var dryFolder = Path.Combine(root, "dry");
                var digestOf = Extracted(dryFolder, new[] { new[] { "h1", "Assets/New.txt", "new", null } }, null, null);
                Equal("missing folder", "rejected package.source_missing", Codes(materialize(Path.Combine(root, "none"), digestOf, true)));
                Equal("missing folder: message", "找不到待物化的解包目录。", materialize("", digestOf, true).diagnostics[0].message);
                Equal("no manifest", "rejected package.manifest_missing", Codes(materialize(project, digestOf, true)));
                Equal("manifest drift", "rejected package.manifest_drift", Codes(materialize(dryFolder, Sha("x"), false)));
                Equal("manifest drift: message", "解包清单自身摘要不符，解包内容可能在检查后被替换。",
                      materialize(dryFolder, Sha("x"), false).diagnostics[0].message);
                var dry = materialize(dryFolder, digestOf.Substring("sha256:".Length).ToUpperInvariant(), true);
                Equal("dry run, bare upper-case digest", "succeeded package.import_ready", Codes(dry));
                Equal("dry run: message", "来源包可读取，尚未导入。", dry.diagnostics[0].message);
                Equal("dry run: no paths", 0, dry.changedPaths.Count + dry.data.importedAssetPaths.Count);
                Equal("dry run: nothing copied", false, File.Exists(Path.Combine(project, "Assets/New.txt")));
                File.WriteAllText(Path.Combine(dryFolder, "h1/asset"), "edited");
                Equal("dry run checks entries", "InvalidDataException: 摘要不一致，key=h1/asset",
                      Outcome(() => materialize(dryFolder, digestOf, true).status));
                Equal("import counters", "beforeAssets=3 afterAssets=3 imported=0", BridgePackageOperations.ImportCounters(3, 3, 0));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }

        private static void LocalPackageFiles()
        {
            var root = TempFolder();
            try
            {
                var assets = Path.Combine(root, "Assets");
                foreach (var dir in new[] { "editor", "Models", "Textures" })
                {
                    Directory.CreateDirectory(Path.Combine(assets, dir));
                    File.WriteAllText(Path.Combine(Path.Combine(assets, dir), "a.txt"), dir);
                }

                foreach (var file in new[] { "readme.txt", "Models.meta", "editor.META", "b.asset" })
                {
                    File.WriteAllText(Path.Combine(assets, file), file);
                }

                var moved = BridgePackageOperations.MoveAssetsIntoPackage(root, "com.qor.local.x");
                Equal("moved entries", "Packages/com.qor.local.x/Runtime/Models Packages/com.qor.local.x/Runtime/Textures " +
                      "Packages/com.qor.local.x/Editor Packages/com.qor.local.x/Runtime/b.asset Packages/com.qor.local.x/Runtime/readme.txt",
                      string.Join(" ", moved.ToArray()));
                Equal("metadata stays", "Models.meta editor.META", Tree(assets));
                Equal("editor folder content", "editor", File.ReadAllText(Path.Combine(root, "Packages/com.qor.local.x/Editor/a.txt")));

                Equal("no marker", false, BridgePackageOperations.StagingTokenMatches(root, "t-1"));
                Directory.CreateDirectory(Path.Combine(root, ".qor"));
                File.WriteAllText(Path.Combine(root, ".qor/staging.json"), "  t-1\n");
                Equal("marker with blanks", true, BridgePackageOperations.StagingTokenMatches(root, "t-1"));
                Equal("other token", false, BridgePackageOperations.StagingTokenMatches(root, "t-2"));
                Equal("blank token", false, BridgePackageOperations.StagingTokenMatches(root, " "));
                Equal("token is not trimmed", false, BridgePackageOperations.StagingTokenMatches(root, " t-1"));

                Equal("asset paths", true, BridgePackageOperations.AssetPathsValid(new List<string> { "Assets/a.prefab", "Packages/p/b.asset" }));
                foreach (var bad in new[] { new List<string>(), new List<string> { "Assets/a", " " }, new List<string> { "ProjectSettings/x" }, null })
                {
                    Equal("asset paths refused", false, BridgePackageOperations.AssetPathsValid(bad));
                }

                Equal("triangles", 4, BridgeCommandProcessor.ClampedTriangles(12));
                Equal("triangles clamped", int.MaxValue, BridgeCommandProcessor.ClampedTriangles(3L * int.MaxValue + 30));
                Equal("untitled scene fingerprint", "v1:" + BridgeCommandProcessor.Sha256Hex(Encoding.UTF8.GetBytes("|unsaved")),
                      ProjectFingerprint.FromDescription("|unsaved"));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }
        private static void AvatarObservations()
        {
            const string triangles = "三角面较多，建议检查衣装遮挡区域与 LOD/网格合并方案。";
            const string slots = "材质槽较多，建议合并可共用贴图和材质的部件。";
            const string renderers = "Skinned Mesh Renderer 较多，可评估 Avatar Optimizer 的合并功能。";
            var limits = new[]
            {
                new object[] { 70000, 16, 8, "" },
                new object[] { 70001, 16, 8, triangles },
                new object[] { 70000, 17, 8, slots },
                new object[] { 70000, 16, 9, renderers },
                new object[] { 70001, 17, 9, triangles + "|" + slots + "|" + renderers },
            };
            foreach (var l in limits)
            {
                Equal("recommendations " + l[0] + "/" + l[1] + "/" + l[2], l[3],
                      string.Join("|", BridgeAvatarOperations.Recommendations((int)l[0], (int)l[1], (int)l[2]).ToArray()));
            }

            const string observed = "本操作报告观察事实，不是官方光照评级。";
            var lighting = new[]
            {
                new object[] { 2, 1, 3, "warning lighting.realtime_lights_present 场景存在 1 个非纯烘焙光源（实时/混合）；光照烘焙状态可能影响观感一致性。" + observed },
                new object[] { 2, 0, 3, "info lighting.baked_only 场景 2 个光源均为纯烘焙；另观察到 3 个反射探针。" + observed },
                new object[] { 0, 0, 0, "info lighting.clean 场景无光源；观察到 0 个反射探针。" + observed },
            };
            foreach (var l in lighting)
            {
                var d = BridgeAvatarOperations.LightingDiagnostic((int)l[0], (int)l[1], (int)l[2]);
                Equal("lighting " + l[0] + "/" + l[1], l[3], d.severity + " " + d.code + " " + d.message);
            }

            var readiness = new[]
            {
                new object[] { false, false, false, "warning upload_readiness.sdk_absent|info upload_readiness.build_target" },
                new object[] { true, false, true, "error upload_readiness.descriptor_missing|info upload_readiness.build_target" },
                new object[] { true, true, false, "warning upload_readiness.pipeline_missing|info upload_readiness.build_target" },
                new object[] { true, true, true, "info upload_readiness.clean|info upload_readiness.build_target" },
            };
            foreach (var r in readiness)
            {
                var found = new List<string>();
                foreach (var d in BridgeAvatarOperations.ReadinessDiagnostics((bool)r[0], (bool)r[1], (bool)r[2], "Android"))
                {
                    found.Add(d.severity + " " + d.code);
                }

                Equal("readiness " + r[0] + "/" + r[1] + "/" + r[2], r[3], string.Join("|", found.ToArray()));
            }

            Equal("build target message", "活动构建目标：Android。",
                  BridgeAvatarOperations.ReadinessDiagnostics(false, false, false, "Android")[1].message);
            Equal("missing material", "Renderer「Body」材质槽 2 引用丢失。", BridgeAvatarOperations.MissingMaterial("Body", 2).message);
            Equal("missing mesh", "SkinnedMeshRenderer「Body」的网格引用丢失。", BridgeAvatarOperations.MissingMesh("Body").message);
        }
        private static void PreviewRules()
        {
            var scores = new[]
            {
                new object[] { "descriptor", true, false, false, 3, 103 },
                new object[] { "VRM instance with an animator", false, true, true, 1, 91 },
                new object[] { "meshes only", false, false, false, 7, 7 },
                new object[] { "meshes capped at 20", false, false, true, 45, 30 },
                new object[] { "descriptor without meshes", true, false, true, 0, 0 },
            };
            foreach (var c in scores)
            {
                Equal("avatar score: " + c[0], c[5], BridgePreviewBake.AvatarScore((bool)c[1], (bool)c[2], (bool)c[3], (int)c[4]));
            }

            Equal("best: first of equal scores", 1, BridgePreviewBake.BestAvatar(new[] { 0, 12, 3, 12 }));
            Equal("best: static props only", -1, BridgePreviewBake.BestAvatar(new[] { 0, 0 }));
            Equal("best: empty scene", -1, BridgePreviewBake.BestAvatar(new int[0]));

            var tan14 = Math.Tan(14 * Math.PI / 180);
            Equal("distance floor", Math.Round(0.05 / tan14 * 1.18, 9), Math.Round(BridgePreviewBake.CameraDistance(0.01), 9));
            Equal("distance", Math.Round(0.9 / tan14 * 1.18, 9), Math.Round(BridgePreviewBake.CameraDistance(0.9), 9));
            var front = BridgePreviewBake.CameraOffset(0, 2, 0.5);
            Equal("front view", "0 0.06 2", Math.Round(front[0], 9) + " " + Math.Round(front[1], 9) + " " + Math.Round(front[2], 9));
            var side = BridgePreviewBake.CameraOffset(90, 2, 0.5);
            Equal("side view", "2 0.06 0", Math.Round(side[0], 9) + " " + Math.Round(side[1], 9) + " " + Math.Round(side[2], 9));
            var views = BridgePreviewBake.TurntableViews(60, i => "frames/" + BridgePreviewBake.FrameName(i));
            Equal("turntable views", "60 frames/frame_00.png 0 frames/frame_59.png 354",
                  views.Count + " " + views[0].Path + " " + views[0].Yaw + " " + views[59].Path + " " + views[59].Yaw);
            Equal("bake failure", "IOException: disk full | at A", BridgePreviewBake.BakeFailure("IOException", "disk full", "at A"));
            Equal("bake failure cut at 600", "E: m | " + new string('s', 600), BridgePreviewBake.BakeFailure("E", "m", new string('s', 601)));
            Equal("bake failure without a stack", "E: m | ", BridgePreviewBake.BakeFailure("E", "m", null));

            var folder = TempFolder();
            try
            {
                var picture = Path.Combine(folder, "front.png");
                File.WriteAllText(picture, "old");
                BridgePreviewBake.ReplaceWhole(picture, new byte[] { 1, 2 });
                Equal("still replaced", 2, File.ReadAllBytes(picture).Length);
                Equal("no pending file", false, File.Exists(picture + ".pending"));
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }
        private static BridgePlanJob Job(string id, string kind)
        {
            return new BridgePlanJob { jobId = id, kind = kind, resolvedSource = new BridgeResolvedSource { sourceKind = "original" } };
        }

        private static void ProductionJobs()
        {
            var root = TempFolder();
            try
            {
                var bridge = Path.Combine(root, ".qor/bridge");
                Directory.CreateDirectory(Path.Combine(bridge, "jobs"));
                Directory.CreateDirectory(Path.Combine(root, ".qor/bridgeX"));
                Directory.CreateDirectory(Path.Combine(root, "Assets"));
                File.WriteAllText(Path.Combine(root, "Assets/a.txt"), "a");
                var planText = "{\"schemaVersion\":\"0.3\"}";
                File.WriteAllText(Path.Combine(bridge, "plan-j1.json"), planText);
                File.WriteAllText(Path.Combine(root, ".qor/bridgeX/plan-j1.json"), planText);
                File.WriteAllText(Path.Combine(root, "plan-j1.json"), planText);
                var digest = Sha(planText);
                var plan = new BridgePlanDocument
                {
                    jobs = new List<BridgePlanJob> { Job("a", "install_modular_asset"), Job("b", "set_object_active"), Job("c", "attach_to_bone") }
                };
                var ran = new List<string>();
                var outcomes = new Dictionary<string, JobOutcome>();
                Func<BridgeCommand, BridgePlanDocument, BridgePlanJob, JobOutcome> runJob = (c, d, j) =>
                {
                    ran.Add(j.jobId);
                    JobOutcome o;
                    return outcomes.TryGetValue(j.jobId, out o) ? o : JobOutcome.Done(null);
                };
                var saves = 0;
                Func<string, string, string, bool, Func<string, BridgePlanDocument>, BridgeResult> execute = (hash, version, reference, isDry, parse) =>
                {
                    var c = Command(2, "j1", "execute_production_job", isDry);
                    c.payload.planHash = hash;
                    c.payload.planSchemaVersion = version;
                    c.payload.planRef = reference;
                    ran.Clear();
                    return BridgeProductionJobs.Execute(c, root, parse, () => "v1:fp", runJob, () => saves++);
                };
                Func<string, BridgePlanDocument> parsed = text => plan;

                var refusals = new[]
                {
                    new[] { "", "0.3", ".qor/bridge/plan-j1.json", "bridge.payload_required execute_production_job 需要 planHash、planSchemaVersion 与 planRef。" },
                    new[] { digest, "0.2", ".qor/bridge/plan-j1.json", "plan_schema_version_unsupported 计划 schemaVersion 0.2 不在支持集合内。" },
                    new[] { digest, "0.3", ".qor/bridge/../plan-j1.json", "plan_ref_missing 计划文件在 job 目录中不存在或越出 job 目录。" },
                    new[] { digest, "0.3", ".qor/bridgeX/plan-j1.json", "plan_ref_missing 计划文件在 job 目录中不存在或越出 job 目录。" },
                    new[] { digest, "0.3", ".QOR/Bridge/plan-j1.json", "plan_ref_missing 计划文件在 job 目录中不存在或越出 job 目录。" },
                    new[] { digest, "0.3", ".qor/bridge/plan-none.json", "plan_ref_missing 计划文件在 job 目录中不存在或越出 job 目录。" },
                    new[] { Sha(planText + " "), "0.3", ".qor/bridge/plan-j1.json", "plan_hash_mismatch 计划文件哈希与 planHash 不一致，拒绝执行。" },
                };
                foreach (var r in refusals)
                {
                    var result = execute(r[0], r[1], r[2], true, parsed);
                    Equal("plan refused: " + r[2] + " " + r[1], "rejected " + r[3], result.status + " " + result.diagnostics[0].code + " " + result.diagnostics[0].message);
                }

                Equal("plan ref with backslashes", Path.Combine(bridge, "plan-j1.json"), BridgeProductionJobs.PlanPath(root, ".qor\\bridge\\plan-j1.json"));
                var unreadable = execute(digest, "0.3", ".qor/bridge/plan-j1.json", true, t => { throw new ArgumentException("bad token"); });
                Equal("plan unreadable", "plan_unreadable 计划文件无法解析：bad token", unreadable.diagnostics[0].code + " " + unreadable.diagnostics[0].message);
                Equal("plan without jobs", "plan_unreadable 计划文件缺少作业序列。",
                      Codes(execute(digest, "0.3", ".qor/bridge/plan-j1.json", true, t => new BridgePlanDocument())).Split(' ')[1] + " " +
                      execute(digest, "0.3", ".qor/bridge/plan-j1.json", true, t => new BridgePlanDocument()).diagnostics[0].message);
                Equal("plan empty", "rejected plan_empty",
                      Codes(execute(digest, "0.3", ".qor/bridge/plan-j1.json", true, t => new BridgePlanDocument { jobs = new List<BridgePlanJob>() })));

                var dry = execute(digest.ToUpperInvariant().Replace("SHA256:", "sha256:"), "0.3", ".qor/bridge/plan-j1.json", true, parsed);
                Equal("dry run", "succeeded ", Codes(dry));
                Equal("dry run: steps", "install_modular_asset:pending set_object_active:pending attach_to_bone:pending", Steps(dry));
                Equal("dry run: source copied", "original", dry.data.steps[0].resolvedSource.sourceKind);
                Equal("dry run: nothing ran", 0, ran.Count);
                Equal("dry run: no snapshot", "", dry.data.snapshotId + dry.data.projectFingerprintBefore);
                Equal("dry run: fingerprint", "v1:fp", dry.data.projectFingerprint);
                Equal("dry run: version and operation", "2 execute_production_job sha256:", dry.schemaVersion + " " + dry.operation + " " + dry.data.planHash.Substring(0, 7));
                Equal("no snapshot folder", false, Directory.Exists(ProjectSnapshot.SnapshotsFolder(root)));

                outcomes["a"] = JobOutcome.Done("GlobalObjectId_V1-2-0-1-0");
                outcomes["b"] = JobOutcome.Failed("selector_unresolved", "对象 selector 无解。");
                var failed = execute(digest, "0.3", ".qor/bridge/plan-j1.json", false, parsed);
                Equal("second job fails", "failed selector_unresolved", Codes(failed));
                Equal("second job fails: message", "作业 b（set_object_active）：对象 selector 无解。；序列已中断，未执行后续作业。", failed.diagnostics[0].message);
                Equal("second job fails: steps", "install_modular_asset:executed set_object_active:failed attach_to_bone:pending", Steps(failed));
                Equal("second job fails: ran", "a b", string.Join(" ", ran.ToArray()));
                Equal("second job fails: snapshot", true, Directory.Exists(Path.Combine(ProjectSnapshot.SnapshotsFolder(root), failed.data.snapshotId)));
                Equal("second job fails: fingerprints", "v1:fp v1:fp", failed.data.projectFingerprintBefore + " " + failed.data.projectFingerprint);
                Equal("second job fails: instance", "GlobalObjectId_V1-2-0-1-0", failed.data.instanceGlobalObjectId);

                outcomes["b"] = JobOutcome.Done(null);
                outcomes["c"] = JobOutcome.Done("GlobalObjectId_V1-2-0-9-0");
                var done = execute(digest, "0.3", ".qor/bridge/plan-j1.json", false, parsed);
                Equal("all jobs", "succeeded ", Codes(done));
                Equal("first instance wins", "GlobalObjectId_V1-2-0-1-0", done.data.instanceGlobalObjectId);
                Equal("assets saved per real run", 2, saves);

                plan.jobs[1].kind = "paint_it";
                var unknown = execute(digest, "0.3", ".qor/bridge/plan-j1.json", false, parsed);
                Equal("unknown kind", "failed job_kind_unknown", Codes(unknown));
                Equal("unknown kind: message", "作业 b（paint_it）：作业 b 的 kind「paint_it」不在计划词表内。；序列已中断，未执行后续作业。", unknown.diagnostics[0].message);
                Equal("unknown kind: not run", "a", string.Join(" ", ran.ToArray()));

                Equal("first prefab", "Assets/A/b.Prefab",
                      BridgeProductionJobs.FirstPrefab(new List<string> { "Assets/A/c.prefab", "Assets/A/b.Prefab", "Assets/A/a.mat" }));
                Equal("no prefab", null, BridgeProductionJobs.FirstPrefab(new List<string> { "Assets/A/a.mat" }));
                foreach (var bone in new[] { new[] { "head", "Head" }, new[] { "UPPERCHEST", "UpperChest" }, new[] { "LastBone", "-" }, new[] { "Tail", "-" }, new[] { "10", "-" } })
                {
                    HumanBodyBones parsedBone;
                    Equal("bone " + bone[0], bone[1], BridgeProductionJobs.TryParseBone(bone[0], out parsedBone) ? parsedBone.ToString() : "-");
                }
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }

        private static string Steps(BridgeResult r)
        {
            var steps = new List<string>();
            foreach (var step in r.data.steps)
            {
                steps.Add(step.kind + ":" + step.status);
            }

            return string.Join(" ", steps.ToArray());
        }

        private sealed class Node
        {
            public string Name;
            public string Label;
            public List<Node> Children = new List<Node>();

            public Node(string name, string label, params Node[] children)
            {
                Name = name;
                Label = label;
                Children.AddRange(children);
            }
        }

        private static void SceneSelectors()
        {
            // Avatar > Armature > Hips > Hat(deep); Avatar > Hat(shallow) comes later in
            // sibling order but one level higher; Props > Bow.
            var roots = new List<Node>
            {
                new Node("Avatar", "avatar",
                    new Node("Armature", "armature", new Node("Hips", "hips", new Node("Hat", "deep hat"))),
                    new Node("Hat", "shallow hat"),
                    new Node("Avatar", "inner avatar")),
                new Node("Props", "props", new Node("Bow", "bow")),
            };
            Func<Node, string> nameOf = n => n.Name;
            Func<Node, IEnumerable<Node>> childrenOf = n => n.Children;
            Func<BridgeObjectSelector, string> resolve = s =>
            {
                var found = SceneSearch.Resolve(s, roots, nameOf, childrenOf);
                return found == null ? "-" : found.Label;
            };
            var cases = new[]
            {
                new object[] { "by id, breadth first", new BridgeObjectSelector { selectorId = "Hat" }, "shallow hat" },
                new object[] { "by id in a later root", new BridgeObjectSelector { selectorId = "Bow" }, "bow" },
                new object[] { "path", new BridgeObjectSelector { pathHint = new List<string> { "Avatar", "Hips", "Hat" } }, "deep hat" },
                new object[] { "path repeating a name", new BridgeObjectSelector { pathHint = new List<string> { "Avatar", "Avatar" } }, "avatar" },
                new object[] { "path into a later root", new BridgeObjectSelector { pathHint = new List<string> { "Bow" } }, "bow" },
                new object[] { "path wins over id", new BridgeObjectSelector { selectorId = "Bow", pathHint = new List<string> { "Props" } }, "props" },
                new object[] { "path with a missing name", new BridgeObjectSelector { selectorId = "Bow", pathHint = new List<string> { "Props", "Hat" } }, "-" },
                new object[] { "catalog entry only", new BridgeObjectSelector { catalogEntryId = "cat-1" }, "-" },
                new object[] { "no selector", null, "-" },
            };
            foreach (var c in cases)
            {
                Equal("selector: " + c[0], c[2], resolve((BridgeObjectSelector)c[1]));
            }
        }

        private static void Snapshots()
        {
            Equal("uuid v7 layout", "01890a5d-ac96-7aab-bbcd-eeff00112233",
                  ProjectSnapshot.UuidV7(0x01890a5dac96L, new byte[] { 0xfa, 0xab, 0xfb, 0xcd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33 }));
            var first = ProjectSnapshot.NewUuidV7();
            var second = ProjectSnapshot.NewUuidV7();
            Equal("two ids differ", true, first != second);
            // Two made within one millisecond share the time bytes and still
            // differ in their random ones.
            string earlier = ProjectSnapshot.NewUuidV7(), later = earlier;
            for (var i = 0; i < 100000 && (later.Substring(0, 13) != earlier.Substring(0, 13) || later == earlier); i++)
            {
                earlier = later;
                later = ProjectSnapshot.NewUuidV7();
            }

            Equal("two ids of one millisecond", earlier.Substring(0, 13) + " differ", later.Substring(0, 13) + (later != earlier ? " differ" : " equal"));
            foreach (var id in new[] { first, second })
            {
                Equal("uuid form " + id, true, System.Text.RegularExpressions.Regex.IsMatch(id, "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
            }

            var root = TempFolder();
            try
            {
                Directory.CreateDirectory(Path.Combine(root, "Assets/Sub"));
                Directory.CreateDirectory(Path.Combine(root, "ProjectSettings"));
                File.WriteAllText(Path.Combine(root, "Assets/Sub/a.txt"), "before");
                File.WriteAllText(Path.Combine(root, "ProjectSettings/p.asset"), "settings");
                string problem;
                var id = ProjectSnapshot.Create(root, out problem);
                Equal("snapshot made", null, problem);
                var folder = Path.Combine(ProjectSnapshot.SnapshotsFolder(root), id);
                Equal("snapshot meta", "{\"snapshotId\":\"" + id + "\",\"phase\":\"pre_job\"}", File.ReadAllText(Path.Combine(folder, "snapshot.meta")));
                Equal("snapshot tree", "Assets/ Assets/Sub/ Assets/Sub/a.txt ProjectSettings/ ProjectSettings/p.asset snapshot.meta", Tree(folder));

                File.WriteAllText(Path.Combine(root, "Assets/Sub/a.txt"), "after");
                File.WriteAllText(Path.Combine(root, "Assets/new.txt"), "new");
                Directory.CreateDirectory(Path.Combine(root, "Packages"));
                File.WriteAllText(Path.Combine(root, "Packages/manifest.json"), "{}");
                Equal("restore", null, ProjectSnapshot.Restore(root, id));
                Equal("restored assets", "Sub/ Sub/a.txt", Tree(Path.Combine(root, "Assets")));
                Equal("restored bytes", "before", File.ReadAllText(Path.Combine(root, "Assets/Sub/a.txt")));
                Equal("packages left alone", "{}", File.ReadAllText(Path.Combine(root, "Packages/manifest.json")));
                var replaced = Path.Combine(ProjectSnapshot.SnapshotsFolder(root), id + ".replaced");
                Equal("replaced kept", "Assets/ Assets/Sub/ Assets/Sub/a.txt Assets/new.txt ProjectSettings/ ProjectSettings/p.asset", Tree(replaced));
                Equal("restore again", null, ProjectSnapshot.Restore(root, id));
                Equal("older replaced folder swapped", "Assets/ Assets/Sub/ Assets/Sub/a.txt ProjectSettings/ ProjectSettings/p.asset", Tree(replaced));

                foreach (var bad in new[] { "..", ".", "a/b", "a\\b", "c:x", "0000", "" })
                {
                    Equal("missing snapshot '" + bad + "'", "恢复点不存在或已被清理：" + bad, ProjectSnapshot.VerifyExists(root, bad));
                }

                Equal("existing snapshot", null, ProjectSnapshot.VerifyExists(root, id));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }
    }
}
