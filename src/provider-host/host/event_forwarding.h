#pragma once
// How task events reach the host loop: the runtime-events queue that route
// families and the event forwarder threads fill, the production service's
// completed-events queue, and the order in which the loop takes them.

#include <memory>
#include <optional>
#include <vector>

#include "orchestrator/task_runtime/task_runtime.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// Appends `event`, when given, to the runtime-events queue.
void push_runtime_event(const ProviderHostState& state, std::optional<orchestrator::TaskEvent> event);

// Empties the runtime-events queue and returns what it held, in arrival order.
std::vector<orchestrator::TaskEvent> take_runtime_events(const ProviderHostState& state);

// The events of one delivery, in writing order: `first` (the demonstration
// step's events after a line), then the production service's completed
// events (when the service exists), then the runtime events. Both queues are
// left empty; no lock is held on return.
std::vector<orchestrator::TaskEvent> take_events_for_delivery(const ProviderHostState& state,
                                                              std::vector<orchestrator::TaskEvent> first = {});

// The descriptors that become readable when an event is put in a queue of
// take_events_for_delivery: the runtime events', then the completed
// events' when the production service exists. The host loop waits on them
// beside its input, so an event is written as soon as it is queued.
std::vector<int> event_wake_fds(const ProviderHostState& state);

// True when `event` finishes an acquisition: completed, succeeded (with or
// without warnings), and its payload has a numeric "foldersImported" or a
// "files" array with an element whose "phase" is "stored".
bool event_completes_acquisition(const orchestrator::TaskEvent& event);

// The body of one forwarder: until the runtime drops its end of the
// subscription, appends each received event to `queue` and then, while
// `downloads` still lives, advances its batches for the event's correlation id
// and, for an acquisition completion, starts the reconcile keyed
// "acquisition:" + task id.
void relay_acquisition_task_events(orchestrator::TaskEventReceiver events, std::shared_ptr<RuntimeEvents> queue,
                                   std::weak_ptr<LibraryDownloadEvents> downloads);

// The runtimes of the present services that own one, in the order library,
// project commands, environment.
std::vector<orchestrator::TaskRuntimeHandle> host_task_runtimes(const ProviderHostState& state);

// The forwarders of a host: a subscription to every runtime of
// host_task_runtimes, taken when the object is made (after the host state is
// assembled; runtime_events must exist), and one detached forwarder thread for
// each, started by start(). Events sent in between wait in the subscription.
// The host loop starts the threads after its first turn, once the first reply
// is out: a thread is costly to start and none is needed before a request.
class EventForwarders {
 public:
  explicit EventForwarders(const ProviderHostState& state);
  // Starts the threads on the first call; returns how many were started (none
  // on a later call).
  std::size_t start();

 private:
  std::vector<orchestrator::TaskEventReceiver> subscriptions_;
  std::shared_ptr<RuntimeEvents> queue_;
  std::weak_ptr<LibraryDownloadEvents> downloads_;
};

// Subscribes to every runtime of host_task_runtimes and starts one detached
// forwarder thread for each at once; returns how many were started.
std::size_t start_event_forwarders(const ProviderHostState& state);

}  // namespace qor::host
