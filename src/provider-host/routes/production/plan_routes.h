#pragma once
// The plan family: plan.list, plan.get and plan.approve over the approved-plan
// store of the job execution service. The routes read only the request's
// `params` (neither `kind` nor `commandId`), never create or delete a plan,
// and answer every failure with a `qor.plan.` route error without params; a
// `plan.` name other than the three is an unknown method. The dispatcher
// calls them only when the job execution service exists.

#include <optional>
#include <string>
#include <string_view>

#include "provider-host/faces/services.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"

namespace qor::host {

// `params.planId` when `params` is an object holding it as a non-empty text;
// none otherwise (job.execute reads its plan id by the same rule).
std::optional<std::string> read_plan_id_param(const Value& payload);

// The reply to one `plan.` request (a success or a route error).
Value handle_plan(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                  const RequestIds& ids);

}  // namespace qor::host
