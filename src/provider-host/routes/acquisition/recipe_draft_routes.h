#pragma once
// The recipe draft route family ("recipeDraft."): the service check, the
// kind each method needs, then the library's draft operations.

#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload of one recipeDraft. request.
Value handle_recipe_draft_request(const ProviderHostState& state, std::string_view method, const Value& request,
                                  const RequestIds& ids);

}  // namespace qor::host
