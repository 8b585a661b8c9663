#pragma once
// The library route family ("library."): the view, removal, cards,
// metadata and import groups, and the download group (batch status, begin
// and observe) served by the library download service.

#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload of one library. request. `request_text` is the
// request as its frame held it (empty when unknown).
Value handle_library_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                            const RequestIds& ids, std::string_view request_text = {});

}  // namespace qor::host
