#include "orchestrator/task_runtime/task_lane.h"

#include <algorithm>
#include <utility>

namespace qor::orchestrator {

namespace {
bool capacity_valid(unsigned capacity) { return capacity >= 1 && capacity <= 3; }
}  // namespace

TaskLane::TaskLane() : state_("lane") {}

bool TaskLane::admissible(const State& state, const LaneTicket& ticket) {
  if (state.waiting.empty() || state.waiting.front().ticket.task_id != ticket.task_id) return false;
  if (state.running.size() >= state.capacity) return false;
  if (state.running.empty()) return true;
  if (ticket.exclusive) return false;
  for (const LaneTicket& running : state.running) {
    if (running.exclusive) return false;
    if (ticket.key && running.key && *ticket.key == *running.key) return false;
  }
  return true;
}

// Only the front ticket can ever be admitted, so waking its worker is all an
// admission, removal or release can change; the others look again on their
// own within their wait bound (to notice cancellation), which keeps a long
// queue from waking every worker on every change.
void TaskLane::wake_front(const State& state) {
  if (!state.waiting.empty()) state.waiting.front().wake->notify_one();
}

std::shared_ptr<std::condition_variable> TaskLane::enqueue(LaneTicket ticket) {
  auto wake = std::make_shared<std::condition_variable>();
  state_.lock()->waiting.push_back(Waiting{std::move(ticket), wake});
  return wake;
}

std::optional<TaskLane::Turn> TaskLane::take_turn(const std::string& task_id, bool stop,
                                                  std::condition_variable& wake,
                                                  std::chrono::milliseconds max_wait) {
  auto state = state_.lock();
  if (stop) {
    std::erase_if(state->waiting, [&](const Waiting& w) { return w.ticket.task_id == task_id; });
    wake_front(*state);
    return std::nullopt;
  }
  auto mine = std::find_if(state->waiting.begin(), state->waiting.end(),
                           [&](const Waiting& w) { return w.ticket.task_id == task_id; });
  if (mine == state->waiting.end()) {
    // Not queued here (never expected): look again later instead of spinning.
    state.wait_for(wake, max_wait, [] { return false; });
    return Turn::wait;
  }
  if (admissible(*state, mine->ticket)) {
    state->running.push_back(std::move(state->waiting.front().ticket));
    state->waiting.pop_front();
    wake_front(*state);
    return Turn::admitted;
  }
  // Sleeps until the ticket could start or the bound passes; the caller
  // re-checks cancellation before it looks again.
  const LaneTicket ticket = mine->ticket;
  state.wait_for(wake, max_wait, [&] { return admissible(*state, ticket); });
  return Turn::wait;
}

void TaskLane::release(const std::string& task_id) {
  auto state = state_.lock();
  std::erase_if(state->running, [&](const LaneTicket& t) { return t.task_id == task_id; });
  wake_front(*state);
}

std::expected<TaskLaneHandle, TaskAppError> new_task_lane(unsigned capacity) {
  auto lane = std::make_shared<TaskLane>();
  if (auto set = set_lane_capacity(*lane, capacity); !set) return std::unexpected(set.error());
  return lane;
}

TaskLaneHandle new_default_task_lane() { return std::make_shared<TaskLane>(); }

std::expected<void, TaskAppError> set_lane_capacity(TaskLane& lane, unsigned capacity) {
  if (!capacity_valid(capacity)) return std::unexpected(lane_capacity_invalid_error());
  auto state = lane.state_.lock();
  if (!state->waiting.empty() || !state->running.empty()) return std::unexpected(lane_busy_error());
  state->capacity = capacity;
  return {};
}

bool is_lane_idle(const TaskLane& lane) {
  auto state = lane.state_.lock();
  return state->waiting.empty() && state->running.empty();
}

LaneStatus get_lane_state(const TaskLane& lane) {
  auto state = lane.state_.lock();
  LaneStatus status;
  status.running = state->running;
  for (const auto& w : state->waiting) status.waiting.push_back(w.ticket);
  status.capacity = state->capacity;
  return status;
}

}  // namespace qor::orchestrator
