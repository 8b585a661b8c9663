/*
 * Builds task ids from the clock and an atomic counter.
 */
#include "orchestrator/task_store/task_id_source.h"

#include <fmt/format.h>

namespace qor::orchestrator {

TaskIdSource::TaskIdSource(Now now) : now_(std::move(now)) {}

std::string TaskIdSource::next_task_id() {
  // fetch_add returns the old value, hence the + 1. Relaxed order suffices: uniqueness needs just
  // the atomic increment.
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  const std::uint64_t nanos = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return fmt::format("task-{}-{:04}", nanos, n);
}

}  // namespace qor::orchestrator
