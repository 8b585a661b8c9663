#pragma once
// Turns Unity packages into a local VPM package through a throw-away staging
// project: inspect it, import every package with its drift check, have the
// editor package build the package folder (create_local_vpm_package), and
// store that folder as a local VPM artifact. A plan of the local reusable
// mode then registers and installs the package into its target project; a
// warehouse item only keeps the artifact. The staging project is removed in
// every outcome.
//
// The staging projects lie in the folder `temp` of the context's data
// folder and the package identities in its `identities.json`, both reached
// below the data folder, no name followed as a link.
//
// An artifact of the same id and version that already exists with the same
// tree digest is taken as it stands: a retry after a failure at or after
// registration builds the same package again and must not be refused
// because the first attempt already stored it. A different tree is refused
// as before ("artifact already exists").

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orchestrator/production_docs/build_evidence.h"
#include "orchestrator/production_docs/material_intake_plan.h"
#include "unity-bridge/identity_document.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "unity-bridge/material_exec/material_pipeline.h"

namespace qor::bridge {

// The version of every generated package.
inline constexpr std::string_view LOCAL_VPM_VERSION = "0.1.0";

MaterialFailure archive_invalid_failure(const IoError& error);
MaterialFailure staging_failed_failure(const IoError& error);
MaterialFailure packages_backend_failure(const orchestrator::AppErrorV1& error);

// The folder of the staging projects in the data folder.
inline constexpr std::string_view MATERIAL_STAGING_FOLDER = "temp";

// Appends "Packages/<packageId>/<relative>" for every file below the open
// `folder` whose name does not end in ".meta" (exact case), walking folders
// at once. A listing failure returns the error; what was added stays.
std::expected<void, IoError> collect_package_asset_paths(const support::BeneathDir& folder,
                                                         const std::string& prefix, const std::string& package_id,
                                                         std::vector<std::string>& out);

// One attempt of the local reusable mode (see the top of this file). The
// evidence is replaced on success only; asset paths are extended, sorted and
// made unique once the artifact exists. The plan's packages are read below
// the open `source_root`; the artifact is stored in the open `artifacts`,
// opened from `artifact_root`, under which name the package is registered.
// The registration's hold is let go once the package is installed (or the
// attempt failed), so nothing below the artifacts stays open.
std::expected<void, MaterialFailure> run_local_vpm_staging_attempt(
    const MaterialPipelineContext& context, const orchestrator::MaterialIntakePlanV01& plan,
    const std::string& staging_token, const support::BeneathDir& source_root, const TargetProject& target,
    const support::BeneathDir& artifacts, const support::RootName& artifact_root, const CancelFlag& cancel,
    BridgeJobs& bridge_jobs,
    orchestrator::LocalVpmEvidenceV01& evidence, std::vector<std::string>& asset_paths);

// One package file of a warehouse item: its path, which lies below the
// item's folder and is opened below it, and its digest text.
struct WarehousePackageFile {
  std::filesystem::path path;
  std::string sha256;
};

struct WarehouseMaterialisation {
  std::string package_id;
  LocalVpmArtifact artifact;
};

// The local VPM package of the warehouse item in the open `item_folder`,
// stored in the open `artifacts`; installs and registers nothing. A package
// that does not lie below the item's folder is archive_invalid (EINVAL).
// Import ids are "<token>-stage-import-<i>" by position; the bridge
// evidence is not kept.
std::expected<WarehouseMaterialisation, MaterialFailure> materialize_warehouse_item(
    const MaterialPipelineContext& context, const std::vector<WarehousePackageFile>& packages,
    const std::string& display_name, const support::BeneathDir& item_folder, const support::BeneathDir& artifacts,
    const std::string& staging_token, const CancelFlag& cancel);

}  // namespace qor::bridge
