#pragma once
// The error and receipt records of the task runtime, and the constructors of
// every task error the runtime raises.
//
// The shared contract records (application error, receipt) are not on this
// branch yet; until they are, the runtime uses the small stand-ins below,
// reached only through the aliases TaskAppError and TaskReceipt, so that
// switching to the shared records touches this header and its source only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orchestrator/task_store/task_state_words.h"
#include "support/json/json.h"

namespace qor::orchestrator {

using TaskState = journal::TaskState;

namespace runtime_records {

enum class ErrorCategory : std::uint8_t {
  validation,
  conflict,
  permission,
  dependency,
  unavailable,
  timeout,
  cancelled,
  external_failure,
  internal,
};

using ParamValue = std::variant<bool, double, std::string>;
using ParamMap = std::map<std::string, ParamValue>;

struct AppError {
  std::uint8_t schema_version = 1;
  std::string code;
  ErrorCategory category = ErrorCategory::internal;
  std::string message_key;
  std::optional<ParamMap> params;
  bool recoverable = false;
  bool retryable = false;
  std::string correlation_id;
  std::optional<std::string> field_path;
  std::optional<ParamMap> redacted_context;

  bool operator==(const AppError&) const = default;
};

struct CommandAccepted {
  std::uint8_t schema_version = 1;
  std::string task_id;
  std::uint64_t accepted_revision = 0;
  TaskState initial_state = TaskState::queued;

  bool operator==(const CommandAccepted&) const = default;
};

}  // namespace runtime_records

using TaskAppError = runtime_records::AppError;
using TaskErrorCategory = runtime_records::ErrorCategory;
using TaskReceipt = runtime_records::CommandAccepted;

// The category's word, e.g. "external_failure".
std::string_view task_error_category_word(TaskErrorCategory category);

// The error's JSON object: schemaVersion, code, category, messageKey,
// params (only when present), recoverable, retryable, correlationId,
// fieldPath and redactedContext (only when present); map entries in key
// order. Cannot fail.
support::json::Value task_error_to_json(const TaskAppError& error);

// The receipt's JSON object {schemaVersion, taskId, acceptedRevision,
// initialState}. Cannot fail.
support::json::Value task_receipt_to_json(const TaskReceipt& receipt);
// Reads a receipt from its JSON object (all four keys required, others
// skipped) or its four-element array form; the text says what did not fit.
std::expected<TaskReceipt, std::string> task_receipt_from_json(const support::json::Value& value);

// A new error: schemaVersion 1, not recoverable, not retryable, no params,
// field path or redacted context.
TaskAppError task_error_new(std::string code, TaskErrorCategory category, std::string message_key,
                            std::string correlation_id);
// Puts `value` under `name` in the error's params, creating the map.
TaskAppError task_error_with_param(TaskAppError error, std::string name, std::string value);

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
