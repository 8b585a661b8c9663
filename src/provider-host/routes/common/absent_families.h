#pragma once
// The checks a route family makes before it looks for its service.
//
// Several families refuse a malformed request before they ask whether their
// service exists, so a provider without the service still says "invalid" to
// a bad request and "unavailable" only to a good one. While a family answers
// through its stand-in (its service is absent from this program, or the
// family is not served yet), the dispatcher asks here first; a family that
// checks nothing before its service gives no refusal. The external tool,
// play, scenario, manager-apps and game-window families, which are served,
// make these same checks here before they look for their service.

#include <optional>
#include <string_view>

#include "provider-host/host/replies.h"
#include "provider-host/host/routing.h"

namespace qor::host {

// The refusal `family` gives to this request before it looks for its service,
// or none when the request passes those checks (or the family makes none).
// `method` is the request's method as the dispatcher read it; `payload` the
// whole request payload.
std::optional<RouteErrorSpec> refusal_before_service(RouteFamily family, std::string_view method,
                                                     const Value& payload);

}  // namespace qor::host
