#include "support/fs/file_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/fs/owned_fd.h"
#include "tests/support/temp_dir.h"

namespace qor::support::file_copy_test {
namespace {

namespace fs = std::filesystem;

OwnedFd open_file(const fs::path& path, int flags) { return OwnedFd(::open(path.c_str(), flags | O_CLOEXEC, 0600)); }

// Regular files take the kernel's copy; a pipe (which copy_file_range
// refuses) the reads and writes, from wherever the offsets stand.
TEST(FileCopy, CopiesFromTheOffsetToTheEndByEitherWay) {
  const std::string bytes = "0123456789" + std::string(200'000, 'x') + "end";
  for (const bool through_pipe : {false, true}) {
    SCOPED_TRACE(through_pipe ? "from a pipe" : "between files");
    test_support::TempDir dir;
    test_support::write_file(dir / "from", bytes);
    OwnedFd from = open_file(dir / "from", O_RDONLY);
    ASSERT_EQ(::lseek(from.get(), 3, SEEK_SET), 3);
    OwnedFd to = open_file(dir / "to", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_EQ(::write(to.get(), "head:", 5), 5);
    std::uint64_t copied = 0;
    if (through_pipe) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      OwnedFd read_end(ends[0]), write_end(ends[1]);
      // Fills the pipe from a second copy (file to pipe, also refused by
      // copy_file_range) on this thread in steps that fit its buffer.
      ASSERT_EQ(::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20) >= 0, true);
      ASSERT_EQ(copy_file_bytes(from.get(), write_end.get()), 0);
      write_end.close();
      ASSERT_EQ(copy_file_bytes(read_end.get(), to.get(), {}, &copied), 0);
    } else {
      ASSERT_EQ(copy_file_bytes(from.get(), to.get(), {}, &copied), 0);
    }
    EXPECT_EQ(copied, bytes.size() - 3);
    EXPECT_EQ(test_support::read_file(dir / "to"), "head:" + bytes.substr(3));
  }
}

TEST(FileCopy, AStopOrAFailingCallEndsTheCopyWithItsErrno) {
  test_support::TempDir dir;
  test_support::write_file(dir / "from", std::string(1000, 'a'));
  OwnedFd from = open_file(dir / "from", O_RDONLY);
  OwnedFd to = open_file(dir / "to", O_WRONLY | O_CREAT | O_EXCL);
  int asked = 0;
  std::uint64_t copied = 99;
  EXPECT_EQ(copy_file_bytes(from.get(), to.get(), [&] { return ++asked > 0; }, &copied), ECANCELED);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(test_support::read_file(dir / "to"), "");
  OwnedFd read_only = open_file(dir / "from", O_RDONLY);
  EXPECT_EQ(copy_file_bytes(from.get(), read_only.get()), EBADF);
}

}  // namespace
}  // namespace qor::support::file_copy_test
