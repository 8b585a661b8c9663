#pragma once
// The `project.` route family: the registered projects, their mutation
// state and environment managers (queries answered in the request's turn),
// and two commands — a project's note and the import-copy — that check their
// parameters, submit a plain task to the project command service's runtime
// (no idempotency key: a command sent twice starts two tasks) and answer with
// the task's id at once. Error replies carry no parameters.

#include <optional>
#include <string>
#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The family's entry for `method` (beginning with "project.").
Value handle_project(const ProviderHostState& state, std::string_view method, const Value& request,
                     const RequestIds& ids);

}  // namespace qor::host
