using System;
using System.Collections.Generic;

namespace Qor.Editor.Bridge
{
    // The request document as the editor reads it: members the document
    // leaves out keep these initial values.
    [Serializable]
    internal sealed class BridgeCommand
    {
        public int schemaVersion = 1;
        public string commandId = "";
        public string operation = "";
        public string projectId = "";
        public bool dryRun = false;
        public string expectedProjectFingerprint = "";
        public BridgePayload payload = new BridgePayload();
    }

    [Serializable]
    internal sealed class BridgePayload
    {
        public string avatarGlobalObjectId = "";
        public string avatarArmatureGlobalObjectId = "";
        public string outfitGlobalObjectId = "";
        public string outfitArmatureGlobalObjectId = "";
        public string toggleName = "";
        public string sourcePackagePath = "";
        public string sourcePackageSha256 = "";
        public string manifestSha256 = "";
        public string packageId = "";
        public string packageDisplayName = "";
        public string packageVersion = "";
        public List<BridgePackageDependency> packageDependencies = new List<BridgePackageDependency>();
        public string stagingToken = "";
        public List<string> expectedAssetPaths = new List<string>();
        public string planHash = "";
        public string planSchemaVersion = "";
        public string planRef = "";
        public string snapshotId = "";
    }

    [Serializable]
    internal sealed class BridgePackageDependency
    {
        public string packageId = "";
        public string version = "";
    }

    // The result document; fields in the order they are written.
    [Serializable]
    internal sealed class BridgeResult
    {
        public int schemaVersion = 1;
        public string commandId = "";
        public string operation = "";
        public string status = "rejected";
        public List<string> changedPaths = new List<string>();
        public List<BridgeDiagnostic> diagnostics = new List<BridgeDiagnostic>();
        public BridgeData data = new BridgeData();

        public static BridgeResult Success(BridgeCommand command)
        {
            return ForCommand(command, new BridgeResult { commandId = IdOf(command), status = "succeeded" });
        }

        public static BridgeResult Reject(BridgeCommand command, string code, string message)
        {
            return WithError(command, "rejected", code, message);
        }

        public static BridgeResult Fail(BridgeCommand command, string code, string message)
        {
            return WithError(command, "failed", code, message);
        }

        // A version-4 command's result names its version, operation and
        // write mode, and carries the plan or snapshot it was bound to.
        public static BridgeResult ForCommand(BridgeCommand command, BridgeResult result)
        {
            if (command == null || command.schemaVersion != 4 || result == null)
            {
                return result;
            }

            result.schemaVersion = 4;
            result.operation = command.operation;
            if (result.data == null)
            {
                result.data = new BridgeData();
            }

            result.data.dryRun = command.dryRun;
            var payload = command.payload ?? new BridgePayload();
            if (command.operation == "execute_production_job" && string.IsNullOrEmpty(result.data.planHash))
            {
                result.data.planHash = payload.planHash;
            }

            if (command.operation == "restore_project" && string.IsNullOrEmpty(result.data.restoredFrom))
            {
                result.data.restoredFrom = payload.snapshotId;
            }

            return result;
        }

        private static BridgeResult WithError(BridgeCommand command, string status, string code, string message)
        {
            var result = new BridgeResult { commandId = IdOf(command), status = status };
            result.diagnostics.Add(BridgeDiagnostic.Error(code, message));
            return ForCommand(command, result);
        }

        private static string IdOf(BridgeCommand command)
        {
            return command == null || string.IsNullOrWhiteSpace(command.commandId) ? "unknown" : command.commandId;
        }
    }

    [Serializable]
    internal sealed class BridgeDiagnostic
    {
        public string code = "";
        public string severity = "info";
        public string message = "";

        public static BridgeDiagnostic Info(string code, string message)
        {
            return new BridgeDiagnostic { code = code, severity = "info", message = message };
        }

        public static BridgeDiagnostic Warning(string code, string message)
        {
            return new BridgeDiagnostic { code = code, severity = "warning", message = message };
        }

        public static BridgeDiagnostic Error(string code, string message)
        {
            return new BridgeDiagnostic { code = code, severity = "error", message = message };
        }
    }

    [Serializable]
    internal sealed class BridgeData
    {
        public string projectFingerprint = "";
        public string projectFingerprintBefore = "";
        public string avatarName = "";
        public string outfitName = "";
        public string basis = "";
        public int triangles = 0;
        public int materialSlots = 0;
        public int skinnedMeshRenderers = 0;
        public int bones = 0;
        public List<string> recommendations = new List<string>();
        public List<string> importedAssetPaths = new List<string>();
        public string packageRoot = "";
        public List<string> loadedAssetPaths = new List<string>();
        public string commandFingerprint = "";
        public bool replayed = false;
        public bool dryRun;
        public string planHash = "";
        public List<BridgeStep> steps = new List<BridgeStep>();
        public string snapshotId = "";
        public string restoredFrom = "";
        public string instanceGlobalObjectId = "";
    }

    [Serializable]
    internal sealed class BridgeStep
    {
        public string kind = "";
        public string status = "pending";
        public string warning = "";
        public BridgeResolvedSource resolvedSource = null;
    }

    [Serializable]
    internal sealed class BridgeResolvedSource
    {
        public string sourceKind = "";
        public string artifactSha256 = "";
        public string warehouseItemId = "";
    }

    // The approved plan as the editor reads it; other members are ignored.
    [Serializable]
    internal sealed class BridgePlanDocument
    {
        public string schemaVersion = "";
        public BridgePlanTarget target = new BridgePlanTarget();
        public List<BridgePlanJob> jobs = null;
    }

    [Serializable]
    internal sealed class BridgePlanTarget
    {
        public string avatarInstanceId = "";
    }

    [Serializable]
    internal sealed class BridgePlanJob
    {
        public string jobId = "";
        public string kind = "";
        public BridgeResolvedSource resolvedSource = null;
        public string assetId = "";
        public string selectorId = "";
        public string bone = "";
        public bool active = false;
        public BridgeLocalTransform localTransform = new BridgeLocalTransform();
        public BridgeObjectSelector selector = new BridgeObjectSelector();
        public string sourcePackagePath = "";
        public string manifestSha256 = "";
    }

    // Finds a scene object: by the names of a path, else by an object name.
    [Serializable]
    internal sealed class BridgeObjectSelector
    {
        public string selectorId = "";
        public string catalogEntryId = "";
        public List<string> pathHint = new List<string>();
    }

    // A placement under a parent; absent, the identity.
    [Serializable]
    internal sealed class BridgeLocalTransform
    {
        public float px = 0;
        public float py = 0;
        public float pz = 0;
        public float qx = 0;
        public float qy = 0;
        public float qz = 0;
        public float qw = 1;
        public float sx = 1;
        public float sy = 1;
        public float sz = 1;
    }
}
