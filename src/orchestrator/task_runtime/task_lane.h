#pragma once
// TaskLane: limits how many of its tasks run at once (capacity 1 to 3),
// starts them strictly in submission order, keeps tasks with equal keys
// apart and lets an exclusive task run alone. A lane only orders and limits;
// it keeps nothing in the task journal.
//
// The waiting queue, running list and capacity sit behind the lock "lane";
// a lane is shared (std::shared_ptr) between submitters and the workers of
// its tasks. Lock order: a lane's lock is taken inside the runtime's "tasks"
// lock or with no lock held, never the other way round.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/task_runtime/task_errors.h"
#include "support/guarded.h"

namespace qor::orchestrator {

struct LaneTicket {
  std::string task_id;
  std::optional<std::string> key;  // equal keys never run together; none never conflicts
  bool exclusive = false;          // runs only with nothing else of the lane running

  bool operator==(const LaneTicket&) const = default;
};

// A copy of a lane's state.
struct LaneStatus {
  std::vector<LaneTicket> running;  // start order
  std::vector<LaneTicket> waiting;  // queue order, front first
  unsigned capacity = 1;
};

class TaskLane {
 public:
  // An empty lane of capacity 1; use new_task_lane for another capacity.
  TaskLane();
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // What a worker learns from one look at the lane.
  enum class Turn { admitted, wait };

  // Appends `ticket` at the back of the waiting queue and returns the
  // signal its worker sleeps on. Wakes nobody: the new worker looks for
  // itself when it starts.
  std::shared_ptr<std::condition_variable> enqueue(LaneTicket ticket);

  // Under the lane's lock: when `stop` is set, removes every waiting ticket
  // of `task_id` and returns nullopt; otherwise admits the task when the
  // admission rule lets its ticket start (front of the queue, a free place,
  // no exclusive or equal-key conflict with the running tickets) and returns
  // `admitted`, else sleeps on `wake` for at most `max_wait` and returns
  // `wait`. Every admission and removal wakes the (new) front waiter.
  std::optional<Turn> take_turn(const std::string& task_id, bool stop, std::condition_variable& wake,
                                std::chrono::milliseconds max_wait);

  // Removes every running ticket of `task_id` and wakes the front waiter.
  void release(const std::string& task_id);

 private:
  friend std::expected<void, TaskAppError> set_lane_capacity(TaskLane& lane, unsigned capacity);
  friend bool is_lane_idle(const TaskLane& lane);
  friend LaneStatus get_lane_state(const TaskLane& lane);

  struct Waiting {
    LaneTicket ticket;
    std::shared_ptr<std::condition_variable> wake;  // the ticket's worker sleeps on it
  };
  struct State {
    std::deque<Waiting> waiting;       // front first; unbounded
    std::vector<LaneTicket> running;   // start order; never more than `capacity`
    unsigned capacity = 1;             // 1, 2 or 3
  };
  static bool admissible(const State& state, const LaneTicket& ticket);
  static void wake_front(const State& state);

  support::Guarded<State> state_;
};

using TaskLaneHandle = std::shared_ptr<TaskLane>;

// A new empty lane of `capacity`; qor.task.lane_capacity_invalid unless it
// is 1, 2 or 3.
std::expected<TaskLaneHandle, TaskAppError> new_task_lane(unsigned capacity);
// A new empty lane of capacity 1.
TaskLaneHandle new_default_task_lane();
// Replaces the capacity. qor.task.lane_capacity_invalid unless it is 1, 2
// or 3 (checked first); qor.task.lane_busy while a ticket waits or runs.
// The lane is unchanged on failure.
std::expected<void, TaskAppError> set_lane_capacity(TaskLane& lane, unsigned capacity);
// True when no ticket waits or runs.
bool is_lane_idle(const TaskLane& lane);
// A copy of the running tickets, the waiting tickets and the capacity.
LaneStatus get_lane_state(const TaskLane& lane);

}  // namespace qor::orchestrator
