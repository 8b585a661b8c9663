#pragma once
// The build record family: record.list and record.get over the build record
// store of the job execution service. Read only: no route writes or deletes
// a record. The routes read only the request's `params` and answer every
// failure with a `qor.record.` route error without params; a `record.` name
// other than the two answers unavailable. The dispatcher calls them only
// when the job execution service exists.

#include <string_view>

#include "provider-host/faces/services.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"

namespace qor::host {

// The reply to one `record.` request (a success or a route error).
Value handle_record(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                    const RequestIds& ids);

}  // namespace qor::host
