#pragma once
// The terms service: what the terms routes work on (the BDL store with the
// terms evidence, the task runtime with a lane of its own, the fetcher of
// terms documents, a clock, the document cache and the PDF text extractor),
// and the terms refresh, a durable task that walks a list of products,
// records the terms links of each description once, downloads every linked
// cloud document, caches its bytes, reuses an earlier parse of the same bytes
// or extracts and parses the text, and stores the outcome of every source.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/terms/pdf_text.h"
#include "acquisition/terms/terms_download.h"
#include "acquisition/terms/use_check.h"
#include "support/fs/root_name.h"
#include "bdl-store/store.h"
#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/time.h"

namespace qor::acquisition {

// Shared by the routes and every refresh task; nothing in it changes after
// construction, so it is shared without a lock.
struct TermsService {
  // The folder that holds the cache's folder "terms" (both made by the first
  // refresh that needs them); the cache is reached below it.
  support::RootName terms_parent;
  std::shared_ptr<bdl::BdlStore> store;          // never null
  orchestrator::TaskRuntimeHandle runtime;       // never null
  orchestrator::TaskLaneHandle lane;             // capacity 1, the service's own: one refresh at a time
  std::shared_ptr<const TermsFetcher> fetcher;   // never null
  support::ClockHandle clock;                    // stamps observation and fetch times
  PdfTextProgram pdf_text;                       // the extractor child
};

using TermsServiceHandle = std::shared_ptr<const TermsService>;

// A service over these handles with a new lane of capacity 1. Cannot fail.
TermsServiceHandle new_terms_service(std::shared_ptr<bdl::BdlStore> store, orchestrator::TaskRuntimeHandle runtime,
                                     support::RootName terms_parent, std::shared_ptr<const TermsFetcher> fetcher,
                                     support::ClockHandle clock, PdfTextProgram pdf_text = {});


// The terms evidence of the use check, read from the store.
class StoreTermsEvidence final : public TermsEvidence {
 public:
  explicit StoreTermsEvidence(std::shared_ptr<bdl::BdlStore> store) : store_(std::move(store)) {}
  std::expected<ProductTermsState, bdl::BdlError> get_product_terms(std::string_view product_id) const override;

 private:
  std::shared_ptr<bdl::BdlStore> store_;  // never null
};

// The service's error for `reason` ("store_failed", "product_not_found",
// "cache_failed"): code "qor.terms.<reason>", category unavailable, message
// key "errors.terms.failed", correlation id "terms".
orchestrator::AppErrorV1 terms_error(std::string_view reason);

// The compact JSON {"method":…,"productId":…} (null product id for a
// library refresh) whose SHA-256 hex is a refresh command's fingerprint.
std::string terms_refresh_fingerprint(std::string_view method, const std::optional<std::string>& product_id);

// Starts a refresh of one product (product id given) or of every product
// that needs terms, under `command_id` as idempotency key, and answers
// {"schemaVersion":"0.1","taskId":…}. The product list is read first:
// "store_failed" or "product_not_found" then; the task runtime's refusals
// (an idempotency conflict among them) come back unchanged.
std::expected<support::json::Value, orchestrator::AppErrorV1> terms_refresh_route(
    const TermsServiceHandle& service, const std::optional<std::string>& product_id, std::string_view correlation_id,
    std::string_view command_id);

struct TermsRefreshProduct {
  std::string product_id;
  std::optional<std::string> description;
};

// The work of one refresh task.
struct TermsRefreshJob {
  std::vector<TermsRefreshProduct> products;
  std::string operation;  // "terms.refreshProduct" or "terms.refreshLibrary"
  TermsServiceHandle service;
};

// The body of a refresh task: the RefreshReport as its value, nullopt when
// cancelled, or the first "store_failed" / "cache_failed" error.
orchestrator::TaskBodyResult run_terms_refresh(const TermsRefreshJob& job, orchestrator::TaskContext& context);

// Records the terms links of `description` for a product that has no terms
// snapshot yet (the store keeps an existing one); nothing without a
// description. Fails with the store's error.
std::expected<void, bdl::BdlError> capture_terms_links(bdl::BdlStore& store, std::string_view product_id,
                                                       const std::optional<std::string>& description,
                                                       std::string_view observed_at);

}  // namespace qor::acquisition
