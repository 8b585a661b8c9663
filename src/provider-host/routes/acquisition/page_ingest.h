#pragma once
// Page ingest ("catalog.ingestLibraryPage"): one library page or one
// product page that the desktop shell fetched is stored in the BDL store.
// Pages of schema "0.3" belong to library sync runs and go to
// handle_catalog_sync_request; "0.1" and "0.2" are served here, with their
// own run-task bookkeeping when the request names a run.

#include <cstdint>
#include <optional>
#include <string>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload; needs the BDL store and the task store of `state`.
// A run id that is not of the sync-run form is refused before anything is
// read, so a page can never advance a task of another kind.
Value ingest_library_page(const ProviderHostState& state, const Value& request, const RequestIds& ids);

// {page, pageParsedCount, pageUpsertedCount, pageRejectedCount, nextPageUrl}.
Value library_page_progress(std::uint64_t page, std::uint64_t parsed, std::uint64_t upserted, std::uint64_t rejected,
                            const std::optional<std::string>& next_page_url);

}  // namespace qor::host
