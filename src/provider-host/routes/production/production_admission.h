#pragma once
// Idempotent admission of the production commands (inspection, planning,
// plan confirmation, recovery): the command is recorded as a task in the
// task journal under its command identifier, and the caller learns whether
// it is new (and must do its work) or a repeat (and must answer the replay).
// Runs on the host loop's thread; each journal call is its own transaction.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "provider-host/host/host_state.h"
#include "provider-host/host/replies.h"

namespace qor::host {

// "prod-" and the first 12 lowercase hex digits of SHA-256 over the command
// identifier's bytes: equal identifiers give equal ids, whatever the method.
std::string production_task_id(std::string_view command_id);

struct ProductionAdmission {
  // The finished reply to a repeat: {contractVersion, task} of the earlier
  // task, to be answered unchanged.
  struct Replay { Value reply; };
  // A new command: its task is recorded and `running`.
  struct Admitted { std::string task_id; };
  std::variant<Replay, Admitted> value;
};

// Admits `method` under `command_id` with the fingerprint of `request`'s
// compact JSON (its member order counts). An empty command identifier is
// "qor.production.invalid_command"; journal failures are mapped with
// map_task_store_error (another request under the same method and command
// identifier: "qor.command.id_conflict"); a repeat whose task row has gone is
// "qor.task.not_found" with the persistence message key. A failed state
// change leaves the task `queued` or `preparing`, with nothing started.
// The members of `receipt_facts` (an object, or null for none) are kept in
// the command's receipt after its "kind", for later commands to read back
// by task id.
std::expected<ProductionAdmission, RouteErrorSpec> submit_production_command(
    const ProviderHostState& state, std::string_view method, std::string_view command_id, const Value& request,
    std::string_view request_id, std::string_view correlation_id, const Value& receipt_facts = Value());

// {contractVersion "0.1", task: the snapshot of `task`}.
Value production_task_value(const ProviderHostState& state, const orchestrator::StoredTask& task);

}  // namespace qor::host
