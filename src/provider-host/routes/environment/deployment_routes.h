#pragma once
// The deployment route family: environment.planDeployment answers a plan with
// its digest; environment.executeDeployment takes the reviewed digest and
// starts the deployment as a durable task on the deployment service's
// runtime. Both run on the host loop's thread: planning blocks it for the
// backend's whole observation, execution only checks, fingerprints and
// submits. The family stores nothing itself.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orchestrator/deployment/execution.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/replies.h"

namespace qor::host {

// Built once per host by the environment service when it holds a deployment
// backend. Deployment tasks share its busy flag, so one runs at a time.
struct DeploymentService {
  std::shared_ptr<orchestrator::DeploymentBackend> backend;  // never null
  orchestrator::TaskRuntimeHandle runtime;                   // never null
  orchestrator::DeploymentBusyFlag busy;                     // clear at construction; set by a running task
};

std::shared_ptr<DeploymentService> new_deployment_service(std::shared_ptr<orchestrator::DeploymentBackend> backend,
                                                          orchestrator::TaskRuntimeHandle runtime);

// True for a string of 1 to 128 bytes holding no control character
// (U+0000-U+001F, U+007F-U+009F). `command_id` may be null (absent).
bool command_id_is_valid(const Value* command_id);

// Checks the command (intent, command id, digest form: each refusal is a
// deployment error with `correlation_id`), then submits the deployment task
// under the command id with the fingerprint [normalised intent, digest], so
// a repeat with the purposes in another order returns the first task and a
// changed intent or digest is the runtime's idempotency conflict. Returns the
// accepted task id or the error the runtime gave.
std::expected<std::string, AppErrorV1> confirm_deployment(const DeploymentService& service,
                                                          const orchestrator::DeploymentIntent& intent,
                                                          std::string_view confirmed_digest,
                                                          std::string_view command_id,
                                                          std::string_view correlation_id);

// The reply to a request whose method is environment.planDeployment or
// environment.executeDeployment. `service` is null when the host holds none;
// `ids` are the request's ids as the dispatcher read them.
Value handle_deployment_routes(const DeploymentService* service, std::string_view method, const Value& request,
                               const RequestIds& ids);

}  // namespace qor::host
