/*
 * Answers the two deployment methods. A request passes the shared envelope check, then the check
 * that a service exists, and only then has its params decoded. Planning calls the backend directly
 * and replies with the plan, while execution validates, fingerprints and submits a task, then
 * replies with its id without waiting for the outcome. Refusals take two shapes: route errors
 * built here from a code, and application errors handed on from confirmation or the runtime.
 */
#include "provider-host/routes/environment/deployment_routes.h"

#include <algorithm>

#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/routes/common/absent_families.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "support/utf8.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// Counted in bytes, not characters: 64 two-byte characters fill it.
constexpr std::size_t MAX_COMMAND_ID_BYTES = 128;

// Tested on decoded code points, because bytes 0x80 to 0x9F are also ordinary continuation bytes:
// U+00C0 is encoded as C3 80 and must pass.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool command_text_is_valid(std::string_view text) {
  if (text.empty() || text.size() > MAX_COMMAND_ID_BYTES) return false;
  for (std::size_t i = 0; i < text.size();) {
    // Malformed UTF-8 refuses the whole text. For "a" followed by a two-byte character, `i` goes
    // 0, 1, 3 and the loop ends at the size.
    const auto d = support::decode_utf8_at(text, i);
    if (!d.valid || is_control(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view digest) {
  // Checks the form only. An uppercase "A" is refused, not folded to lower case.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// [normalised intent, digest] without white space.
std::string request_fingerprint(const oc::DeploymentIntent& normalised, std::string_view digest) {
  // The array keeps the two parts distinct, so a change in either one changes the fingerprint.
  std::string out = "[";
  oc::write_deployment_intent_compact(normalised, true, out);
  out.push_back(',');
  support::json::write_compact(Value(std::string(digest)), out);
  out.push_back(']');
  return out;
}

Value route_error(const RequestIds& ids, std::string_view code, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, code, oc::DEPLOYMENT_MESSAGE_KEY, category);
}

// A refusal by confirmation or the task runtime carries the application
// error itself.
Value app_error_reply(const RequestIds& ids, const AppErrorV1& error) {
  Value reply = Value::object();
  // Only the request id comes from `ids`; the correlation id is whatever the error already holds.
  reply["contractVersion"] = CONTRACT_VERSION;
  reply["requestId"] = ids.request_id;
  reply["ok"] = false;
  reply["error"] = oc::task_error_to_json(error);
  return reply;
}

using support::json::member_of;

Value plan_route(const DeploymentService& service, const Value& request, const RequestIds& ids) {
  // The pointer is dereferenced unchecked, so a request must have its params by the time it gets
  // here.
  auto params = codec::decode<oc::PlanParams>(*member_of(request, "params"));
  if (!params) return route_error(ids, oc::DEPLOYMENT_INVALID_INTENT, "validation");
  auto plan = oc::plan_deployment(*service.backend, params->intent);
  if (!plan) return route_error(ids, plan.error(), "validation");
  Value value = Value::object();
  value["deploymentPlan"] = oc::serialize_deployment_plan(*plan);
  return build_ok_response(ids.request_id, std::move(value));
}

Value execute_route(const DeploymentService& service, const Value& request, const RequestIds& ids) {
  auto params = codec::decode<oc::ExecuteParams>(*member_of(request, "params"));
  if (!params) return route_error(ids, oc::DEPLOYMENT_INVALID_INTENT, "validation");
  const Value* command_id = member_of(request, "commandId");
  // Checked here as well as in confirm_deployment, so a bad command id is answered as a route
  // error. It also guarantees that get_ref below reads a string.
  if (!command_id_is_valid(command_id)) return route_error(ids, "qor.deployment.invalid_confirmation", "validation");
  auto task_id = confirm_deployment(service, params->intent, params->confirmed_digest,
                                    command_id->get_ref<const std::string&>(), ids.correlation_id);
  if (!task_id) return app_error_reply(ids, task_id.error());
  // A repeated command answers with the first task's correlation id.
  const auto task = oc::get_task(*service.runtime, *task_id);
  Value accepted = Value::object();
  accepted["schemaVersion"] = std::string(oc::DEPLOYMENT_PLAN_SCHEMA);
  accepted["operation"] = std::string(oc::DEPLOYMENT_OPERATION);
  // Falls back to this request's own id when the task cannot be read back.
  accepted["correlationId"] = task ? task->correlation_id : ids.correlation_id;
  accepted["taskId"] = *task_id;
  return build_ok_response(ids.request_id, std::move(accepted));
}

}  // namespace

std::shared_ptr<DeploymentService> new_deployment_service(std::shared_ptr<oc::DeploymentBackend> backend,
                                                          oc::TaskRuntimeHandle runtime) {
  // The flag is shared by pointer, so each job built from this service sees the same one.
  return std::make_shared<DeploymentService>(
      DeploymentService{std::move(backend), std::move(runtime), std::make_shared<std::atomic<bool>>(false)});
}

bool command_id_is_valid(const Value* command_id) {
  return command_id && command_id->is_string() && command_text_is_valid(command_id->get_ref<const std::string&>());
}

std::expected<std::string, AppErrorV1> confirm_deployment(const DeploymentService& service,
                                                          const oc::DeploymentIntent& intent,
                                                          std::string_view confirmed_digest,
                                                          std::string_view command_id,
                                                          std::string_view correlation_id) {
  // The intent is checked first, so a command with both a bad intent and a bad digest reports the
  // intent's code.
  if (auto code = oc::validate_deployment_intent(intent)) {
    return std::unexpected(oc::deployment_error(*code, correlation_id));
  }
  // The digest is compared with a fresh plan only when the task runs.
  if (!command_text_is_valid(command_id) || !is_lower_hex_digest(confirmed_digest)) {
    return std::unexpected(oc::deployment_error("qor.deployment.invalid_confirmation", correlation_id));
  }
  // The same normalised intent goes into the fingerprint and the job, so what runs is what was
  // fingerprinted.
  const oc::DeploymentIntent normalised = oc::normalise_deployment_intent(intent);
  oc::CommandIdempotency command{std::string(oc::DEPLOYMENT_OPERATION), std::string(command_id),
                                 request_fingerprint(normalised, confirmed_digest)};
  // The job holds its own shared pointers to the flag and the backend, which keeps both alive for
  // the task even if the service is gone.
  oc::DeploymentJob job{std::string(correlation_id), normalised, std::string(confirmed_digest), service.busy,
                        service.backend};
  // The lambda is mutable because it moves the job out when called, so it can run its job only
  // once.
  oc::TaskSpec spec{std::string(correlation_id), [job = std::move(job)](oc::TaskContext& context) mutable {
                      return oc::run_deployment_task(std::move(job), context);
                    }};
  auto receipt = oc::submit_task_idempotent(service.runtime, std::move(spec), std::move(command));
  if (!receipt) return std::unexpected(receipt.error());
  return receipt->task_id;
}

Value handle_deployment_routes(const DeploymentService* service, std::string_view method, const Value& request,
                               const RequestIds& ids) {
  // The envelope is checked the same way whether or not the service exists.
  if (auto refused = refusal_before_service(RouteFamily::deployment, method, request)) {
    return build_error_response(ids.request_id, ids.correlation_id, *refused);
  }
  if (!service) return route_error(ids, "qor.deployment.unavailable", "unavailable");
  if (method == "environment.planDeployment") return plan_route(*service, request, ids);
  // The method name is not checked again: anything other than the plan method is executed, so
  // callers must pass only the family's two methods.
  return execute_route(*service, request, ids);
}

}  // namespace qor::host
