/*
 * Turns one tool request into one call on that tool's service and wraps the resulting snapshot as
 * "toolConnection". The shared refusal check has to run first, because the code after it reads the
 * tool id, action word and command id without testing them again. Failures leave through one
 * helper, which fixes the message key.
 */
#include "provider-host/routes/environment/external_tool_routes.h"

#include "provider-host/routes/common/absent_families.h"
#include "provider-host/host/replies.h"

namespace qor::host {

namespace {

using support::json::Value;

constexpr std::string_view kKey = "errors.externalTool.unavailable";

// The word's index in the names table is cast straight to the enum, so index 2 becomes the
// enumerator with value 2. The table must therefore list its words in enumerator order, starting
// at zero. A missing, non-string or unknown action gives nullopt.
std::optional<orchestrator::ToolAction> action_of(const Value& params) {
  const auto it = params.find("action");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& word = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(codec::Words<orchestrator::ToolAction>::names); ++i) {
    if (codec::Words<orchestrator::ToolAction>::names[i] == word) return static_cast<orchestrator::ToolAction>(i);
  }
  return std::nullopt;
}

}  // namespace

Value handle_external_tool_routes(std::string_view method, const Value& request, const RequestIds& ids,
                                  const orchestrator::ExternalToolServices* tools) {
  const auto fail = [&](std::string_view code, std::string_view category) {
    return build_error_response(ids.request_id, ids.correlation_id, code, kKey, category);
  };
  // The envelope, the tool id against the catalogue, the action word and the
  // command id, in the family's order.
  if (refusal_before_service(RouteFamily::external_tool, method, request)) {
    return fail("qor.external_tool.invalid_params", "validation");
  }
  const Value& params = request["params"];
  // A reference into `request`, not a copy, so it is valid only as long as the request is.
  const std::string& tool_id = params["toolId"].get_ref<const std::string&>();
  orchestrator::ExternalToolService* service = tools ? tools->find(tool_id) : nullptr;
  if (!service) return fail("qor.external_tool.unavailable", "unavailable");
  // Dereferencing action_of is sound only because the check above has already passed the action
  // word. A method other than tools.actConnection is treated as an observation.
  const auto outcome =
      method == "tools.actConnection"
          ? orchestrator::act_tool_connection(*service, *action_of(params),
                                              request["commandId"].get_ref<const std::string&>())
          : orchestrator::observe_tool_connection(*service);
  if (!outcome) {
    if (outcome.error() == "invalid_command") return fail("qor.external_tool.invalid_command", "validation");
    return fail("qor.external_tool.unavailable", "unavailable");
  }
  Value value = Value::object();
  value["toolConnection"] = orchestrator::serialize_tool_snapshot(*outcome);
  return build_ok_response(ids.request_id, std::move(value));
}

}  // namespace qor::host
