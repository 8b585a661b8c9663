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
    internal static class Program
    {
        private static int passed;
        private static int failed;

        // args[0]: the shared envelope table (tests/fixtures/bridge-envelope.tsv).
        private static int Main(string[] args)
        {
            EnvelopeTable(args[0]);
            EditorVersion();
            BridgePaths();
            ResultFiles();
            PackageRules();
            ResultConstructors();
            VersionFourNormalisation();
            CompactProjection();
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

        // The same rows the stand-in editor answers: a row that succeeds there
        // passes the envelope here; a refused row is refused alike.
        private static void EnvelopeTable(string path)
        {
            var rows = 0;
            foreach (var line in File.ReadAllLines(path, Encoding.UTF8))
            {
                if (line.Length == 0 || line.StartsWith("#", StringComparison.Ordinal) || line.StartsWith("case\t", StringComparison.Ordinal))
                {
                    continue;
                }

                var c = line.Split('\t');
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
            var root = Path.Combine(Path.GetTempPath(), "qor-editor-tests-" + Guid.NewGuid().ToString("N"));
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
            var folder = Path.Combine(Path.GetTempPath(), "qor-editor-tests-" + Guid.NewGuid().ToString("N"));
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
                new object[] { "Assets/x.prefab", true }, new object[] { "Packages/p/a.asset", true },
                new object[] { "Assets/../../x", false }, new object[] { "ProjectSettings/x", false },
                new object[] { "Assets//x", false }, new object[] { "Assets/./x", false }, new object[] { "Assets/", false },
                new object[] { "Assets/C:x", false }, new object[] { "Assets/a\0b", false }, new object[] { "assets/x", false },
            };
            foreach (var p in paths)
            {
                Equal("logical path " + p[0], p[1], BridgePackageOperations.IsWritableLogicalPath((string)p[0]));
            }

            Equal("pathname trimmed, backslashes", "Assets/A/b.png", BridgePackageOperations.LogicalPath("  Assets\\A\\b.png \n"));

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
    }
}
