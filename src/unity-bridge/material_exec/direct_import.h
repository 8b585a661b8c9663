#pragma once
// Imports a plan's Unity packages straight into the target project, one at a
// time: checks each package file against its planned digest, extracts it
// below <root>/.qor/imports/<commandId>, has the editor materialise the
// extracted assets (materialize_extracted_package) against the fingerprint
// it expects, and takes the fingerprint the editor reports as the next
// expectation. Undoes nothing in the project: the snapshot taken before the
// import does that.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/material_intake_plan.h"
#include "support/fs/beneath_root.h"
#include "unity-bridge/material_exec/material_pipeline.h"

namespace qor::bridge {

// `<root>/.qor/imports`.
std::filesystem::path material_import_folder(const std::filesystem::path& project_root);

// Removes every listed folder (relative to the project `root`, never through
// a link) with everything below it, ignoring failures, and empties the list.
void remove_staged_imports(const support::BeneathDir& root, std::vector<std::string>& cleanup);

// What a direct import reads and updates in place.
struct DirectImportState {
  std::string expected_fingerprint;              // replaced after each package
  std::optional<std::string> final_fingerprint;  // the last one reported
  BridgeJobs bridge_jobs;
  std::vector<std::string> asset_paths;          // sorted and unique on success
};

// Command ids are planId + retry suffix + "-import-" + the number of bridge
// jobs so far. Clears the import folder first (leftovers of an interrupted
// run included). The cancel flag is read before each package. On failure the
// fingerprints hold the last package that succeeded, the asset paths are
// left unsorted, and no extraction folder of this call remains (a folder
// whose extraction failed stays until the next call clears it).
std::expected<void, MaterialFailure> import_packages_directly(const BridgeCommandRunner& runner,
                                                              const orchestrator::MaterialIntakePlanV01& plan,
                                                              const support::RootName& source_folder,
                                                              const TargetProject& target, const CancelFlag& cancel,
                                                              const std::string& retry_suffix,
                                                              DirectImportState& state);

}  // namespace qor::bridge
