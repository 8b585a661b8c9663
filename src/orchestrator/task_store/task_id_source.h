#pragma once
// TaskIdSource: a task runtime's source of task ids. Each runtime builds its
// own, so the counter starts afresh with every runtime (and every process).
// Ids look like "task-<ns since 1970>-<n>" with n a counter that starts at 1
// and is at least four digits wide.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "support/time.h"

namespace qor::orchestrator {

class TaskIdSource {
 public:
  using Now = std::function<support::SystemTime()>;

  // `now` reads the time (the system clock unless a test pins it).
  explicit TaskIdSource(Now now = [] { return std::chrono::system_clock::now(); });

  // "task-", the time as whole nanoseconds since 1970 (0 before 1970), "-",
  // and the raised counter zero-padded to four digits. Safe to call from any
  // thread; concurrent calls never share a counter value. Cannot fail.
  std::string next_task_id();

 private:
  std::atomic<std::uint64_t> counter_{0};  // ids handed out so far
  const Now now_;                           // never empty
};

}  // namespace qor::orchestrator
