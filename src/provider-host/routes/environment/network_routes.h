#pragma once
// The network route family: environment.checkNetwork (which product
// services this computer reaches, and from which region) and
// environment.testWebsites (how up to twelve user-chosen sites answer).
// Both are queries: they change nothing and start no task. The handler runs
// on the host loop's thread and blocks it while the probes run (a website
// test ends at most about 20 seconds after it starts).

#include <string>
#include <vector>

#include "project-manager/network/network_records.h"
#include "project-manager/network/network_service.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::host {

namespace network_routes {
// The parameters of environment.checkNetwork.
struct Params {
  pm::NetworkIntent intent;
};
// The parameters of environment.testWebsites.
struct Websites {
  std::vector<std::string> urls;
};
}  // namespace network_routes

// Checks the request (exactly contractVersion, requestId, correlationId,
// kind "query", method and params; non-empty identifiers), decodes params
// (and, for website tests, requires 1 to 12 distinct valid URLs), then asks
// `network`. Every refusal is qor.network.invalid_intent; a valid request
// without the service (null) is qor.network.unavailable. The reply value is
// {"networkReport": …} or {"websiteTests": […]}.
support::json::Value handle_network_routes(const support::json::Value& request, const RequestIds& ids,
                                           const pm::NetworkService* network);

}  // namespace qor::host

namespace qor::codec {

template <>
struct Record<host::network_routes::Params> {
  static constexpr std::string_view name = "Params";
  static const Members<host::network_routes::Params>& members();
};
template <>
struct Record<host::network_routes::Websites> {
  static constexpr std::string_view name = "Websites";
  static const Members<host::network_routes::Websites>& members();
};

}  // namespace qor::codec
