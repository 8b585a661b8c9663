#include "acquisition/warehouse/held_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "acquisition/warehouse/warehouse_test_util.h"
#include "support/fs/fd_io.h"

namespace qor::acquisition {
namespace {

// Two rows of writes side by side never hold more files open than the
// process's share: a row that finds it spent flushes and closes its own
// first, and a row holding nothing still takes its one file.
TEST(HeldWrites, RowsSideBySideHoldNoMoreThanTheirShare) {
  testing::WarehouseFixture f;
  const testing::SeamSetting share(DescriptorShare::size_for_tests, std::optional<std::size_t>(3));
  const FlushFault no_fault;
  {
    HeldWrites first(support::wait_written_back, no_fault), second(support::wait_written_back, no_fault);
    int made = 0;
    const auto add = [&](HeldWrites& row) {
      const std::string path = (f.dir / ("f" + std::to_string(made++))).string();
      support::OwnedFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(file);
      ASSERT_EQ(support::write_all(file.get(), "bytes"), 0);
      ASSERT_EQ(row.add(std::move(file), path), 0);
    };
    add(first);
    add(first);
    add(second);
    EXPECT_EQ(DescriptorShare::process().taken(), 3u);
    add(first);  // the share is spent: the first row's two go first
    EXPECT_EQ(first.held(), 1u);
    add(second);
    add(second);  // spent again: the second row's two go
    EXPECT_EQ(second.held(), 1u);
    EXPECT_EQ(DescriptorShare::process().taken(), 2u);
    add(second);
    add(first);  // spent, and the first row holds one: it goes
    EXPECT_EQ(first.held(), 1u);
    EXPECT_EQ(DescriptorShare::process().taken(), 3u);
    EXPECT_EQ(first.wait_all(), 0);
    EXPECT_EQ(DescriptorShare::process().taken(), 2u);
  }
  // Rows that go give back what they took.
  EXPECT_EQ(DescriptorShare::process().taken(), 0u);
}

}  // namespace
}  // namespace qor::acquisition
