#pragma once
// The generic route family: every request no other family claims. Serves the
// ten generic methods (tasks, snapshots, editor verification, release
// hand-off); every other method is "qor.provider.unknown_method". Each method
// reads only the members it names; a task-store failure always becomes the
// store failure reply, never a host error.

#include <string_view>

#include "provider-host/host/dispatch.h"

namespace qor::host {

struct RequestIds {
  std::string request_id;      // "invalid" when the request had none
  std::string correlation_id;  // likewise
};

DispatchOutcome handle_generic_request(const ProviderHostState& state, std::string_view method,
                                       const RequestIds& ids, const Value& payload);

// The store failure reply: the route error of map_task_store_error with the
// message key "errors.provider.persistence" and no parameters.
DispatchOutcome generic_store_failure_reply(const RequestIds& ids, const orchestrator::TaskStoreError& error);

// "demo-" + the first 12 hex digits of the SHA-256 of the command id.
std::string demo_task_id(std::string_view command_id);

}  // namespace qor::host
