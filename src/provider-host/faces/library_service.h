#pragma once
// The warehouse and library service of the host: the warehouse root, the
// BDL store, a task runtime of its own, and the library download service
// that the library routes, the event forwarders and the cancellation route
// share.

#include <expected>
#include <functional>
#include <memory>

#include "acquisition/catalog/dependency_queries.h"
#include "acquisition/library_download/service.h"
#include "acquisition/library_view/recipe_drafts.h"
#include "acquisition/terms/terms_service.h"
#include "acquisition/warehouse/maintenance.h"
#include "provider-host/host/host_state.h"
#include "provider-host/faces/service_faces.h"

namespace qor::host {

// The removal operations of the library (preview, status, pending list,
// removal, resolve): a value or a reason word.
using LibraryRemovalDispatcher = std::function<std::expected<support::json::Value, std::string>(
    std::string_view method, const support::json::Value& params)>;

class WarehouseLibraryService final : public LibraryService {
 public:
  WarehouseLibraryService(support::ConfiguredText root, ArtifactMode default_mode,
                          std::shared_ptr<acquisition::LibraryDownloadService> downloads,
                          std::shared_ptr<RuntimeEvents> events,
                          std::shared_ptr<const acquisition::DependencyQueries> dependencies = nullptr);

  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return downloads_->runtime; }
  std::shared_ptr<LibraryDownloadEvents> download_events() const override { return forwarding_; }
  std::optional<bool> dependency_queries_available() const override {
    if (!dependencies_) return std::nullopt;
    return dependencies_->is_available();
  }
  const acquisition::DependencyQueries* dependency_queries() const override { return dependencies_.get(); }
  void cancel_library_download_task(const std::string& task_id) const override;
  acquisition::LibraryDownloadService* library_downloads() const override { return downloads_.get(); }
  std::shared_ptr<const acquisition::TermsService> terms_service() const override { return terms; }

  const std::string& root() const { return root_.text(); }
  // The root as the configuration gave it, for the folders named from it.
  const support::ConfiguredText& configured_root() const { return root_; }
  ArtifactMode default_mode() const { return default_mode_; }
  // The VPM generation service the material pipeline runs on; absent (null)
  // until a pipeline is built, and warehouse.generateVpm answers unavailable.
  std::shared_ptr<acquisition::VpmGenerationService> vpm_generation;
  // The recipe selection drafts, beside the root.
  std::shared_ptr<acquisition::RecipeDraftStore> drafts;
  // Stands in for the removal operations when set (tests); empty, the
  // library's own removal operations serve the methods.
  LibraryRemovalDispatcher removal;
  // Serialises the maintenance tasks of one entry.
  std::shared_ptr<acquisition::EntryLocks> entry_locks = std::make_shared<acquisition::EntryLocks>();
  // The terms service over this service's store and task runtime; set once
  // at build time.
  acquisition::TermsServiceHandle terms;

 private:
  support::ConfiguredText root_;
  ArtifactMode default_mode_;
  std::shared_ptr<acquisition::LibraryDownloadService> downloads_;  // never null
  std::shared_ptr<RuntimeEvents> events_;                            // the host's queue; never null
  std::shared_ptr<LibraryDownloadEvents> forwarding_;               // what the forwarders call
  std::shared_ptr<const acquisition::DependencyQueries> dependencies_;  // over the BDL store; may be null
};

// Builds the service from the warehouse face and the BDL store: its own
// task runtime over the journal, the library download service with the
// staging folder beside the root, and the terms service with the terms
// folder there too. Fails with the journal's error.
std::expected<std::shared_ptr<WarehouseLibraryService>, orchestrator::TaskStoreError> build_library_service(
    const WarehouseFace& face, std::shared_ptr<bdl::BdlStore> bdl,
    std::shared_ptr<orchestrator::SqliteTaskStore> task_store, std::shared_ptr<RuntimeEvents> events);

}  // namespace qor::host
