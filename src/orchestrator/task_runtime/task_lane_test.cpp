/*
 * Checks the lane's admission rules with real tasks whose bodies block on gates, so each test
 * decides when a task ends and can look at the lane in between. Bodies report their start to a
 * Recorder; a test waits for the expected number of starts, compares get_lane_state with the
 * submitted ids, then opens a gate to let the queue move. The wait has to come before the look,
 * because workers start on their own threads. One test plays the worker itself and calls enqueue
 * and take_turn directly.
 */
#include "orchestrator/task_runtime/task_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "orchestrator/task_runtime/task_runtime_test_util.h"
#include "orchestrator/task_store/command_idempotency.h"

namespace qor::orchestrator::task_lane_test {
namespace {

using support::json::Value;
using testing::Gate;
using testing::RuntimeHarness;

// Watches bodies that start, block on their own gate and finish.
class Recorder {
 public:
  // A body named `name` that records its start, waits for `release` and ends.
  TaskBody body(std::string name, Gate& release) {
    // The body keeps a pointer to the recorder and a reference to the gate, so both must live
    // until it has returned.
    return [this, name = std::move(name), &release](TaskContext&) -> TaskBodyResult {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        started_.push_back(name);
        ++running_;
        // Updated under the same lock as the count, so no peak is missed between two starts.
        max_running_ = std::max(max_running_, running_);
        cv_.notify_all();
      }
      // Waits with the mutex released; holding it here would keep other bodies from recording
      // their start and wait_started from seeing them.
      release.wait();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs before the body returns, and so before the task gives up its lane place. A
        // successor therefore counts itself only after this decrement, and the peak never
        // overstates what the lane let run.
        --running_;
      }
      return Value(name);
    };
  }
  // Waits until `n` bodies have started; false (a failure) after 10 s.
  bool wait_started(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts starts since the beginning, finished bodies included, because started_ only grows.
    // With one body done and two running, wait_started(3) succeeds.
    bool ok = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= n; });
    // The lock is held again once wait_for returns, so reading the list here is still guarded.
    if (!ok) ADD_FAILURE() << "only " << started_.size() << " of " << n << " bodies started";
    return ok;
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> started_;  // start order
  int running_ = 0;
  int max_running_ = 0;
};

std::vector<std::string> ids_of(const std::vector<LaneTicket>& tickets) {
  std::vector<std::string> out;
  for (const auto& t : tickets) out.push_back(t.task_id);
  return out;
}

class LaneCapacity : public ::testing::TestWithParam<unsigned> {};

// With capacity 2, t0 and t1 run while t2 to t6 wait. Opening gate 0 lets t2 in, gate 1 lets t3
// in, and so on until gate 4 lets t6 in; gates 5 and 6 only drain the lane.
TEST_P(LaneCapacity, RunsAtMostCapacityAndStartsInSubmissionOrder) {
  const unsigned capacity = GetParam();
  constexpr unsigned kTasks = 7;
  Recorder recorder;  // outlives the harness, which waits for the bodies
  RuntimeHarness h;
  auto lane = new_task_lane(capacity);
  ASSERT_TRUE(lane.has_value());
  std::vector<Gate*> release;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (unsigned i = 0; i < kTasks; ++i) {
    // One gate per task, so that the tasks can be ended one at a time.
    release.push_back(&h.gate());
    names.push_back("t" + std::to_string(i));
    auto receipt = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, recorder.body(names.back(), *release.back())},
                                            TaskBinding{*lane, std::nullopt, false});
    ASSERT_TRUE(receipt.has_value());
    ids.push_back(receipt->task_id);
  }
  // The first `capacity` tasks hold the places, in submission order; the
  // rest wait in submission order.
  ASSERT_TRUE(recorder.wait_started(capacity));
  // Admission moves a ticket to the running list before its body starts, so this many started
  // bodies mean this many running tickets. Ids are compared rather than recorded names, since
  // bodies admitted close together may record their starts in any order.
  LaneStatus status = get_lane_state(**lane);
  EXPECT_EQ(ids_of(status.running), std::vector<std::string>(ids.begin(), ids.begin() + capacity));
  EXPECT_EQ(ids_of(status.waiting), std::vector<std::string>(ids.begin() + capacity, ids.end()));
  // Finishing the oldest running task lets exactly the next waiting one in.
  for (unsigned i = 0; i < kTasks; ++i) {
    release[i]->open();
    if (i + capacity < kTasks) {
      // Waiting here before the next gate opens leaves one new start per round, which makes the
      // last recorded name predictable.
      ASSERT_TRUE(recorder.wait_started(i + capacity + 1));
      EXPECT_EQ(recorder.started().back(), names[i + capacity]);
    }
  }
  // Equality checks both sides: the limit was never exceeded, and every place was used at once.
  EXPECT_EQ(recorder.max_running(), static_cast<int>(capacity));
  // The last bodies are still finishing after their gates open, so the lane is polled for about
  // ten seconds at least before the test gives up.
  for (int spin = 0; spin < 10000 && !is_lane_idle(**lane); ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(is_lane_idle(**lane));
}

// These are all the capacities a lane accepts.
INSTANTIATE_TEST_SUITE_P(Capacities, LaneCapacity, ::testing::Values(1u, 2u, 3u));

// Capacity 2 leaves a place free the whole time a1 runs, so only the key rule holds a2 back, and
// only the queue order holds b back.
TEST(TaskLane, EqualKeysWaitAndTheFrontHoldsBackTheQueue) {
  Recorder recorder;  // outlives the harness, which waits for the bodies
  RuntimeHarness h;
  auto lane = *new_task_lane(2);
  Gate& first = h.gate();
  Gate& rest = h.gate();
  auto submit = [&](std::string name, std::optional<std::string> key, Gate& gate) {
    auto r = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, recorder.body(std::move(name), gate)},
                                      TaskBinding{lane, std::move(key), false});
    EXPECT_TRUE(r.has_value());
    // A failed submission is reported and yields an empty id, so the caller's comparisons still
    // run.
    return r ? r->task_id : std::string();
  };
  const std::string a1 = submit("a1", "A", first);
  ASSERT_TRUE(recorder.wait_started(1));
  const std::string a2 = submit("a2", "A", rest);
  const std::string b = submit("b", "B", rest);
  // a2 cannot start beside a1 (same key) and b queues behind a2.
  EXPECT_EQ(ids_of(get_lane_state(*lane).waiting), (std::vector<std::string>{a2, b}));
  // Ending a1 empties the running list, which admits a2; that admission wakes b, whose key "B"
  // differs from "A" and which takes the second place. The three starts awaited next include a1.
  first.open();
  ASSERT_TRUE(recorder.wait_started(3));
  // a2 took the place first and b, whose key differs, joined it.
  EXPECT_EQ(ids_of(get_lane_state(*lane).running), (std::vector<std::string>{a2, b}));
  // Both bodies share this gate, which kept them running together until the lane had been
  // compared.
  rest.open();
}

// Covers both halves of the rule with capacity 3, so places are never the reason to wait: an
// exclusive ticket does not join a running task, and no task joins a running exclusive one.
TEST(TaskLane, ExclusiveTicketRunsAlone) {
  Recorder recorder;  // outlives the harness, which waits for the bodies
  RuntimeHarness h;
  auto lane = *new_task_lane(3);
  Gate& first = h.gate();
  Gate& exclusive = h.gate();
  Gate& last = h.gate();
  auto submit = [&](std::string name, bool excl, Gate& gate) {
    auto r = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, recorder.body(std::move(name), gate)},
                                      TaskBinding{lane, std::nullopt, excl});
    EXPECT_TRUE(r.has_value());
    return r ? r->task_id : std::string();
  };
  const std::string t1 = submit("plain", false, first);
  ASSERT_TRUE(recorder.wait_started(1));
  const std::string tx = submit("exclusive", true, exclusive);
  const std::string t3 = submit("after", false, last);
  EXPECT_EQ(ids_of(get_lane_state(*lane).waiting), (std::vector<std::string>{tx, t3}));
  // With nothing left running, the front ticket is admitted before its exclusive flag is even
  // looked at.
  first.open();
  ASSERT_TRUE(recorder.wait_started(2));
  // Places are free, but nothing starts beside the exclusive task.
  EXPECT_EQ(ids_of(get_lane_state(*lane).running), (std::vector<std::string>{tx}));
  EXPECT_EQ(ids_of(get_lane_state(*lane).waiting), (std::vector<std::string>{t3}));
  exclusive.open();
  ASSERT_TRUE(recorder.wait_started(3));
  // The order is certain because each start was awaited before the next gate opened.
  EXPECT_EQ(recorder.started(), (std::vector<std::string>{"plain", "exclusive", "after"}));
}

TEST(TaskLane, CapacityMustBeOneToThreeAndCannotChangeWhileBusy) {
  // 0 and 4 lie just outside the accepted range, 100 far outside.
  for (unsigned bad : {0u, 4u, 100u}) {
    auto lane = new_task_lane(bad);
    ASSERT_FALSE(lane.has_value());
    EXPECT_EQ(lane.error().code, "qor.task.lane_capacity_invalid");
    EXPECT_EQ(lane.error().correlation_id, "task-lane");
    EXPECT_EQ(lane.error().category, TaskErrorCategory::validation);
  }
  auto three = new_task_lane(3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(get_lane_state(**three).capacity, 3u);
  EXPECT_TRUE(is_lane_idle(**three));

  Recorder recorder;  // outlives the harness, which waits for the bodies
  RuntimeHarness h;
  auto lane = new_default_task_lane();
  Gate& release = h.gate();
  auto events = subscribe_task_events(*h.runtime);
  auto receipt = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, recorder.body("t", release)},
                                          TaskBinding{lane, std::nullopt, false});
  ASSERT_TRUE(receipt.has_value());
  // No wait for the body to start is needed: a waiting ticket makes the lane as busy as a running
  // one.
  auto busy = set_lane_capacity(*lane, 2);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "qor.task.lane_busy");
  EXPECT_EQ(busy.error().category, TaskErrorCategory::conflict);
  EXPECT_FALSE(is_lane_idle(*lane));
  auto invalid = set_lane_capacity(*lane, 0);  // checked before the lane is looked at
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, "qor.task.lane_capacity_invalid");
  release.open();
  testing::events_until_completed(events, receipt->task_id);
  for (int spin = 0; spin < 10000 && !is_lane_idle(*lane); ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(set_lane_capacity(*lane, 2).has_value());
  EXPECT_EQ(get_lane_state(*lane).capacity, 2u);
}

// The running task holds the only place, so the second task can end only by noticing the request
// while it waits.
TEST(TaskLane, WaitingTaskCancelledThroughTheJournalEndsWithoutRunning) {
  Recorder recorder;  // outlives the harness, which waits for the bodies
  RuntimeHarness h;
  auto lane = new_default_task_lane();
  Gate& release = h.gate();
  auto events = subscribe_task_events(*h.runtime);
  auto running = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, recorder.body("running", release)},
                                          TaskBinding{lane, std::nullopt, false});
  ASSERT_TRUE(recorder.wait_started(1));
  // Atomic because the body would set it on a worker thread while the test reads it.
  std::atomic<bool> ran{false};
  auto waiting = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, [&](TaskContext&) -> TaskBodyResult {
                                                                ran = true;
                                                                return Value(1);
                                                              }},
                                          TaskBinding{lane, std::nullopt, false});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(waiting.has_value());

  // The shell's cancellation command writes straight into the journal.
  auto cancelled = task_store_request_cancellation(*h.store, "", "", waiting->task_id, std::nullopt,
                                                   "2024-05-06T07:08:09.123Z");
  ASSERT_TRUE(cancelled.has_value());

  std::vector<TaskEvent> of_waiting;
  // The subscription carries the events of both tasks, so those of the running one are filtered
  // out.
  for (const TaskEvent& e : testing::events_until_completed(events, waiting->task_id))
    if (e.task_id == waiting->task_id) of_waiting.push_back(e);
  ASSERT_EQ(of_waiting.size(), 2u);  // accepted, then completed: never preparing
  EXPECT_EQ(of_waiting[1].state, TaskState::cancelled);
  EXPECT_EQ(of_waiting[1].revision, 3u);  // the journal's request took revision 2
  // A stopped worker takes its own ticket out of the queue; left there, it would block everything
  // behind it.
  EXPECT_EQ(ids_of(get_lane_state(*lane).waiting), std::vector<std::string>{});
  EXPECT_EQ(testing::stored_row(*h.store, waiting->task_id).state, TaskState::cancelled);
  release.open();
  testing::events_until_completed(events, running->task_id);
  // Checked after the first task has completed, when a leftover ticket could have been given the
  // place.
  EXPECT_FALSE(ran);
}

// A task's lane place is given up once its completion is recorded and before
// the completion is published: whoever acts on the completed event (a client
// asking for the next step of the same work) finds the lane free of it.
TEST(TaskLane, APlaceIsFreeOnceTheCompletionIsPublished) {
  RuntimeHarness h;
  // Puts the task in the journal as already running, so the restored runtime knows it but no
  // worker of the lane does; the test acts as that worker.
  testing::insert_task_in_state(*h.store, "t", {TaskState::preparing, TaskState::running});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  auto lane = new_default_task_lane();
  auto wake = lane->enqueue(LaneTicket{"t", std::nullopt, false});
  // The ticket is at the front of an empty lane, so it is admitted on the first look; the zero
  // bound keeps a refusal from blocking the test.
  ASSERT_EQ(lane->take_turn("t", false, *wake, std::chrono::milliseconds(0)), TaskLane::Turn::admitted);
  // The id must equal the ticket's, because release finds running tickets by task id.
  TaskContext ctx{"t", runtime, lane.get()};
  complete_task(ctx, TaskState::succeeded, std::nullopt, Value(1));
  auto completed = testing::next_event(events);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->kind, TaskEventKind::completed);
  // Looked at once, without polling, since a retry would hide a place given up only after the
  // event.
  EXPECT_TRUE(is_lane_idle(*lane));

  // So for a task the lane runs: idle as soon as its completion is seen.
  auto ran = subscribe_task_events(*h.runtime);
  auto run = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, [](TaskContext&) -> TaskBodyResult {
                                                            return Value(2);
                                                          }},
                                      TaskBinding{lane, std::nullopt, false});
  ASSERT_TRUE(run.has_value());
  testing::events_until_completed(ran, run->task_id);
  EXPECT_TRUE(is_lane_idle(*lane));
}

// The body passes its check at steps 0 and 1, then blocks. The request is written meanwhile, so
// the check at step 2 fails and the count stays at 2.
TEST(TaskLane, RunningBodySeesCancellationBetweenSteps) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  Gate& step_done = h.gate();
  Gate& cancelled = h.gate();
  int steps = 0;
  auto receipt = submit_task_with_options(
      h.runtime, TaskSpec{std::nullopt, [&](TaskContext& ctx) -> TaskBodyResult {
                            for (;; ++steps) {
                              // Returning the check's error is what ends the task as cancelled;
                              // the loop has no other exit.
                              if (auto ok = check_task_cancelled(ctx, "corr-steps"); !ok) return std::unexpected(ok.error());
                              if (steps == 1) {
                                step_done.open();
                                cancelled.wait();
                              }
                            }
                          }},
      TaskBinding{new_default_task_lane(), std::nullopt, false});
  ASSERT_TRUE(receipt.has_value());
  // Makes sure two checks have passed before the request is written; an earlier request could stop
  // the body at step 0 or 1.
  step_done.wait();
  ASSERT_TRUE(task_store_request_cancellation(*h.store, "", "", receipt->task_id, std::nullopt,
                                              "2024-05-06T07:08:09.123Z")
                  .has_value());
  cancelled.open();
  auto seen = testing::events_until_completed(events, receipt->task_id);
  EXPECT_EQ(steps, 2);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, TaskState::cancelled);
  EXPECT_EQ(seen.back().revision, 5u);  // accepted, preparing, running, the journal's request, completed
  auto snap = get_task(*h.runtime, receipt->task_id);
  // The request went into the journal, not through the runtime; the body's check copied the newer
  // row into the slot, which is how the snapshot shows it.
  EXPECT_TRUE(snap->cancel_requested);
  // The body returned an error, yet a cancelled task is stored without one.
  EXPECT_FALSE(testing::stored_row(*h.store, receipt->task_id).error.has_value());
}

}  // namespace
}  // namespace qor::orchestrator
