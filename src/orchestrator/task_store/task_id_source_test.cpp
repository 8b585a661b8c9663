/*
 * Pins the clock to fixed times, so that the exact id text can be compared and uniqueness rests on
 * the counter alone.
 */
#include "orchestrator/task_store/task_id_source.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qor::orchestrator::task_id_source_test {
namespace {

using namespace std::chrono;

TEST(TaskIdSource, TimeAndPaddedCounter) {
  TaskIdSource source([] { return support::SystemTime(nanoseconds(1715000000123456789)); });
  EXPECT_EQ(source.next_task_id(), "task-1715000000123456789-0001");
  EXPECT_EQ(source.next_task_id(), "task-1715000000123456789-0002");
  // Uses up 3 to 10000, so the next id is number 10001: four digits are a minimum width and larger
  // numbers are not cut.
  for (int i = 3; i <= 10000; ++i) source.next_task_id();
  EXPECT_EQ(source.next_task_id(), "task-1715000000123456789-10001");

  TaskIdSource before_1970([] { return support::SystemTime(seconds(-5)); });
  EXPECT_EQ(before_1970.next_task_id(), "task-0-0001");
}

TEST(TaskIdSource, ConcurrentCallsNeverRepeat) {
  TaskIdSource source([] { return support::SystemTime(nanoseconds(42)); });
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the source is the one thing they share.
  for (auto& mine : ids) {
    threads.emplace_back([&source, &mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(source.next_task_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  // Four threads times 500 ids; a repeated id would make the set smaller.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace qor::orchestrator
