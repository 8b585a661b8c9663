#pragma once
// Test fixture of the catalog: a task journal and a BDL store in a fresh
// folder, the published task events, and small library pages in the row
// layout (with files) and the card layout.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/catalog/sync_runs.h"
#include "bdl-store/store.h"
#include "orchestrator/task_store/task_rows.h"

namespace qor::acquisition::testing {

class CatalogFixture {
 public:
  CatalogFixture();
  ~CatalogFixture();
  CatalogFixture(const CatalogFixture&) = delete;
  CatalogFixture& operator=(const CatalogFixture&) = delete;

  // Runs one sync step with params given as JSON text.
  SyncResult<support::json::Value> call(std::string_view method, std::string_view params, bool recovery = false);
  orchestrator::StoredTask task(std::string_view id);

  std::filesystem::path dir;
  std::shared_ptr<orchestrator::SqliteTaskStore> tasks;
  std::shared_ptr<bdl::BdlStore> bdl;
  std::vector<orchestrator::TaskEvent> published;
  TaskEventSink publish;
};

// One product row per id with one file each ("<id>0" named "<id>.zip"),
// and a next-page link when `next` is not empty.
std::string row_page(const std::vector<std::string>& ids, const std::string& next = "");
// Cards with these data-product-id values (no files).
std::string card_page(const std::vector<std::string>& ids, const std::string& next = "");

}  // namespace qor::acquisition::testing
