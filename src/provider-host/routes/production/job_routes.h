#pragma once
// The job family: job.execute starts the execution of a stored plan as a
// plain task on the library service's task runtime and answers at once with
// the task's id; the plan itself is looked up by the task, so an unknown,
// unapproved or changed plan fails the task, not the request. Every other
// `job.` name answers unavailable. No command id is read: two requests start
// two tasks. The dispatcher calls this only when the job execution service
// exists.

#include <string_view>

#include "provider-host/faces/services.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/routes/production/plan_job.h"

namespace qor::host {

// The job input of a plan execution for `plan_id`, with copies of the
// service's selection, project root, folders and bridge runner.
PlanExecutionInput plan_execution_input(const JobExecutionService& jobs, std::string plan_id,
                                        std::string correlation_id);

// The reply to one `job.` request (the accepted task or a route error).
Value handle_job(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                 const RequestIds& ids);

}  // namespace qor::host
