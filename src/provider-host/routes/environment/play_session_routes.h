#pragma once
// The play route family (environment.observePlay, a query;
// environment.startPlay and environment.stopPlay, commands), answering
// {"playSession": <PlaySnapshot>}, and the manager-apps route
// (environment.inspectManagerApps), answering {"managerApps": <report>}.
// Both families answer every error with the message key
// errors.playSession.unavailable and no params. They run on the host loop's
// thread and start no task; a successful start answers at once with the
// session "starting" while the launching goes on in the background.

#include <string_view>

#include "orchestrator/environment/locations.h"
#include "project-manager/play_session.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/json/json.h"

namespace qor::host {

// Checks the envelope, the route and the command id
// (qor.play_session.invalid_params), then asks `controller` (null:
// qor.play_session.unavailable). Its "invalid_command" is
// qor.play_session.invalid_command, any other failure
// qor.play_session.unavailable.
support::json::Value play_session_routes_handle(pm::PlaySessionController* controller, std::string_view method,
                                                const support::json::Value& request, const RequestIds& ids);

// Checks the envelope and the empty params (qor.manager_apps.invalid_params);
// without `locations` (no environment service) qor.manager_apps.unavailable;
// otherwise observes the three manager applications, which cannot fail.
support::json::Value manager_apps_handle(const orchestrator::EnvironmentLocations* locations,
                                         const support::json::Value& request, const RequestIds& ids);

}  // namespace qor::host
