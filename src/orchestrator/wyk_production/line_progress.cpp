/*
 * Copies a step and its run id into a JSON object returned by value, so callers can add or remove
 * members without touching the line.
 */
#include "orchestrator/wyk_production/line_progress.h"

#include <string>

namespace qor::orchestrator {

support::json::Value build_line_progress(std::string_view run_id, const ProductionStep& step) {
  support::json::Value progress = support::json::Value::object();
  progress["operation"] = "wyk.production";
  progress["runId"] = std::string(run_id);
  progress["step"] = step.key;
  progress["name"] = step.name;
  progress["startedAt"] = step.started_at.value_or("");
  return progress;
}

}  // namespace qor::orchestrator
