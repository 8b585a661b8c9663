#pragma once
// The one road by which the adapter has Unity act on a line's work project:
// the checks before (editor gate, open-project refusal, stale lock, editor
// package, preview housekeeping, Unity Hub), the production request file
// `.qor/bridge/<commandId>.wyk-plan.json` that the bridge command names by
// path and hash, the batch run with progress relayed to the line, and the
// checks of Unity's answer that turn it into an exchange outcome.
//
// Runs on the caller's thread and blocks it for the editor's run (at most
// its 1200 s limit plus the runner's clean-up); keeps nothing between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/port.h"
#include "provider-host/wyk_production_adapter/unity_host.h"
#include "support/fs/beneath_root.h"
#include "unity-bridge/bridge_request.h"
#include "unity-bridge/bridge_runner.h"

namespace qor::host {

// What one exchange asks of Unity beyond the line: the bridge operation and
// the optional members of the production request. Borrowed for the call.
struct BridgeExchangeRequest {
  bridge::BridgeOperation operation = bridge::BridgeOperation::wyk_inspect;
  const orchestrator::AssemblySelection* selection = nullptr;
  std::span<const orchestrator::GarmentFit> fits;
  const orchestrator::RecipeApplyTarget* apply_target = nullptr;
  const std::vector<std::string>* sdk_fixes = nullptr;
  const orchestrator::FaceTrackingPatch* face_tracking_patch = nullptr;
};

// The time a production run may take.
inline constexpr orchestrator::RunDuration BRIDGE_EXCHANGE_TIME_LIMIT{1200, 0};

// The runner configuration of an exchange in `editor` (not yet in
// production mode): the editor's path, 1200 s, `process_runner`.
bridge::BridgeRunner new_bridge_exchange_config(const orchestrator::ProductionEditor& editor,
                                                std::shared_ptr<const orchestrator::ProcessRunner> process_runner);

// One {sourceId, role, assetPaths} object per source, in order.
support::json::Value build_bridge_source_entries(const std::vector<orchestrator::PreparedSource>& sources);

// The production request object (schemaVersion, runId, sources, selection
// with each outfit's first fit, then applyTarget, sdkFixes and
// faceTrackingPatch when given).
support::json::Value build_production_request(const orchestrator::ProductionRun& run,
                                              const BridgeExchangeRequest& request);

// The import lines preparation expects: the distinct asset paths of every
// source and the folders inside Assets that hold them, capped at 2^32 - 1.
std::uint32_t expected_import_count(const std::vector<orchestrator::PreparedSource>& sources);

// Removes every preview folder `.qor/previews/<commandId>` of the opened
// work project that the line no
// longer references (its stored result's previews and its prefabs'
// previews). Links and plain files are left alone; failures are ignored.
void remove_unreferenced_preview_folders(const support::BeneathDir& project, const orchestrator::ProductionRun& run);

// The exchange; the outcome, or the first failing step's production error.
std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> run_bridge_exchange(
    const WykUnityHost& host, const orchestrator::ProductionRun& run, const BridgeExchangeRequest& request,
    orchestrator::UnityProgressRelay& relay);

}  // namespace qor::host
