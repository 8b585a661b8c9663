#pragma once
// Task states as the journal reads and writes them, and the store's
// transition rule.

#include <optional>
#include <string_view>

#include "orchestrator/task_contract.h"

namespace qor::orchestrator {

// The state's word, e.g. "waiting_for_input".
std::string_view task_state_word(TaskState state);
// The state named exactly (case-sensitively) by `word`, or none.
std::optional<TaskState> task_state_from_word(std::string_view word);
// succeeded, succeeded_with_warnings, failed and cancelled.
bool task_state_is_terminal(TaskState state);
// The store's transition rule; a terminal `from` allows nothing.
bool task_transition_allowed(TaskState from, TaskState to);

}  // namespace qor::orchestrator
