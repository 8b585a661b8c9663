#include "orchestrator/task_store/task_store_error.h"

#include <fmt/format.h>

namespace qor::orchestrator {

namespace {

struct MessageOf {
  std::string operator()(const TaskStoreError::Database& e) const {
    return fmt::format("SQLite task store failed: {}", e.error.message);
  }
  std::string operator()(const TaskStoreError::Json& e) const {
    return fmt::format("SQLite task JSON failed: {}", e.message);
  }
  std::string operator()(const TaskStoreError::UnsupportedFormat& e) const {
    return fmt::format("unsupported SQLite task format {}", e.format);
  }
  std::string operator()(const TaskStoreError::RevisionConflict& e) const {
    return fmt::format("task {} no longer has expected revision {}", e.task_id, e.expected);
  }
  std::string operator()(const TaskStoreError::UnknownTask& e) const {
    return fmt::format("unknown task {}", e.task_id);
  }
  std::string operator()(const TaskStoreError::TerminalTask& e) const {
    return fmt::format("task {} is terminal", e.task_id);
  }
  std::string operator()(const TaskStoreError::InvalidTransition& e) const {
    return fmt::format("task {} cannot transition from {} to {}", e.task_id, e.from, e.to);
  }
  std::string operator()(const TaskStoreError::IdempotencyConflict& e) const {
    return fmt::format("idempotency key {} was reused for a different {} request",
                       e.idempotency_key, e.command_kind);
  }
  std::string operator()(const TaskStoreError::LeaseHeld& e) const {
    return fmt::format("project {} is held by {} at generation {} (recovery required: {})",
                       e.project_identity, e.owner_instance_id, e.generation,
                       e.recovery_required ? "true" : "false");
  }
  std::string operator()(const TaskStoreError::LeaseFenceMismatch& e) const {
    return fmt::format("project {} no longer has lease generation {}", e.project_identity,
                       e.expected_generation);
  }
  std::string operator()(const TaskStoreError::LeaseInspectionRequired& e) const {
    return fmt::format("project {} requires inspection before lease release or takeover",
                       e.project_identity);
  }
  std::string operator()(const TaskStoreError::CorruptValue& e) const {
    return fmt::format("invalid persisted {}: {}", e.field, e.value);
  }
};

}  // namespace

std::string TaskStoreError::message() const { return std::visit(MessageOf{}, value); }

}  // namespace qor::orchestrator
