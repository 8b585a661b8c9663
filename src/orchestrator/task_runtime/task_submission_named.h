#pragma once
// Submission of a command that names its own task: the new task's id is the
// one the caller gives, not one from the runtime's id source.

#include <expected>
#include <string>

#include "orchestrator/task_runtime/task_submission.h"

namespace qor::orchestrator {

// As submit_task_idempotent, with `task_id` as the new task's id (no id of
// the runtime is used). A repeat of the command answers its stored receipt.
// A `task_id` that a task already holds is qor.task.id_collision (when the
// journal holds that task under no receipt of this command, the journal
// stays healthy).
std::expected<TaskReceipt, TaskAppError> submit_named_task_idempotent(const TaskRuntimeHandle& runtime,
                                                                      std::string task_id, TaskSpec spec,
                                                                      CommandIdempotency idempotency);

}  // namespace qor::orchestrator
