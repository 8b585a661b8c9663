using System;
using System.Collections.Generic;
using UnityEditor;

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
            public BridgeResult result = null;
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
}
