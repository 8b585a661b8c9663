/*
 * Gives each failure of the task runtime a fixed code, category and message key, and converts its
 * records with the shared codec: errors and receipts to JSON, receipts back from it. Each error
 * constructor starts from app_error_new, and three of them then pass the result through
 * recoverable. A caller picks a constructor and at most supplies ids or states, so code and
 * category stay paired at every call site. Nothing here keeps state.
 */
#include "orchestrator/task_runtime/task_errors.h"

#include <utility>

namespace qor::orchestrator {

namespace {

using support::json::Value;

// Applied to the recovery, journal write and cancellation errors; the other constructors leave the
// flag as app_error_new set it.
TaskAppError recoverable(TaskAppError error) {
  error.recoverable = true;
  return error;
}

}  // namespace

Value task_error_to_json(const TaskAppError& error) { return codec::encode(error); }

Value task_receipt_to_json(const TaskReceipt& receipt) { return codec::encode(receipt); }

std::expected<TaskReceipt, std::string> task_receipt_from_json(const Value& value) {
  auto receipt = codec::decode<TaskReceipt>(value);
  // Only the codec's message is passed on, as plain text and not as a task error.
  if (!receipt) return std::unexpected(receipt.error().message);
  return *receipt;
}

TaskAppError journal_recovery_required_error() {
  return recoverable(app_error_new("qor.task.journal_recovery_required", TaskErrorCategory::unavailable,
                                    "errors.task.journalRecoveryRequired", "corr-journal-recovery"));
}

TaskAppError idempotency_conflict_error(std::string correlation_id) {
  return app_error_new("qor.task.idempotency_conflict", TaskErrorCategory::conflict,
                        "errors.task.idempotencyConflict", std::move(correlation_id));
}

TaskAppError invalid_receipt_error(std::string correlation_id) {
  return app_error_new("qor.task.invalid_receipt", TaskErrorCategory::internal,
                        "errors.task.invalidReceipt", std::move(correlation_id));
}

// The id becomes a std::string first because a literal and a string_view cannot be joined with +.
// Task "t1" gives "corr-t1" here, while unknown_task_error gives plain "t1".
TaskAppError id_collision_error(std::string_view task_id) {
  return app_error_new("qor.task.id_collision", TaskErrorCategory::internal, "errors.task.idCollision",
                        "corr-" + std::string(task_id));
}

TaskAppError journal_write_failed_error(std::string correlation_id) {
  return recoverable(app_error_new("qor.task.journal_write_failed", TaskErrorCategory::internal,
                                    "errors.task.journalWriteFailed", std::move(correlation_id)));
}

TaskAppError unknown_task_error(std::string_view task_id) {
  return app_error_new("qor.task.unknown_task", TaskErrorCategory::validation, "errors.task.unknownTask",
                        std::string(task_id));
}

TaskAppError invalid_transition_error(std::string_view task_id, TaskState from, TaskState to) {
  TaskAppError error = app_error_new("qor.task.invalid_transition", TaskErrorCategory::validation,
                                      "errors.task.invalidTransition", std::string(task_id));
  // The two states travel as separate params, in the words of task_state_word, so the message text
  // can name them.
  error = app_error_with_param(std::move(error), "from", std::string(task_state_word(from)));
  return app_error_with_param(std::move(error), "to", std::string(task_state_word(to)));
}

TaskAppError task_cancelled_error(std::string correlation_id) {
  return recoverable(app_error_new("qor.task.cancelled", TaskErrorCategory::cancelled,
                                    "errors.task.cancelled", std::move(correlation_id)));
}

// Both lane errors carry the fixed id "task-lane", since they concern a lane and no single task.
TaskAppError lane_capacity_invalid_error() {
  return app_error_new("qor.task.lane_capacity_invalid", TaskErrorCategory::validation,
                        "errors.task.laneCapacityInvalid", "task-lane");
}

TaskAppError lane_busy_error() {
  return app_error_new("qor.task.lane_busy", TaskErrorCategory::conflict, "errors.task.laneBusy",
                        "task-lane");
}

// The message key ends in inspectionRequired while the code says inspection_conflict, so the key
// cannot be derived from the code.
TaskAppError inspection_conflict_error(std::string_view task_id) {
  return app_error_new("qor.task.inspection_conflict", TaskErrorCategory::conflict,
                        "errors.task.inspectionRequired", std::string(task_id));
}

}  // namespace qor::orchestrator
