#pragma once
// The host state: built once at start-up by the host loop and lent read-only
// to the dispatcher and every route family for one dispatch at a time.
// Optional services stay absent until their faces are built; a route family
// whose service is absent answers its area's "unavailable" error.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "provider-host/routes/acquisition/download_intents.h"
#include "provider-host/faces/services.h"
#include "support/guarded.h"
#include "support/waking_queue.h"

namespace qor::host {

using RuntimeEvents = support::WakingQueue<std::vector<orchestrator::TaskEvent>>;

struct ProviderHostState {
  // "provider-<pid>-<nanoseconds since 1970>"
  std::string provider_instance_id;
  std::shared_ptr<orchestrator::SqliteTaskStore> task_store;
  // Ids of the tasks that were not terminal when this process started; fixed
  // after start-up.
  std::set<std::string> inspect_required_tasks;
  // Task events waiting for the host loop to write them ("runtime events"):
  // filled by the event forwarders of the service runtimes and by route
  // families that write task events themselves (event_forwarding.h).
  std::shared_ptr<RuntimeEvents> runtime_events;
  // Always present once the loop runs: the configured verifier or the default.
  std::shared_ptr<const EditorVerifier> editor_verifier;
  // The Unity licence store; present in both programs.
  std::shared_ptr<UnityLicenseContext> unity_license;
  // Optional services, in the order the loop builds them.
  std::shared_ptr<WykProductionRoutes> wyk_production;
  std::shared_ptr<ProductionService> production;
  // Built from the BDL store; absent without it.
  std::shared_ptr<DownloadIntentService> download_intents;
  // The BDL store the entry opened; absent without it.
  std::shared_ptr<bdl::BdlStore> bdl_store;
  std::shared_ptr<LibraryService> library;
  std::shared_ptr<JobExecutionService> job_execution;
  std::shared_ptr<ProjectCommandService> project_commands;
  std::shared_ptr<EnvironmentService> environment;
  std::shared_ptr<PackagesFace> packages;
  // Whether a demonstration task may have a step left: set when one starts or
  // a cancellation is asked, cleared when a pass finds none. Only this process
  // writes its task store (the provider lock), so nothing else can give one a
  // step, and a request that cannot does not pay for the search.
  std::shared_ptr<std::atomic<bool>> demo_steps_pending = std::make_shared<std::atomic<bool>>(true);
  // The value text of the last task.list reply, with the payload's closing
  // brace after it, and the listing it shows: the store hands back the same
  // listing while no task changed, and the text is then reused as it is. A
  // new listing gets a new text; a text once made is never changed.
  struct TaskListText {
    std::shared_ptr<const orchestrator::TaskListing> listing;
    std::shared_ptr<const std::string> text;
  };
  std::shared_ptr<support::Guarded<TaskListText>> task_list_text =
      std::make_shared<support::Guarded<TaskListText>>("task list text");
};

}  // namespace qor::host
