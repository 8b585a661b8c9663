using System;
using System.IO;
using System.Text;
using UnityEditor;
using UnityEngine;

namespace Qor.Editor.Bridge
{
    // The editor side of one bridge run: the two bridge files named on the
    // editor's command line, confined to the project's bridge folder, the
    // request read into a command, and the result written through a
    // temporary file so that a reader never sees half of it.
    public static class BridgeEntryPoint
    {
        // The -executeMethod target of a bridge run. A batch editor ends
        // with 0 when the command succeeded and 1 otherwise.
        public static void Run()
        {
            var exitCode = Execute(Environment.GetCommandLineArgs(), Application.dataPath, Decode,
                BridgeCommandProcessor.Process, BridgeResultJson.Serialize);
            if (Application.isBatchMode)
            {
                EditorApplication.Exit(exitCode);
            }
        }

        // One run over the given command line: a missing or refused bridge
        // path leaves no result file; every later failure is answered in it.
        // Returns the exit code.
        internal static int Execute(string[] arguments, string assetsFolder, Func<string, BridgeCommand> decode,
            Func<BridgeCommand, BridgeResult> process, Func<BridgeResult, string> serialize)
        {
            var command = new BridgeCommand();
            string resultPath = null;
            BridgeResult result;
            try
            {
                var requestPath = SafeBridgePath(Argument("-qorRequest", arguments), assetsFolder);
                resultPath = SafeBridgePath(Argument("-qorResult", arguments), assetsFolder);
                result = ReadAndProcess(requestPath, decode, process);
            }
            catch (Exception e)
            {
                result = BridgeResult.Fail(command, "bridge.entry_failed", e.GetType().Name + "：无法执行 Unity 命令。");
            }

            if (!string.IsNullOrWhiteSpace(resultPath))
            {
                WriteResultAtomically(resultPath, serialize(result));
            }

            return result.status == "succeeded" ? 0 : 1;
        }

        private static BridgeCommand Decode(string json)
        {
            return JsonUtility.FromJson<BridgeCommand>(json);
        }

        internal static BridgeResult ReadAndProcess(string requestPath, Func<BridgeCommand, BridgeResult> process)
        {
            return ReadAndProcess(requestPath, Decode, process);
        }

        // The result of `process` for the request file, or a failed result
        // when reading, decoding or processing throws (with the decoded
        // command's id when decoding had succeeded).
        internal static BridgeResult ReadAndProcess(string requestPath, Func<string, BridgeCommand> decode,
            Func<BridgeCommand, BridgeResult> process)
        {
            BridgeCommand command = null;
            try
            {
                var text = File.ReadAllText(requestPath, Encoding.UTF8);
                command = decode(text);
                return process(command);
            }
            catch (Exception e)
            {
                return BridgeResult.Fail(command, "bridge.entry_failed", e.GetType().Name + "：无法执行 Unity 命令。");
            }
        }

        // The full path of `candidate` when it lies inside the current
        // project's .qor/bridge folder (compared ignoring case; links are not
        // followed); throws otherwise. The folder itself is refused.
        internal static string SafeBridgePath(string candidate)
        {
            return SafeBridgePath(candidate, Application.dataPath);
        }

        internal static string SafeBridgePath(string candidate, string assetsFolder)
        {
            var project = BridgeCommandProcessor.ProjectRootOf(assetsFolder);
            var bridge = Path.GetFullPath(Path.Combine(Path.Combine(project, ".qor"), "bridge"));
            var full = Path.GetFullPath(candidate);
            if (!full.StartsWith(bridge + Path.DirectorySeparatorChar, StringComparison.OrdinalIgnoreCase))
            {
                throw new UnauthorizedAccessException("桥接文件必须位于当前项目的 .qor/bridge 目录中。");
            }

            return full;
        }

        // The value after the first argument equal to `name`.
        internal static string Argument(string name, string[] arguments)
        {
            var at = Array.IndexOf(arguments, name);
            if (at < 0 || at == arguments.Length - 1)
            {
                throw new ArgumentException("缺少桥接文件参数。");
            }

            return arguments[at + 1];
        }

        internal static void WriteResultAtomically(string resultPath, string json)
        {
            var folder = Path.GetDirectoryName(resultPath);
            if (string.IsNullOrEmpty(folder))
            {
                throw new InvalidOperationException("结果路径缺少父目录。");
            }

            Directory.CreateDirectory(folder);
            var temporary = resultPath + ".tmp";
            File.WriteAllText(temporary, json, new UTF8Encoding(false));
            if (File.Exists(resultPath))
            {
                File.Replace(temporary, resultPath, null);
            }
            else
            {
                File.Move(temporary, resultPath);
            }
        }
    }
}
