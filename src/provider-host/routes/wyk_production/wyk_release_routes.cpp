/*
 * Matches a method name against a four-row table, checks the envelope's kind and parameter keys,
 * then either answers from the line's service at once or submits a task to the lane. Upload and
 * bake share submit_release, which packs the run id, the avatar name and a shared pointer to the
 * routes into a closure; run_release_task does the work when the lane runs that closure. State and
 * frame reads return their reply without a task. A name outside the table gives nullopt, which is
 * distinct from a refusal. The order of checks matters, because later steps index params by key
 * without looking the key up first.
 */
#include "provider-host/routes/wyk_production/wyk_release_routes.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/wyk_production/avatar_upload.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/release.h"
#include "orchestrator/wyk_production/turntable.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/ids.h"

namespace qor::host {

namespace oc = orchestrator;
using support::json::Value;

namespace release_routes_impl {

constexpr std::string_view UPLOAD = "wyk.production.upload";
constexpr std::string_view BAKE = "wyk.production.bakeTurntable";
constexpr std::string_view STATE = "wyk.production.releaseState";
constexpr std::string_view FRAME = "wyk.production.turntableFrame";

// The command flag fixes which "kind" the envelope must carry: "command" for a row that submits a
// task, "query" for one that only reads.
struct ReleaseMethod {
  std::string_view name;
  bool command;
  std::array<std::string_view, 3> keys;  // after schemaVersion; empty entries unused
};

// Rows with fewer than three keys leave the rest as empty views through aggregate initialization.
// Each row lists runId, which is why release_routes_handle can read it before it branches on the
// method.
constexpr std::array<ReleaseMethod, 4> RELEASE_TABLE{{
    {UPLOAD, true, {"runId", "avatarName", "rightsConfirmed"}},
    {BAKE, true, {"runId"}},
    {STATE, false, {"runId"}},
    {FRAME, false, {"runId", "index"}},
}};

oc::AppErrorV1 release_params_invalid(std::string_view sentence) {
  return host_wyk_production_error_text("params_invalid", sentence);
}

// A JSON integer from 0 to 59; 3.0, -1 and texts are not.
std::optional<std::uint32_t> frame_index(const Value& index) {
  // Unsigned values are tested first and compared at full 64-bit width, so a number above the
  // int64_t range is never converted to a signed type.
  if (index.is_number_unsigned()) {
    const auto n = index.get<std::uint64_t>();
    if (n < oc::TURNTABLE_FRAMES) return static_cast<std::uint32_t>(n);
  } else if (index.is_number_integer()) {
    const auto n = index.get<std::int64_t>();
    // The sign is tested before the narrowing cast: -1 stops at n >= 0, 59 passes, and 60 falls
    // through to nullopt.
    if (n >= 0 && n < static_cast<std::int64_t>(oc::TURNTABLE_FRAMES)) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

ReleaseReply frame_reply(ProductionLineRoutes& routes, const std::string& run_id, const Value& params) {
  const auto index = frame_index(params["index"]);
  if (!index) return std::unexpected(release_params_invalid("A turntable frame index is 0 to 59."));
  auto bytes = oc::read_turntable_frame(routes.service(), run_id, *index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["runId"] = run_id;
  reply["index"] = *index;
  reply["mediaType"] = "image/png";
  // JSON strings hold text, so the raw PNG bytes travel as base64.
  reply["data"] = support::encode_standard_base64(*bytes);
  return reply;
}

// Checks the line now when nothing else could change it first, then submits
// the task and answers its receipt.
ReleaseReply submit_release(ProductionLineRoutes& routes, std::string_view method, std::string run_id,
                            std::string avatar_name, const Value& envelope) {
  // With a busy lane the check is skipped, since work queued ahead may still change the line. A
  // line that is not ready then shows up as the task's own error instead of a refusal here.
  if (oc::is_lane_idle(*routes.lane())) {
    auto ready = method == UPLOAD ? oc::check_upload_preconditions(routes.service(), run_id, avatar_name)
                                  : oc::check_turntable_preconditions(routes.service(), run_id);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  // The run id is copied because the submission and the reply still need it, while the avatar name
  // has had its last use. The shared pointer keeps the routes alive until the task is done, so the
  // routes object must itself be owned by a shared_ptr, or shared_from_this throws.
  ReleaseTask task{std::string(method), run_id, std::move(avatar_name),
                   std::static_pointer_cast<ProductionLineRoutes>(routes.shared_from_this())};
  oc::TaskSpec spec;
  // The correlation id is optional: a missing or non-string value is ignored and does not refuse
  // the request.
  if (auto it = envelope.find("correlationId"); it != envelope.end() && it->is_string()) {
    spec.correlation_id = it->get<std::string>();
  }
  // The lambda is mutable because it moves its captured task out. The body is therefore good for
  // one run; a second would find a null routes pointer.
  spec.body = [task = std::move(task)](oc::TaskContext& context) mutable {
    return run_release_task(std::move(task), context);
  };
  auto receipt = routes.submit_line_task(std::move(spec), run_id, std::string(method));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["operation"] = method;
  reply["runId"] = std::move(run_id);
  reply["task"] = receipt->task_id;
  return reply;
}

ReleaseReply upload(ProductionLineRoutes& routes, std::string run_id, const Value& params, const Value& envelope) {
  const auto& rights = params["rightsConfirmed"];
  // Only a JSON true passes; 1 and "true" fail the type test before get<bool> is reached. Rights
  // come before the name, so a request wrong in both is told about the rights.
  if (!rights.is_boolean() || !rights.get<bool>()) {
    return std::unexpected(
        host_wyk_production_error_text("rights_unconfirmed", "Confirm that you have the rights to upload this content."));
  }
  const auto& name = params["avatarName"];
  if (!name.is_string()) return std::unexpected(release_params_invalid("Missing avatarName."));
  // Validated here as well as ahead of the lane check, so a bad name is refused at once even when
  // the lane is busy.
  if (auto valid = oc::validate_avatar_name(name.get_ref<const std::string&>()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return submit_release(routes, UPLOAD, std::move(run_id), name.get<std::string>(), envelope);
}

}  // namespace release_routes_impl
using namespace release_routes_impl;

std::optional<ReleaseReply> release_routes_handle(ProductionLineRoutes& routes, std::string_view method,
                                                  const Value& envelope) {
  const auto row = std::ranges::find(RELEASE_TABLE, method, &ReleaseMethod::name);
  if (row == RELEASE_TABLE.end()) return std::nullopt;
  const auto kind = envelope.find("kind");
  if (kind == envelope.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>() != (row->command ? "command" : "query")) {
    return std::unexpected(release_params_invalid("Production method kind does not match its operation."));
  }
  const auto params_it = envelope.find("params");
  if (params_it == envelope.end() || !params_it->is_object()) {
    return std::unexpected(release_params_invalid("Missing params."));
  }
  const Value& params = *params_it;
  if (!params_hold_exactly(row->keys, false, params)) {
    return std::unexpected(release_params_invalid("Unknown keys or unsupported production version."));
  }
  const auto& run_id = params["runId"];
  if (!run_id.is_string() || run_id.get_ref<const std::string&>().empty()) {
    return std::unexpected(release_params_invalid("Missing runId."));
  }
  std::string line = run_id.get<std::string>();
  if (method == UPLOAD) return upload(routes, std::move(line), params, envelope);
  if (method == BAKE) return submit_release(routes, BAKE, std::move(line), "", envelope);
  if (method == STATE) return oc::read_release_state(routes.service(), line);
  // Only turntableFrame is left at this point. A new table row without its own branch above would
  // end up here.
  return frame_reply(routes, line, params);
}

oc::TaskBodyResult run_release_task(ReleaseTask task, oc::TaskContext& context) {
  oc::TaskContextLineTask line_task(context);
  auto& service = task.routes->service();
  // Any method other than upload bakes, which holds because submit_release is called with these
  // two names only.
  auto done = task.method == UPLOAD ? oc::run_avatar_upload(service, task.run_id, task.avatar_name, line_task)
                                    : oc::run_turntable_bake(service, task.run_id, line_task);
  if (!done) return std::unexpected(std::move(done.error()));
  // Failure is tested before cancellation, so a failed task reports its error even if cancelling
  // was asked for as well.
  if (oc::is_task_cancel_requested(context)) return std::optional<Value>();
  Value result = Value::object();
  result["schemaVersion"] = "0.1";
  result["operation"] = "wyk.production";
  result["runId"] = task.run_id;
  return std::optional<Value>(std::move(result));
}

}  // namespace qor::host
