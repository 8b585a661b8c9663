/*
 * Converts task states to and from the words the journal stores, and decides which states are
 * final and which moves between states are permitted.
 */
#include "orchestrator/task_store/task_state_words.h"

#include <array>

namespace qor::orchestrator::journal {

namespace {
// A word's index is its state's numeric value, 3 for waiting_for_input, so both lists must keep
// the same order.
constexpr std::array<std::string_view, 9> kWords{
    "queued", "preparing", "running", "waiting_for_input", "paused",
    "succeeded", "succeeded_with_warnings", "failed", "cancelled"};
}  // namespace

// `state` must be a declared enumerator, as the index is not checked.
std::string_view task_state_word(TaskState state) { return kWords[static_cast<std::size_t>(state)]; }

std::optional<TaskState> task_state_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<TaskState>(i);
  }
  return std::nullopt;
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
      // A held task can fail or be cancelled directly, but must run again before it can succeed.
      return to == S::running || to == S::failed || to == S::cancelled;
    default:
      return false;
  }
}

}  // namespace qor::orchestrator::journal
