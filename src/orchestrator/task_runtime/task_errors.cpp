#include "orchestrator/task_runtime/task_errors.h"

#include <array>
#include <utility>

namespace qor::orchestrator {

namespace {

using support::json::Value;

constexpr std::array<std::string_view, 9> kCategoryWords = {
    "validation", "conflict", "permission", "dependency", "unavailable",
    "timeout", "cancelled", "external_failure", "internal"};

Value param_map_to_json(const runtime_records::ParamMap& map) {
  Value out = Value::object();
  for (const auto& [key, value] : map) {  // std::map iterates in byte order
    std::visit([&](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

TaskAppError recoverable(TaskAppError error) {
  error.recoverable = true;
  return error;
}

}  // namespace

std::string_view task_error_category_word(TaskErrorCategory category) {
  return kCategoryWords[static_cast<std::size_t>(category)];
}

Value task_error_to_json(const TaskAppError& error) {
  Value out = Value::object();
  out["schemaVersion"] = static_cast<std::uint64_t>(error.schema_version);
  out["code"] = error.code;
  out["category"] = std::string(task_error_category_word(error.category));
  out["messageKey"] = error.message_key;
  if (error.params) out["params"] = param_map_to_json(*error.params);
  out["recoverable"] = error.recoverable;
  out["retryable"] = error.retryable;
  out["correlationId"] = error.correlation_id;
  if (error.field_path) out["fieldPath"] = *error.field_path;
  if (error.redacted_context) out["redactedContext"] = param_map_to_json(*error.redacted_context);
  return out;
}

Value task_receipt_to_json(const TaskReceipt& receipt) {
  Value out = Value::object();
  out["schemaVersion"] = static_cast<std::uint64_t>(receipt.schema_version);
  out["taskId"] = receipt.task_id;
  out["acceptedRevision"] = receipt.accepted_revision;
  out["initialState"] = std::string(journal::task_state_word(receipt.initial_state));
  return out;
}

std::expected<TaskReceipt, std::string> task_receipt_from_json(const Value& value) {
  const Value* schema = nullptr;
  const Value* task_id = nullptr;
  const Value* revision = nullptr;
  const Value* state = nullptr;
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected("expected struct CommandAcceptedV1 with 4 elements");
    schema = &value[0];
    task_id = &value[1];
    revision = &value[2];
    state = &value[3];
  } else if (value.is_object()) {
    auto find = [&](const char* key) -> const Value* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    schema = find("schemaVersion");
    task_id = find("taskId");
    revision = find("acceptedRevision");
    state = find("initialState");
    if (!schema) return std::unexpected("missing field `schemaVersion`");
    if (!task_id) return std::unexpected("missing field `taskId`");
    if (!revision) return std::unexpected("missing field `acceptedRevision`");
    if (!state) return std::unexpected("missing field `initialState`");
  } else {
    return std::unexpected("expected struct CommandAcceptedV1");
  }
  if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 255)
    return std::unexpected("schemaVersion is not an unsigned 8-bit number");
  if (!task_id->is_string()) return std::unexpected("taskId is not a string");
  if (!revision->is_number_unsigned()) return std::unexpected("acceptedRevision is not an unsigned number");
  if (!state->is_string()) return std::unexpected("initialState is not a string");
  auto parsed_state = journal::task_state_from_word(state->get_ref<const std::string&>());
  if (!parsed_state) return std::unexpected("unknown variant `" + state->get<std::string>() + "`");
  TaskReceipt receipt;
  receipt.schema_version = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
  receipt.task_id = task_id->get<std::string>();
  receipt.accepted_revision = revision->get<std::uint64_t>();
  receipt.initial_state = *parsed_state;
  return receipt;
}

TaskAppError task_error_new(std::string code, TaskErrorCategory category, std::string message_key,
                            std::string correlation_id) {
  TaskAppError error;
  error.code = std::move(code);
  error.category = category;
  error.message_key = std::move(message_key);
  error.correlation_id = std::move(correlation_id);
  return error;
}

TaskAppError task_error_with_param(TaskAppError error, std::string name, std::string value) {
  if (!error.params) error.params.emplace();
  (*error.params)[std::move(name)] = std::move(value);
  return error;
}

TaskAppError journal_recovery_required_error() {
  return recoverable(task_error_new("qor.task.journal_recovery_required", TaskErrorCategory::unavailable,
                                    "errors.task.journalRecoveryRequired", "corr-journal-recovery"));
}

TaskAppError idempotency_conflict_error(std::string correlation_id) {
  return task_error_new("qor.task.idempotency_conflict", TaskErrorCategory::conflict,
                        "errors.task.idempotencyConflict", std::move(correlation_id));
}

TaskAppError invalid_receipt_error(std::string correlation_id) {
  return task_error_new("qor.task.invalid_receipt", TaskErrorCategory::internal,
                        "errors.task.invalidReceipt", std::move(correlation_id));
}

TaskAppError id_collision_error(std::string_view task_id) {
  return task_error_new("qor.task.id_collision", TaskErrorCategory::internal, "errors.task.idCollision",
                        "corr-" + std::string(task_id));
}

TaskAppError journal_write_failed_error(std::string correlation_id) {
  return recoverable(task_error_new("qor.task.journal_write_failed", TaskErrorCategory::internal,
                                    "errors.task.journalWriteFailed", std::move(correlation_id)));
}

TaskAppError unknown_task_error(std::string_view task_id) {
  return task_error_new("qor.task.unknown_task", TaskErrorCategory::validation, "errors.task.unknownTask",
                        std::string(task_id));
}

TaskAppError invalid_transition_error(std::string_view task_id, TaskState from, TaskState to) {
  TaskAppError error = task_error_new("qor.task.invalid_transition", TaskErrorCategory::validation,
                                      "errors.task.invalidTransition", std::string(task_id));
  error = task_error_with_param(std::move(error), "from", std::string(journal::task_state_word(from)));
  return task_error_with_param(std::move(error), "to", std::string(journal::task_state_word(to)));
}

TaskAppError task_cancelled_error(std::string correlation_id) {
  return recoverable(task_error_new("qor.task.cancelled", TaskErrorCategory::cancelled,
                                    "errors.task.cancelled", std::move(correlation_id)));
}

TaskAppError lane_capacity_invalid_error() {
  return task_error_new("qor.task.lane_capacity_invalid", TaskErrorCategory::validation,
                        "errors.task.laneCapacityInvalid", "task-lane");
}

TaskAppError lane_busy_error() {
  return task_error_new("qor.task.lane_busy", TaskErrorCategory::conflict, "errors.task.laneBusy",
                        "task-lane");
}

TaskAppError inspection_conflict_error(std::string_view task_id) {
  return task_error_new("qor.task.inspection_conflict", TaskErrorCategory::conflict,
                        "errors.task.inspectionRequired", std::string(task_id));
}

}  // namespace qor::orchestrator
