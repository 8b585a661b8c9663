#pragma once
// Carries out one approved material plan against a target Unity project:
// checks that the source is as it was inspected, snapshots the project,
// provisions it when the plan says so, brings the material in (directly or
// as a local VPM package), has the editor validate that the expected assets
// load, and writes an immutable build record. After the snapshot exists any
// failure restores it once before the run reports, and the run always tries
// to write its record.
//
// Each run gets a build record id derived from the plan id: "material-
// <planId>" for the first attempt, "material-<planId>-attempt<n>" after.
// A plan that already succeeded against the same project and source is not
// run again; its stored record is reported as a replay. An attempt whose
// snapshot folder is already there (a run that snapshotted but never wrote
// its record) is passed over like one with a record, so a run cut short
// never blocks its plan.
//
// Everything runs on the caller's thread and blocks while the editor or the
// VPM backend works. The caller holds the project's mutation guard for the
// whole call and hands its held folder in the target: from the snapshot on
// every step, the rollback included, acts in that folder, and a target whose
// name no longer names it fails "qor.material.project_replaced" at the first
// step that would act; the cancel flag is only read, between steps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/build_evidence.h"
#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/material_intake_plan.h"
#include "orchestrator/task_contract.h"
#include "unity-bridge/material_exec/material_pipeline.h"

namespace qor::bridge {

// What the material task hands to plan execution; only read here.
struct ApprovedMaterialPlan {
  orchestrator::MaterialIntakePlanV01 plan;
  orchestrator::RiskChoice risk_choice = orchestrator::RiskChoice::not_required;
  // Written as both taskId and correlationId of the record, passed to the
  // source check and used as the staging token of the local VPM mode.
  std::string correlation_id;
};

enum class MaterialRunStatus : std::uint8_t { succeeded, cancelled, failed };
enum class RollbackOutcome : std::uint8_t { not_needed, restored, failed };

// "succeeded", "cancelled", "failed".
std::string_view material_run_status_word(MaterialRunStatus status);
// "not_needed", "restored", "failed".
std::string_view rollback_outcome_word(RollbackOutcome outcome);

// The outcome of one run, handed to the caller.
struct MaterialExecution {
  std::string plan_id;
  std::string correlation_id;
  std::vector<orchestrator::MaterialIntakeStepKind> completed_steps;  // in finishing order; empty for a replay
  std::optional<std::string> error_code;       // the failing step's text; absent on success and replay
  std::optional<std::string> build_record_id;  // written or replayed; absent when none was written
  bool replayed = false;
  MaterialRunStatus status = MaterialRunStatus::failed;
  RollbackOutcome rollback = RollbackOutcome::not_needed;
  // Copies of the user's that the package install kept rather than deleting
  // (also in the record's local VPM evidence).
  std::vector<orchestrator::KeptPackageCopyV01> kept_copies;
  bool operator==(const MaterialExecution&) const = default;
};

// The project folder a run held: its device and inode.
struct MaterialRunFolder {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const MaterialRunFolder&) const = default;
};

// What a run leaves for whoever must settle it when the process ends in the
// middle of it: the record the run would write had it failed right there
// (status failed, result code "qor.task.interrupted", completedAt empty, the
// snapshot about to be taken as verified and never restored), and where its
// extraction folders lie. The record's projectIdentity is the held
// folder's, as the run began. Who settles the run acts only in the folder
// at project_root that is project_folder, and takes the project's lock
// first; a marker without project_folder (written before it was kept)
// names no folder to act in.
struct MaterialRunMarker {
  std::string project_root;   // the target's root, as given
  std::string import_prefix;  // "<planId>[-r<n>]-import-": the names of its folders in .qor/imports
  orchestrator::BuildRecordV01 record;
  std::optional<MaterialRunFolder> project_folder;  // the folder the run held
  bool operator==(const MaterialRunMarker&) const = default;
};

// Keeps `marker` where it outlives the process; called once per run, before
// the run's first write to the project. A failure (its text) ends the run
// with "qor.material.record_failed: <text>" and nothing written.
using MaterialRunJournal = std::function<std::expected<void, std::string>(const MaterialRunMarker& marker)>;

// Assets, Packages, ProjectSettings, vpm-manifest.json, and UserSettings
// last only for snapshot_and_continue.
std::vector<std::string> snapshot_scopes(const ApprovedMaterialPlan& approved);

// "material-<planId>" for attempt 1, else "material-<planId>-attempt<n>".
std::string material_build_record_id(std::string_view plan_id, std::uint32_t attempt);

// Inspects `source_folder` again (its error returned unchanged) and compares
// both fingerprints with `planned`; a difference is "qor.material.source_drift"
// (conflict, "errors.material.sourceDrift", recoverable). When
// `package_data_bytes` is given it receives the bytes each package's
// entries hold, in plan order.
std::expected<void, orchestrator::AppErrorV1> check_source_drift(
    const support::RootName& source_folder, const orchestrator::SourceFolderInspectionV01& planned,
    std::string_view correlation_id, std::vector<std::uint64_t>* package_data_bytes = nullptr);

// Whether the extraction of each planned package (`package_data_bytes`, in
// plan order, as check_source_drift measured them) fits on the disk of the
// target's import folder with the headroom left; the extraction folders
// exist one at a time, so each package is held to the free space alone.
// A package that does not fit is "qor.material.archive_invalid: <package
// file>: <why>", the text of a failed extraction.
std::expected<void, std::string> check_import_room(const std::filesystem::path& source_folder,
                                                   const orchestrator::SourceFolderInspectionV01& planned,
                                                   const std::vector<std::uint64_t>& package_data_bytes,
                                                   const TargetProject& target, const platform::DiskSpaceProbe& disk);

// One dry-run validate_asset_paths command of `expected_asset_paths`. An
// error diagnostic fails with "qor.material.bridge_failed: <its code>"; a
// result whose data lacks a `loadedAssetPaths` array of strings fails with
// the "no usable loadedAssetPaths evidence" text. Bridge failures as
// run_material_bridge_op gives them.
std::expected<orchestrator::BuildValidationEvidenceV01, MaterialFailure> validate_minimum_structure(
    const BridgeCommandRunner& runner, const TargetProject& target, const std::vector<std::string>& expected_asset_paths,
    std::string command_id, BridgeJobs& bridge_jobs);

// `data.projectFingerprint` when it is a string (an empty one counts).
std::optional<std::string> result_project_fingerprint(const UnityResult& result);

// "qor.material.provision_failed: <the error's code>", kind failed.
MaterialFailure provision_backend_failure(const orchestrator::AppErrorV1& error);

// "errors.material.provisionFailed" for a text whose first 29 bytes are
// "qor.material.provision_failed", else "errors.material.executionFailed"
// (no text included).
std::string_view material_message_key(const std::optional<std::string>& error_code);

// Runs `approved` against `target` (see the top of this file). Never fails as
// a call: every failure is inside the result. `artifact_root` receives local
// VPM artifacts (local reusable mode only). `journal`, when given, keeps the
// run's marker before its snapshot is taken.
MaterialExecution execute_material_plan(const MaterialPipelineContext& context, const ApprovedMaterialPlan& approved,
                                        const support::RootName& source_folder, const TargetProject& target,
                                        const support::RootName& artifact_root, const CancelFlag& cancel,
                                        const MaterialRunJournal& journal = {});

}  // namespace qor::bridge

template <>
struct qor::codec::Record<qor::bridge::MaterialRunFolder> {
  using T = qor::bridge::MaterialRunFolder;
  static constexpr std::string_view name = "MaterialRunFolder";
  static const Members<T>& members();
};

template <>
struct qor::codec::Record<qor::bridge::MaterialRunMarker> {
  using T = qor::bridge::MaterialRunMarker;
  static constexpr std::string_view name = "MaterialRunMarker";
  static const Members<T>& members();
};
