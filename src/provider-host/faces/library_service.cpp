#include "provider-host/faces/library_service.h"

#include "acquisition/library_download/adopt_batch.h"
#include "acquisition/library_download/batch_advance.h"
#include "acquisition/library_download/reconcile_start.h"
#include "acquisition/library_download/swap_recovery.h"
#include "acquisition/library_maintenance/removal_routes.h"
#include "acquisition/marketplace/site.h"
#include "provider-host/host/roots.h"
#include "support/path_rules.h"

#include <cstdlib>

namespace qor::host {

namespace oc = orchestrator;

namespace {

// The forwarders' view of the batches: every outcome is dropped, as a later
// event or request runs the same work again from the journal.
class ForwardedBatches final : public LibraryDownloadEvents {
 public:
  ForwardedBatches(std::shared_ptr<acquisition::LibraryDownloadService> downloads,
                   std::shared_ptr<RuntimeEvents> events)
      : downloads_(std::move(downloads)), events_(std::move(events)) {}
  void run_library_download_batch(const std::string& correlation_id) override {
    (void)acquisition::advance_download_batch(*downloads_, correlation_id, *events_);
  }
  void start_reconcile_sources(const std::string& key) override {
    (void)acquisition::start_reconcile_sources(*downloads_, key);
  }

 private:
  std::shared_ptr<acquisition::LibraryDownloadService> downloads_;
  std::shared_ptr<RuntimeEvents> events_;
};

// The PDF text extractor: the extractor program beside this one. Test
// builds may name a stand-in program in QOR_TEST_TERMS_PDF_TEXT.
acquisition::PdfTextProgram terms_pdf_text_program() {
  acquisition::PdfTextProgram program;
#ifdef QOR_TESTING
  if (const char* standin = std::getenv("QOR_TEST_TERMS_PDF_TEXT"); standin != nullptr && *standin != '\0') {
    program.path = standin;
  }
#endif
  return program;
}

}  // namespace

WarehouseLibraryService::WarehouseLibraryService(support::ConfiguredText root, ArtifactMode default_mode,
                                                 std::shared_ptr<acquisition::LibraryDownloadService> downloads,
                                                 std::shared_ptr<RuntimeEvents> events,
                                                 std::shared_ptr<const acquisition::DependencyQueries> dependencies)
    : root_(std::move(root)),
      default_mode_(default_mode),
      downloads_(std::move(downloads)),
      events_(std::move(events)),
      forwarding_(std::make_shared<ForwardedBatches>(downloads_, events_)),
      dependencies_(std::move(dependencies)) {}

void WarehouseLibraryService::cancel_library_download_task(const std::string& task_id) const {
  (void)acquisition::propagate_batch_cancellation(*downloads_, task_id, *events_);
}

std::expected<std::shared_ptr<WarehouseLibraryService>, oc::TaskStoreError> build_library_service(
    const WarehouseFace& face, std::shared_ptr<bdl::BdlStore> bdl, std::shared_ptr<oc::SqliteTaskStore> task_store,
    std::shared_ptr<RuntimeEvents> events) {
  auto runtime = oc::restore_task_runtime(task_store, support::new_system_clock());
  if (!runtime) return std::unexpected(runtime.error());
  auto dependencies = acquisition::new_store_dependency_queries(bdl);
  auto downloads = acquisition::new_library_download_service(
      std::move(task_store), std::move(bdl), std::move(*runtime), provider_host::root_named_by_configuration(face.root),
      provider_host::root_named_by_configuration(support::ConfigurationReader::sibling_named(face.root, "downloads-staging")));
  if (!downloads) return std::unexpected(downloads.error());
  const std::string& site = acquisition::configured_marketplace_site().root;
  (*downloads)->marketplace_host = site.substr(site.find("://") + 3);
  (*downloads)->adopt_body = acquisition::adopt_batch_body;
  // Before any task can write into the warehouse: swaps an earlier process
  // left half done are settled, and its temporary files swept.
  acquisition::recover_library_downloads(**downloads, *events);
  (*downloads)->pending_removal_conflicts = [store = (*downloads)->bdl](const std::string& plan,
                                                                       const std::vector<std::string>& copy_ids,
                                                                       const std::string& product_id) {
    return acquisition::pending_removal_conflicts(plan, copy_ids, product_id, *store);
  };
  auto service = std::make_shared<WarehouseLibraryService>(face.root, face.default_mode, std::move(*downloads),
                                                           std::move(events), std::move(dependencies));
  // The drafts and the terms documents live in folders beside the root.
  const auto beside_root = support::ConfigurationReader::folder_beside(face.root);
  service->drafts = acquisition::new_recipe_draft_store(
      orchestrator::StoreFolder(provider_host::root_named_by_configuration(beside_root), "recipe-selection-drafts"));
  service->terms = acquisition::new_terms_service(
      service->library_downloads()->bdl, service->task_runtime(), provider_host::root_named_by_configuration(beside_root),
      std::make_shared<acquisition::TermsFetchLimits>(acquisition::default_terms_fetch_limits()),
      support::new_system_clock(), terms_pdf_text_program());
  return service;
}

}  // namespace qor::host
