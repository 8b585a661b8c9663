using System;
using System.Collections.Generic;
using System.IO;
using UnityEditor;
using UnityEditor.SceneManagement;
using UnityEngine;
using UnityEngine.SceneManagement;

namespace Qor.Editor.Bridge
{
    // The face-tracking patch session: a dedicated interactive editor in
    // which the user runs one chosen creator menu on the avatar. The session
    // is stored before any creator code runs, so a script reload never runs
    // the menu again; only "Finish and check" writes a result (exit 0), and
    // every other ending leaves the provider to restore its snapshot.
    internal static partial class WykProductionEntryPoint
    {
        internal const string FtSessionKey = "QOR.WYK.FaceTracking.Session.v1";
        internal const string FtWindowTitle = "QOR Face Tracking";
        internal const string FtNoSession = "No active QOR patch session.";
        internal const string FtHeading = "Complete the creator's patch";
        internal const string FtInformation =
            "Follow the creator's steps on the selected QOR Avatar. Add required prefabs to that same Avatar. " +
            "Finish saves this scene, closes this dedicated Editor and checks the result in QOR. " +
            "Opaque patch changes need manual replay; Recipe export is unavailable afterwards.";
        internal const string FtWarning =
            "This is your copied work project. Use only trusted creator code. QOR's restore point cannot undo writes outside this project.";
        internal const string FtSelectButton = "Select the QOR Avatar";
        internal const string FtFinishButton = "Finish and check";
        internal const string FtCancelButton = "Cancel and restore";

        [Serializable]
        internal sealed class FtSession
        {
            public BridgeCommand request = null;
            public Result result = null;
            public string output = "";
            public string avatarId = "";
            public string selectionJson = "";
            public FtMenu menu = new FtMenu();
        }

        // The menu a patch may run: the confirmed active avatar with a proved
        // selection, one of this observation's reported menus, and no session
        // already dispatched. Throws the refusal otherwise.
        internal static FtMenu CheckFtPatchStart(FtPatch patch, string activeAvatarId, bool selectionProved,
                                                 IList<FtMenu> reportedMenus, bool sessionExists)
        {
            if (patch == null || !patch.confirmTrustedCode || string.IsNullOrEmpty(activeAvatarId) ||
                patch.avatarGlobalObjectId != activeAvatarId || !selectionProved)
            {
                throw new InvalidOperationException("The confirmed active Avatar and its assembled relationships are required.");
            }

            FtMenu chosen = null;
            var reported = 0;
            foreach (var menu in reportedMenus ?? new List<FtMenu>())
            {
                if (++reported > MaxFtMenus)
                {
                    break;
                }

                if (menu != null && !string.IsNullOrEmpty(patch.menuId) && menu.id == patch.menuId)
                {
                    chosen = menu;
                    break;
                }
            }

            if (chosen == null)
            {
                throw new InvalidOperationException("Reinspect and select a unique imported creator menu.");
            }

            if (sessionExists)
            {
                throw new InvalidOperationException("A patch session has already been dispatched.");
            }

            return chosen;
        }

        // Stores the session, then runs the menu; a menu Unity does not run
        // erases the session again.
        internal static void DispatchFtMenu(string sessionJson, string menuPath, Func<string, bool> executeMenu)
        {
            SessionState.SetString(FtSessionKey, sessionJson);
            bool ran;
            try
            {
                ran = executeMenu(menuPath);
            }
            catch (Exception)
            {
                ran = false;
            }

            if (!ran)
            {
                SessionState.EraseString(FtSessionKey);
                throw new InvalidOperationException("The selected creator menu could not be dispatched.");
            }
        }

        // The scene checks of "Finish and check" before anything is saved.
        internal static void CheckFtFinishScene(int openScenes, string activeScenePath, bool avatarFound)
        {
            if (openScenes != 1 || activeScenePath != WorkScene)
            {
                throw new InvalidOperationException("Return to the single QOR Production scene before finishing.");
            }

            if (!avatarFound)
            {
                throw new InvalidOperationException("The original owned Avatar is missing. Cancel and restore if the patch replaced its root.");
            }
        }

        // After the save: the same avatar and the same observed selection.
        internal static void CheckFtRelationships(FtSession session, string avatarIdNow, string selectionJsonNow)
        {
            if (session.avatarId != avatarIdNow || session.selectionJson != selectionJsonNow)
            {
                throw new InvalidOperationException("The original Avatar/outfit relationships changed. Correct them or cancel and restore.");
            }
        }

        // The stored session, or null.
        internal static FtSession StoredFtSession()
        {
            var text = SessionState.GetString(FtSessionKey, "");
            return string.IsNullOrEmpty(text) ? null : JsonUtility.FromJson<FtSession>(text);
        }

        // "Finish and check": the single work scene with the same avatar is
        // saved and observed again; unchanged relationships get the marker,
        // fresh facts and fingerprint, and the result at the stored path.
        // The session is erased once the result is written. Throws the
        // message the window shows otherwise.
        internal static void FinishFtPatch(FtSession session)
        {
            var active = SceneManager.GetActiveScene();
            CheckFtFinishScene(SceneManager.sceneCount, active.path, FindOwned(session.avatarId) != null);
            AssetDatabase.SaveAssets();
            if (!EditorSceneManager.SaveScene(active, WorkScene))
            {
                throw new InvalidOperationException("The QOR scene could not be saved.");
            }

            var project = BridgeCommandProcessor.ProjectRoot();
            var request = ReadPlan(session.request, project);
            var result = session.result ?? new Result { commandId = session.request.commandId, operation = session.request.operation };
            var avatar = ObserveScene(request, result, null);
            CheckFtRelationships(session, result.data.avatarGlobalObjectId, JsonUtility.ToJson(result.data.observedSelection));
            AtomicWrite(Path.Combine(project, FtMarkerFile), JsonUtility.ToJson(FtMarkerFor(session, request.runId, FtNow()), true));
            result.data.faceTracking = ObserveFaceTracking(avatar, project, request);
            result.data.projectFingerprint = ProjectFingerprint.Compute();
            result.changedPaths.Add(WorkScene);
            result.changedPaths.Add(FtMarkerFile);
            result.status = "succeeded";
            AtomicWrite(BridgeEntryPoint.SafeBridgePath(session.output), JsonUtility.ToJson(result, true));
            SessionState.EraseString(FtSessionKey);
        }

        internal static FtMarker FtMarkerFor(FtSession session, string runId, string appliedAt)
        {
            return new FtMarker
            {
                runId = runId, commandId = session.request == null ? "" : session.request.commandId, menuId = session.menu.id,
                sourceId = session.menu.sourceId, scriptPath = session.menu.scriptPath, menuPath = session.menu.menuPath,
                appliedAt = appliedAt
            };
        }
    }

    // The patch session's window: the chosen menu, what the user does next,
    // and the three actions. Opened again after a script reload while a
    // session is stored.
    [InitializeOnLoad]
    internal sealed class WykFaceTrackingWindow : EditorWindow
    {
        private string failure = "";

        static WykFaceTrackingWindow()
        {
            if (!Application.isBatchMode && WykProductionEntryPoint.StoredFtSession() != null)
            {
                EditorApplication.delayCall += Open;
            }
        }

        internal static void Open()
        {
            var window = GetWindow<WykFaceTrackingWindow>(false, WykProductionEntryPoint.FtWindowTitle);
            window.minSize = new Vector2(420, 280);
            window.Show();
        }

        private void OnGUI()
        {
            var session = WykProductionEntryPoint.StoredFtSession();
            if (session == null)
            {
                EditorGUILayout.LabelField(WykProductionEntryPoint.FtNoSession);
                return;
            }

            EditorGUILayout.LabelField(WykProductionEntryPoint.FtHeading, EditorStyles.boldLabel);
            EditorGUILayout.LabelField(session.menu.menuPath);
            EditorGUILayout.HelpBox(WykProductionEntryPoint.FtInformation, MessageType.Info);
            EditorGUILayout.HelpBox(WykProductionEntryPoint.FtWarning, MessageType.Warning);
            if (!string.IsNullOrEmpty(failure))
            {
                EditorGUILayout.HelpBox(failure, MessageType.Error);
            }

            EditorGUI.BeginDisabledGroup(EditorApplication.isCompiling || EditorApplication.isUpdating);
            if (GUILayout.Button(WykProductionEntryPoint.FtSelectButton))
            {
                UnityEditor.Selection.activeGameObject = WykProductionEntryPoint.FindOwned(session.avatarId);
            }

            if (GUILayout.Button(WykProductionEntryPoint.FtFinishButton))
            {
                try
                {
                    WykProductionEntryPoint.FinishFtPatch(session);
                    EditorApplication.Exit(0);
                }
                catch (Exception e)
                {
                    failure = e.Message;
                }
            }

            if (GUILayout.Button(WykProductionEntryPoint.FtCancelButton))
            {
                SessionState.EraseString(WykProductionEntryPoint.FtSessionKey);
                EditorApplication.Exit(1);
            }

            EditorGUI.EndDisabledGroup();
        }
    }
}
