#pragma once
// The capabilities list of application.getSnapshot: 70 operation ids in a
// fixed order, each "available" or "unavailable" by which services the host
// state holds at the moment of the call. Nothing is cached or locked.

#include <string_view>

#include "provider-host/host/host_state.h"
#include "support/json/json.h"

namespace qor::host {

// The 70 entries {operationId, availability [, reason]} as a JSON array, in
// the fixed order. Asks the packages face, the dependency-query executor and
// the identity probe their answers when (and only when) they are present.
// Cannot fail.
support::json::Value capabilities_snapshot(const ProviderHostState& state);

// One entry of the three deployment-dependent operations: available with the
// environment service; otherwise unavailable with the deployment `reason`.
support::json::Value deployment_capability_entry(std::string_view operation_id,
                                                 const EnvironmentService* environment);

}  // namespace qor::host
