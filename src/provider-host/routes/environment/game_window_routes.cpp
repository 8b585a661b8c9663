/*
 * Answers a window query by checking the request, observing once and serialising the result. The
 * two-argument overload supplies the host's window source and the system clock, then delegates, so
 * both overloads share the same checks and replies.
 */
#include "provider-host/routes/environment/game_window_routes.h"

#include "provider-host/routes/common/absent_families.h"
#include "provider-host/host/replies.h"

namespace qor::host {

using support::json::Value;

Value game_window_routes_handle(const Value& request, const RequestIds& ids, const pm::GameWindowSource& source,
                                const support::Clock& clock) {
  // The handler receives no method argument, so the check is given the one method this route
  // serves.
  if (refusal_before_service(RouteFamily::game_window, "environment.observeGameWindow", request)) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.game_window.invalid_params",
                                "errors.gameWindow.invalidParams", "validation");
  }
  const auto observation = pm::observe_game_window(source, clock);
  if (!observation) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.game_window.unavailable",
                                "errors.gameWindow.unavailable", "unavailable");
  }
  Value value = Value::object();
  value["gameWindow"] = pm::serialize_game_window_observation_v01(*observation);
  return build_ok_response(ids.request_id, std::move(value));
}

Value game_window_routes_handle(const Value& request, const RequestIds& ids) {
  // The clock is built on the first call and kept, while the window source is made anew for each
  // call and lives until the reply is built.
  static const support::SystemClock clock;
  const pm::HostGameWindowSource source(platform::host_window_system());
  return game_window_routes_handle(request, ids, source, clock);
}

}  // namespace qor::host
