#pragma once
// The recipe resolution task ("Local Resolution"): turns a saved recipe into
// a draft plan against the local warehouse. Each asset the recipe names is
// resolved to one stored copy (the generated VPM package or the original
// package, as the item's artifact mode says); an asset that cannot be
// resolved becomes a "missing_asset" evidence record. The recipe's relations
// become plan jobs, and the plan is published as a new draft.
//
// It never changes the recipe, the BDL store or the warehouse; it writes
// evidence records and one plan. It runs on its task's own thread, reports no
// progress and has no cancellation point.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/store_folder.h"

namespace qor::host {

// What recipe.resolve hands the task; the task owns it once submitted.
struct RecipeResolutionInput {
  std::string recipe_id;
  std::string correlation_id;  // carried by every error of the task
  std::shared_ptr<bdl::BdlStore> bdl_store;  // never null
  orchestrator::RecipeDocumentStore recipes;
  orchestrator::StoreFolder plans;     // the approved-plan store's folder
  orchestrator::StoreFolder evidence;  // the production evidence store's folder
  // Used when the BDL store holds no global default mode.
  bdl::ArtifactMode default_mode = bdl::ArtifactMode::use_original_unitypackage;
  // Time texts and time-ordered ids; the system's when empty.
  std::function<std::string()> now_text;
  std::function<std::string()> new_id;
};

// The task: {planId, planStatus "draft", localResolutionId, missingCount,
// evidenceIds, skippedJobIds} once the plan is published; otherwise the
// recipe store's failure, a missing recipe, the BDL store's failure or the
// plan store's failure as an application error. Missing assets and failed
// evidence writes are no failure.
orchestrator::TaskBodyResult run_recipe_job(const RecipeResolutionInput& input);

}  // namespace qor::host
