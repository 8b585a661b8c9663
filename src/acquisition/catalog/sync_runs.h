#pragma once
// Library sync runs: the desktop shell begins a run naming the libraries to
// walk, hands in their pages one at a time in a fixed order, asks the run's
// status and finishes it. A run is a task of the task journal whose id is
// the run id; its progress (the checkpoint) is the payload of its task
// events, so nothing is kept in memory between requests and a run outlives
// the process that began it.
//
// Every function runs on the caller's thread; the task store and the BDL
// store serialise their own access. Failures come back as a reason word
// ("invalid_params", "run_not_found", "store_failed", …) that the route
// turns into "qor.catalog.<reason>".

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acquisition/catalog/sync_records.h"
#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/site.h"
#include "bdl-store/store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::acquisition {

// A failure reason of a sync step.
using SyncReason = std::string;
template <class T>
using SyncResult = std::expected<T, SyncReason>;

// Publishes a task event that a step wrote (the host's runtime-events queue).
using TaskEventSink = std::function<void(orchestrator::TaskEvent)>;

// What a step works on; everything is borrowed for the call.
struct SyncContext {
  orchestrator::SqliteTaskStore& tasks;
  bdl::BdlStore& store;
  const TaskEventSink& publish;
  const MarketplaceSite& site = configured_marketplace_site();
};

inline constexpr std::string_view RUN_ID_PREFIX = "catalog-sync-";
inline constexpr std::uint64_t MAX_RUN_PAGES = 50;

// True for "catalog-sync-" followed by at least one of A-Z a-z 0-9 - . : _,
// 14 to 128 bytes in all.
bool is_catalog_run_id(std::string_view text);
// ok when the schema version is "0.3" and the run id has the form above;
// otherwise "invalid_params".
SyncResult<void> validate_catalog_run_id(std::string_view schema_version, std::string_view run_id);

// The library's page on the account site: origin + "/library",
// "/library/gifts" or "/library/free_downloads".
std::string library_address(LibraryType t, const MarketplaceSite& site = configured_marketplace_site());

// The address the next page of library `t` must come from, given the
// previous page's address and the next-page link found on it: an https
// address as is, "/path" on the account origin, "?query" on the previous
// address; it must then be the library address + "?page=" + a page number
// (1 to 2^32-1, "+" and leading zeros allowed). Else
// "next_page_url_not_allowed".
SyncResult<std::string> validate_next_page_url(LibraryType t, std::string_view previous, std::string_view link,
                                               const MarketplaceSite& site = configured_marketplace_site());

// Libraries with a receipt that has no next page, in receipt order.
std::vector<LibraryType> completed_library_types(const catalog_sync::Checkpoint& checkpoint);
// (parsed, upserted, rejected) over all receipts.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> sum_page_counts(const catalog_sync::Checkpoint& checkpoint);

// The newest event payload of the run that is an object with operation
// "catalog.sync", decoded; "run_not_found" without one (also for an unknown
// task), "store_failed" when it does not decode or the journal fails.
SyncResult<catalog_sync::Checkpoint> load_catalog_run_checkpoint(orchestrator::SqliteTaskStore& tasks,
                                                                 std::string_view run_id);

// The run status value (CatalogSyncRunStatus) from the run task and the
// checkpoint.
SyncResult<support::json::Value> catalog_run_status(orchestrator::SqliteTaskStore& tasks,
                                                    const catalog_sync::Checkpoint& checkpoint, bool recovery);

// How a rejected item explains itself: the run's fixed sentences, or the
// store's own message.
enum class RejectionText { fixed, store_message };

struct StoredItems {
  std::uint64_t upserted = 0;
  std::vector<RejectedItem> rejected;
};

// Stores the products of one library page in parser order: each item's
// observation, then its downloadable files (ids that do not fit a signed
// 64-bit number left out). A refused observation is rejected with
// "qor.catalog.invalid_observation" and gets no files; refused files with
// "qor.catalog.downloadables_capture_failed", the product staying stored.
// Every call is its own store transaction.
StoredItems store_library_page_items(bdl::BdlStore& store, const LibraryPage& page, std::string_view page_hash,
                                     std::string_view fetched_at, const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& library_type, RejectionText text,
                                     const MarketplaceSite& site = configured_marketplace_site());

// One sync step, chosen by the method name ("catalog.beginLibrarySync",
// "catalog.librarySyncStatus", "catalog.ingestLibraryPage",
// "catalog.finishLibrarySync"; any other is "invalid_params"). `now` stamps
// the run's task changes; `recovery` is set for a run that an earlier
// process left unfinished. Returns the reply value (a run status or a
// PageResult) or the failure reason.
SyncResult<support::json::Value> catalog_sync_routes_handle(const SyncContext& ctx, std::string_view method,
                                                            const support::json::Value& params, std::string_view now,
                                                            bool recovery);

}  // namespace qor::acquisition
