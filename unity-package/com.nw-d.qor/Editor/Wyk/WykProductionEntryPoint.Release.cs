using System;
using System.Collections;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using UnityEditor;
using UnityEngine;
using UnityEngine.SceneManagement;
using UnityEditor.SceneManagement;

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
            public Func<UploadRequest, UploadResult, Task<UploadResult>> RunUploadAsync = null;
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
            return ObserveUploadAsync(projectRoot, bridgeFolder, hooks).GetAwaiter().GetResult();
        }

        // The same look as work that yields while the upload waits: the
        // editor runs it on its main thread and stays responsive.
        internal static async Task<bool> ObserveUploadAsync(string projectRoot, string bridgeFolder, UploadHooks hooks)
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
                    var ran = hooks.RunUploadAsync != null ? await hooks.RunUploadAsync(request, result) : hooks.RunUpload(request, result);
                    result = ran ?? result;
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

        internal const string UploadCancelled = "The upload was cancelled.";

        // What an upload asks of the VRChat SDK. The editor reaches the SDK
        // by reflection (ReflectedUploadSdk), so the package compiles in
        // projects without it; every call stays on the editor's main thread.
        internal interface IUploadSdk
        {
            // Finds the SDK's types, or throws UploadSdkMissing.
            void Load();

            // Hands the session to the SDK's credential store; true when the
            // SDK confirmed the signed-in user. The values go nowhere else.
            Task<bool> ApplySession(SessionHandoff handoff);

            void RequestPanel();

            bool PanelOpen();

            // Asked only while the panel is open.
            bool BuilderPresent();

            bool SignedIn();

            bool CanPublish();

            void SelectAvatar(GameObject avatar);

            // The avatar's blueprint id ("" before its first upload); adds
            // the pipeline manager through the undo system when missing.
            string BlueprintId(GameObject avatar);

            object NewAvatarRecord(string name);

            // The SDK's record of an avatar already on VRChat; null for none.
            Task<object> FetchAvatarRecord(string blueprintId);

            // Builds and uploads; `events` hears the builder's progress while
            // it runs, and hears nothing once this has ended.
            Task BuildAndUpload(GameObject avatar, object record, string thumbnailPath, CancellationToken token, UploadEvents events);

            Task Pause(int milliseconds);
        }

        internal sealed class UploadEvents
        {
            public Action BuildStart = null;
            public Action<string> BuildProgress = null;
            public Action UploadStart = null;
            public Action<string, float> UploadProgress = null;
            public Action<string> UploadSuccess = null;
        }

        // Replaces the progress document; a failure is only a warning.
        internal static void WriteUploadProgress(string bridgeFolder, UploadRequest request, string stage, float progress, string status)
        {
            try
            {
                var document = new UploadProgress
                {
                    runId = request.runId, uploadId = request.uploadId, stage = stage, progress = progress, status = status ?? ""
                };
                ReplaceBridgeFile(bridgeFolder, UploadProgressFile, JsonUtility.ToJson(document, true));
            }
            catch (Exception e)
            {
                UnityEngine.Debug.LogWarning("QOR upload progress: " + e.Message);
            }
        }

        // Whether a cancel file that parses names this upload.
        internal static bool UploadCancelRequested(string bridgeFolder, string uploadId)
        {
            try
            {
                var path = Path.Combine(bridgeFolder, UploadCancelFile);
                return File.Exists(path) && CancelNames(JsonUtility.FromJson<UploadCancel>(File.ReadAllText(path, Encoding.UTF8)), uploadId);
            }
            catch (Exception)
            {
                return false;
            }
        }

        // The upload itself, from the panel to the saved scene; failures the
        // SDK throws end it through the observer's classification.
        internal static async Task<UploadResult> RunUploadAsync(string projectRoot, string bridgeFolder, UploadRequest request,
                                                                UploadResult result, IUploadSdk sdk)
        {
            WriteUploadProgress(bridgeFolder, request, "sdk_panel", -1f, "");
            if (SceneManager.GetActiveScene().path != WorkScene)
            {
                if (!EditorSceneManager.SaveCurrentModifiedScenesIfUserWantsTo())
                {
                    return Ended(result, "cancelled", "cancelled", UploadSceneKept);
                }

                EditorSceneManager.OpenScene(WorkScene, OpenSceneMode.Single);
            }

            var avatar = FindOwned(request.avatarGlobalObjectId);
            if (avatar == null)
            {
                return Ended(result, "failed", "avatar_missing", UploadAvatarMissing);
            }

            UnityEditor.Selection.activeGameObject = avatar;
            sdk.Load();
            await TakeSession(bridgeFolder, result, sdk);
            sdk.RequestPanel();
            while (true)
            {
                if (UploadCancelRequested(bridgeFolder, request.uploadId))
                {
                    return Ended(result, "cancelled", "cancelled", UploadCancelled);
                }

                var builder = sdk.PanelOpen() && sdk.BuilderPresent();
                if (builder && sdk.SignedIn())
                {
                    break;
                }

                WriteUploadProgress(bridgeFolder, request, WaitingStage(builder), -1f, "");
                await sdk.Pause(1000);
            }

            if (!sdk.CanPublish())
            {
                return Ended(result, "failed", "no_publish_permission", UploadNoPermission);
            }

            try
            {
                sdk.SelectAvatar(avatar);
            }
            catch (Exception e)
            {
                UnityEngine.Debug.LogWarning("QOR upload: the SDK panel did not select the Avatar: " + Innermost(e).Message);
            }

            var blueprintId = sdk.BlueprintId(avatar) ?? "";
            result.firstUpload = blueprintId.Length == 0;
            if (result.firstUpload && !ThumbnailUsable(projectRoot, request.thumbnail))
            {
                return Ended(result, "failed", "thumbnail_missing", UploadThumbnailMissing);
            }

            WriteUploadProgress(bridgeFolder, request, "checking", -1f, "");
            object record;
            if (result.firstUpload)
            {
                record = sdk.NewAvatarRecord(request.avatarName);
            }
            else
            {
                record = await sdk.FetchAvatarRecord(blueprintId);
                if (record == null)
                {
                    throw new InvalidOperationException(NoAvatarFromVrchat(blueprintId));
                }
            }

            ReplaceBridgeFile(bridgeFolder, UploadStartedFile, request.uploadId);
            var uploadedId = await BuildAndUpload(projectRoot, bridgeFolder, request, result, sdk, avatar, record);
            if (uploadedId == null)
            {
                return result;
            }

            result.blueprintId = uploadedId.Length > 0 ? uploadedId : sdk.BlueprintId(avatar) ?? "";
            result.outcome = "succeeded";
            WriteUploadProgress(bridgeFolder, request, "finishing", 1f, "");
            if (result.firstUpload && result.blueprintId.Length > 0)
            {
                var scene = SceneManager.GetActiveScene();
                EditorSceneManager.MarkSceneDirty(scene);
                result.sceneSaved = EditorSceneManager.SaveScene(scene);
                if (!result.sceneSaved)
                {
                    result.detail = UploadSaveScene;
                }
            }

            return result;
        }

        private static UploadResult Ended(UploadResult result, string outcome, string reason, string detail)
        {
            result.outcome = outcome;
            result.reason = reason;
            result.detail = detail;
            return result;
        }

        // The session hand-off, when one is usable, goes to the SDK; any
        // failure leaves the sign-in to the panel. Only the message of a
        // failure is logged, never a value.
        private static async Task TakeSession(string bridgeFolder, UploadResult result, IUploadSdk sdk)
        {
            try
            {
                var text = TakeSessionHandoffText(bridgeFolder, DateTime.UtcNow);
                var handoff = text == null ? null : JsonUtility.FromJson<SessionHandoff>(text);
                if (SessionHandoffUsable(handoff) && await sdk.ApplySession(handoff))
                {
                    result.sdkSignIn = "qor_session";
                }
            }
            catch (Exception e)
            {
                UnityEngine.Debug.LogWarning("QOR upload session: " + Innermost(e).Message);
            }
        }

        // The build and upload with the builder's events written as progress
        // and a watcher on the update tick that cancels on request. The new
        // blueprint id ("" when no event named it), or null when the upload
        // ended as cancelled.
        private static async Task<string> BuildAndUpload(string projectRoot, string bridgeFolder, UploadRequest request, UploadResult result,
                                                         IUploadSdk sdk, GameObject avatar, object record)
        {
            var uploadedId = "";
            var events = new UploadEvents
            {
                BuildStart = () => WriteUploadProgress(bridgeFolder, request, "building", -1f, ""),
                BuildProgress = status => WriteUploadProgress(bridgeFolder, request, "building", -1f, status),
                UploadStart = () => WriteUploadProgress(bridgeFolder, request, "uploading", 0f, ""),
                UploadProgress = (status, fraction) => WriteUploadProgress(bridgeFolder, request, "uploading", UploadFraction(fraction), status),
                UploadSuccess = id => uploadedId = id ?? ""
            };
            using (var cancel = new CancellationTokenSource())
            {
                EditorApplication.CallbackFunction watcher = () =>
                {
                    if (!cancel.IsCancellationRequested && UploadCancelRequested(bridgeFolder, request.uploadId))
                    {
                        cancel.Cancel();
                    }
                };
                EditorApplication.update += watcher;
                try
                {
                    var thumbnail = result.firstUpload ? Path.GetFullPath(Path.Combine(projectRoot, request.thumbnail)) : "";
                    await sdk.BuildAndUpload(avatar, record, thumbnail, cancel.Token, events);
                }
                catch (Exception e) when (cancel.IsCancellationRequested)
                {
                    Ended(result, "cancelled", "cancelled", Innermost(e).Message);
                    return null;
                }
                finally
                {
                    EditorApplication.update -= watcher;
                }
            }

            return uploadedId;
        }

        // The observer's hooks as the editor runs them.
        internal static UploadHooks EditorUploadHooks(string projectRoot, string bridgeFolder, IUploadSdk sdk)
        {
            return new UploadHooks
            {
                ParseRequest = text => JsonUtility.FromJson<UploadRequest>(text),
                SerializeResult = result => JsonUtility.ToJson(result, true),
                RunUploadAsync = (request, result) => RunUploadAsync(projectRoot, bridgeFolder, request, result, sdk),
                ReviewAgain = request => ReviewWithSdk(FindOwned(request.avatarGlobalObjectId), null),
                Warn = message => UnityEngine.Debug.LogWarning(message)
            };
        }

        internal static void WriteHandshake(string projectRoot, int pid, string editorVersion, string occurredAt)
        {
            ReplaceBridgeFile(Path.Combine(Path.Combine(projectRoot, ".qor"), "bridge"), HandshakeFile,
                              HandshakeJson(pid, editorVersion, occurredAt));
        }
    }

    // The upload's SDK surface found by full type name in the loaded
    // assemblies, called by reflection.
    internal sealed class ReflectedUploadSdk : WykProductionEntryPoint.IUploadSdk
    {
        private const BindingFlags StaticMembers = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static;
        private const BindingFlags InstanceMembers = BindingFlags.Public | BindingFlags.Instance;
        private const int SessionConfirmMilliseconds = 30000;

        private Dictionary<string, Type> types;
        private object builder;

        public void Load()
        {
            types = WykProductionEntryPoint.RequireUploadSdk();
        }

        private Type Panel
        {
            get { return types["VRCSdkControlPanel"]; }
        }

        private Type User
        {
            get { return types["VRC.Core.APIUser"]; }
        }

        public async Task<bool> ApplySession(WykProductionEntryPoint.SessionHandoff handoff)
        {
            var credentials = WykProductionEntryPoint.LoadedType("VRC.Core.ApiCredentials");
            if (credentials == null || WykProductionEntryPoint.LoadedType("VRC.Core.ApiModelContainer`1") == null)
            {
                throw new InvalidOperationException(WykProductionEntryPoint.SessionNotTaken);
            }

            var twoFactor = handoff.twoFactorAuth ?? "";
            var set = TextSetter(credentials, twoFactor.Length > 0 ? 5 : 4) ?? TextSetter(credentials, twoFactor.Length > 0 ? 4 : 5);
            if (set == null)
            {
                throw new InvalidOperationException(WykProductionEntryPoint.SessionNotTaken);
            }

            var values = new object[] { handoff.username, handoff.username, "vrchat", handoff.auth, twoFactor };
            var arguments = new object[set.GetParameters().Length];
            Array.Copy(values, arguments, arguments.Length);
            set.Invoke(null, arguments);

            var fetch = User.GetMethod("InitialFetchCurrentUser", StaticMembers);
            if (fetch == null)
            {
                throw new InvalidOperationException(WykProductionEntryPoint.SessionNotConfirmed);
            }

            var confirmed = false;
            var answered = false;
            var callbacks = new List<object>();
            foreach (var parameter in fetch.GetParameters())
            {
                var success = callbacks.Count == 0;
                callbacks.Add(Callback(parameter.ParameterType, container =>
                {
                    answered = true;
                    confirmed = success && container != null && Member(container, "Model") != null;
                }));
            }

            fetch.Invoke(null, callbacks.ToArray());
            for (var waited = 0; !answered && waited < SessionConfirmMilliseconds; waited += 100)
            {
                await Pause(100);
            }

            if (!confirmed)
            {
                try
                {
                    var clear = credentials.GetMethod("Clear", StaticMembers, null, Type.EmptyTypes, null);
                    if (clear != null)
                    {
                        clear.Invoke(null, null);
                    }
                }
                catch (Exception)
                {
                    // The panel's own sign-in path stays; nothing else to undo.
                }
            }

            return confirmed;
        }

        // The static setter taking `count` texts only.
        private static MethodInfo TextSetter(Type credentials, int count)
        {
            foreach (var method in credentials.GetMethods(StaticMembers))
            {
                var parameters = method.GetParameters();
                if (method.Name == "Set" && parameters.Length == count && Array.TrueForAll(parameters, p => p.ParameterType == typeof(string)))
                {
                    return method;
                }
            }

            return null;
        }

        public void RequestPanel()
        {
            EditorApplication.ExecuteMenuItem(WykProductionEntryPoint.ControlPanelMenu);
        }

        public bool PanelOpen()
        {
            var field = Panel.GetField("window", StaticMembers);
            var window = field == null ? null : field.GetValue(null);
            var unityObject = window as UnityEngine.Object;
            return window is UnityEngine.Object ? unityObject != null : window != null;
        }

        public bool BuilderPresent()
        {
            builder = null;
            var tryGet = Panel.GetMethod("TryGetBuilder", StaticMembers);
            if (tryGet == null || !tryGet.IsGenericMethodDefinition)
            {
                return false;
            }

            var arguments = new object[] { null };
            var found = tryGet.MakeGenericMethod(types["VRC.SDK3A.Editor.IVRCSdkAvatarBuilderApi"]).Invoke(null, arguments);
            builder = found is bool && (bool)found ? arguments[0] : null;
            return builder != null;
        }

        public bool SignedIn()
        {
            return Member(null, User, "IsLoggedIn") as bool? ?? false;
        }

        public bool CanPublish()
        {
            var user = Member(null, User, "CurrentUser");
            return user != null && (Member(user, "canPublishAvatars") as bool? ?? false);
        }

        public void SelectAvatar(GameObject avatar)
        {
            Call(builder, types["VRC.SDK3A.Editor.IVRCSdkAvatarBuilderApi"], "SelectAvatar", avatar);
        }

        public string BlueprintId(GameObject avatar)
        {
            var managerType = types["VRC.Core.PipelineManager"];
            var manager = avatar.GetComponent(managerType) ?? Undo.AddComponent(avatar, managerType);
            return Member(manager, "blueprintId") as string ?? "";
        }

        public object NewAvatarRecord(string name)
        {
            var type = types["VRC.SDKBase.Editor.Api.VRCAvatar"];
            var record = Activator.CreateInstance(type);
            SetMember(record, "Name", name ?? "");
            SetMember(record, "Description", "");
            var tags = type.GetProperty("Tags", InstanceMembers);
            if (tags != null && !tags.PropertyType.IsAbstract && !tags.PropertyType.IsInterface)
            {
                tags.SetValue(record, Activator.CreateInstance(tags.PropertyType), null);
            }

            SetMember(record, "ReleaseStatus", "private");
            return record;
        }

        public async Task<object> FetchAvatarRecord(string blueprintId)
        {
            MethodInfo get = null;
            foreach (var method in types["VRC.SDKBase.Editor.Api.VRCApi"].GetMethods(StaticMembers))
            {
                var parameters = method.GetParameters();
                if (method.Name == "GetAvatar" && parameters.Length >= 2 && parameters[0].ParameterType == typeof(string) &&
                    parameters[1].ParameterType == typeof(bool))
                {
                    get = method;
                }
            }

            if (get == null)
            {
                throw new InvalidOperationException(WykProductionEntryPoint.UploadSdkMissing);
            }

            var task = get.Invoke(null, Arguments(get, blueprintId, true)) as Task;
            if (task == null)
            {
                return null;
            }

            await task;
            var record = task.GetType().GetProperty("Result").GetValue(task, null);
            var id = record == null ? null : Member(record, "ID") as string;
            return record == null || id == "" ? null : record;
        }

        public async Task BuildAndUpload(GameObject avatar, object record, string thumbnailPath, CancellationToken token,
                                         WykProductionEntryPoint.UploadEvents events)
        {
            var api = types["VRC.SDKBase.Editor.IVRCSdkBuilderApi"];
            var subscribed = new List<KeyValuePair<EventInfo, Delegate>>();
            Action<string, Action<object>> on = (name, act) =>
            {
                var info = api.GetEvent(name);
                var handler = info == null ? null : Callback(info.EventHandlerType, act);
                if (handler != null)
                {
                    info.AddEventHandler(builder, handler);
                    subscribed.Add(new KeyValuePair<EventInfo, Delegate>(info, handler));
                }
            };
            try
            {
                on("OnSdkBuildStart", e => events.BuildStart());
                on("OnSdkBuildProgress", e => events.BuildProgress(e as string ?? ""));
                on("OnSdkUploadStart", e => events.UploadStart());
                on("OnSdkUploadProgress", e =>
                {
                    var fraction = e == null ? null : Member(e, "Item2");
                    events.UploadProgress(e == null ? "" : Member(e, "Item1") as string ?? "", fraction is float ? (float)fraction : 0f);
                });
                on("OnSdkUploadSuccess", e => events.UploadSuccess(e as string ?? ""));
                var method = types["VRC.SDK3A.Editor.IVRCSdkAvatarBuilderApi"].GetMethod("BuildAndUpload");
                if (method == null)
                {
                    throw new InvalidOperationException(WykProductionEntryPoint.UploadSdkMissing);
                }

                var task = method.Invoke(builder, Arguments(method, avatar, record, thumbnailPath, token)) as Task;
                if (task != null)
                {
                    await task;
                }
            }
            finally
            {
                foreach (var pair in subscribed)
                {
                    pair.Key.RemoveEventHandler(builder, pair.Value);
                }
            }
        }

        public Task Pause(int milliseconds)
        {
            return Task.Delay(milliseconds);
        }

        // `given` in order, the rest of the method's parameters as their defaults.
        private static object[] Arguments(MethodInfo method, params object[] given)
        {
            var parameters = method.GetParameters();
            var arguments = new object[parameters.Length];
            for (var i = 0; i < parameters.Length; i++)
            {
                arguments[i] = i < given.Length ? given[i]
                             : parameters[i].ParameterType.IsValueType ? Activator.CreateInstance(parameters[i].ParameterType) : null;
            }

            return arguments;
        }

        // A delegate of `type` (an EventHandler or a one-argument Action)
        // that passes its argument to `act`; null for any other type.
        private static Delegate Callback(Type type, Action<object> act)
        {
            if (type == typeof(EventHandler))
            {
                return new EventHandler((sender, e) => act(e));
            }

            if (!type.IsGenericType || type.GetGenericArguments().Length != 1)
            {
                return null;
            }

            var definition = type.GetGenericTypeDefinition();
            var name = definition == typeof(EventHandler<>) ? "EventCallback" : definition == typeof(Action<>) ? "ActionCallback" : null;
            return name == null ? null
                 : (Delegate)typeof(ReflectedUploadSdk).GetMethod(name, StaticMembers).MakeGenericMethod(type.GetGenericArguments()).Invoke(null, new object[] { act });
        }

        private static EventHandler<T> EventCallback<T>(Action<object> act)
        {
            return (sender, e) => act(e);
        }

        private static Action<T> ActionCallback<T>(Action<object> act)
        {
            return value => act(value);
        }

        private static object Call(object target, Type type, string name, params object[] arguments)
        {
            var method = type.GetMethod(name);
            if (method == null)
            {
                throw new InvalidOperationException(WykProductionEntryPoint.UploadSdkMissing);
            }

            return method.Invoke(target, Arguments(method, arguments));
        }

        private static object Member(object target, string name)
        {
            return Member(target, target.GetType(), name);
        }

        // A public property or field, static when `target` is null.
        private static object Member(object target, Type type, string name)
        {
            var flags = target == null ? StaticMembers : InstanceMembers;
            var property = type.GetProperty(name, flags);
            if (property != null)
            {
                return property.GetValue(target, null);
            }

            var field = type.GetField(name, flags);
            return field == null ? null : field.GetValue(target);
        }

        private static void SetMember(object target, string name, object value)
        {
            var property = target.GetType().GetProperty(name, InstanceMembers);
            if (property != null && property.CanWrite)
            {
                property.SetValue(target, property.PropertyType.IsEnum ? Enum.Parse(property.PropertyType, (string)value, true) : value, null);
                return;
            }

            var field = target.GetType().GetField(name, InstanceMembers);
            if (field != null)
            {
                field.SetValue(target, value);
            }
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

        private static bool uploading;
        private static double lastLook;

        private static void Tick()
        {
            if (EditorApplication.isCompiling || EditorApplication.isUpdating)
            {
                return;
            }

            if (!announced)
            {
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

            if (uploading || EditorApplication.timeSinceStartup - lastLook < 0.5)
            {
                return;
            }

            lastLook = EditorApplication.timeSinceStartup;
            var project = BridgeCommandProcessor.ProjectRoot();
            var bridge = Path.Combine(Path.Combine(project, ".qor"), "bridge");
            if (File.Exists(Path.Combine(bridge, WykProductionEntryPoint.UploadRequestFile)))
            {
                uploading = true;
                Observe(project, bridge);
            }
        }

        // Runs on the main thread: the upload's waits yield to the editor.
        private static async void Observe(string project, string bridge)
        {
            try
            {
                await WykProductionEntryPoint.ObserveUploadAsync(project, bridge,
                                                                 WykProductionEntryPoint.EditorUploadHooks(project, bridge, new ReflectedUploadSdk()));
            }
            catch (Exception e)
            {
                UnityEngine.Debug.LogWarning("QOR upload: " + e.Message);
            }
            finally
            {
                uploading = false;
            }
        }
    }
}
