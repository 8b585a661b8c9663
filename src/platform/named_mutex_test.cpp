#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace qor::platform::named_mutex_test {
namespace {

using namespace std::chrono_literals;

std::string fresh_folder(std::string_view tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qor-named-mutex-" + std::string(tag) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir.string();  // acquire creates it
}

TEST(NamedMutex, FileNamesKeepSafeBytesAndEscapeTheRest) {
  EXPECT_EQ(named_mutex_file_name("Global\\ab-c.Mutex_1"), "Global%5Cab-c.Mutex_1");
  EXPECT_EQ(named_mutex_file_name("a/b %"), "a%2Fb%20%25");
  // An escaped spelling and the byte it stands for stay apart.
  EXPECT_NE(named_mutex_file_name("%5C"), named_mutex_file_name("\\"));
}

TEST(NamedMutex, HolderExcludesSecondOpenerInThisProcessAndOthers) {
  const auto folder = fresh_folder("excl");
  auto first = NamedMutex::acquire("Global\\x.Mutex", 0ms, folder);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::filesystem::perms::others_write ==
              (std::filesystem::status(folder).permissions() & std::filesystem::perms::others_write));

  auto second = NamedMutex::acquire("Global\\x.Mutex", 50ms, folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, NamedMutexError::Kind::timed_out);
  EXPECT_EQ(second.error().message, "timed out after 50 ms");

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = NamedMutex::acquire("Global\\x.Mutex", 20ms, folder);
    ::_exit(!other && other.error().kind == NamedMutexError::Kind::timed_out ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Another name is free meanwhile.
  EXPECT_TRUE(NamedMutex::acquire("Global\\y.Mutex", 0ms, folder));
  first = std::unexpected(NamedMutexError{});
  EXPECT_TRUE(NamedMutex::acquire("Global\\x.Mutex", 0ms, folder));
  std::filesystem::remove_all(folder);
}

TEST(NamedMutex, WaiterGetsTheNameWhenTheHolderLetsGo) {
  const auto folder = fresh_folder("wait");
  auto held = NamedMutex::acquire("m", 0ms, folder);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    released = true;
    held = std::unexpected(NamedMutexError{});
  });
  auto waited = NamedMutex::acquire("m", 10s, folder);
  const bool after_release = released.load();
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_TRUE(after_release);
  std::filesystem::remove_all(folder);
}

TEST(NamedMutex, UnusableFolderIsAnIoError) {
  auto r = NamedMutex::acquire("m", 0ms, "/proc/qor-no-such-folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NamedMutexError::Kind::io);
}

}  // namespace
}  // namespace qor::platform
