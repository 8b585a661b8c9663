#pragma once
// The external tool route family: tools.observeConnection (a query) reads
// one tool's connection state and tools.actConnection (a command) asks the
// tool's service to install, start, stop or cancel it. Both answer
// {"toolConnection": <ToolSnapshot>}. Every refusal carries the message key
// errors.externalTool.unavailable and no params. Runs on the host loop's
// thread; the tool services serialise their own state.

#include <string_view>

#include "orchestrator/environment/tool_sessions.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/json/json.h"

namespace qor::host {

// Checks the request (qor.external_tool.invalid_params), finds the tool's
// service in `tools` (null, or no service for the tool:
// qor.external_tool.unavailable), calls it and answers its snapshot; the
// service's "invalid_command" is qor.external_tool.invalid_command, every
// other failure qor.external_tool.unavailable.
support::json::Value handle_external_tool_routes(std::string_view method, const support::json::Value& request,
                                                 const RequestIds& ids,
                                                 const orchestrator::ExternalToolServices* tools);

}  // namespace qor::host
