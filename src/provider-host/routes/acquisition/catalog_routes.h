#pragma once
// The catalog route family ("catalog."): queries over the catalog the BDL
// store keeps, the marketplace search over a page the shell fetched, the
// library sync runs and page ingest. Gated by the BDL store of the host
// state: without it every method answers qor.catalog.unavailable.
// Runs on the host loop's thread, one request at a time.

#include <string_view>

#include "bdl-store/error.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload of one catalog. request; never fails otherwise.
// `request_text` is the request as its frame held it (empty when unknown):
// the product search reads its params from there, so a key written twice is
// refused rather than silently taking its last value.
Value handle_catalog_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                            const RequestIds& ids, std::string_view request_text = {});

// The sync methods (begin, status, finish, and pages of schema "0.3"): checks
// the request's kind, marks runs that an earlier process left unfinished,
// runs the step and, after a run ends succeeded, starts the reconcile of the
// library's stored copies under "sync:<runId>". Needs the BDL store.
Value handle_catalog_sync_request(const ProviderHostState& state, std::string_view method, const Value& request,
                                  const RequestIds& ids);

// The {schemaVersion "0.7", operation "catalog.productDownloadables",
// result} success reply.
Value product_downloadables_reply(std::string_view request_id, Value result);

// qor.catalog.store_failed, errors.catalog.storeFailed, internal.
Value catalog_store_failed_reply(const RequestIds& ids);

// The same for the store's failure `error`: a write refused because bdl.db
// was moved, replaced or removed while it was open carries the params of
// database_moved_params() (as the task journal's refusal does).
Value catalog_store_failed_reply(const RequestIds& ids, const bdl::BdlError& error);

}  // namespace qor::host
