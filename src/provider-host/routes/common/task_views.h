#pragma once
// The task view of route replies (a snapshot of a stored task) and the
// payload of task event frames.

#include <string>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/host_state.h"
#include "support/json/frame.h"
#include "support/json/json.h"

namespace qor::host {

// "sqlite-<taskId>-<revision>": the event's id and the frameId of its frame.
std::string task_event_id(const orchestrator::TaskEvent& event);

// {contractVersion, taskId, revision, correlationId, state,
// cancellationRequested, recoveryDisposition, updatedAt [, error] [, result]}.
// `result` is shown only for a succeeded task whose result is not null.
support::json::Value build_task_snapshot_json(const ProviderHostState& state,
                                              const orchestrator::StoredTask& task);

// The compact text of build_task_snapshot_json(state, task), appended to
// `out` without building the value.
void append_task_snapshot_text(const ProviderHostState& state, const orchestrator::StoredTask& task,
                               std::string& out);

// {contractVersion, eventId, taskId, revision, occurredAt, correlationId,
// kind ("task.accepted", …), state, payload} (a payload held as text read
// into the value).
support::json::Value build_task_event_message(const std::string& event_id, const orchestrator::TaskEvent& event);

// Adds the event's frame to `frames`: frame id task_event_id(event), kind
// "event", and the text of build_task_event_message as payload, written
// without building that value (the event's payload is written where it is;
// one held as text is spliced in as it is).
void add_task_event_frame(support::json::FrameBatch& frames, const orchestrator::TaskEvent& event);

}  // namespace qor::host
