/*
 * Turns play session and manager-apps requests into reply documents. Both handlers check the
 * request first, the borrowed service pointer second, and only then ask the project manager and
 * serialize what it returns. Because of that order a malformed request gets invalid_params even
 * when the service is absent. Neither handler keeps anything between calls.
 */
#include "provider-host/routes/environment/play_session_routes.h"

#include "project-manager/manager_apps.h"
#include "provider-host/routes/common/absent_families.h"
#include "provider-host/host/replies.h"

namespace qor::host {

namespace {

using support::json::Value;

constexpr std::string_view kPlaySessionKey = "errors.playSession.unavailable";

}  // namespace

Value play_session_routes_handle(pm::PlaySessionController* controller, std::string_view method,
                                 const Value& request, const RequestIds& ids) {
  const auto fail = [&](std::string_view code, std::string_view category) {
    return build_error_response(ids.request_id, ids.correlation_id, code, kPlaySessionKey, category);
  };
  // Keep this ahead of the reads below: they take params.route and commandId as strings without
  // testing for them again.
  if (refusal_before_service(RouteFamily::play_session, method, request)) {
    return fail("qor.play_session.invalid_params", "validation");
  }
  if (!controller) return fail("qor.play_session.unavailable", "unavailable");
  // Any text other than "pico_pcvr" selects desktop_play, so a further route name accepted by the
  // check above would need its own case here.
  const auto route = request["params"]["route"].get_ref<const std::string&>() == "pico_pcvr"
                         ? pm::PlayRoute::pico_pcvr
                         : pm::PlayRoute::desktop_play;
  // A default-constructed expected counts as success with an empty snapshot, so each branch below
  // must assign it or return.
  std::expected<pm::PlaySnapshot, std::string> outcome;
  if (method == "environment.observePlay") {
    outcome = controller->status(route);
  } else if (method == "environment.startPlay") {
    outcome = controller->start(route, request["commandId"].get_ref<const std::string&>());
  } else if (method == "environment.stopPlay") {
    outcome = controller->stop(route, request["commandId"].get_ref<const std::string&>());
  } else {
    return fail("qor.play_session.invalid_params", "validation");
  }
  if (!outcome) {
    // The error text is matched exactly. A controller error such as "busy" would therefore be
    // answered as unavailable, its text dropped.
    if (outcome.error() == "invalid_command") return fail("qor.play_session.invalid_command", "validation");
    return fail("qor.play_session.unavailable", "unavailable");
  }
  Value value = Value::object();
  value["playSession"] = pm::serialize_play_snapshot(*outcome);
  return build_ok_response(ids.request_id, std::move(value));
}

Value manager_apps_handle(const orchestrator::EnvironmentLocations* locations, const Value& request,
                          const RequestIds& ids) {
  // The method name is fixed here because this handler serves a single route and receives no
  // method argument.
  if (refusal_before_service(RouteFamily::manager_apps, "environment.inspectManagerApps", request)) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.manager_apps.invalid_params", kPlaySessionKey,
                                "validation");
  }
  if (!locations) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.manager_apps.unavailable", kPlaySessionKey,
                                "unavailable");
  }
  Value value = Value::object();
  value["managerApps"] = pm::serialize_manager_apps(pm::observe_manager_apps(*locations));
  return build_ok_response(ids.request_id, std::move(value));
}

}  // namespace qor::host
