#pragma once
// Warehouse import of folders and paths: each source becomes one new
// "imported_material" item holding copies of its files (intake.h does one
// source). Three forms: library.importFolders and library.importPaths
// (idempotent under a command id, streamed copies, cancellation inside a
// source, copy progress, ZIP expansion) and warehouse.import (plain task,
// extension allow-list, whole-file copies). With auto generation, a VPM
// generation task is submitted for each new item whose mode asks for it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fs/root_name.h"
#include "acquisition/warehouse/maintenance.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/time.h"

namespace qor::acquisition {

enum class ImportMode { folders, paths, warehouse_folders };

struct AutoGeneration {
  std::shared_ptr<VpmGenerationService> service;
  bdl::ArtifactMode provider_default = bdl::ArtifactMode::use_original_unitypackage;
  std::shared_ptr<EntryLocks> locks;
};

struct WarehouseImportRequest {
  explicit WarehouseImportRequest(support::RootName root) : warehouse_root(std::move(root)) {}
  std::string correlation_id;
  std::vector<support::RootName> sources;  // as the request names them, in its order
  support::RootName warehouse_root;  // named by the provider's configuration
  std::optional<AutoGeneration> auto_generation;
  std::shared_ptr<bdl::BdlStore> store;
  support::ClockHandle clock = support::new_system_clock();
  orchestrator::TaskRuntimeHandle runtime;
  ImportMode mode = ImportMode::folders;
  // The diagnostic text of a refused generation submission.
  std::function<std::string(const orchestrator::AppErrorV1&)> describe_error;
};

// Submits the import: idempotent under `command_id` with the fingerprint
// {"sourceFolders"|"sourcePaths": [...], "autoGenerate": bool} for the two
// library forms, plain for warehouse.import.
std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> submit_warehouse_import(
    WarehouseImportRequest request, const std::optional<std::string>& command_id);

// The task body.
orchestrator::TaskBodyResult run_warehouse_import(const WarehouseImportRequest& request,
                                                  orchestrator::TaskContext& context);

}  // namespace qor::acquisition
