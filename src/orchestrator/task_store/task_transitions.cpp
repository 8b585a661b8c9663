#include "orchestrator/task_store/task_transitions.h"

namespace qor::orchestrator {

std::string_view task_state_word(TaskState state) { return codec::word(state); }

std::optional<TaskState> task_state_from_word(std::string_view word) {
  auto state = codec::from_word<TaskState>(word);
  if (!state) return std::nullopt;
  return *state;
}

bool task_state_is_terminal(TaskState state) {
  switch (state) {
    case TaskState::succeeded:
    case TaskState::succeeded_with_warnings:
    case TaskState::failed:
    case TaskState::cancelled:
      return true;
    default:
      return false;
  }
}

bool task_transition_allowed(TaskState from, TaskState to) {
  using S = TaskState;
  switch (from) {
    case S::queued:
      return to == S::preparing || to == S::cancelled;
    case S::preparing:
      return to == S::running || to == S::cancelled;
    case S::running:
      return to == S::waiting_for_input || to == S::paused || to == S::succeeded ||
             to == S::succeeded_with_warnings || to == S::failed || to == S::cancelled;
    case S::waiting_for_input:
    case S::paused:
      return to == S::running || to == S::failed || to == S::cancelled;
    default:
      return false;
  }
}

}  // namespace qor::orchestrator
