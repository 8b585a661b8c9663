#include "support/waking_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.h"

namespace qor::support::waking_queue_test {
namespace {

// Whether `fd` is readable now (poll does not wait).
bool rung(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakingQueue, RingsWhenItStopsBeingEmptyAndNotAgainUntilCleared) {
  WakingQueue<std::vector<int>> q("numbers");
  ASSERT_GE(q.wake_fd(), 0);
  EXPECT_EQ(q.name(), "numbers");
  EXPECT_FALSE(rung(q.wake_fd()));
  { auto v = q.lock(); }  // looked at, nothing put in
  EXPECT_FALSE(rung(q.wake_fd()));

  q.lock()->push_back(1);
  EXPECT_TRUE(rung(q.wake_fd()));
  WakeFd::clear(q.wake_fd());
  EXPECT_FALSE(rung(q.wake_fd()));

  // Put in while the consumer has not emptied it yet: no second ring.
  q.lock()->push_back(2);
  EXPECT_FALSE(rung(q.wake_fd()));
  std::vector<int> taken;
  q.lock()->swap(taken);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_FALSE(rung(q.wake_fd()));  // emptying rings nothing

  // Once emptied, the next item rings again; several in one lock ring once.
  {
    auto v = q.lock();
    v->push_back(3);
    v->push_back(4);
  }
  EXPECT_TRUE(rung(q.wake_fd()));
  WakeFd::clear(q.wake_fd());
  WakeFd::clear(q.wake_fd());  // clearing what was not rung does not block
  EXPECT_FALSE(rung(q.wake_fd()));
  WakeFd::clear(-1);
}

// The consumer's order of work: clear, then take. Whatever a producer puts in
// after the take rings, so a consumer that sleeps until rung never sleeps
// past an item.
TEST(WakingQueue, AConsumerThatSleepsUntilRungSeesEveryItem) {
  WakingQueue<std::vector<int>> q("numbers");
  constexpr int kItems = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) q.lock()->push_back(i);
  });
  std::vector<int> seen;
  while (seen.size() < kItems) {
    pollfd p{q.wake_fd(), POLLIN, 0};
    // A generous bound, only so that a fault fails the test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "asleep with " << seen.size() << " items seen";
    WakeFd::clear(q.wake_fd());
    std::vector<int> taken;
    q.lock()->swap(taken);
    seen.insert(seen.end(), taken.begin(), taken.end());
  }
  producer.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);
}

TEST(WakingQueueDeathTest, ExceptionEscapingTheLockAbortsNamingTheQueue) {
  WakingQueue<std::vector<int>> q("runtime events");
  const auto held = test_support::run_in_child([&] {
    try {
      auto v = q.lock();
      v->push_back(1);
      throw std::runtime_error("half-changed");
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_TRUE(held.died);
  EXPECT_NE(held.stderr_text.find("runtime events poisoned\n"), std::string::npos) << held.stderr_text;
  EXPECT_TRUE(q.lock()->empty());  // the parent process is untouched
}

}  // namespace
}  // namespace qor::support::waking_queue_test
