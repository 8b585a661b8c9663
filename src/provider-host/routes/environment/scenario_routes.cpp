/*
 * Decodes a scenario request, hands it to the orchestrator and wraps the resulting document, or
 * the orchestrator's own error code, as the reply. The envelope check comes first because the
 * later reads of params rely on it. The guided-steps branch returns before the backend is looked
 * at. Any other method that passes the check is handled as an intent.
 */
#include "provider-host/routes/environment/scenario_routes.h"

#include "orchestrator/environment/scenario_environment.h"
#include "provider-host/routes/common/absent_families.h"
#include "provider-host/host/replies.h"

namespace qor::host {

namespace {

using support::json::Value;

constexpr std::string_view kScenarioKey = "errors.scenario.failed";
constexpr std::string_view kInvalid = "qor.scenario.invalid_params";

}  // namespace

Value handle_scenario_routes(std::string_view method, const Value& request, const RequestIds& ids,
                             orchestrator::DeploymentBackend* backend) {
  // The default category also covers codes passed on from the orchestrator; the missing backend is
  // the one case that names another.
  const auto fail = [&](std::string_view code, std::string_view category = "validation") {
    return build_error_response(ids.request_id, ids.correlation_id, code, kScenarioKey, category);
  };
  const auto answer = [&](Value value) { return build_ok_response(ids.request_id, std::move(value)); };
  // kind "query"; params exactly schemaVersion "0.1" and the method's key.
  if (refusal_before_service(RouteFamily::scenario, method, request)) return fail(kInvalid);
  const Value& params = request["params"];
  if (method == "environment.getScenarioSop") {
    const auto scenario = codec::decode<orchestrator::ScenarioSopParams>(params["scenario"]);
    if (!scenario) return fail(kInvalid);
    auto doc = orchestrator::environment_scenario_sop(*scenario);
    if (!doc) return fail(doc.error());
    return answer(codec::encode(*doc));
  }
  const auto intent = codec::decode<orchestrator::DeploymentIntent>(params["intent"]);
  if (!intent) return fail(kInvalid);
  // A value here means refusal and is the code to answer. It is tested before the backend, so a
  // bad intent gets its own code even when no backend exists.
  if (auto refused = orchestrator::validate_deployment_intent(*intent)) return fail(*refused);
  if (!backend) return fail("qor.scenario.unavailable", "unavailable");
  auto report = orchestrator::start_environment_scenario(*backend, *intent);
  if (!report) return fail(report.error());
  return answer(codec::encode(*report));
}

}  // namespace qor::host
