/*
 * Exercises the lock, the waits and the poisoning rule of Guarded. The value is reached through
 * accessors or with(), and since the mutex is not recursive, each accessor has to be gone before
 * the same thread locks again; the inner blocks and the one-statement temporaries see to that. The
 * poisoning cases run in a child process, because the abort would otherwise end the test run.
 */
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.h"

namespace qor::support::guarded_test {
namespace {

TEST(Guarded, AccessorGivesTheValueUnderTheLock) {
  // The arguments after the name reach the vector's constructor in parentheses, so 2 and 7 mean
  // two elements of value 7, not the list {2, 7}.
  Guarded<std::vector<int>> values("values", 2, 7);
  EXPECT_EQ(values.name(), "values");
  {
    auto v = values.lock();
    EXPECT_EQ(*v, (std::vector<int>{7, 7}));
    v->push_back(9);
  }
  const auto& read_only = values;
  EXPECT_EQ(read_only.lock()->back(), 9);
  EXPECT_EQ(values.with([](std::vector<int>& v) { return v.size(); }), 3u);
}

TEST(Guarded, SerialisesConcurrentWriters) {
  Guarded<long> counter("counter", 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        auto c = counter.lock();
        const long seen = *c;  // a torn read-modify-write would lose updates
        *c = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 40'000);
}

TEST(Guarded, WaitReleasesTheLockUntilThePredicateHolds) {
  Guarded<std::deque<int>> queue("queue");
  std::condition_variable cv;
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      // The temporary accessor unlocks at the end of this statement, so the woken waiter can take
      // the mutex.
      queue.lock()->push_back(i);
      cv.notify_one();
    }
  });
  {
    auto q = queue.lock();
    // The predicate is tested before the first sleep, so notifications sent before this point lose
    // nothing.
    q.wait(cv, [&] { return q->size() == 3; });
    EXPECT_EQ(q->back(), 3);
  }
  producer.join();
  auto q = queue.lock();
  EXPECT_FALSE(q.wait_for(cv, std::chrono::milliseconds(1), [&] { return q->empty(); }));
}

TEST(Guarded, ExceptionCaughtInsideTheLockedScopeDoesNotPoison) {
  Guarded<int> state("state", 1);
  {
    auto s = state.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      *s = 2;
    }
  }
  // Taking a lock while another exception is already in flight is fine too.
  try {
    // The accessor made in this destructor starts with one uncaught exception and ends with one;
    // only a rise in the count poisons.
    struct LocksOnUnwind {
      Guarded<int>& g;
      ~LocksOnUnwind() { *g.lock() = 3; }
    } guard{state};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*state.lock(), 3);
}

TEST(GuardedDeathTest, ExceptionEscapingTheLockAbortsNamingTheState) {
  Guarded<int> tasks("tasks", 0);
  const auto held = test_support::run_in_child([&] {
    // The handler guarantees that the stack unwinds and the accessor's destructor runs; for an
    // exception without a handler, unwinding is implementation-defined.
    try {
      auto t = tasks.lock();
      *t = 1;
      throw std::runtime_error("half-changed");
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_TRUE(held.died);
  EXPECT_NE(held.stderr_text.find("tasks poisoned\n"), std::string::npos) << held.stderr_text;
  const auto with = test_support::run_in_child([&] {
    try {
      tasks.with([](int&) -> int { throw std::logic_error("boom"); });
    } catch (const std::logic_error&) {
    }
  });
  EXPECT_TRUE(with.died);
  EXPECT_NE(with.stderr_text.find("tasks poisoned"), std::string::npos) << with.stderr_text;
  EXPECT_EQ(*tasks.lock(), 0);  // the parent process is untouched
}

}  // namespace
}  // namespace qor::support
