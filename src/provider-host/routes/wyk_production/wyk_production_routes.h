#pragma once
// The recipe, share and fit methods of the wyk.production. family. Each
// runs one operation of the saved recipes, recipe sharing or the fit store
// and answers with its value; none starts a task. They run after the
// family's envelope and shared parameter checks (line_family.h).
//
// Two lane rules guard them. Commands that write recipes (save, import,
// export) are refused while any task of the production lane runs; a task
// that only waits does not count. The two methods that read a line's work
// project (the apply review and the fit save) are refused while that line
// has an entry in the lane, running or waiting.

#include <expected>
#include <optional>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "support/json/json.h"

namespace qor::host {

// Whether `method` is one of the twelve recipe, share and fit methods.
bool is_recipe_or_fit_method(std::string_view method);

// Runs one of them over checked `params`; the reply value
// {schemaVersion "0.1", ...} or the error the reply carries.
std::expected<support::json::Value, orchestrator::AppErrorV1> run_recipe_or_fit_method(
    ProductionLineRoutes& routes, std::string_view method, const support::json::Value& params);

}  // namespace qor::host
