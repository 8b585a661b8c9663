/*
 * Answers the plan methods by exact name, each in one pass: read the params, make one call on the
 * plan store, wrap the outcome in a reply. Bad params end the request before the store is touched.
 * The handlers share no state but `jobs.plans`, and failures come back as reply values of the same
 * type as successes.
 */
#include "provider-host/routes/production/plan_routes.h"

#include "orchestrator/approved_plan_store.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/routes/production/document_lists.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// `reason` ends the error code and `key` the message key; they are passed apart because their
// spelling differs, as in `not_found` and `notFound`.
Value plan_error(const RequestIds& ids, std::string_view reason, std::string_view key, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.plan." + std::string(reason),
                              "errors.plan." + std::string(key), category);
}

Value plan_invalid_params(const RequestIds& ids) { return plan_error(ids, "invalid_params", "invalidParams", "validation"); }
Value plan_store_failed(const RequestIds& ids) { return plan_error(ids, "store_failed", "storeFailed", "internal"); }

Value list_plans(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const auto query = read_document_list_query(payload);
  if (!query) return plan_invalid_params(ids);
  auto plans = oc::list_approved_plans(jobs.plans);
  if (!plans) return plan_store_failed(ids);
  // The predicate below holds this by reference, so `query` must stay alive until the list is
  // built.
  const ListFilters& filters = query->filters;
  return build_ok_response(
      ids.request_id,
      document_list_value(std::move(*plans), compare_plans_by_plan_id,
                          [&](const Value& plan) { return plan_list_entry_matches(filters, plan); },
                          page_plan_entries, query->page));
}

Value get_plan(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const auto plan_id = read_plan_id_param(payload);
  if (!plan_id) return plan_invalid_params(ids);
  auto found = oc::find_approved_plan(jobs.plans, *plan_id);
  if (!found) return plan_store_failed(ids);
  // The result has two layers: an outer error is a store failure, handled above, while an empty
  // inner value means no such plan was found.
  if (!found->has_value()) return plan_error(ids, "not_found", "notFound", "validation");
  Value& plan = **found;
  // Copied out before the document is moved into the reply below. A plan that is no object, or has
  // no status, gives null and not an error.
  Value status = plan.is_object() && plan.contains("status") ? plan["status"] : Value(nullptr);
  Value reply = Value::object();
  reply["planId"] = *plan_id;
  reply["planStatus"] = std::move(status);
  reply["planDocument"] = std::move(plan);
  return build_ok_response(ids.request_id, std::move(reply));
}

Value approve(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const auto plan_id = read_plan_id_param(payload);
  if (!plan_id) return plan_invalid_params(ids);
  auto approved = oc::approve_plan(jobs.plans, *plan_id);
  if (!approved) {
    // A superseded plan and an id the store refuses are the caller's to fix;
    // everything else (a missing plan among them) is the store's failure.
    if (approved.error().kind == oc::IoErrorKind::invalid_input) {
      return plan_error(ids, "not_approvable", "notApprovable", "conflict");
    }
    return plan_store_failed(ids);
  }
  Value reply = Value::object();
  reply["planId"] = *plan_id;
  // Fixed text, not read back from the store; reached only once the approval has succeeded.
  reply["planStatus"] = "approved";
  return build_ok_response(ids.request_id, std::move(reply));
}

}  // namespace

std::optional<std::string> read_plan_id_param(const Value& payload) {
  const Value* params = params_object_of(payload);
  if (params == nullptr) return std::nullopt;
  return nonempty_text_member(*params, "planId");
}

Value handle_plan(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                  const RequestIds& ids) {
  if (method == "plan.list") return list_plans(jobs, payload, ids);
  if (method == "plan.get") return get_plan(jobs, payload, ids);
  if (method == "plan.approve") return approve(jobs, payload, ids);
  // Built directly because `plan_error` would put `qor.plan.` in front of the code.
  return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                              "errors.provider.unknownMethod", "validation");
}

}  // namespace qor::host
