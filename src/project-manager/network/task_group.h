#pragma once
// Concurrent probe tasks with a gathering deadline: each task runs on a
// thread of its own and hands back at most one result; the owner collects
// results as they finish until all are done or its deadline passes, then
// drops the group, which tells the tasks still running to stop (they see
// the cancel flag within 100 ms) and waits for them, so no task outlives
// the call that started it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qor::pm {

template <class T>
class TaskGroup {
 public:
  using Clock = std::chrono::steady_clock;

  TaskGroup() = default;
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task(cancel)`, which returns std::optional<T>; none, or an
  // exception, contributes nothing, and so does a task whose thread cannot
  // be started.
  template <class F>
  void spawn(F task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pending_;
    }
    try {
      start(std::move(task));
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(mutex_);
      --pending_;
    }
  }

  // Hands every finished result to `take` in completion order until every
  // task has finished or `deadline` has passed. True when all finished.
  template <class Take>
  bool collect_until(Clock::time_point deadline, Take take) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!finished_.empty()) {
        T item = std::move(finished_.front());
        finished_.pop_front();
        lock.unlock();
        take(std::move(item));
        lock.lock();
      }
      if (pending_ == 0) return true;
      if (Clock::now() >= deadline) return false;
      ready_.wait_until(lock, deadline);
    }
  }

  // Cancels what still runs and waits for it; results not collected are lost.
  void stop() {
    cancel_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  template <class F>
  void start(F task) {
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      std::optional<T> result;
      try {
        result = task(cancel_);
      } catch (...) {
        result.reset();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (result) finished_.push_back(std::move(*result));
      --pending_;
      ready_.notify_all();
    });
  }

  std::atomic<bool> cancel_{false};  // set once, when the group is dropped
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> finished_;            // results not yet collected
  int pending_ = 0;                   // tasks started and not yet finished
  std::vector<std::thread> threads_;  // one per task, joined by stop()
};

}  // namespace qor::pm
