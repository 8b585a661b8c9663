/*
 * Carries task events from the task runtimes to the host loop. EventForwarders subscribes to the
 * runtimes that the state's services offer, and one detached thread per subscription relays into
 * the shared runtime queue, setting off the library's download work on the way. The receiving side
 * collects with take_events_for_delivery, which empties that queue and the production one; access
 * to both goes through lock().
 */
#include "provider-host/host/event_forwarding.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qor::host {

namespace oc = orchestrator;

void push_runtime_event(const ProviderHostState& state, std::optional<oc::TaskEvent> event) {
  if (!event) return;
  state.runtime_events->lock()->push_back(std::move(*event));
}

std::vector<oc::TaskEvent> take_runtime_events(const ProviderHostState& state) {
  std::vector<oc::TaskEvent> events;
  state.runtime_events->lock()->swap(events);
  return events;
}

// Delivery order is fixed: the caller's events, then production's completed ones, then the runtime
// queue. Both queues are swapped out, so an event is handed over once.
std::vector<oc::TaskEvent> take_events_for_delivery(const ProviderHostState& state, std::vector<oc::TaskEvent> first) {
  std::vector<oc::TaskEvent> events = std::move(first);
  if (state.production) {
    std::vector<oc::TaskEvent> completed;
    state.production->completed_events.lock()->swap(completed);
    for (auto& e : completed) events.push_back(std::move(e));
  }
  for (auto& e : take_runtime_events(state)) events.push_back(std::move(e));
  return events;
}

std::vector<int> event_wake_fds(const ProviderHostState& state) {
  std::vector<int> fds{state.runtime_events->wake_fd()};
  if (state.production) fds.push_back(state.production->completed_events.wake_fd());
  return fds;
}

// A successful completion counts when foldersImported is a number, even 0, or when at least one
// file has the phase "stored": one stored file among several is enough, an empty list is not.
bool event_completes_acquisition(const oc::TaskEvent& event) {
  if (event.kind != oc::TaskEventKind::completed) return false;
  if (event.state != oc::TaskState::succeeded && event.state != oc::TaskState::succeeded_with_warnings) return false;
  if (auto folders = oc::task_event_payload_member(event, "foldersImported"); folders && folders->is_number()) return true;
  auto files = oc::task_event_payload_member(event, "files");
  if (!files || !files->is_array()) return false;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    auto phase = f.find("phase");
    if (phase != f.end() && phase->is_string() && phase->get_ref<const std::string&>() == "stored") return true;
  }
  return false;
}

void relay_acquisition_task_events(oc::TaskEventReceiver events, std::shared_ptr<RuntimeEvents> queue,
                                   std::weak_ptr<LibraryDownloadEvents> downloads) {
  for (;;) {
    oc::TaskEvent event;
    switch (events.receive(event, std::chrono::seconds(1))) {
      case support::Channel<oc::TaskEvent>::Status::timeout:
        // Nothing arrived within the second; only a disconnect ends the thread.
        continue;
      case support::Channel<oc::TaskEvent>::Status::disconnected:
        return;
      case support::Channel<oc::TaskEvent>::Status::item:
        break;
    }
    // Only a completion starts a reconcile, so the key is made for it alone.
    const std::string key = event_completes_acquisition(event) ? "acquisition:" + event.task_id : std::string();
    // Copied, like the key, before the event is moved into the queue.
    const std::string correlation_id = event.correlation_id;
    queue->lock()->push_back(std::move(event));
    // The weak pointer doesn't keep the library alive: once it is gone, events are still queued
    // but start no download work. A batch is run for each event, a reconcile only for a finished
    // acquisition.
    if (auto library = downloads.lock()) {
      library->run_library_download_batch(correlation_id);
      if (!key.empty()) library->start_reconcile_sources(key);
    }
  }
}

std::vector<oc::TaskRuntimeHandle> host_task_runtimes(const ProviderHostState& state) {
  std::vector<oc::TaskRuntimeHandle> runtimes;
  const TaskRuntimeOwner* owners[] = {state.library.get(), state.project_commands.get(), state.environment.get()};
  for (const auto* owner : owners) {
    if (!owner) continue;
    if (auto runtime = owner->task_runtime()) runtimes.push_back(std::move(runtime));
  }
  return runtimes;
}

EventForwarders::EventForwarders(const ProviderHostState& state) : queue_(state.runtime_events) {
  if (state.library) downloads_ = state.library->download_events();
  for (const auto& runtime : host_task_runtimes(state)) subscriptions_.push_back(oc::subscribe_task_events(*runtime));
}

// The receivers are moved into the threads and the list is cleared, so a second call returns 0.
std::size_t EventForwarders::start() {
  std::size_t started = 0;
  for (auto& receiver : subscriptions_) {
    try {
      std::thread(relay_acquisition_task_events, std::move(receiver), queue_, downloads_).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
    ++started;
  }
  subscriptions_.clear();
  return started;
}

// The temporary may go at once, since the threads hold their own copies of the queue and download
// pointers.
std::size_t start_event_forwarders(const ProviderHostState& state) { return EventForwarders(state).start(); }

}  // namespace qor::host
