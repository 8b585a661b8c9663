#pragma once
// The inspection family: inspection.requestRun starts the bridge inspection
// job as a task, inspection.get and inspection.list read the immutable
// inspection evidence documents. The routes read only the request's
// `params`; any other `inspection.` name answers "qor.inspection.unavailable".
// The dispatcher calls them only when the job execution service exists.
//
// The job asks the editor, one dry-run bridge command after another, about
// five dimensions of one avatar (functional, performance, dependencies,
// lighting, upload readiness), turns each answer into a dimension record and
// stores the document under a new inspection id. A run that brings no result
// leaves its dimension "unavailable"; only when no run brings one does the
// job fail, and then nothing is stored.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/faces/services.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"
#include "unity-bridge/bridge_runner.h"
#include "orchestrator/store_folder.h"

namespace qor::host {

// What inspection.requestRun hands the job; the job owns it once submitted.
struct InspectionRunInput {
  support::ConfiguredText project_root;  // the work project as the configuration names it
  std::string editor_version;
  std::string avatar_global_object_id;
  std::string correlation_id;  // carried by every error of the job
  Value avatar_ref;            // kept unchanged with all its members
  orchestrator::StoreFolder inspections;  // the evidence store's folder
  std::shared_ptr<const bridge::BridgeCommandRunner> bridge_runner;  // never null
  // Time texts and time-ordered ids; the system's when empty.
  std::function<std::string()> now_text;
  std::function<std::string()> new_id;
};

// The job: {kind "inspection.requestRun", inspectionId, overallStatus} once
// the document is stored; "qor.inspection.bridge_failed" when no run
// returned a result; "qor.inspection.store_failed" (with `detail`) when the
// document could not be stored. Blocks for the five runs.
orchestrator::TaskBodyResult run_bridge_inspection_job(const InspectionRunInput& input);

// The reply to one `inspection.` request.
Value inspection_routes_handle(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                               const RequestIds& ids);

}  // namespace qor::host
