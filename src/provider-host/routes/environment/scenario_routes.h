#pragma once
// The scenario route family: environment.getScenarioSop answers the guided
// steps of a purpose and connection, and needs no service;
// environment.checkScenarioEnvironment checks which components an intent
// needs are in place, observing through the deployment backend. The reply
// value is the document itself. Every refusal carries the message key
// errors.scenario.failed and no params. Runs on the host loop's thread and
// changes nothing.

#include <string_view>

#include "orchestrator/deployment/backend.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/json/json.h"

namespace qor::host {

// Checks kind and params (qor.scenario.invalid_params), decodes the scenario
// or intent (qor.scenario.invalid_params), then: the procedure, or its code;
// for the check, the intent validation's code, qor.scenario.unavailable
// without `backend`, else the report or the check's code. Codes other than
// the family's own come with category validation.
support::json::Value handle_scenario_routes(std::string_view method, const support::json::Value& request,
                                            const RequestIds& ids, orchestrator::DeploymentBackend* backend);

}  // namespace qor::host
