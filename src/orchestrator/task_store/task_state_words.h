#pragma once
// Task states as the journal stores them, and the journal's transition rule.
//
// The shared contract header that will own TaskState has not landed yet; the
// journal keeps its own enumeration (same words, same order) in a namespace
// of its own so that swapping it for an alias of the contract's type later
// touches only this header.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::orchestrator::journal {

enum class TaskState : std::uint8_t {
  queued,
  preparing,
  running,
  waiting_for_input,
  paused,
  succeeded,
  succeeded_with_warnings,
  failed,
  cancelled,
};

// The state's word, e.g. "waiting_for_input".
std::string_view task_state_word(TaskState state);
// The state named exactly (case-sensitively) by `word`, or none.
std::optional<TaskState> task_state_from_word(std::string_view word);
// succeeded, succeeded_with_warnings, failed and cancelled.
bool task_state_is_terminal(TaskState state);
// The store's transition rule from a non-terminal state; a terminal `from`
// allows nothing.
bool task_transition_allowed(TaskState from, TaskState to);

}  // namespace qor::orchestrator::journal
