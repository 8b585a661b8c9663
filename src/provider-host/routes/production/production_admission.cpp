/*
 * Turns a production command into a task that is started once, however often the command is sent.
 * The task id is derived from the command id, and the store decides whether the command is new or
 * a repeat. A repeat is answered with the earlier task's snapshot; a new one is moved through
 * `preparing` to `running` before the caller gets its id.
 */
#include "provider-host/routes/production/production_admission.h"

#include "orchestrator/task_store/command_idempotency.h"
#include "provider-host/routes/common/task_views.h"
#include "support/digest.h"
#include "support/time.h"

namespace qor::host {

namespace {

namespace oc = orchestrator;

RouteErrorSpec admission_error(std::string_view code, std::string_view key, std::string_view category) {
  return RouteErrorSpec{std::string(code), std::string(key), std::string(category)};
}

// Moves the task one state on at its current revision.
std::expected<void, RouteErrorSpec> advance_admitted_task(oc::SqliteTaskStore& store, std::string_view task_id,
                                                          oc::TaskState next) {
  // Read afresh on each call, because the change below is made against the row's present revision
  // and an earlier step may have moved it on.
  auto row = oc::task_store_get_task(store, task_id);
  if (!row) return std::unexpected(map_task_store_error(row.error()));
  if (!*row) return std::unexpected(map_task_store_error(oc::TaskStoreError::UnknownTask{std::string(task_id)}));
  const oc::TaskChange change{oc::TaskChange::StateChanged{Value(nullptr), next}};
  if (auto moved = oc::task_store_apply_change(store, task_id, (*row)->revision, support::utc_now_text_millis(), change);
      !moved) {
    return std::unexpected(map_task_store_error(moved.error()));
  }
  return {};
}

}  // namespace

std::string production_task_id(std::string_view command_id) {
  // Twelve hex digits keep 48 bits of the hash, so an id is always 17 characters long.
  return "prod-" + support::sha256_hex(command_id).substr(0, 12);
}

Value production_task_value(const ProviderHostState& state, const oc::StoredTask& task) {
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["task"] = build_task_snapshot_json(state, task);
  return value;
}

std::expected<ProductionAdmission, RouteErrorSpec> submit_production_command(
    const ProviderHostState& state, std::string_view method, std::string_view command_id, const Value& request,
    std::string_view request_id, std::string_view correlation_id, const Value& receipt_facts) {
  // Checked before hashing, since all empty identifiers would otherwise share one task id.
  if (command_id.empty()) {
    return std::unexpected(
        admission_error("qor.production.invalid_command", "errors.production.invalidCommand", "validation"));
  }
  const std::string task_id = production_task_id(command_id);
  const oc::NewTask task{task_id, std::string(correlation_id), support::utc_now_text_millis()};
  Value receipt = Value::object();
  receipt["kind"] = method;
  if (receipt_facts.is_object()) {
    // Copied after `kind` is set, so a fact named `kind` would replace the method.
    for (const auto& [key, value] : receipt_facts.items()) receipt[key] = value;
  }
  // The digest covers `request` alone: a repeat with another correlation id, time or receipt facts
  // still has the same fingerprint.
  auto accepted = oc::task_store_accept_idempotent_command(*state.task_store, method, command_id,
                                                           support::json::digest_json_value(request), task, receipt);
  if (!accepted) return std::unexpected(map_task_store_error(accepted.error()));

  if (std::holds_alternative<oc::CommandAcceptance::Replayed>(accepted->value)) {
    // The row is found by the recomputed id and shown in whatever state it has now; a repeat moves
    // no state.
    auto row = oc::task_store_get_task(*state.task_store, task_id);
    if (!row) return std::unexpected(map_task_store_error(row.error()));
    if (!*row) {
      return std::unexpected(admission_error("qor.task.not_found", "errors.provider.persistence", "validation"));
    }
    return ProductionAdmission{ProductionAdmission::Replay{build_ok_response(request_id, production_task_value(state, **row))}};
  }
  // The order matters: `running` is tried only after `preparing` was stored, and the first failure
  // ends the admission.
  for (auto next : {oc::TaskState::preparing, oc::TaskState::running}) {
    if (auto moved = advance_admitted_task(*state.task_store, task_id, next); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return ProductionAdmission{ProductionAdmission::Admitted{task_id}};
}

}  // namespace qor::host
