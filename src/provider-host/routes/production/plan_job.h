#pragma once
// The plan execution job: runs one approved plan in the work project through
// the editor bridge, holds the editor's report against what the plan
// declared, and keeps the outcome as an immutable build record. It is the
// body of the task that job.execute submits; it runs on the task's own
// thread, reports no progress and has no cancellation point.
//
// It reads the plan, the recipe document and the production evidence and
// never changes them; it writes the plan file and the bridge request into the
// work project and one build record. It takes no project lock: nothing keeps
// two executions on one project apart.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orchestrator/environment/editor_selection.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_runner.h"
#include "orchestrator/store_folder.h"

namespace qor::host {

// What job.execute hands the job; the job owns it once submitted.
struct PlanExecutionInput {
  // A copy of the service's selection taken when the command was accepted.
  orchestrator::EditorSelection editor_selection;
  support::ConfiguredText project_root;  // the work project; no text when none is configured
  std::string plan_id;
  std::string correlation_id;  // carried by every error of the job
  orchestrator::RecipeDocumentStore recipes;
  orchestrator::StoreFolder plans;     // the approved-plan store's folder
  orchestrator::StoreFolder records;   // the build record store's folder
  orchestrator::StoreFolder evidence;  // the production evidence store's folder
  std::shared_ptr<const bridge::BridgeCommandRunner> bridge_runner;  // never null
  // Time texts (RFC 3339 UTC with milliseconds) and time-ordered ids; the
  // system's by default, pinned by tests.
  std::function<std::string()> now_text;
  std::function<std::string()> new_id;
};

// The job: the task result {buildId, status, jobsRecorded,
// deviationsRecorded} once the build record is published, whatever the
// editor's outcome; otherwise the first failure's application error (a plan
// that is missing, not approved or changed since it was hashed; a missing or
// newer recipe; an editor that does not meet the recipe's constraint; the
// plan file, the command or the bridge run failing; the evidence listing or
// the record failing to store). Blocks for the bridge run.
orchestrator::TaskBodyResult run_plan_job(const PlanExecutionInput& input);

}  // namespace qor::host
