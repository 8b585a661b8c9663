// Tests of the managed upload over a work project held by the shim, with a
// fake of the SDK behind the upload's seam: stages, failures, cancels and
// where the session hand-off's values go.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Qor.Editor.Bridge;
using UnityEngine;
using W = Qor.Editor.Bridge.WykProductionEntryPoint;

namespace Qor.Editor.Tests
{
    // The SDK as an upload sees it: the panel opens after `PanelAfter`
    // pauses, the user is signed in after `SignInAfter`; the build plays its
    // events and may fail or meet a cancel.
    internal sealed class FakeUploadSdk : W.IUploadSdk
    {
        public string Bridge;
        public string UploadId;
        public bool Missing;
        public int PanelAfter = 1;
        public int SignInAfter = 2;
        public bool Publish = true;
        public string Blueprint = "";
        public string NewBlueprint = "avtr_new";
        public bool SuccessEvent = true;
        public bool RecordExists = true;
        public bool SessionConfirms = true;
        public Exception SessionFails;
        public Exception BuildFails;
        public bool CancelDuringBuild;
        public int Pauses;
        public W.SessionHandoff Session;
        public object Record;
        public string Thumbnail;
        public readonly List<string> Calls = new List<string>();
        public readonly List<string> Stages = new List<string>();

        // Notes the progress document's stage when it changed.
        public void Snap()
        {
            var path = Path.Combine(Bridge, W.UploadProgressFile);
            if (!File.Exists(path))
            {
                return;
            }

            var progress = JsonUtility.FromJson<W.UploadProgress>(File.ReadAllText(path));
            var entry = progress.stage + "@" + progress.progress.ToString(System.Globalization.CultureInfo.InvariantCulture) + ":" + progress.status;
            if (Stages.Count == 0 || Stages[Stages.Count - 1] != entry)
            {
                Stages.Add(entry);
            }
        }

        public void Load()
        {
            Snap();
            Calls.Add("load");
            if (Missing)
            {
                throw new InvalidOperationException(W.UploadSdkMissing);
            }
        }

        public Task<bool> ApplySession(W.SessionHandoff handoff)
        {
            Session = handoff;
            if (SessionFails != null)
            {
                throw SessionFails;
            }

            return Task.FromResult(SessionConfirms);
        }

        public void RequestPanel()
        {
            Calls.Add("panel");
        }

        public bool PanelOpen()
        {
            return Pauses >= PanelAfter;
        }

        public bool BuilderPresent()
        {
            if (!PanelOpen())
            {
                throw new InvalidOperationException("builder asked with the panel closed");
            }

            return true;
        }

        public bool SignedIn()
        {
            return Pauses >= SignInAfter;
        }

        public bool CanPublish()
        {
            return Publish;
        }

        public void SelectAvatar(GameObject avatar)
        {
            Calls.Add("select " + avatar.name);
        }

        public string BlueprintId(GameObject avatar)
        {
            return Blueprint;
        }

        public object NewAvatarRecord(string name)
        {
            Snap();
            return "new:" + name;
        }

        public Task<object> FetchAvatarRecord(string blueprintId)
        {
            Snap();
            return Task.FromResult<object>(RecordExists ? "fetched:" + blueprintId : null);
        }

        public Task BuildAndUpload(GameObject avatar, object record, string thumbnailPath, CancellationToken token, W.UploadEvents events)
        {
            Record = record;
            Thumbnail = thumbnailPath;
            Calls.Add("build started file " + File.ReadAllText(Path.Combine(Bridge, W.UploadStartedFile)));
            events.BuildStart();
            Snap();
            events.BuildProgress("Building");
            Snap();
            if (CancelDuringBuild)
            {
                File.WriteAllText(Path.Combine(Bridge, W.UploadCancelFile), "{\"schemaVersion\":\"0.1\",\"uploadId\":\"" + UploadId + "\"}");
                UnityEditor.EditorApplication.update();
                if (token.IsCancellationRequested)
                {
                    throw new TargetInvocationException(new OperationCanceledException("Upload cancelled by the user"));
                }
            }

            events.UploadStart();
            Snap();
            events.UploadProgress("Uploading", 1.5f);
            Snap();
            if (BuildFails != null)
            {
                throw BuildFails;
            }

            if (SuccessEvent)
            {
                events.UploadSuccess(NewBlueprint);
            }

            Blueprint = NewBlueprint;
            return Task.FromResult(0);
        }

        public Task Pause(int milliseconds)
        {
            Snap();
            Calls.Add("pause " + milliseconds);
            Pauses++;
            return Task.FromResult(0);
        }
    }

    internal static partial class Program
    {
        private const string Thumbnail = ".qor/previews/c1/front.png";

        // One upload answered by the observer with the editor's own hooks.
        private static W.UploadResult Upload(WorkProject project, FakeUploadSdk sdk, W.UploadRequest request)
        {
            sdk.Bridge = project.Bridge;
            sdk.UploadId = request.uploadId;
            File.WriteAllText(Path.Combine(project.Bridge, W.UploadRequestFile), JsonUtility.ToJson(request, true));
            var answered = W.ObserveUploadAsync(project.Root, project.Bridge, W.EditorUploadHooks(project.Root, project.Bridge, sdk)).GetAwaiter().GetResult();
            sdk.Snap();
            var resultFile = Path.Combine(project.Bridge, W.UploadResultFile);
            Equal("upload " + request.uploadId + " answered", true, answered && File.Exists(resultFile));
            var result = JsonUtility.FromJson<W.UploadResult>(File.ReadAllText(resultFile));
            File.Delete(resultFile);
            return result;
        }

        private static string Answer(W.UploadResult result)
        {
            return result.outcome + "|" + result.reason + "|" + result.detail + "|" + result.blueprintId + "|" + result.firstUpload + "|" +
                   result.sceneSaved + "|" + result.sdkSignIn;
        }

        private static void UploadRuns()
        {
            var project = NewWorkProject();
            RunWyk(project, "wyk_inspect", Request(null), "");
            var fix = Request(null);
            fix.sdkFixes = new List<string> { "Fix it" };
            Equal("fix without an owned avatar", "failed error wyk.production.failed InvalidOperationException: " + W.UploadAvatarMissing,
                  Failure(RunWyk(project, "wyk_sdk_fix", fix, project.Fingerprint)));
            Equal("no active owned avatar", null, W.ActiveOwnedAvatar(Request(null)));
            var assembled = Assembled(project, Request(CoatAndHat("", null)));
            var avatarId = assembled.data.avatarGlobalObjectId;
            Equal("active owned avatar", avatarId, W.IdentityOf(W.ActiveOwnedAvatar(Request(null))));
            var previews = Path.Combine(Path.Combine(Path.Combine(project.Root, ".qor"), "previews"), "c1");
            Directory.CreateDirectory(previews);
            File.WriteAllText(Path.Combine(previews, "front.png"), "png");
            Func<string, W.UploadRequest> request = id => new W.UploadRequest
            {
                schemaVersion = "0.1", runId = "run-1", uploadId = id, avatarGlobalObjectId = avatarId, avatarName = "Mina", thumbnail = Thumbnail,
                rightsConfirmed = true
            };
            Application.isBatchMode = false;

            // A first upload with a session hand-off: the panel opens, the
            // user is signed in, the build plays its events.
            var session = Path.Combine(project.Bridge, W.SessionHandoffFile);
            File.WriteAllText(session, "{\"schemaVersion\":\"0.1\",\"createdAt\":\"now\",\"username\":\"user-secret-1\",\"auth\":\"auth-secret-2\",\"twoFactorAuth\":\"tfa-secret-3\"}");
            UnityEngine.Debug.Logged.Clear();
            UnityEditor.Selection.activeGameObject = null;
            var first = new FakeUploadSdk();
            var result = Upload(project, first, request("u1"));
            Equal("first upload", "succeeded|||avtr_new|True|True|qor_session", Answer(result));
            Equal("first upload stages",
                  "sdk_panel@-1:|sign_in@-1:|checking@-1:|building@-1:|building@-1:Building|uploading@0:|uploading@1:Uploading|finishing@1:",
                  string.Join("|", first.Stages.ToArray()));
            Equal("first upload calls", "load|panel|pause 1000|pause 1000|select Avatar|build started file u1",
                  string.Join("|", first.Calls.ToArray()));
            Equal("first upload record and picture", "new:Mina " + Path.GetFullPath(Path.Combine(project.Root, Thumbnail)), first.Record + " " + first.Thumbnail);
            Equal("upload selected the avatar", avatarId, W.IdentityOf(UnityEditor.Selection.activeGameObject));
            Equal("session reached the credential seam", "user-secret-1 auth-secret-2 tfa-secret-3",
                  first.Session.username + " " + first.Session.auth + " " + first.Session.twoFactorAuth);
            var written = File.ReadAllText(Path.Combine(project.Bridge, W.UploadProgressFile)) + string.Join("\n", UnityEngine.Debug.Logged.ToArray()) +
                          JsonUtility.ToJson(result, true);
            Equal("session values nowhere else", false, written.Contains("secret"));
            foreach (var name in new[] { W.UploadRequestFile, W.UploadStartedFile, W.UploadCancelFile, W.SessionHandoffFile })
            {
                Equal("after the upload: " + name, false, File.Exists(Path.Combine(project.Bridge, name)));
            }

            Equal("cancel watcher removed", true, UnityEditor.EditorApplication.update == null);

            // The avatar already on VRChat keeps its record; no picture needed.
            var again = new FakeUploadSdk { Blueprint = "avtr_old", NewBlueprint = "avtr_old", SuccessEvent = false, PanelAfter = 0, SignInAfter = 0 };
            var second = request("u2");
            second.thumbnail = "";
            Equal("second upload", "succeeded|||avtr_old|False|False|panel", Answer(Upload(project, again, second)));
            Equal("second upload record", "fetched:avtr_old", again.Record);
            Equal("second upload stages", "sdk_panel@-1:|checking@-1:|building@-1:|building@-1:Building|uploading@0:|uploading@1:Uploading|finishing@1:",
                  string.Join("|", again.Stages.ToArray()));
            Equal("second upload gets no session", null, again.Session);

            // Failures: where they stop, what they answer.
            var blocked = request("u3");
            blocked.thumbnail = ".qor/previews/../x.png";
            var unknownAvatar = request("u3");
            unknownAvatar.avatarGlobalObjectId = "GlobalObjectId_V1-2-0-1-0";
            var cases = new[]
            {
                new object[] { new FakeUploadSdk { Missing = true }, request("u3"), "failed|unknown|" + W.UploadSdkMissing + "||False|False|panel" },
                new object[] { new FakeUploadSdk { Publish = false }, request("u3"), "failed|no_publish_permission|" + W.UploadNoPermission + "||False|False|panel" },
                new object[] { new FakeUploadSdk(), blocked, "failed|thumbnail_missing|" + W.UploadThumbnailMissing + "||True|False|panel" },
                new object[] { new FakeUploadSdk(), unknownAvatar, "failed|avatar_missing|" + W.UploadAvatarMissing + "||False|False|panel" },
                new object[] { new FakeUploadSdk { Blueprint = "avtr_gone", RecordExists = false }, request("u3"),
                               "failed|unknown|VRChat returned no Avatar for avtr_gone.||False|False|panel" },
                new object[] { new FakeUploadSdk { BuildFails = new UploadException("network down") }, request("u3"), "failed|upload|network down||True|False|panel" },
                new object[] { new FakeUploadSdk { BuildFails = new TargetInvocationException(new BuilderException("shader")) }, request("u3"),
                               "failed|build|shader||True|False|panel" },
                new object[] { new FakeUploadSdk { BuildFails = new BuildBlockedException("no PERMISSION") }, request("u3"),
                               "failed|no_publish_permission|no PERMISSION||True|False|panel" },
            };
            foreach (var c in cases)
            {
                var sdk = (FakeUploadSdk)c[0];
                var asked = (W.UploadRequest)c[1];
                Equal("upload failure " + c[2], c[2], Answer(Upload(project, sdk, asked)));
            }

            var validation = new FakeUploadSdk { BuildFails = new ValidationException("Avatar invalid", new List<string> { "Too many bones", "" }) };
            result = Upload(project, validation, request("u4"));
            Equal("validation failure", "failed|validation|Avatar invalid|Too many bones", result.outcome + "|" + result.reason + "|" + result.detail + "|" +
                                                                                          string.Join(",", result.errors.ToArray()));

            // A session the SDK does not take leaves the sign-in to the panel
            // and logs only the message.
            File.WriteAllText(session, "{\"schemaVersion\":\"0.1\",\"username\":\"user-secret-1\",\"auth\":\"auth-secret-2\"}");
            UnityEngine.Debug.Logged.Clear();
            Equal("session not taken", "succeeded|||avtr_new|True|True|panel",
                  Answer(Upload(project, new FakeUploadSdk { SessionFails = new InvalidOperationException(W.SessionNotTaken) }, request("u5"))));
            Equal("session failure logged", "warning QOR upload session: " + W.SessionNotTaken, string.Join("|", UnityEngine.Debug.Logged.ToArray()));
            File.WriteAllText(session, "{\"schemaVersion\":\"0.1\",\"username\":\"user-secret-1\",\"auth\":\"auth-secret-2\"}");
            Equal("session not confirmed", "succeeded|||avtr_new|True|True|panel", Answer(Upload(project, new FakeUploadSdk { SessionConfirms = false }, request("u6"))));
            File.WriteAllText(session, "{\"schemaVersion\":\"0.1\",\"username\":\"\",\"auth\":\"auth-secret-2\"}");
            var unnamed = new FakeUploadSdk();
            Upload(project, unnamed, request("u7"));
            Equal("session without a user name not applied", null, unnamed.Session);

            // Cancels: another upload's is ignored; this one's ends the wait or the build.
            File.WriteAllText(Path.Combine(project.Bridge, W.UploadCancelFile), "{\"schemaVersion\":\"0.1\",\"uploadId\":\"other\"}");
            Equal("another upload's cancel", "succeeded", Upload(project, new FakeUploadSdk(), request("u8")).outcome);
            File.WriteAllText(Path.Combine(project.Bridge, W.UploadCancelFile), "{\"schemaVersion\":\"0.1\",\"uploadId\":\"u9\"}");
            var waiting = new FakeUploadSdk();
            Equal("cancel while waiting", "cancelled|cancelled|The upload was cancelled.||False|False|panel", Answer(Upload(project, waiting, request("u9"))));
            Equal("cancel while waiting builds nothing", "load|panel", string.Join("|", waiting.Calls.ToArray()));
            var building = new FakeUploadSdk { CancelDuringBuild = true };
            Equal("cancel while building", "cancelled|cancelled|Upload cancelled by the user||True|False|panel", Answer(Upload(project, building, request("u10"))));
            Equal("cancel watcher removed after a cancel", true, UnityEditor.EditorApplication.update == null);
            Equal("cancelled upload's files gone", false, File.Exists(Path.Combine(project.Bridge, W.UploadCancelFile)) ||
                                                         File.Exists(Path.Combine(project.Bridge, W.UploadStartedFile)));

            // A first upload whose scene cannot be saved says so.
            UnityShim.Editor.SceneSavesFail = true;
            Equal("scene not saved", "succeeded||" + W.UploadSaveScene + "|avtr_new|True|False|panel", Answer(Upload(project, new FakeUploadSdk(), request("u11"))));
            UnityShim.Editor.SceneSavesFail = false;

            // Another scene open: the user keeps it, or the work scene opens.
            UnityShim.Scenes.NewSingle("Assets/Elsewhere.unity");
            UnityShim.Editor.UserSavesScenes = false;
            var kept = new FakeUploadSdk();
            Equal("scene kept", "cancelled|cancelled|" + W.UploadSceneKept + "||False|False|panel", Answer(Upload(project, kept, request("u12"))));
            Equal("scene kept opened no panel", "", string.Join("|", kept.Calls.ToArray()));
            UnityShim.Editor.UserSavesScenes = true;
            Equal("work scene opened for the upload", "succeeded", Upload(project, new FakeUploadSdk(), request("u13")).outcome);
            Equal("upload ran in the work scene", W.WorkScene, UnityEngine.SceneManagement.SceneManager.GetActiveScene().path);
            Application.isBatchMode = true;
        }
    }
}
