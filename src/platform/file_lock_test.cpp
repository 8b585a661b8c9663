#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qor::platform::file_lock_test {
namespace {

std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("qor-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ExclusiveFileLock, SecondHolderIsRefusedUntilFirstEnds) {
  const auto path = (temp_dir() / "tasks.db.provider.lock").string();
  {
    auto first = ExclusiveFileLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message;
    // Same process, second open: still refused (per-descriptor lock).
    auto second = ExclusiveFileLock::try_acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);

    // Another process is refused too.
    const pid_t child = ::fork();
    if (child == 0) {
      auto other = ExclusiveFileLock::try_acquire(path);
      ::_exit(!other && other.error().kind == FileLockError::Kind::busy ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto again = ExclusiveFileLock::try_acquire(path);
  EXPECT_TRUE(again) << "lock must be free once its holder is gone";
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ExclusiveFileLock, ExistingContentIsKept) {
  const auto path = (temp_dir() / "content.lock").string();
  { std::ofstream(path) << "keep"; }
  auto lock = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(ExclusiveFileLock, MissingFolderIsAnIoError) {
  auto lock = ExclusiveFileLock::try_acquire((temp_dir() / "no" / "such" / "x.lock").string());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileLockError::Kind::io);
  EXPECT_NE(lock.error().message.find("(os error 2)"), std::string::npos);
}

// A holder of one byte far past the end keeps every other descriptor out of
// that byte only: the file's content stays readable and writable to others.
TEST(ExclusiveRangeLock, LocksOnlyItsRange) {
  const auto path = (temp_dir() / "range.lock").string();
  { std::ofstream(path) << "note"; }
  auto held = ExclusiveRangeLock::try_acquire(path, 65536, 1);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(std::filesystem::file_size(path), 4u);

  auto same_process = ExclusiveRangeLock::try_acquire(path, 65536, 1);
  ASSERT_FALSE(same_process);
  EXPECT_EQ(same_process.error().kind, FileLockError::Kind::busy);
  EXPECT_TRUE(ExclusiveRangeLock::try_acquire(path, 0, 4)) << "the note's bytes are not locked";

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = ExclusiveRangeLock::try_acquire(path, 65536, 1);
    auto whole = ExclusiveFileLock::try_acquire(path);
    ::_exit(!other && other.error().kind == FileLockError::Kind::busy && !whole ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // An explicit release frees the range while the file stays as it was; a
  // second release does nothing.
  EXPECT_TRUE(held->release());
  EXPECT_EQ(held->fd(), -1);
  EXPECT_TRUE(held->release());
  EXPECT_TRUE(ExclusiveRangeLock::try_acquire(path, 65536, 1));
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(ExclusiveRangeLock, RefusalsAreIoErrorsWithTheirNumber) {
  auto missing = ExclusiveRangeLock::try_acquire((temp_dir() / "no" / "x.lock").string(), 65536, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileLockError::Kind::io);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  auto empty_range = ExclusiveRangeLock::try_acquire((temp_dir() / "empty-range.lock").string(), 0, 0);
  ASSERT_FALSE(empty_range);
  EXPECT_EQ(empty_range.error().error_number, EINVAL);
}

}  // namespace
}  // namespace qor::platform
