#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/fs/beneath_root.h"
#include "tests/support/temp_dir.h"

namespace qor::platform::file_lock_test {
namespace {

TEST(ExclusiveFileLock, SecondHolderIsRefusedUntilFirstEnds) {
  const test_support::TempDir tmp;
  const auto path = (tmp.path() / "tasks.db.provider.lock").string();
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
  const test_support::TempDir tmp;
  const auto path = (tmp.path() / "content.lock").string();
  { std::ofstream(path) << "keep"; }
  auto lock = ExclusiveFileLock::try_acquire(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(ExclusiveFileLock, MissingFolderIsAnIoError) {
  const test_support::TempDir tmp;
  auto lock = ExclusiveFileLock::try_acquire((tmp.path() / "no" / "such" / "x.lock").string());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileLockError::Kind::io);
  EXPECT_NE(lock.error().message.find("(os error 2)"), std::string::npos);
}

std::expected<ExclusiveRangeLock, FileLockError> range_lock(const std::filesystem::path& folder, const char* name,
                                                            std::uint64_t offset, std::uint64_t length) {
  auto dir = support::BeneathDir::open_root(folder);
  if (!dir) return std::unexpected(FileLockError{FileLockError::Kind::io, dir.error().message, dir.error().error_number});
  return ExclusiveRangeLock::try_acquire_beneath(*dir, name, offset, length);
}

// A holder of one byte far past the end keeps every other descriptor out of
// that byte only: the file's content stays readable and writable to others.
TEST(ExclusiveRangeLock, LocksOnlyItsRange) {
  const test_support::TempDir tmp;
  const auto dir = tmp.path() / "range";
  std::filesystem::create_directories(dir);
  const auto path = (dir / "range.lock").string();
  { std::ofstream(path) << "note"; }
  auto held = range_lock(dir, "range.lock", 65536, 1);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(std::filesystem::file_size(path), 4u);

  auto same_process = range_lock(dir, "range.lock", 65536, 1);
  ASSERT_FALSE(same_process);
  EXPECT_EQ(same_process.error().kind, FileLockError::Kind::busy);
  EXPECT_TRUE(range_lock(dir, "range.lock", 0, 4)) << "the note's bytes are not locked";

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = range_lock(dir, "range.lock", 65536, 1);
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
  EXPECT_TRUE(range_lock(dir, "range.lock", 65536, 1));
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(ExclusiveRangeLock, RefusalsAreIoErrorsWithTheirNumber) {
  const test_support::TempDir tmp;
  const auto dir = tmp.path() / "refusals";
  std::filesystem::create_directories(dir / "a-folder");
  auto empty_range = range_lock(dir, "empty-range.lock", 0, 0);
  ASSERT_FALSE(empty_range);
  EXPECT_EQ(empty_range.error().error_number, EINVAL);
  auto nested = range_lock(dir, "a-folder/x.lock", 65536, 1);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().error_number, EINVAL);
  // A folder at the name is never replaced.
  auto folder = range_lock(dir, "a-folder", 65536, 1);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileLockError::Kind::io);
  EXPECT_EQ(folder.error().error_number, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder"));
}

// What a holder writes into must be a file of its own. A stranger at the
// name (a hard link to a user's file, a symbolic link, a FIFO) loses the
// name to a fresh file that gets the lock; what it led to keeps its bytes,
// and the lock that results excludes others like any other.
TEST(ExclusiveRangeLock, AStrangerAtTheNameIsReplacedNeverWritten) {
  const test_support::TempDir tmp;
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& users);
  };
  const Case cases[] = {
      {"a hard link to the user's file", [](const fs::path& lock, const fs::path& users) { fs::create_hard_link(users, lock); }},
      {"a read-only user's file hard-linked",
       [](const fs::path& lock, const fs::path& users) {
         fs::permissions(users, fs::perms::owner_read);
         fs::create_hard_link(users, lock);
       }},
      {"a symbolic link to the user's file", [](const fs::path& lock, const fs::path& users) { fs::create_symlink(users, lock); }},
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / "stranger";
    fs::remove_all(dir);
    fs::create_directories(dir / "qor");
    const fs::path users = dir / "users.txt";
    { std::ofstream(users) << std::string(600, 'u'); }
    c.plant(dir / "qor/x.lock", users);
    auto held = range_lock(dir / "qor", "x.lock", 65536, 1);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_TRUE(held->sole_name());
    EXPECT_EQ(::write(held->fd(), "mine", 4), 4);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "qor/x.lock")));
    EXPECT_EQ(fs::hard_link_count(dir / "qor/x.lock"), 1u);
    EXPECT_EQ(fs::file_size(dir / "qor/x.lock"), 4u);
    EXPECT_EQ(fs::file_size(users), 600u);
    EXPECT_EQ(fs::hard_link_count(users), 1u);
    auto second = range_lock(dir / "qor", "x.lock", 65536, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);
    fs::permissions(users, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace qor::platform
