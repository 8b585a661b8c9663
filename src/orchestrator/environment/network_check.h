#pragma once
// The "network" check item: which reachability targets ("host:port") accept
// a TCP connection. Each target is resolved with the system resolver and its
// addresses tried in order with a connect time-out of three seconds; the
// connection is closed at once, nothing is sent. Never fails.
//
// Test builds honour QOR_TEST_CONNECT_TO ("host:port:127.0.0.1:port", several
// separated by ","), as the transfer layer does, so a target can reach a
// loopback port while its text stays as listed.

#include <chrono>
#include <string>
#include <vector>

#include "orchestrator/environment/check_items.h"

namespace qor::orchestrator {

inline constexpr std::chrono::milliseconds REACHABILITY_CONNECT_TIMEOUT{3000};

// Whether one "host:port" target accepts a connection within `timeout` on
// any of its addresses. A target without a colon and port is unreachable.
bool target_reachable(const std::string& target, std::chrono::milliseconds timeout = REACHABILITY_CONNECT_TIMEOUT);

// "network" (zone play): facts reachable and unreachable, the targets as
// listed, in order; detected when at least one is reachable.
EnvironmentCheckItemV1 observe_network(const std::vector<std::string>& targets);

}  // namespace qor::orchestrator
