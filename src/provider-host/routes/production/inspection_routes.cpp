/*
 * Answers inspection requests and runs the job behind them. inspection_routes_handle picks one of
 * three handlers; the run handler checks its params, packs an InspectionRunInput and submits it as
 * a task, so its reply carries a task id and not the outcome. Inside that task
 * run_bridge_inspection_job sends the bridge commands in turn and writes one evidence document.
 * The get and list handlers read from the same store folder, so an inspection shows there only
 * after the job has stored it.
 */
#include "provider-host/routes/production/inspection_routes.h"

#include <algorithm>
#include <array>

#include "orchestrator/inspection_evidence/inspection_evidence.h"
#include "provider-host/routes/common/list_queries.h"
#include "provider-host/routes/common/route_params.h"
#include "support/codec/codec.h"
#include "support/ids.h"
#include "support/time.h"
#include "unity-bridge/inspection_command.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// The order matters: a step's index here also picks its entry in INSPECTION_DIMENSIONS and numbers
// its command, so the two arrays must stay aligned.
constexpr std::array<bridge::BridgeOperation, 5> INSPECTION_OPERATIONS{
    bridge::BridgeOperation::validate_avatar, bridge::BridgeOperation::analyze_performance,
    bridge::BridgeOperation::inspect_avatar_references, bridge::BridgeOperation::inspect_lighting,
    bridge::BridgeOperation::inspect_upload_readiness};

// The reason ends the error code and the key ends the message key: "not_found" and "notFound" give
// "qor.inspection.not_found" and "errors.inspection.notFound".
Value inspection_error(const RequestIds& ids, std::string_view reason, std::string_view key,
                       std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.inspection." + std::string(reason),
                              "errors.inspection." + std::string(key), category);
}
Value inspection_invalid_params(const RequestIds& ids) {
  return inspection_error(ids, "invalid_params", "invalidParams", "validation");
}
Value inspection_store_failed(const RequestIds& ids) {
  return inspection_error(ids, "store_failed", "storeFailed", "internal");
}
Value inspection_unavailable(const RequestIds& ids) {
  return inspection_error(ids, "unavailable", "unavailable", "unavailable");
}

// Missing params read as an empty object. That object is static because a reference to it is
// returned; otherwise the reference points to the params of the request, which must outlive its
// use.
const Value& inspection_params_or_empty(const Value& payload) {
  static const Value empty = Value::object();
  const Value* params = params_object_of(payload);
  return params ? *params : empty;
}

Value request_run(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  if (!jobs.task_runtime || !jobs.bridge_runner) return inspection_unavailable(ids);
  const Value* params = params_object_of(payload);
  // A missing params object is refused at once here, not read as empty as in the get and list
  // handlers.
  if (params == nullptr || !has_only_keys(*params, {"avatarGlobalObjectId", "avatarRef"})) {
    return inspection_invalid_params(ids);
  }
  const auto avatar_id = nonempty_text_member(*params, "avatarGlobalObjectId");
  auto ref = params->find("avatarRef");
  if (!avatar_id || ref == params->end() || !ref->is_object() || !nonempty_text_member(*ref, "ref")) {
    return inspection_invalid_params(ids);
  }
  // The label is optional and may be null. Other members of avatarRef are not checked, and the
  // whole object goes unchanged into the stored document.
  if (auto label = ref->find("label"); label != ref->end() && !label->is_string() && !label->is_null()) {
    return inspection_invalid_params(ids);
  }
  // The input takes its own copy of the avatar reference and shares ownership of the bridge
  // runner, since the task can outlive this request. The two empty functions make the job use the
  // system's time and ids.
  InspectionRunInput input{jobs.project_root, jobs.editor_version, *avatar_id, ids.correlation_id, *ref,
                           jobs.inspections,  jobs.bridge_runner,  {},         {}};
  oc::TaskSpec spec{ids.correlation_id, [input = std::move(input)](oc::TaskContext&) -> oc::TaskBodyResult {
                      return run_bridge_inspection_job(input);
                    }};
  auto receipt = oc::submit_plain_task(jobs.task_runtime, std::move(spec));
  if (!receipt) return inspection_store_failed(ids);
  Value accepted = Value::object();
  accepted["schemaVersion"] = "0.1";
  accepted["operation"] = "inspection.requestRun";
  accepted["taskId"] = receipt->task_id;
  accepted["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(accepted));
}

Value get_inspection(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value& params = inspection_params_or_empty(payload);
  if (!has_only_keys(params, {"inspectionId"})) return inspection_invalid_params(ids);
  const auto id = nonempty_text_member(params, "inspectionId");
  if (!id) return inspection_invalid_params(ids);
  auto found = oc::read_inspection_evidence(jobs.inspections, *id);
  // The answer has two layers: a failed read is a store error, while a read that worked but found
  // no document is not_found.
  if (!found) return inspection_store_failed(ids);
  if (!found->has_value()) return inspection_error(ids, "not_found", "notFound", "validation");
  Value reply = Value::object();
  reply["inspectionId"] = *id;
  reply["inspectionDocument"] = std::move(**found);
  reply["schemaVersion"] = "0.1";
  return build_ok_response(ids.request_id, std::move(reply));
}

Value list_inspections(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value& params = inspection_params_or_empty(payload);
  if (!has_only_keys(params, {"limit", "offset", "avatarRef", "overallStatus"})) return inspection_invalid_params(ids);
  if (auto status = params.find("overallStatus"); status != params.end() && status->is_string()) {
    const std::string& s = status->get_ref<const std::string&>();
    // Text other than these three words is refused, not answered with an empty list.
    if (s != "pass" && s != "warn" && s != "fail") return inspection_invalid_params(ids);
  }
  if (auto ref = params.find("avatarRef"); ref != params.end() && !ref->is_string()) {
    return inspection_invalid_params(ids);
  }
  const ListFilters filters = read_list_filters(params);
  const PageRequest page = read_page_request(params);
  auto documents = oc::list_inspection_evidence(jobs.inspections);
  if (!documents) return inspection_store_failed(ids);
  // Sorted before the loop, because offset and limit count positions in this order; equal
  // documents keep the store's order.
  std::stable_sort(documents->begin(), documents->end(), compare_inspections_by_performed_at);
  std::size_t total = 0;
  Value entries = Value::array();
  for (Value& document : *documents) {
    if (!inspection_list_entry_matches(filters, document)) continue;
    // At this point total is the document's position among the matches. With offset 2 and limit 2,
    // positions 0 and 1 are skipped, 2 and 3 are moved out, and later ones are only counted. The
    // first test keeps the subtraction from going below zero.
    if (total >= page.offset && total - page.offset < page.limit) entries.push_back(std::move(document));
    ++total;
  }
  Value reply = Value::object();
  reply["total"] = total;
  reply["entries"] = std::move(entries);
  reply["schemaVersion"] = "0.1";
  return build_ok_response(ids.request_id, std::move(reply));
}

}  // namespace

// Gathers two lists while it steps through the commands: operations gets an entry only for a run
// that returned a result, dimensions gets one for each step. The first decides whether the job
// fails, the second gives the overall status and the note.
oc::TaskBodyResult run_bridge_inspection_job(const InspectionRunInput& in) {
  const std::string inspection_id = in.new_id ? in.new_id() : support::new_time_ordered_id();
  const std::string label = "inspection-" + inspection_id;
  Value operations = Value::array();
  std::vector<Value> dimensions;
  // Opened once, so the steps share one open project folder. A failed open does not return here:
  // each step then gets a bridge_io failure, operations stays empty and the job ends with
  // bridge_failed.
  const auto project = support::BeneathDir::open_root(provider_host::root_named_by_configuration(in.project_root));
  for (std::size_t step = 0; step < INSPECTION_OPERATIONS.size(); ++step) {
    // The suffix has two digits and follows the inspection id: for id X, step 3 gives X-03.
    const std::string command_id = inspection_id + (step < 10 ? "-0" : "-") + std::to_string(step);
    const bridge::BridgeCommand command =
        bridge::new_inspection_bridge_command(command_id, label, INSPECTION_OPERATIONS[step], in.avatar_global_object_id);
    auto result = project ? in.bridge_runner->run(bridge::BridgeProject{label, *project}, command)
                          : bridge::BridgeRunOutcome(
                                std::unexpected(bridge::UnityRunFailure::bridge_io(project.error().message)));
    std::optional<Value> observed;
    // A result counts whatever its status says, so one such run is enough to keep the job from
    // failing below. Without a result, observed stays empty and the summary is made from the step
    // and its basis alone.
    if (result) {
      Value op = Value::object();
      op["operation"] = codec::encode(INSPECTION_OPERATIONS[step]);
      op["commandId"] = command_id;
      op["status"] = codec::encode(result->status);
      operations.push_back(std::move(op));
      observed = bridge::encode_unity_result(*result);
    }
    dimensions.push_back(oc::summarize_bridge_inspection(step, oc::INSPECTION_DIMENSIONS[step].basis, observed));
  }
  if (operations.empty()) {
    return std::unexpected(app_error_new("qor.inspection.bridge_failed", ErrorCategory::external_failure,
                                         "errors.inspection.bridgeFailed", in.correlation_id));
  }
  // Both texts are worked out before the dimensions are moved into the document below; after that
  // the vector holds only moved-from values.
  const std::string overall = oc::inspection_check_status(dimensions);
  const std::string note = oc::inspection_evidence_note(dimensions);
  Value document = Value::object();
  document["schemaVersion"] = "0.1";
  document["inspectionId"] = inspection_id;
  document["avatarRef"] = in.avatar_ref;
  document["performedAt"] = in.now_text ? in.now_text() : support::utc_now_text_millis();
  Value bridge_facts = Value::object();
  bridge_facts["editorVersion"] = in.editor_version;
  bridge_facts["bridgeSchemaVersion"] = 3;
  bridge_facts["operations"] = std::move(operations);
  document["bridge"] = std::move(bridge_facts);
  Value dimension_list = Value::array();
  for (Value& d : dimensions) dimension_list.push_back(std::move(d));
  document["dimensions"] = std::move(dimension_list);
  document["overallStatus"] = overall;
  document["note"] = note;
  // Stored before the result is built, so a task that succeeds names an inspection already in the
  // store.
  if (auto stored = oc::record_inspection_evidence(in.inspections, inspection_id, document); !stored) {
    return std::unexpected(app_error_with_param(
        app_error_new("qor.inspection.store_failed", ErrorCategory::internal, "errors.inspection.storeFailed",
                      in.correlation_id),
        "detail", ParamValue{stored.error().message}));
  }
  Value result = Value::object();
  result["kind"] = "inspection.requestRun";
  result["inspectionId"] = inspection_id;
  result["overallStatus"] = overall;
  return result;
}

// The checks for needed services sit in the run handler, as only a run uses the task runtime and
// the bridge runner; get and list answer without them.
Value inspection_routes_handle(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                               const RequestIds& ids) {
  if (method == "inspection.requestRun") return request_run(jobs, payload, ids);
  if (method == "inspection.get") return get_inspection(jobs, payload, ids);
  if (method == "inspection.list") return list_inspections(jobs, payload, ids);
  return inspection_unavailable(ids);
}

}  // namespace qor::host
