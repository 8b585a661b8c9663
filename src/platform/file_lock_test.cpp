#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/fs/beneath_root.h"
#include "tests/support/socket_at.h"
#include "tests/support/temp_dir.h"

namespace qor::platform::file_lock_test {
namespace {

// One private folder for the binary's run, removed when it ends (forked
// children leave with _exit and never remove it).
const std::filesystem::path& temp_dir() {
  static const test_support::TempDir dir;
  return dir.path();
}

// The whole of the lock file `path` in a folder of many names, as the
// installer's locks are taken.
std::expected<NameLock, FileLockError> whole_lock(const std::string& path) {
  const std::filesystem::path file(path);
  auto dir = support::BeneathDir::open_root(support::RootName::named(file.parent_path()));
  if (!dir) return std::unexpected(FileLockError{FileLockError::Kind::io, os_error_text(dir.error().error_number),
                                                 dir.error().error_number});
  return NameLock::try_acquire(*dir, file.filename().string(),
                               NameLock::Spec{.offset = 0,
                                              .length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                                              .folder = NameLock::FolderHold::shared});
}

TEST(WholeNameLock, SecondHolderIsRefusedUntilFirstEnds) {
  const auto path = (temp_dir() / "tasks.db.provider.lock").string();
  {
    auto first = whole_lock(path);
    ASSERT_TRUE(first) << first.error().message;
    // Same process, second open: still refused (per-descriptor lock).
    auto second = whole_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);

    // Another process is refused too.
    const pid_t child = ::fork();
    if (child == 0) {
      auto other = whole_lock(path);
      ::_exit(!other && other.error().kind == FileLockError::Kind::busy ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto again = whole_lock(path);
  EXPECT_TRUE(again) << "lock must be free once its holder is gone";
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(WholeNameLock, ExistingContentIsKept) {
  const auto path = (temp_dir() / "content.lock").string();
  { std::ofstream(path) << "keep"; }
  auto lock = whole_lock(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST(WholeNameLock, MissingFolderIsAnIoError) {
  auto lock = whole_lock((temp_dir() / "no" / "such" / "x.lock").string());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileLockError::Kind::io);
  EXPECT_NE(lock.error().message.find("(os error 2)"), std::string::npos);
}

using Hold = NameLock::FolderHold;

std::expected<NameLock, FileLockError> range_lock(const std::filesystem::path& folder, const char* name,
                                                  std::uint64_t offset, std::uint64_t length,
                                                  Hold hold = Hold::sole) {
  auto dir = support::BeneathDir::open_root(support::RootName::named(folder));
  if (!dir) return std::unexpected(FileLockError{FileLockError::Kind::io, dir.error().message, dir.error().error_number});
  return NameLock::try_acquire(*dir, name, NameLock::Spec{.offset = offset, .length = length, .folder = hold});
}

// A holder of one byte far past the end keeps every other descriptor out of
// that byte only: the file's content stays readable and writable to others,
// and in a folder of many names another range is free.
TEST(NameLock, LocksOnlyItsRange) {
  const auto dir = temp_dir() / "range";
  std::filesystem::create_directories(dir);
  const auto path = (dir / "range.lock").string();
  { std::ofstream(path) << "note"; }
  auto held = range_lock(dir, "range.lock", 65536, 1, Hold::shared);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(std::filesystem::file_size(path), 4u);

  auto same_process = range_lock(dir, "range.lock", 65536, 1, Hold::shared);
  ASSERT_FALSE(same_process);
  EXPECT_EQ(same_process.error().kind, FileLockError::Kind::busy);
  EXPECT_TRUE(range_lock(dir, "range.lock", 0, 4, Hold::shared)) << "the note's bytes are not locked";
  // A folder that stands for one lock is the holder's alone.
  auto sole = range_lock(dir, "range.lock", 0, 4, Hold::sole);
  ASSERT_FALSE(sole);
  EXPECT_EQ(sole.error().kind, FileLockError::Kind::busy);

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = range_lock(dir, "range.lock", 65536, 1, Hold::shared);
    auto whole = whole_lock(path);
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

TEST(NameLock, RefusalsAreIoErrorsWithTheirNumber) {
  const auto dir = temp_dir() / "refusals";
  std::filesystem::create_directories(dir / "a-folder");
  auto empty_range = range_lock(dir, "empty-range.lock", 0, 0);
  ASSERT_FALSE(empty_range);
  EXPECT_EQ(empty_range.error().error_number, EINVAL);
  auto nested = range_lock(dir, "a-folder/x.lock", 65536, 1);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().error_number, EINVAL);
  // A folder at the name is never replaced.
  for (const Hold hold : {Hold::sole, Hold::shared}) {
    auto folder = range_lock(dir, "a-folder", 65536, 1, hold);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, FileLockError::Kind::io);
    EXPECT_EQ(folder.error().error_number, EISDIR);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder"));
}

namespace fs = std::filesystem;

// Puts a listening socket at `path`, wherever the build tree lies; the
// descriptor stays open.
void plant_socket(const fs::path& path) { ASSERT_GE(test_support::bind_socket_at(path), 0) << path; }

// What another program puts at a lock's name; `users` is a file of the
// user's elsewhere.
struct Stranger {
  const char* name;
  void (*plant)(const fs::path& lock, const fs::path& users);
};

const Stranger kStrangers[] = {
    {"a hard link to the user's file", [](const fs::path& lock, const fs::path& users) { fs::create_hard_link(users, lock); }},
    {"a read-only user's file hard-linked",
     [](const fs::path& lock, const fs::path& users) {
       fs::permissions(users, fs::perms::owner_read);
       fs::create_hard_link(users, lock);
     }},
    {"a symbolic link to the user's file", [](const fs::path& lock, const fs::path& users) { fs::create_symlink(users, lock); }},
    {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    {"a socket", [](const fs::path& lock, const fs::path&) { plant_socket(lock); }},
};

// What a holder writes into must be a file of its own. A stranger at a free
// lock's name (a hard link to a user's file, a symbolic link, a FIFO, a
// socket) loses the name to a fresh file that gets the lock; what it led to
// keeps its bytes, and the lock that results excludes others like any other.
TEST(NameLock, AStrangerAtAFreeNameIsReplacedNeverWritten) {
  for (const Hold hold : {Hold::sole, Hold::shared}) {
    for (const Stranger& c : kStrangers) {
      SCOPED_TRACE(std::string(c.name) + (hold == Hold::sole ? ", sole" : ", shared"));
      const fs::path dir = temp_dir() / "stranger";
      fs::remove_all(dir);
      fs::create_directories(dir / "qor");
      const fs::path users = dir / "users.txt";
      { std::ofstream(users) << std::string(600, 'u'); }
      c.plant(dir / "qor/x.lock", users);
      auto held = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_TRUE(held->sole_name());
      EXPECT_EQ(::write(held->fd(), "mine", 4), 4);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "qor/x.lock")));
      EXPECT_EQ(fs::hard_link_count(dir / "qor/x.lock"), 1u);
      EXPECT_EQ(fs::file_size(dir / "qor/x.lock"), 4u);
      EXPECT_EQ(fs::file_size(users), 600u);
      EXPECT_EQ(fs::hard_link_count(users), 1u);
      auto second = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);
      fs::permissions(users, fs::perms::owner_all);
    }
  }
}

// Whatever is made to stand at the name while the lock is held (a second
// name of the held file, a link, a FIFO, a socket, another file moved over
// it), a second acquirer is refused as busy and writes nothing; once the
// first lets go, the second takes the lock, and the held file's other name
// keeps what the first wrote.
TEST(NameLock, WhateverStandsAtAHeldNameASecondAcquirerIsRefused) {
  struct Change {
    const char* name;
    bool sole_only;  // a regular file moved over the name is seen only by a folder's sole hold
    void (*act)(const fs::path& lock, const fs::path& other_name);
  };
  const Change changes[] = {
      {"a second name of the held file", false,
       [](const fs::path& lock, const fs::path& other) { fs::create_hard_link(lock, other); }},
      {"a link in its place", false,
       [](const fs::path& lock, const fs::path& other) {
         fs::rename(lock, other);
         fs::create_symlink(other, lock);
       }},
      {"a FIFO in its place", false,
       [](const fs::path& lock, const fs::path& other) {
         fs::rename(lock, other);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       }},
      {"a socket in its place", false,
       [](const fs::path& lock, const fs::path& other) {
         fs::rename(lock, other);
         plant_socket(lock);
       }},
      {"another file moved over it", true,
       [](const fs::path& lock, const fs::path& other) {
         fs::create_hard_link(lock, other);
         { std::ofstream(lock.string() + ".new") << "new"; }
         fs::rename(lock.string() + ".new", lock);
       }},
  };
  for (const Hold hold : {Hold::sole, Hold::shared}) {
    for (const Change& c : changes) {
      if (c.sole_only && hold != Hold::sole) continue;
      SCOPED_TRACE(std::string(c.name) + (hold == Hold::sole ? ", sole" : ", shared"));
      const fs::path dir = temp_dir() / "held";
      fs::remove_all(dir);
      fs::create_directories(dir / "qor");
      const fs::path lock = dir / "qor/x.lock";
      const fs::path other = dir / "other-name";
      auto first = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_EQ(::write(first->fd(), "first", 5), 5);
      c.act(lock, other);

      auto second = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);
      const pid_t child = ::fork();
      if (child == 0) {
        auto elsewhere = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
        ::_exit(!elsewhere && elsewhere.error().kind == FileLockError::Kind::busy ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

      EXPECT_TRUE(first->release());
      auto after = range_lock(dir / "qor", "x.lock", 65536, 1, hold);
      ASSERT_TRUE(after) << after.error().message;
      EXPECT_TRUE(after->sole_name());
      std::ifstream in(other);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
    }
  }
}

// Whether `take` is refused as busy in a forked child.
bool busy_in_child(const std::function<std::expected<HeldLock, FileLockError>()>& take) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto other = take();
    ::_exit(!other && other.error().kind == FileLockError::Kind::busy ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each kind of held lock refuses a second taker in this process and in
// another, leaves what it does not cover free, and is free again once let go.
TEST(HeldLock, ASecondTakerIsRefusedUntilTheFirstLetsGo) {
  const std::filesystem::path folder = temp_dir() / "held";
  std::filesystem::create_directories(folder);
  auto dir = support::BeneathDir::open_root(support::RootName::named(folder));
  ASSERT_TRUE(dir);
  const auto range = [&](std::uint64_t offset) {
    return [&dir, offset]() -> std::expected<HeldLock, FileLockError> {
      auto file = dir->open_lock_file("journal.db");
      if (!file) return std::unexpected(FileLockError{FileLockError::Kind::io, "open", file.error().error_number});
      return HeldLock::lock_range(std::move(*file), offset, 1);
    };
  };
  const auto whole_folder = [&] { return HeldLock::lock_folder(*dir); };
  const auto claim = [&](std::uint64_t offset) { return [&dir, offset] { return HeldLock::claim_folder_byte(*dir, offset); }; };
  const struct {
    const char* name;
    std::function<std::expected<HeldLock, FileLockError>()> take;
    std::function<std::expected<HeldLock, FileLockError>()> beside;  // free while `take` holds
  } cases[] = {
      {"a byte of a file", range(std::uint64_t{1} << 62), range((std::uint64_t{1} << 62) + 1)},
      {"a folder's flock", whole_folder, claim(0)},
      {"a claim on a folder's byte", claim(0), claim(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.take();
    ASSERT_TRUE(first) << first.error().message;
    auto second = c.take();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileLockError::Kind::busy);
    EXPECT_TRUE(busy_in_child(c.take));
    EXPECT_TRUE(c.beside());
    EXPECT_TRUE(first->release());
    EXPECT_TRUE(c.take()) << "free once let go";
  }
}

}  // namespace
}  // namespace qor::platform::file_lock_test
