#pragma once
// Adoption of reported downloads into the warehouse (warehouse.importDownloads):
// each completed download becomes a new "downloaded_material" item holding
// one copy of the staged file, its digest registered as an inspected local
// artifact and, when the download's links name a marketplace product,
// mapped to it. One durable plain task per request; downloads are adopted
// one after another and what was adopted stays when a later one fails.
//
// Before anything is created the staged file must pass the staging checks
// of a delivery inspection: a link or a path outside the staging folder is
// refused as an invalid source, and its bytes are never read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/root_name.h"
#include "acquisition/warehouse/wire_records.h"
#include "bdl-store/store.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/time.h"

namespace qor::acquisition {

struct DownloadAdoptionRequest {
  std::string correlation_id;
  std::vector<std::string> download_ids;  // request order, duplicates kept
  support::RootName warehouse_root;
  support::RootName staging_root;
  std::shared_ptr<bdl::BdlStore> store;
  support::ClockHandle clock = support::new_system_clock();
};

struct AdoptionError {
  enum class Kind { store, io, no_history, not_completed, staging_gone, size_mismatch, fold, invalid_source };
  Kind kind = Kind::store;
  std::string text;  // format_adoption_error's text

  std::string_view code() const;
  orchestrator::ErrorCategory category() const;
};

// Submits the adoption as a plain task with the request's correlation id.
std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> submit_download_adoption_task(
    const orchestrator::TaskRuntimeHandle& runtime, DownloadAdoptionRequest request);

// The task body: the result, cancelled (nullopt) or the failure.
orchestrator::TaskBodyResult run_download_adoption(const DownloadAdoptionRequest& request,
                                                   orchestrator::TaskContext& context);

// Adopts one download.
std::expected<AdoptedDownload, AdoptionError> adopt_completed_download(const DownloadAdoptionRequest& request,
                                                                       const std::string& download_id);

// "\" as "/", the text after the last "/", trimmed; none when empty, "." or "..".
std::optional<std::string> safe_adoption_file_name(std::string_view text);
// "booth:" + the digits after the first "/items/" of the first URL that has some.
std::optional<std::string> product_id_from_item_links(const std::vector<std::string>& urls);
// The product listing the downloadable of the first URL with digits after
// "/downloadables/" that fit a signed 64-bit number; none otherwise.
std::optional<std::string> product_id_from_downloadable_links(const std::vector<std::string>& urls,
                                                              bdl::BdlStore& store);

}  // namespace qor::acquisition
