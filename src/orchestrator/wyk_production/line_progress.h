#pragma once
// The progress object of a production line: what task progress events carry
// while a line's operation runs, and the base of the line query's progress.

#include <string_view>

#include "orchestrator/production_docs/production_step.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// {"operation": "wyk.production", "runId", "step": the step's key, "name":
// the step's name, "startedAt": the step's start time or ""}, in that order.
// Callers add "unity" when they publish Unity progress; the source import
// passes a copy of the step with an item's name as `name`.
support::json::Value build_line_progress(std::string_view run_id, const ProductionStep& step);

}  // namespace qor::orchestrator
