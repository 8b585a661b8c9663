#pragma once
// The error and receipt records of the task runtime, and the constructors of
// every task error the runtime raises. The records are the shared contract
// records; TaskAppError and TaskReceipt name them here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/json/json.h"

namespace qor::orchestrator {

using TaskAppError = AppErrorV1;
using TaskErrorCategory = ErrorCategory;
using TaskReceipt = CommandAcceptedV1;

// The error's JSON object (shared record codec). Cannot fail for errors the
// system builds.
support::json::Value task_error_to_json(const TaskAppError& error);

// The receipt's JSON object {schemaVersion, taskId, acceptedRevision,
// initialState}.
support::json::Value task_receipt_to_json(const TaskReceipt& receipt);
// Reads a receipt from its JSON value (object or four-element array form);
// the codec's message when it does not fit.
std::expected<TaskReceipt, std::string> task_receipt_from_json(const support::json::Value& value);

// The runtime's task errors, by code (the correlation id as each caller
// passes it).
TaskAppError journal_recovery_required_error();                         // qor.task.journal_recovery_required
TaskAppError idempotency_conflict_error(std::string correlation_id);    // qor.task.idempotency_conflict
TaskAppError invalid_receipt_error(std::string correlation_id);         // qor.task.invalid_receipt
TaskAppError id_collision_error(std::string_view task_id);              // qor.task.id_collision, "corr-" + id
TaskAppError journal_write_failed_error(std::string correlation_id);    // qor.task.journal_write_failed
TaskAppError unknown_task_error(std::string_view task_id);              // qor.task.unknown_task
TaskAppError invalid_transition_error(std::string_view task_id, TaskState from, TaskState to);
TaskAppError task_cancelled_error(std::string correlation_id);          // qor.task.cancelled
TaskAppError lane_capacity_invalid_error();                             // qor.task.lane_capacity_invalid
TaskAppError lane_busy_error();                                         // qor.task.lane_busy
TaskAppError inspection_conflict_error(std::string_view task_id);       // qor.task.inspection_conflict

}  // namespace qor::orchestrator
