#pragma once
// Inspection and planning of a material source: a folder on the user's disk
// holding Unity packages (any depth, extension "unitypackage" in any letter
// case) and optionally the dependency file `qor-dependencies.json`.
//
// inspect_material_source reads the folder without changing it and returns
// the packages (size, digest, the asset paths each would create), the
// executable content among those paths, the declared dependencies and two
// fingerprints. build_material_intake_plan turns an inspection into the
// reviewable plan with its content hash; the two document builders fill the
// production routes' replies. All of it runs on the caller's thread, holds
// no lock and writes nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "orchestrator/production_docs/material_intake_plan.h"
#include "orchestrator/production_docs/source_inspection.h"
#include "orchestrator/task_contract.h"

namespace qor::bridge {

using orchestrator::AppErrorV1;
using orchestrator::ExecutableRiskEvidence;
using orchestrator::InspectionDocument;
using orchestrator::InspectionFinding;
using orchestrator::MaterialEntryMode;
using orchestrator::MaterialIntakePlanV01;
using orchestrator::PlanDocument;
using orchestrator::SourceFolderInspectionV01;

inline constexpr std::string_view SOURCE_INSPECTION_VERSION = "0.1";
inline constexpr std::string_view MATERIAL_PLAN_VERSION = "0.2";
inline constexpr std::string_view DEPENDENCY_FILE_NAME = "qor-dependencies.json";

// "sha256:" and the 32 digest bytes as 64 lowercase hex digits.
std::string sha256_text(std::string_view digest_bytes);

// Inspects the folder `source_path`. Every error is an AppErrorV1 carrying
// `correlation_id`, not recoverable, not retryable:
//  - path cannot be resolved: qor.material.source_invalid,
//    errors.material.sourceUnreadable, param `reason`;
//  - not a folder, or without a usable last component:
//    qor.material.source_invalid, errors.material.sourceInvalid;
//  - the walk fails (unreadable folder, a link anywhere below):
//    qor.material.source_unreadable with `reason`;
//  - no package: qor.material.source_empty, errors.material.sourceEmpty;
//  - a package cannot be read: qor.material.source_unreadable with `reason`;
//  - a package is not a readable archive, its entries declare more data than
//    the expansion bound allows (support/expansion_bound.h), or a pathname
//    record is too long, not UTF-8, or refused by the pathname rule of
//    material_exec/unitypackage_paths.h (a byte-order mark or a control
//    character, under Packages/ once "." segments are dropped, unsafe):
//    qor.material.archive_invalid;
//  - the dependency file is unreadable or malformed: qor.material.deps_invalid.
// `reason` is the fixed description of the failure's kind (io_error.h); no
// path reaches the error. Only regular files count as packages (a FIFO or
// a device of a package's name is ignored, never opened).
std::expected<SourceFolderInspectionV01, AppErrorV1> inspect_material_source(const support::RootName& source,
                                                                             std::string_view correlation_id);
// The same, also giving the bytes each package's entries hold (what its
// extraction writes, at most), in the order of the result's `packages`;
// `package_data_bytes` may be null.
std::expected<SourceFolderInspectionV01, AppErrorV1> inspect_material_source(
    const support::RootName& source, std::string_view correlation_id, std::vector<std::uint64_t>* package_data_bytes);

// The plan of bringing `source` into the project at `project_root` by
// `mode`. Reads only whether ProjectSettings/ProjectVersion.txt below the
// root is a file (links followed; anything else adds provision_project).
// Whether the project holds ProjectSettings/ProjectVersion.txt as a regular
// file: the folder is a real one below the root, a link at the file's own
// name is followed (the editor treats it as the file).
bool project_has_version_file(const support::RootName& project_root);
// The same for a project folder the caller holds open.
bool project_has_version_file(const support::BeneathDir& project);

std::expected<MaterialIntakePlanV01, AppErrorV1> build_material_intake_plan(
    MaterialEntryMode mode, std::string project_id, std::string project_fingerprint, SourceFolderInspectionV01 source,
    const support::RootName& project_root, std::string_view correlation_id);

// The hash of `plan` with its id and hash blanked: sha256 text over the
// plan's compact JSON.
std::expected<std::string, AppErrorV1> compute_plan_hash(const MaterialIntakePlanV01& plan,
                                                         std::string_view correlation_id);

// One compat finding per risk, in order, recoverable and retryable:
// "executable content in <package> (<label>): <asset>".
std::vector<InspectionFinding> findings_from_risks(const std::vector<ExecutableRiskEvidence>& risks);

InspectionDocument inspection_document_from_source(std::string inspection_id, std::string inspected_at,
                                                   const SourceFolderInspectionV01& inspection);

PlanDocument plan_document_from_plan(std::string inspection_id, std::uint64_t revision,
                                     const MaterialIntakePlanV01& plan);

}  // namespace qor::bridge
