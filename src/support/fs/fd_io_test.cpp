#include "support/fs/fd_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/fs/owned_fd.h"
#include "tests/support/temp_dir.h"

namespace qor::support::fd_io_test {
namespace {

// The write-back calls on a file just written succeed and leave its bytes;
// on a pipe, which has no pages to write back, each reports its call's errno
// and a pipe never counts as a file system whose one fsync commits all.
TEST(FdIo, WriteBackOfAFileAndRefusalsOfAPipe) {
  test_support::TempDir dir;
  OwnedFd file(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  const std::string bytes(300'000, 'w');
  ASSERT_EQ(write_all(file.get(), bytes), 0);
  EXPECT_EQ(start_write_back(file.get()), 0);
  EXPECT_EQ(wait_pages_written(file.get()), 0);
  EXPECT_EQ(wait_written_back(file.get()), 0);
  EXPECT_EQ(test_support::read_file(dir / "f"), bytes);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  OwnedFd read_end(ends[0]), write_end(ends[1]);
  EXPECT_EQ(start_write_back(write_end.get()), ESPIPE);
  EXPECT_EQ(wait_pages_written(write_end.get()), ESPIPE);
  EXPECT_EQ(wait_written_back(write_end.get()), EINVAL);
  EXPECT_FALSE(journal_commits_in_order(write_end.get()));
  EXPECT_FALSE(journal_commits_in_order(-1));
}

}  // namespace
}  // namespace qor::support::fd_io_test
