#pragma once
// The download report routes ("download."): download.ingest records the
// desktop shell's download facts in the BDL store and mirrors each download
// attempt into a transfer task ("dl-<downloadId>-a<attempt>") whose events
// reach the shell as task event frames; download.retry answers whether a
// stopped download may be retried or resumed and queues that intent.

#include <string_view>

#include "bdl-store/download_events.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/task_store_error.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The response payload (success or error reply) of one download. request.
// Needs the download intents and the BDL store of the host state; without
// them every method answers qor.download.unavailable.
Value handle_download_event_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                   const RequestIds& ids);

// "dl-" + download id + "-a" + attempt.
std::string transfer_task_id(std::string_view download_id, std::uint32_t attempt);

// Mirrors one recorded event into its transfer task, every change stamped
// with the event's occurredAt and pushed to the runtime events. Safe to run
// again: terminal tasks never change and a repeated progress payload adds
// nothing.
orchestrator::TaskStoreResult<void> mirror_download_event(const ProviderHostState& state,
                                                          const bdl::DownloadEventV01& event);

// Ends a transfer task that exists and is not terminal.
orchestrator::TaskStoreResult<void> finish_transfer_task(const ProviderHostState& state, const std::string& task_id,
                                                         const std::string& occurred_at, orchestrator::TaskState final_state,
                                                         std::optional<orchestrator::AppErrorV1> error);

}  // namespace qor::host
