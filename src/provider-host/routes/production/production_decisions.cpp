#include "provider-host/routes/production/production_decisions.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "orchestrator/identifier.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/project_identity.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "provider-host/faces/material_vpm.h"
#include "provider-host/host/roots.h"
#include "provider-host/routes/common/area_errors.h"
#include "provider-host/routes/common/route_records.h"
#include "provider-host/routes/production/production_admission.h"
#include "provider-host/routes/production/production_routes.h"
#include "support/codec/codec.h"
#include "support/text.h"
#include "support/time.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace {

namespace oc = orchestrator;
namespace fs = std::filesystem;

using DecisionReply = std::expected<Value, RouteErrorSpec>;

RouteErrorSpec decision_error(std::string_view code, std::string_view key) {
  return production_route_error(code, key, "validation");
}
RouteErrorSpec decision_invalid_params() {
  return decision_error("qor.production.invalid_params", "errors.production.invalidParams");
}
RouteErrorSpec decision_not_recoverable() {
  return decision_error("qor.production.not_recoverable", "errors.production.notRecoverable");
}
RouteErrorSpec decision_task_not_found() { return decision_error("qor.task.not_found", "errors.task.notFound"); }

const Value* decision_param(const Value& envelope, std::string_view key) {
  if (!envelope.is_object()) return nullptr;
  auto params = envelope.find("params");
  if (params == envelope.end() || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}


// The task `task_id`, missing reported as `missing`.
std::expected<oc::StoredTask, RouteErrorSpec> decision_read_task(oc::SqliteTaskStore& store, std::string_view task_id,
                                                                 const RouteErrorSpec& missing) {
  auto row = oc::task_store_get_task(store, task_id);
  if (!row) return std::unexpected(map_task_store_error(row.error()));
  if (!*row) return std::unexpected(missing);
  return std::move(**row);
}

// The build record named by the task's result member `buildRecordId`, when
// the result is an object holding that member as text.
std::optional<std::string> result_build_record_id(const oc::StoredTask& task) {
  if (!task.result || !task.result->is_object()) return std::nullopt;
  auto it = task.result->find("buildRecordId");
  if (it == task.result->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The risk choice that an execution of the plan planned by `plan_task_id` ran
// with, read back from the receipt under which production.confirmPlan or
// production.recover created `task_id`; none when that task is no execution
// of this plan (another plan's, an inspection, a planning task, or one whose
// receipt keeps no plan).
std::expected<std::optional<std::string>, RouteErrorSpec> execution_risk_choice(oc::SqliteTaskStore& store,
                                                                                std::string_view task_id,
                                                                                std::string_view plan_task_id) {
  for (std::string_view method : {"production.confirmPlan", "production.recover"}) {
    auto receipt = oc::task_store_find_task_receipt(store, method, task_id);
    if (!receipt) return std::unexpected(map_task_store_error(receipt.error()));
    if (!*receipt) continue;
    if (plan_task_id.empty() || json_text_member(**receipt, "planTaskId") != plan_task_id) return std::nullopt;
    return json_text_member(**receipt, "riskChoice");
  }
  return std::nullopt;
}

bool is_affirmative(oc::RiskChoice choice) {
  return choice == oc::RiskChoice::snapshot_and_continue || choice == oc::RiskChoice::continue_;
}

struct DecisionFacts {
  std::string decision;  // "execute", "continue" or "rollback"
  std::string decision_id;
  std::optional<std::uint64_t> observed_revision;
  std::string plan_id;
  std::string risk_word;
  bool remember_for_session = false;
  std::string original_task_id;
};

bool material_thread_start(MaterialTaskInput input) {
  try {
    std::thread(run_material_task_thread, std::move(input)).detach();
    return true;
  } catch (...) {
    // No thread (std::system_error), or no memory for its state.
    return false;
  }
}

// Ends the task `task_id` that run_material_plan_task left by an exception,
// unless it had ended it already: failed with an internal error, and with
// the result its run's marker gives (the build record that a rollback
// needs), as for a run cut off by the provider's end. The run's guard was
// given back as the exception left it; the settle takes the project's lock
// itself, and acts only in the folder the run held.
void end_material_task_after_exception(oc::SqliteTaskStore& store, ProductionService& production,
                                       const std::string& task_id, const std::string& correlation_id) {
  auto task = oc::task_store_get_task(store, task_id);
  if (task && *task && oc::task_state_is_terminal((*task)->state)) return;
  TaskCompletion completion;
  completion.state = oc::TaskState::failed;
  completion.error = app_error_new("qor.production.stage_failed", oc::ErrorCategory::internal,
                                   "errors.production.stageFailed", correlation_id);
  NamedKeptCopies named;
  completion.result =
      settle_interrupted_material_run(production.records, task_id, support::utc_now_text_millis(), {}, &named);
  name_kept_copies_in_error(completion);
  auto completed = complete_task_by_id(store, task_id, completion);
  if (!completed) {
    std::fprintf(stderr, "QOR provider: material task %s could not be completed: %s\n", task_id.c_str(),
                 completed.error().message().c_str());
  } else if (*completed) {
    let_go_of_named_kept_copies(std::move(named));
  }
  // As a run that ends normally: its "running" entry goes before the client
  // is told.
  production.running.lock()->erase(task_id);
  if (completed && *completed) production.completed_events.lock()->push_back(std::move(**completed));
}

}  // namespace

void run_material_task_thread(MaterialTaskInput input) {
  // Moved out first, which cannot fail, so that the end below has them
  // whatever throws after.
  const std::string task_id = std::move(input.task_id);
  const std::string correlation_id = std::move(input.correlation_id);
  const std::shared_ptr<oc::SqliteTaskStore> store = input.task_store;
  const std::shared_ptr<ProductionService> production = input.production;
  try {
    input.task_id = task_id;
    input.correlation_id = correlation_id;
    run_material_plan_task(std::move(input));
    return;
  } catch (...) {
    // The guard, if taken, was given back as the exception left the body.
  }
  try {
    end_material_task_after_exception(*store, *production, task_id, correlation_id);
  } catch (...) {
    std::fprintf(stderr, "QOR provider: material task %s ended by an exception could not be completed\n",
                 task_id.c_str());
  }
  production->running.lock()->erase(task_id);
}

MaterialTaskStarter& material_task_starter() {
  static MaterialTaskStarter starter = material_thread_start;
  return starter;
}

namespace {

// The field `key` of a stored inspection's binding, as the record holds it:
// the door check holds RecordReading::field to it.
[[gnu::noinline]] support::RecordText decision_field(const Value& binding, support::FixedName key) {
  return support::RecordReading::field(json_text_member(binding, key.text()));
}

}  // namespace

DecisionReply handle_production_decision(const ProviderHostState& state, const Value& envelope, const RequestIds& ids,
                                         const std::string& command_id, bool is_recover) {
  auto& store = *state.task_store;
  const auto& production = state.production;
  DecisionFacts facts;
  std::optional<oc::StoredTask> original;
  if (!is_recover) {
    facts.decision = "execute";
    facts.decision_id = production_param_text(envelope, "decisionId");
    facts.observed_revision = json_unsigned(decision_param(envelope, "observedRevision"));
    facts.plan_id = production_param_text(envelope, "planId");
    if (facts.plan_id.empty()) return std::unexpected(decision_invalid_params());
    facts.risk_word = production_param_text(envelope, "riskChoice");
    if (facts.risk_word.empty()) return std::unexpected(decision_invalid_params());
    const Value* remember = decision_param(envelope, "rememberForSession");
    facts.remember_for_session = remember && remember->is_boolean() && remember->get<bool>();
  } else {
    facts.decision = production_param_text(envelope, "decision");
    if (facts.decision != "continue" && facts.decision != "rollback") return std::unexpected(decision_invalid_params());
    facts.decision_id = production_param_text(envelope, "decisionId");
    if (support::trim_white_space(facts.decision_id).empty()) {
      return std::unexpected(
          decision_error("qor.production.decision_id_required", "errors.production.decisionIdRequired"));
    }
    facts.observed_revision = json_unsigned(decision_param(envelope, "observedRevision"));
    facts.original_task_id = production_param_text(envelope, "taskId");
    if (facts.original_task_id.empty()) return std::unexpected(decision_invalid_params());
    auto task = decision_read_task(store, facts.original_task_id, decision_task_not_found());
    if (!task) return std::unexpected(task.error());
    if (task->state != oc::TaskState::failed && task->state != oc::TaskState::cancelled) {
      return std::unexpected(decision_not_recoverable());
    }
    if (auto record_id = result_build_record_id(*task)) {
      auto record = oc::read_build_record_v01(production->records, *record_id);
      if (!record || record->plan_id.empty()) return std::unexpected(decision_not_recoverable());
      facts.plan_id = record->plan_id;
    } else {
      if (facts.decision == "rollback") return std::unexpected(decision_not_recoverable());
      facts.plan_id = production_param_text(envelope, "planId");
      if (facts.plan_id.empty()) return std::unexpected(decision_not_recoverable());
    }
    facts.risk_word = "not_required";
    original = std::move(*task);
  }

  auto plan_record = load_domain_record(store, facts.plan_id, "plan");
  if (!plan_record) return std::unexpected(plan_record.error());
  const std::string inspection_id = json_text_member(plan_record->binding, "inspectionId");
  std::uint64_t revision = 0;
  if (plan_record->binding.is_object()) {
    if (auto it = plan_record->binding.find("revision"); it != plan_record->binding.end()) {
      revision = json_unsigned(&*it).value_or(0);
    }
  }
  const bool guard_passes = is_recover ? (!facts.observed_revision || *facts.observed_revision == revision)
                                       : (facts.observed_revision && *facts.observed_revision == revision);
  if (!guard_passes) return std::unexpected(decision_error("qor.production.plan_mismatch", "errors.production.planMismatch"));
  auto inspection = load_domain_record(store, inspection_id, "inspection");
  if (!inspection) return std::unexpected(inspection.error());
  const std::string source_folder = json_text_member(inspection->binding, "sourceFolder");
  const std::string project_root = json_text_member(inspection->binding, "projectRoot");
  const std::string artifact_root = json_text_member(inspection->binding, "artifactOutputRoot");

  MaterialTaskMode mode;
  // The choice this execution runs with, kept in its receipt for a later
  // recovery of it.
  std::string effective_risk = facts.risk_word;
  if (facts.decision == "rollback") {
    auto task = decision_read_task(store, facts.original_task_id, decision_task_not_found());
    if (!task) return std::unexpected(task.error());
    const auto record_id = result_build_record_id(*task);
    if (!record_id) return std::unexpected(decision_not_recoverable());
    auto record = oc::read_build_record_v01(production->records, *record_id);
    if (!record) return std::unexpected(decision_not_recoverable());
    auto identity = oc::canonical_project_identity(project_root);
    if (!identity) {
      return std::unexpected(decision_error("qor.project.identity_invalid", "errors.project.identityInvalid"));
    }
    if (!record->project_identity || *record->project_identity != *identity) {
      return std::unexpected(decision_not_recoverable());
    }
    if (!record->snapshot || !oc::validate_identifier(record->snapshot->snapshot_id)) {
      return std::unexpected(decision_not_recoverable());
    }
    const std::string snapshot_id = record->snapshot->snapshot_id;
    // The snapshot's folder below the project, no link followed on the way.
    const auto project = support::BeneathDir::open_root(provider_host::root_named_by_record(decision_field(inspection->binding, "projectRoot")));
    const auto snapshot = project ? project->status(".qor/snapshots/" + snapshot_id)
                                  : std::expected<std::optional<struct stat>, support::BeneathError>();
    if (!snapshot || !*snapshot || !S_ISDIR((*snapshot)->st_mode)) {
      return std::unexpected(decision_not_recoverable());
    }
    auto earlier = execution_risk_choice(store, facts.original_task_id, plan_record->task_id);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier && !(*earlier)->empty()) effective_risk = **earlier;
    mode = MaterialRollbackRequest{snapshot_id, std::move(*record)};
  } else {
    auto plan_task = decision_read_task(store, plan_record->task_id, decision_task_not_found());
    if (!plan_task) return std::unexpected(plan_task.error());
    auto plan = codec::decode<oc::MaterialIntakePlanV01>(plan_task->result.value_or(Value(nullptr)));
    if (!plan) return std::unexpected(decision_error("qor.production.plan_mismatch", "errors.production.planMismatch"));
    auto risk = read_risk_decision_choice(Value(facts.risk_word));
    if (!risk) return std::unexpected(decision_invalid_params());
    // The one gate in front of downloaded editor code: a plan that needs a
    // risk decision runs only on an affirmative one.
    if (!is_recover && plan->risk_decision_required && !is_affirmative(*risk)) {
      return std::unexpected(decision_invalid_params());
    }
    if (facts.decision == "continue") {
      auto again = decision_read_task(store, facts.original_task_id, decision_not_recoverable());
      if (!again) return std::unexpected(again.error());
      if (auto record_id = result_build_record_id(*again)) {
        auto record = oc::read_build_record_v01(production->records, *record_id);
        if (!record || record->plan_id != plan->plan_id || record->project_id != plan->project_id) {
          return std::unexpected(decision_not_recoverable());
        }
      }
      // A recovery runs the plan again only for one of the plan's own
      // executions, and a plan that needs a risk decision only with the
      // affirmative choice its confirmation made: the gate cannot be passed
      // by naming some other failed task.
      auto earlier = execution_risk_choice(store, facts.original_task_id, plan_record->task_id);
      if (!earlier) return std::unexpected(earlier.error());
      if (!*earlier) return std::unexpected(decision_not_recoverable());
      if (plan->risk_decision_required) {
        auto inherited = read_risk_decision_choice(Value(**earlier));
        if (!inherited || !is_affirmative(*inherited)) return std::unexpected(decision_not_recoverable());
        risk = *inherited;
        effective_risk = **earlier;
      }
    }
    mode = MaterialExecutionRequest{bridge::ApprovedMaterialPlan{std::move(*plan), *risk, ids.correlation_id}};
  }

  Value request = Value::object();
  request["commandId"] = command_id;
  request["planId"] = facts.plan_id;
  request["planTaskId"] = plan_record->task_id;
  request["observedRevision"] = facts.observed_revision ? Value(*facts.observed_revision) : Value(nullptr);
  request["riskChoice"] = facts.risk_word;
  request["rememberForSession"] = facts.remember_for_session;
  request["originalTaskId"] = facts.original_task_id;
  request["decision"] = facts.decision;
  request["decisionId"] = facts.decision_id;
  const std::string method = is_recover ? "production.recover" : "production.confirmPlan";
  Value receipt_facts = Value::object();
  receipt_facts["planTaskId"] = plan_record->task_id;
  receipt_facts["riskChoice"] = effective_risk;
  auto admitted = submit_production_command(state, method, command_id, request, ids.request_id, ids.correlation_id,
                                            receipt_facts);
  if (!admitted) return std::unexpected(admitted.error());
  if (auto* replay = std::get_if<ProductionAdmission::Replay>(&admitted->value)) return std::move(replay->reply);
  const std::string task_id = std::get<ProductionAdmission::Admitted>(admitted->value).task_id;

  const CancelFlag flag = new_cancel_flag();
  production->running.lock()->insert_or_assign(task_id, flag);
  MaterialTaskInput input{
      .project_root = decision_field(inspection->binding, "projectRoot"),
      .provider_instance_id = state.provider_instance_id,
      .task_id = task_id,
      .correlation_id = ids.correlation_id,
      .source_folder = decision_field(inspection->binding, "sourceFolder"),
      .artifact_output_root = decision_field(inspection->binding, "artifactOutputRoot"),
      .started_at = support::utc_now_text_millis(),
      .recovery_decision_id = is_recover ? facts.decision_id : std::string(),
      .mode = std::move(mode),
      .task_store = state.task_store,
      .production = production,
      .pipeline = production->material,
      .cancel_flag = flag,
      .fingerprint_probe = is_recover && production->material
                               ? std::make_shared<MaterialFingerprintProbe>(production->material, ids.correlation_id)
                               : nullptr,
      .recovering = is_recover,
  };
  auto answer = [&]() -> std::expected<Value, RouteErrorSpec> {
    auto task = oc::task_store_get_task(store, task_id);
    if (!task) return std::unexpected(map_task_store_error(task.error()));
    if (!*task) return std::unexpected(map_task_store_error(oc::TaskStoreError::UnknownTask{task_id}));
    return build_ok_response(ids.request_id, production_task_value(state, **task));
  };
  // The answer shows the task as admitted, read before its run starts: a run
  // that ends at once (a replayed plan) tells of its end in its events, never
  // in this answer, whatever the machine's speed.
  auto as_admitted = answer();
  if (!material_task_starter()(std::move(input))) {
    // The task was admitted and is running with nobody to end it.
    const AppErrorV1 cause = app_error_new("qor.production.stage_failed", oc::ErrorCategory::internal,
                                           "errors.production.stageFailed", ids.correlation_id);
    (void)fail_production_stage(store, production.get(), task_id, cause);
    production->running.lock()->erase(task_id);
    return answer();
  }
  return as_admitted;
}

}  // namespace qor::host
