#pragma once
// The running task as production-line operations see it: its id, its
// cancellation request, its progress events, and the task context that port
// operations taking a task receive. Task bodies wrap their TaskContext in a
// TaskContextLineTask; tests use a scripted task.

#include <string>

#include "orchestrator/task_runtime/task_context.h"
#include "support/json/json.h"

namespace qor::orchestrator {

class LineTask {
 public:
  virtual ~LineTask() = default;
  // The task's id, recorded in the line as `taskId`.
  virtual const std::string& id() const = 0;
  // True once the task should stop (a cancellation was requested).
  virtual bool is_cancel_requested() = 0;
  // Publishes `payload` as a task progress event; the outcome is not reported.
  virtual void report_progress(support::json::Value payload) = 0;
  // The context handed to port operations that take the task.
  virtual TaskContext& context() = 0;
};

// A LineTask over a task of the task runtime. Borrows `context` for its life.
class TaskContextLineTask final : public LineTask {
 public:
  explicit TaskContextLineTask(TaskContext& context) : context_(context) {}
  const std::string& id() const override { return context_.task_id; }
  bool is_cancel_requested() override { return is_task_cancel_requested(context_); }
  void report_progress(support::json::Value payload) override { report_task_progress(context_, std::move(payload)); }
  TaskContext& context() override { return context_; }

 private:
  TaskContext& context_;  // the running task; outlives this object
};

}  // namespace qor::orchestrator
