/*
 * Exercises the channel once with a real producer thread and once on a single thread.
 */
#include "support/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace qor::support::channel_test {
namespace {

using IntChannel = Channel<int>;

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
  auto [tx, rx] = IntChannel::make();
  // The closure owns the only counted sender, so the loop below can end in `disconnected` once the
  // thread is done with it.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  int expected = 0, got = 0;
  for (;;) {
    const auto st = rx.receive(got, std::chrono::milliseconds(1000));
    if (st == IntChannel::Status::disconnected) break;
    ASSERT_EQ(st, IntChannel::Status::item);
    EXPECT_EQ(got, expected++);
  }
  producer.join();
  EXPECT_EQ(expected, 1000);
}

TEST(Channel, TimesOutWhileASenderLivesAndRefusesSendsAfterReceiverIsGone) {
  auto pair = IntChannel::make();
  int out = 0;
  EXPECT_EQ(pair.second.receive(out, std::chrono::milliseconds(5)), IntChannel::Status::timeout);
  // Moved-from ends hold no shared state, so the receiver counts as gone when `rx` leaves its
  // scope.
  IntChannel::Sender tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace qor::support
