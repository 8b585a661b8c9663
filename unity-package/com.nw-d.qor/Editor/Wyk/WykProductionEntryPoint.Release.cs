using System;
using System.Collections;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Text;
using UnityEditor;
using UnityEngine;

namespace Qor.Editor.Bridge
{
    // The release side in the editor: the handshake an interactive editor
    // writes once it has loaded (so the provider knows it is really up), and
    // the managed upload's exchange files in .qor/bridge — the request the
    // provider writes, progress, cancel and the one result, and the session
    // hand-off file an outside program may place. Session values go only to
    // the SDK's credential store; they are never logged or written.
    internal static partial class WykProductionEntryPoint
    {
        internal const string UploadRequestFile = "wyk-upload.json";
        internal const string UploadProgressFile = "wyk-upload.progress.json";
        internal const string UploadResultFile = "wyk-upload.result.json";
        internal const string UploadCancelFile = "wyk-upload.cancel";
        internal const string UploadStartedFile = "wyk-upload.started";
        internal const string SessionHandoffFile = "vrchat-session.json";
        internal const string HandshakeFile = "handshake.json";
        internal const int MaxSessionHandoffBytes = 16384;
        internal const int MaxSessionHandoffAgeMinutes = 15;
        internal const int MaxUploadErrors = 32;

        internal static readonly string[] UploadStages = { "sdk_panel", "sign_in", "checking", "building", "uploading", "finishing" };

        [Serializable]
        internal sealed class UploadRequest
        {
            public string schemaVersion = "";
            public string runId = "";
            public string uploadId = "";
            public string avatarGlobalObjectId = "";
            public string avatarName = "";
            public string thumbnail = "";
            public bool rightsConfirmed = false;
        }

        [Serializable]
        internal sealed class UploadProgress
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public string uploadId = "";
            public string stage = "";
            public float progress = -1f;
            public string status = "";
        }

        [Serializable]
        internal sealed class UploadResult
        {
            public string schemaVersion = "0.1";
            public string runId = "";
            public string uploadId = "";
            public string outcome = "failed";
            public string blueprintId = "";
            public string reason = "";
            public string detail = "";
            public List<string> errors = new List<string>();
            public bool firstUpload = false;
            public bool sceneSaved = false;
            public string sdkSignIn = "panel";
            public SdkReview sdkReview = new SdkReview();
        }

        [Serializable]
        internal sealed class UploadCancel
        {
            public string schemaVersion = "";
            public string runId = "";
            public string uploadId = "";
        }

        [Serializable]
        internal sealed class SessionHandoff
        {
            public string schemaVersion = "";
            public string createdAt = "";
            public string username = "";
            public string auth = "";
            public string twoFactorAuth = "";
        }

        internal const string UploadSceneKept = "The scene open in Unity was kept.";
        internal const string UploadAvatarMissing = "The finished Avatar is not in the work scene. Check the work project again.";
        internal const string UploadSdkMissing = "The VRChat SDK's builder is not available in this project.";
        internal const string UploadNoPermission = "This VRChat account cannot upload Avatars yet.";
        internal const string UploadThumbnailMissing =
            "VRChat needs a picture for a new Avatar. Check the work project again to render its previews.";
        internal const string UploadSaveScene = "Save the scene in Unity so the next upload updates this Avatar.";
        internal const string SessionNotTaken = "The VRChat SDK cannot take over this sign-in.";
        internal const string SessionNotConfirmed = "The VRChat SDK cannot confirm this sign-in.";
        internal const string ControlPanelMenu = "VRChat SDK/Show Control Panel";

        // The SDK surface an upload drives, by full type name.
        internal static readonly string[] UploadSdkTypes =
        {
            "VRCSdkControlPanel", "VRC.SDKBase.Editor.IVRCSdkBuilderApi", "VRC.SDK3A.Editor.IVRCSdkAvatarBuilderApi",
            "VRC.SDKBase.Editor.Api.VRCAvatar", "VRC.SDKBase.Editor.Api.VRCApi", "VRC.Core.APIUser", "VRC.Core.PipelineManager"
        };

        // A type by its full name in the loaded assemblies, or null.
        internal static Type LoadedType(string fullName)
        {
            foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies())
            {
                var type = assembly.GetType(fullName, false);
                if (type != null)
                {
                    return type;
                }
            }

            return null;
        }

        // The upload's SDK surface, or the upload ends with its message.
        internal static Dictionary<string, Type> RequireUploadSdk()
        {
            var types = new Dictionary<string, Type>();
            foreach (var name in UploadSdkTypes)
            {
                var type = LoadedType(name);
                if (type == null)
                {
                    throw new InvalidOperationException(UploadSdkMissing);
                }

                types[name] = type;
            }

            return types;
        }

        // The stage written while the panel and the sign-in are awaited.
        internal static string WaitingStage(bool builderPresent)
        {
            return builderPresent ? "sign_in" : "sdk_panel";
        }

        // The SDK's upload fraction as progress.
        internal static float UploadFraction(float fraction)
        {
            return float.IsNaN(fraction) ? 0f : Math.Max(0f, Math.Min(1f, fraction));
        }

        internal static string NoAvatarFromVrchat(string blueprintId)
        {
            return "VRChat returned no Avatar for " + blueprintId + ".";
        }

        // The reason of an upload that ended with `e`, by the innermost
        // exception's type name; a validation failure adds up to 32 of its
        // texts to `errors`.
        internal static string ClassifyUploadException(Exception e, List<string> errors)
        {
            var inner = Innermost(e);
            if (inner == null)
            {
                return "unknown";
            }

            var message = inner.Message ?? "";
            switch (inner.GetType().Name)
            {
                case "ValidationException":
                    AddValidationErrors(inner, errors);
                    return "validation";
                case "CopyrightOwnershipAgreementException":
                    return "agreement_declined";
                case "OwnershipException":
                    return Mentions(message, "agree") ? "agreement_declined" : "ownership";
                case "BuildBlockedException":
                    return Mentions(message, "permission") ? "no_publish_permission" : "build_blocked";
                case "BuilderException":
                    return "build";
                case "UploadException":
                case "BundleExistsException":
                case "ApiErrorException":
                case "ApiModeratedException":
                    return Mentions(message, "thumbnail") ? "thumbnail_missing" : "upload";
                case "TaskCanceledException":
                case "OperationCanceledException":
                    return "cancelled";
                default:
                    return "unknown";
            }
        }

        private static bool Mentions(string message, string word)
        {
            return message.IndexOf(word, StringComparison.OrdinalIgnoreCase) >= 0;
        }

        private static void AddValidationErrors(Exception e, List<string> errors)
        {
            if (errors == null)
            {
                return;
            }

            object value = null;
            var property = e.GetType().GetProperty("Errors", BindingFlags.Public | BindingFlags.Instance);
            var field = e.GetType().GetField("Errors", BindingFlags.Public | BindingFlags.Instance);
            if (property != null)
            {
                value = property.GetValue(e, null);
            }
            else if (field != null)
            {
                value = field.GetValue(e);
            }

            var texts = value as IList<string>;
            if (texts == null)
            {
                return;
            }

            foreach (var text in texts)
            {
                if (errors.Count >= MaxUploadErrors)
                {
                    return;
                }

                if (!string.IsNullOrEmpty(text))
                {
                    errors.Add(text);
                }
            }
        }

        // A first upload's picture: a file under .qor/previews/ inside the
        // project (compared without regard to case), no "..", present.
        internal static bool ThumbnailUsable(string projectRoot, string thumbnail)
        {
            if (string.IsNullOrEmpty(thumbnail) || !thumbnail.StartsWith(".qor/previews/", StringComparison.Ordinal) ||
                thumbnail.Contains(".."))
            {
                return false;
            }

            var root = Path.GetFullPath(projectRoot).TrimEnd(Path.DirectorySeparatorChar) + Path.DirectorySeparatorChar;
            var full = Path.GetFullPath(Path.Combine(projectRoot, thumbnail));
            return full.StartsWith(root, StringComparison.OrdinalIgnoreCase) && File.Exists(full);
        }

        // The session hand-off's text, taken once: a regular file of at most
        // 16 KiB written within the last 15 minutes is read and then deleted;
        // any other (stale, oversized, a link) is deleted unread. Null when
        // there is nothing usable.
        internal static string TakeSessionHandoffText(string bridgeFolder, DateTime nowUtc)
        {
            var path = Path.Combine(bridgeFolder, SessionHandoffFile);
            FileInfo info;
            try
            {
                info = new FileInfo(path);
                if (!info.Exists && (info.Attributes & FileAttributes.ReparsePoint) == 0)
                {
                    return null;
                }
            }
            catch (Exception)
            {
                return null;
            }

            string text = null;
            try
            {
                var usable = (info.Attributes & (FileAttributes.ReparsePoint | FileAttributes.Directory)) == 0 &&
                             info.Length <= MaxSessionHandoffBytes &&
                             nowUtc - info.LastWriteTimeUtc <= TimeSpan.FromMinutes(MaxSessionHandoffAgeMinutes);
                if (usable)
                {
                    text = ReadAtMost(path, MaxSessionHandoffBytes);
                }
            }
            finally
            {
                DiscardSessionHandoff(bridgeFolder);
            }

            return text;
        }

        // Deletes the session hand-off file (a link itself, never its target).
        internal static void DiscardSessionHandoff(string bridgeFolder)
        {
            try
            {
                File.Delete(Path.Combine(bridgeFolder, SessionHandoffFile));
            }
            catch (Exception)
            {
                // Nothing to delete, or not a file: nothing is read from it either.
            }
        }

        private static string ReadAtMost(string path, int limit)
        {
            using (var stream = new FileStream(path, FileMode.Open, FileAccess.Read))
            {
                var buffer = new byte[limit + 1];
                var total = 0;
                int n;
                while (total < buffer.Length && (n = stream.Read(buffer, total, buffer.Length - total)) > 0)
                {
                    total += n;
                }

                return total > limit ? null : new UTF8Encoding(false).GetString(buffer, 0, total);
            }
        }

        internal static bool SessionHandoffUsable(SessionHandoff handoff)
        {
            return handoff != null && handoff.schemaVersion == "0.1" && !string.IsNullOrEmpty(handoff.username) &&
                   !string.IsNullOrEmpty(handoff.auth);
        }

        // What the observer does with a request it could read: answer it
        // (null), or delete it unanswered (the reason, for the log only).
        internal static string UploadRequestRefusal(UploadRequest request, string runMarker)
        {
            if (request.schemaVersion != "0.1" || string.IsNullOrEmpty(request.uploadId))
            {
                return "not an upload request of this version";
            }

            if (runMarker == null || runMarker.Trim() != request.runId)
            {
                return "another run's upload request";
            }

            return null;
        }

        // The answer an upload gets before anything has run: none when the
        // upload may start, else the failed result (rights not confirmed, or
        // a build this request already began before Unity reloaded).
        internal static UploadResult UploadRefusedBeforeStart(UploadRequest request, string startedText)
        {
            var result = new UploadResult { runId = request.runId, uploadId = request.uploadId };
            if (!request.rightsConfirmed)
            {
                result.reason = "unknown";
                result.detail = "The content rights for this upload were not confirmed in QOR.";
                return result;
            }

            if (startedText != null && startedText.Trim() == request.uploadId)
            {
                result.reason = "interrupted";
                result.detail = "Unity reloaded while this upload ran. Check the Avatar on VRChat, then upload again.";
                return result;
            }

            return null;
        }

        // A cancel counts only when it parses and names this upload.
        internal static bool CancelNames(UploadCancel cancel, string uploadId)
        {
            return cancel != null && !string.IsNullOrEmpty(uploadId) && cancel.uploadId == uploadId;
        }

        // The handshake document: version "1.0", the editor's pid, its Unity
        // version and the time, pretty-printed.
        internal static string HandshakeJson(int pid, string editorVersion, string occurredAt)
        {
            var text = new StringBuilder("{\n  \"schemaVersion\": \"1.0\",\n  \"pid\": ");
            text.Append(pid.ToString(System.Globalization.CultureInfo.InvariantCulture)).Append(",\n  \"editorVersion\": ");
            BridgeResultJson.WriteString(text, editorVersion ?? "");
            text.Append(",\n  \"occurredAt\": ");
            BridgeResultJson.WriteString(text, occurredAt ?? "");
            return text.Append("\n}\n").ToString();
        }

        // Writes `text` to `<bridge>/<name>` through `<name>.pending` and one rename.
        internal static void ReplaceBridgeFile(string bridgeFolder, string name, string text)
        {
            Directory.CreateDirectory(bridgeFolder);
            var target = Path.Combine(bridgeFolder, name);
            var pending = Path.Combine(bridgeFolder, Path.GetFileNameWithoutExtension(name) + ".pending");
            File.WriteAllText(pending, text, new UTF8Encoding(false));
            if (File.Exists(target))
            {
                File.Replace(pending, target, null);
            }
            else
            {
                File.Move(pending, target);
            }
        }

        // The turntable of the finished avatar: 60 frames of 512 pixels in
        // .qor/turntables/<commandId>, its folder added to the changed paths.
        [Serializable]
        internal sealed class TurntableInfo
        {
            public string folder = "";
            public int frames = 60;
            public int size = ViewSize;
        }

        internal const int TurntableFrames = 60;

        internal static TurntableInfo BakeTurntable(string commandId, GameObject avatar, string projectRoot, List<string> changedPaths)
        {
            if (string.IsNullOrEmpty(commandId) || commandId.Length > 160 || !PlainIdentity(commandId))
            {
                throw new InvalidOperationException("The turntable needs a plain command identity.");
            }

            if (avatar == null)
            {
                throw new InvalidOperationException("The finished Avatar is missing from the work scene. Check the work project again.");
            }

            var relative = ".qor/turntables/" + commandId;
            var folder = Path.Combine(projectRoot, relative);
            Directory.CreateDirectory(folder);
            BridgePreviewBake.RenderTurntable(avatar, ViewSize, TurntableFrames,
                                              frame => Path.Combine(folder, "frame-" + frame.ToString("00", System.Globalization.CultureInfo.InvariantCulture) + ".png"));
            changedPaths.Add(relative);
            return new TurntableInfo { folder = relative };
        }

        private static bool PlainIdentity(string id)
        {
            foreach (var c in id)
            {
                if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_')
                {
                    return false;
                }
            }

            return true;
        }

        // What one look at the bridge folder needs from the editor: reading
        // and writing the exchange documents, the upload itself, and the SDK
        // check run again once an upload has ended.
        internal sealed class UploadHooks
        {
            public Func<string, UploadRequest> ParseRequest = null;
            public Func<UploadResult, string> SerializeResult = null;
            public Func<UploadRequest, UploadResult, UploadResult> RunUpload = null;
            public Func<UploadRequest, SdkReview> ReviewAgain = null;
            public Action<string> Warn = null;
        }

        // One look for an upload request in `bridgeFolder`. Unreadable: left
        // for a later look. Not of this run: deleted unanswered (with any
        // session hand-off beside it). Otherwise answered with exactly one
        // result; then the request, started, cancel and session files go.
        // True when a request was answered.
        internal static bool ObserveUploadOnce(string projectRoot, string bridgeFolder, UploadHooks hooks)
        {
            var requestPath = Path.Combine(bridgeFolder, UploadRequestFile);
            if (!File.Exists(requestPath))
            {
                return false;
            }

            UploadRequest request;
            try
            {
                request = hooks.ParseRequest(File.ReadAllText(requestPath, Encoding.UTF8));
            }
            catch (Exception)
            {
                return false;
            }

            if (request == null)
            {
                return false;
            }

            var markerPath = Path.Combine(Path.Combine(projectRoot, ".qor"), "wyk-run.txt");
            var marker = File.Exists(markerPath) ? File.ReadAllText(markerPath, Encoding.UTF8) : null;
            if (UploadRequestRefusal(request, marker) != null)
            {
                TryDelete(requestPath, hooks);
                DiscardSessionHandoff(bridgeFolder);
                return false;
            }

            var startedPath = Path.Combine(bridgeFolder, UploadStartedFile);
            var result = UploadRefusedBeforeStart(request, File.Exists(startedPath) ? File.ReadAllText(startedPath, Encoding.UTF8) : null);
            if (result == null)
            {
                result = new UploadResult { runId = request.runId, uploadId = request.uploadId };
                try
                {
                    result = hooks.RunUpload(request, result) ?? result;
                }
                catch (Exception e)
                {
                    result.reason = ClassifyUploadException(e, result.errors);
                    result.outcome = result.reason == "cancelled" ? "cancelled" : "failed";
                    var inner = Innermost(e);
                    result.detail = inner == null ? "" : inner.Message;
                }
            }

            try
            {
                result.sdkReview = hooks.ReviewAgain(request) ?? result.sdkReview;
            }
            catch (Exception e)
            {
                hooks.Warn("QOR upload SDK check: " + e.Message);
            }

            try
            {
                ReplaceBridgeFile(bridgeFolder, UploadResultFile, hooks.SerializeResult(result));
            }
            catch (Exception e)
            {
                hooks.Warn("QOR upload receipt: " + e.Message);
            }

            foreach (var name in new[] { UploadRequestFile, UploadStartedFile, UploadCancelFile })
            {
                TryDelete(Path.Combine(bridgeFolder, name), hooks);
            }

            DiscardSessionHandoff(bridgeFolder);
            return true;
        }

        private static void TryDelete(string path, UploadHooks hooks)
        {
            try
            {
                File.Delete(path);
            }
            catch (Exception e)
            {
                hooks.Warn("QOR upload: " + e.Message);
            }
        }

        internal static void WriteHandshake(string projectRoot, int pid, string editorVersion, string occurredAt)
        {
            ReplaceBridgeFile(Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge"), HandshakeFile,
                              HandshakeJson(pid, editorVersion, occurredAt));
        }
    }

    // Installed when an interactive editor loads the package: announces the
    // editor once it has loaded, then watches for upload requests.
    [InitializeOnLoad]
    internal static class WykInteractiveEditor
    {
        private static bool announced;

        static WykInteractiveEditor()
        {
            if (Application.isBatchMode)
            {
                return;
            }

            EditorApplication.update += Tick;
        }

        private static void Tick()
        {
            if (announced || EditorApplication.isCompiling || EditorApplication.isUpdating)
            {
                return;
            }

            announced = true;
            try
            {
                var root = Path.GetDirectoryName(Path.GetFullPath(Application.dataPath));
                WykProductionEntryPoint.WriteHandshake(root, Process.GetCurrentProcess().Id, Application.unityVersion,
                                                       WykProductionEntryPoint.FtNow());
            }
            catch (Exception e)
            {
                UnityEngine.Debug.LogWarning("QOR handshake: " + e.Message);
            }
        }
    }
}
