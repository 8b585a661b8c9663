#pragma once
// The game-window route: environment.observeGameWindow answers
// {"gameWindow": <observation>} in both programs; it needs no service and
// keeps no state. Runs on the host loop's thread.

#include "project-manager/game_window.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/json/json.h"
#include "support/time.h"

namespace qor::host {

// Checks the envelope and the empty params (qor.game_window.invalid_params,
// key errors.gameWindow.invalidParams), then observes through `source`
// stamped by `clock`; a failed observation is qor.game_window.unavailable
// (key errors.gameWindow.unavailable).
support::json::Value game_window_routes_handle(const support::json::Value& request, const RequestIds& ids,
                                               const pm::GameWindowSource& source, const support::Clock& clock);

// The same over this host's window source and the system clock.
support::json::Value game_window_routes_handle(const support::json::Value& request, const RequestIds& ids);

}  // namespace qor::host
