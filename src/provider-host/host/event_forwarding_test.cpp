/*
 * Checks how task events travel from the task runtimes and the production service to the point
 * where the host loop would write them. Some tests put hand-made events straight into the two
 * queues and look at the delivery order and at the descriptors that become readable. Others run
 * real tasks on the fake library and environment runtimes, so that events pass through a
 * subscription and a forwarder thread before they reach the runtime-events queue. Taking from a
 * queue empties it and the forwarders work on their own threads, so these tests poll with
 * wait_until and add up what each take returns.
 */
#include "provider-host/host/event_forwarding.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "support/json/json.h"

namespace qor::host::event_forwarding_test {
namespace {

namespace oc = orchestrator;
using testing::HostFixture;
using testing::RuntimeEnvironment;
using testing::RuntimeLibrary;
using testing::wait_until;

// The correlation id is derived from the task id, so "rt-1" carries "corr-rt-1", and the revision
// is 1 whatever the kind or state.
oc::TaskEvent event(std::string id, oc::TaskEventKind kind, oc::TaskState state, Value payload = Value()) {
  oc::TaskEvent e;
  e.task_id = std::move(id);
  e.revision = 1;
  e.kind = kind;
  e.state = state;
  e.correlation_id = "corr-" + e.task_id;
  e.payload = std::move(payload);
  return e;
}

TEST(EventForwarding, RecognisesAcquisitionCompletions) {
  using K = oc::TaskEventKind;
  using S = oc::TaskState;
  // `what` is streamed into the assertions, so a failure names its row.
  struct Case {
    const char* what;
    K kind;
    S state;
    const char* payload;
    bool expected;
  };
  // The refused rows each miss a condition: the state, the kind, or the shape of the payload. A
  // count of 0 is still a completion because only the type of "foldersImported" matters, while the
  // text "0" is refused. In "no stored file" the second phase is the number 1, which must be
  // passed over as not matching.
  const Case cases[] = {
      {"folders imported zero", K::completed, S::succeeded, R"({"foldersImported":0})", true},
      {"with warnings", K::completed, S::succeeded_with_warnings, R"({"foldersImported":3})", true},
      {"one stored file", K::completed, S::succeeded, R"({"files":[{"phase":"queued"},{"phase":"stored"}]})", true},
      {"failed", K::completed, S::failed, R"({"foldersImported":0})", false},
      {"no stored file", K::completed, S::succeeded, R"({"files":[{"phase":"queued"},{"phase":1}]})", false},
      {"empty files", K::completed, S::succeeded, R"({"files":[]})", false},
      {"folders as text", K::completed, S::succeeded, R"({"foldersImported":"0"})", false},
      {"not completed", K::progress, S::running, R"({"foldersImported":0})", false},
      {"payload not an object", K::completed, S::succeeded, R"([1])", false},
  };
  for (const Case& c : cases) {
    auto payload = support::json::parse(c.payload);
    // Has to stop the test on failure, since the parsed value is dereferenced on the next line.
    ASSERT_TRUE(payload) << c.what;
    EXPECT_EQ(event_completes_acquisition(event("t", c.kind, c.state, *payload)), c.expected) << c.what;
    // The same payload held as text, as an import's result comes.
    oc::TaskEvent as_text = event("t", c.kind, c.state);
    // `payload` keeps its default here, so the expected answer can only come from reading the
    // text.
    as_text.payload_text = c.payload;
    EXPECT_EQ(event_completes_acquisition(as_text), c.expected) << c.what << " (as text)";
  }
}

TEST(EventForwarding, DeliveryTakesFirstThenCompletedThenRuntimeEvents) {
  HostFixture f;
  f.state.production = std::make_shared<ProductionService>();
  // The puts alternate between the queues on purpose: rt-1 is queued before prod-1 yet must be
  // delivered after it, so the order comes from the queue and not from the time of arrival.
  push_runtime_event(f.state, event("rt-1", oc::TaskEventKind::accepted, oc::TaskState::queued));
  // An absent event adds nothing: the five ids expected below leave no room for an entry from this
  // call.
  push_runtime_event(f.state, std::nullopt);
  // The guard from lock() is a temporary that ends with this statement, so the queue is free again
  // before the delivery takes from it.
  f.state.production->completed_events.lock()->push_back(
      event("prod-1", oc::TaskEventKind::completed, oc::TaskState::failed));
  push_runtime_event(f.state, event("rt-2", oc::TaskEventKind::accepted, oc::TaskState::queued));
  f.state.production->completed_events.lock()->push_back(
      event("prod-2", oc::TaskEventKind::completed, oc::TaskState::failed));

  auto delivered = take_events_for_delivery(
      f.state, {event("demo-1", oc::TaskEventKind::progress, oc::TaskState::running)});
  std::vector<std::string> ids;
  for (const auto& e : delivered) ids.push_back(e.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"demo-1", "prod-1", "prod-2", "rt-1", "rt-2"}));
  EXPECT_TRUE(take_events_for_delivery(f.state).empty());

  // Without a production service only the runtime events are taken.
  f.state.production.reset();
  push_runtime_event(f.state, event("rt-3", oc::TaskEventKind::accepted, oc::TaskState::queued));
  ASSERT_EQ(take_events_for_delivery(f.state).size(), 1u);
}

// Whether `fd` is readable now (poll does not wait).
bool readable(int fd) {
  // poll returns the number of descriptors with something to report, so an error or hang-up on
  // `fd` would count as readable too. A failed poll gives -1 and so false.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The loop waits on these beside its input: an event put in either queue it
// delivers, from whatever thread, makes one of them readable.
TEST(EventForwarding, AQueuedEventWakesTheLoopFromEitherQueue) {
  HostFixture f;
  f.state.production = std::make_shared<ProductionService>();
  const auto fds = event_wake_fds(f.state);
  ASSERT_EQ(fds.size(), 2u);
  // The baseline: with nothing queued neither may be readable, or the checks below would prove
  // nothing.
  EXPECT_FALSE(readable(fds[0]) || readable(fds[1]));
  // Joined at once, so the put has finished before the descriptor is looked at.
  std::thread([&] { push_runtime_event(f.state, event("rt-1", oc::TaskEventKind::accepted, oc::TaskState::queued)); })
      .join();
  EXPECT_TRUE(readable(fds[0]));
  // Each queue has a descriptor of its own, so a runtime event must leave the production one
  // quiet.
  EXPECT_FALSE(readable(fds[1]));
  std::thread([&] {
    f.state.production->completed_events.lock()->push_back(
        event("prod-1", oc::TaskEventKind::completed, oc::TaskState::failed));
  }).join();
  EXPECT_TRUE(readable(fds[1]));

  f.state.production.reset();
  // The same number must come back, not a new descriptor for each call: the host loop asks for the
  // list once, before its first turn, and waits on it from then on.
  EXPECT_EQ(event_wake_fds(f.state), (std::vector<int>{fds[0]}));
}

TEST(EventForwarding, ForwardsEveryRuntimeAndLetsLibraryBatchesAdvance) {
  HostFixture f;
  auto library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  auto environment = std::make_shared<RuntimeEnvironment>(f.state.task_store);
  f.state.library = library;
  f.state.environment = environment;

  auto runtimes = host_task_runtimes(f.state);
  // Two, because this state has no project command service.
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_EQ(runtimes[0], library->runtime);
  EXPECT_EQ(runtimes[1], environment->runtime);
  // Started before the submissions below, so that the accepted events find a subscription.
  ASSERT_EQ(start_event_forwarders(f.state), 2u);

  // No correlation id is given here, and the task is expected to go by "corr-" + its own task id,
  // which the batch count below relies on.
  auto acquired = oc::submit_plain_task(library->runtime, {std::nullopt, [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                             Value result = Value::object();
                                                             result["foldersImported"] = 0;
                                                             return result;
                                                           }});
  ASSERT_TRUE(acquired);
  // The empty object has neither "foldersImported" nor "files", so this task succeeds without
  // counting as an acquisition.
  auto observed = oc::submit_plain_task(environment->runtime, {"corr-env", [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                                 return Value::object();
                                                               }});
  ASSERT_TRUE(observed);

  // accepted, preparing, running and completed from each runtime.
  std::vector<oc::TaskEvent> seen;
  // Two tasks with four events each make 8. They are gathered in `seen` because each take empties
  // the queue.
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : take_runtime_events(f.state)) seen.push_back(std::move(e));
    return seen.size() >= 8;
  }));
  std::vector<oc::TaskEventKind> library_kinds;
  for (const auto& e : seen) {
    // Two forwarder threads fill one queue, so events of the two tasks may interleave; only the
    // order within one task is fixed.
    if (e.task_id == acquired->task_id) library_kinds.push_back(e.kind);
  }
  EXPECT_EQ(library_kinds, (std::vector<oc::TaskEventKind>{oc::TaskEventKind::accepted, oc::TaskEventKind::state_changed,
                                                           oc::TaskEventKind::state_changed,
                                                           oc::TaskEventKind::completed}));

  // Every event, whichever runtime sent it, gives the batches a turn; only the
  // acquisition's completion starts a reconcile.
  ASSERT_TRUE(wait_until([&] { return library->downloads->batches().size() >= 8; }));
  // The wait above is needed although 8 events were already seen: a forwarder queues an event
  // before it advances the batches, so the last advance can still be outstanding.
  auto batches = library->downloads->batches();
  EXPECT_EQ(std::count(batches.begin(), batches.end(), "corr-env"), 4);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), "corr-" + acquired->task_id), 4);
  EXPECT_EQ(library->downloads->reconciles(), std::vector<std::string>{"acquisition:" + acquired->task_id});

  runtimes.clear();
  library->settle();
  environment->settle();
}

// The subscriptions are taken when the forwarders are made: what a runtime
// sends before the threads start waits for them and is not lost, and a second
// start starts nothing more.
TEST(EventForwarding, EventsBeforeTheThreadsStartAreForwardedOnce) {
  HostFixture f;
  auto library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  f.state.library = library;
  // Must follow the setting of `library`: the subscriptions are taken here from the services
  // present, and without one start() would return 0.
  EventForwarders forwarders(f.state);

  auto task = oc::submit_plain_task(library->runtime, {std::nullopt, [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                         return Value::object();
                                                       }});
  ASSERT_TRUE(task);
  library->settle();
  // The task has already sent events, but only a forwarder thread moves them from the subscription
  // to this queue.
  EXPECT_TRUE(take_runtime_events(f.state).empty());

  ASSERT_EQ(forwarders.start(), 1u);
  EXPECT_EQ(forwarders.start(), 0u);
  std::vector<oc::TaskEventKind> kinds;
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : take_runtime_events(f.state)) kinds.push_back(e.kind);
    return kinds.size() >= 4;
  }));
  // An event forwarded twice within the takes above would show up as an extra kind and fail the
  // comparison.
  EXPECT_EQ(kinds, (std::vector<oc::TaskEventKind>{oc::TaskEventKind::accepted, oc::TaskEventKind::state_changed,
                                                   oc::TaskEventKind::state_changed, oc::TaskEventKind::completed}));
}

TEST(EventForwarding, ForwarderOutlivesTheLibraryAndEndsWithItsRuntime) {
  HostFixture f;
  auto library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  std::weak_ptr<LibraryDownloadEvents> downloads = library->downloads;
  // The body is run directly on a thread the test owns, since the threads of EventForwarders are
  // detached and could not be joined. The subscription is an argument, so it is taken on this
  // thread before the task is submitted.
  std::thread forwarder(relay_acquisition_task_events, oc::subscribe_task_events(*library->runtime),
                        f.state.runtime_events, downloads);
  library->downloads.reset();  // the library service went away; events still flow

  auto task = oc::submit_plain_task(library->runtime, {std::nullopt, [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                         return Value::object();
                                                       }});
  ASSERT_TRUE(task);
  std::size_t count = 0;
  ASSERT_TRUE(wait_until([&] {
    // Counts are added up because the four events may be spread over several takes.
    count += take_runtime_events(f.state).size();
    return count >= 4;
  }));
  library->settle();
  library->runtime.reset();  // the last handle: the subscription ends
  // That the join returns is itself the check: the body ends only when the subscription does, so a
  // runtime handle still held somewhere would leave the test waiting here.
  forwarder.join();
}

}  // namespace
}  // namespace qor::host
