/*
 * Answers a licence request in a fixed order: refuse a bad request, refuse when there is no
 * context, then return the snapshot or start the check task.
 */
#include "provider-host/routes/environment/unity_license_routes.h"

#include "provider-host/routes/common/absent_families.h"
#include "provider-host/routes/environment/unity_license.h"
#include "provider-host/routes/environment/unity_license_check.h"

namespace qor::host {

Value unity_license_routes_handle(const std::shared_ptr<const UnityLicenseContext>& context,
                                  std::string_view method, const Value& payload, const RequestIds& ids) {
  if (auto refused = refusal_before_service(RouteFamily::unity_license, method, payload)) {
    return build_error_response(ids.request_id, ids.correlation_id, *refused);
  }
  if (!context) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.unity_license.unavailable",
                                "errors.unityLicense.failed", "unavailable");
  }
  // Whatever is not the snapshot query falls through to the check command, so a further method
  // needs its own branch before the params are read.
  if (method == "environment.unityLicense") {
    return build_ok_response(ids.request_id, serialize_unity_license_snapshot(read_unity_license_snapshot(*context)));
  }
  // The checks above made both members texts.
  const std::string& editor_path = payload["params"]["editorPath"].get_ref<const std::string&>();
  const std::string& command_id = payload["commandId"].get_ref<const std::string&>();
  auto started = start_unity_license_check_task(context, editor_path, ids.correlation_id, command_id);
  if (!started) {
    const AppErrorV1& e = started.error();
    // Code, message key and category come from the error, but the correlation id is the request's,
    // not the "unity-license" that unity_license_error sets.
    return build_error_response(ids.request_id, ids.correlation_id, e.code, e.message_key,
                                category_text(e.category));
  }
  return build_ok_response(ids.request_id, std::move(*started));
}

}  // namespace qor::host
