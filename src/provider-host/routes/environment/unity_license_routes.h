#pragma once
// The Unity licence routes: environment.unityLicense (the snapshot) and
// environment.checkUnityLicense (starts the licence check task). Present in
// every provider; without a context both answer unavailable.

#include <memory>
#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/faces/services.h"

namespace qor::host {

// Checks the request (its params, kind and, for the command, its command id;
// "qor.unity_license.invalid_params" before anything else), then answers the
// snapshot or the check's receipt. Always a reply payload: the success reply
// or the route error envelope with the request's correlation id.
Value unity_license_routes_handle(const std::shared_ptr<const UnityLicenseContext>& context,
                                  std::string_view method, const Value& payload, const RequestIds& ids);

}  // namespace qor::host
