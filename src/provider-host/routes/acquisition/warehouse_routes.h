#pragma once
// The warehouse route family ("warehouse.") and the completed-downloads
// family ("downloads."): entry listing and detail, artifact modes, the two
// maintenance tasks and the by-product deletion, the warehouse import and
// the adoption of downloads. They read params through JSON pointers and
// never look at kind or commandId; the same request twice starts two tasks.

#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload of one warehouse. request.
Value handle_warehouse_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                              const RequestIds& ids);

// The response payload of one downloads. request.
Value handle_completed_downloads_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                        const RequestIds& ids);

// qor.warehouse.storeFailed / errors.warehouse.storeFailed / internal.
Value warehouse_store_failed_response(const RequestIds& ids);

}  // namespace qor::host
