#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/source_texts.h"

namespace qor::platform::named_mutex_test {
namespace {

using namespace std::chrono_literals;

using support::testing::SourceTexts;

// The folder a scratch path names, as a configuration would give it.
NamedMutexFolder folder_at(const std::string& configured) {
  return named_mutex_folder_at(SourceTexts::configured(configured));
}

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
  auto first = NamedMutex::acquire("Global\\x.Mutex", 0ms, folder_at(folder));
  ASSERT_TRUE(first) << first.error().message;
  // The user's alone: the folder 0700, the file 0600.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(folder + "/" + named_mutex_file_name("Global\\x.Mutex")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto second = NamedMutex::acquire("Global\\x.Mutex", 50ms, folder_at(folder));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, NamedMutexError::Kind::timed_out);
  EXPECT_EQ(second.error().message, "timed out after 50 ms");

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = NamedMutex::acquire("Global\\x.Mutex", 20ms, folder_at(folder));
    ::_exit(!other && other.error().kind == NamedMutexError::Kind::timed_out ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Another name is free meanwhile.
  EXPECT_TRUE(NamedMutex::acquire("Global\\y.Mutex", 0ms, folder_at(folder)));
  first = std::unexpected(NamedMutexError{});
  EXPECT_TRUE(NamedMutex::acquire("Global\\x.Mutex", 0ms, folder_at(folder)));
  std::filesystem::remove_all(folder);
}

// The configured folder is the kernel's to resolve: "<base>/lnk/../m" with
// lnk a link to "<base>/b/sub" is "<base>/b/m"; a trailing separator or "."
// names the same folder.
TEST(NamedMutex, TheConfiguredFolderIsUsedAsNamed) {
  const std::filesystem::path base = fresh_folder("named");
  std::filesystem::create_directories(base / "b/sub");
  std::filesystem::create_symlink(base / "b/sub", base / "lnk");
  // Each spelling holds a name of its own, so that each one's file is seen.
  for (const char* spelt : {"lnk/../m", "lnk/../m/", "lnk/../m/."}) {
    auto held = NamedMutex::acquire(spelt, 0ms, folder_at((base / spelt).string()));
    ASSERT_TRUE(held) << spelt << ": " << held.error().message;
    EXPECT_TRUE(std::filesystem::exists(base / "b/m" / named_mutex_file_name(spelt))) << spelt;
    EXPECT_FALSE(std::filesystem::exists(base / "m")) << spelt;
  }
  std::filesystem::remove_all(base);
}

TEST(NamedMutex, WaiterGetsTheNameWhenTheHolderLetsGo) {
  const auto folder = fresh_folder("wait");
  auto held = NamedMutex::acquire("m", 0ms, folder_at(folder));
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    released = true;
    held = std::unexpected(NamedMutexError{});
  });
  auto waited = NamedMutex::acquire("m", 10s, folder_at(folder));
  const bool after_release = released.load();
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_TRUE(after_release);
  std::filesystem::remove_all(folder);
}

TEST(NamedMutex, UnusableFolderIsAnIoError) {
  auto r = NamedMutex::acquire("m", 0ms, folder_at("/proc/qor-no-such-folder"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NamedMutexError::Kind::io);
}

TEST(NamedMutex, TheFolderIsTheUsersOwn) {
  const struct {
    const char *runtime, *data, *home;
    std::string want;
  } cases[] = {
      {"/run/user/1000", "/d", "/h", "/run/user/1000/qor-named-mutexes"},
      {nullptr, "/d", "/h", "/d/qor-named-mutexes"},
      {"relative", "", "/h", "/h/.local/share/qor-named-mutexes"},
      {"", nullptr, "/h", "/h/.local/share/qor-named-mutexes"},
  };
  const auto variable = [](const char* value) {
    return value ? std::optional(SourceTexts::configured(value)) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_mutex_folder_for(variable(c.runtime), variable(c.data), variable(c.home)).string(), c.want);
  }
  // No variable counts: the account's home as the system records it, else
  // the folder that stands for none; never a shared folder.
  const auto none = named_mutex_folder_for(std::nullopt, std::nullopt, std::nullopt).string();
  EXPECT_NE(none.rfind("/tmp/", 0), 0u);
  const auto account = support::SystemRecords::account_home();
  EXPECT_EQ(none, account && account->text().starts_with('/')
                      ? (std::filesystem::path(account->text()) / ".local/share/qor-named-mutexes").string()
                      : std::string("/nonexistent/qor-named-mutexes"));
  EXPECT_NE(default_named_mutex_folder().string(), "/tmp/qor-named-mutexes");
}

// A link planted where a mutex file goes is never followed. A shared sticky
// folder such as the one once used ("/tmp/qor-named-mutexes") is refused
// outright; in the user's own folder the link loses the name to a fresh file
// of the mutex's own. Either way the file it points at keeps its bytes and
// its mode.
TEST(NamedMutex, APlantedLinkIsLeftUntouched) {
  namespace fs = std::filesystem;
  const auto base = fresh_folder("link");
  fs::create_directories(base);
  const fs::path victim = fs::path(base) / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const auto unchanged = [&] {
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  };
  const std::string name = "Local\\QOR.EnvironmentDeployment.v01";

  const fs::path shared = fs::path(base) / "shared";
  const fs::path own = fs::path(base) / "own";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all);
  fs::create_symlink(victim, shared / named_mutex_file_name(name));
  const auto refused = NamedMutex::acquire(name, 0ms, folder_at(shared.string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NamedMutexError::Kind::io);
  unchanged();

  // Records beside a name are refused when they are links; the name's own
  // file is taken by the rule of a lock at a name.
  fs::create_symlink(victim, own / named_mutex_file_name(name));
  EXPECT_FALSE(open_private_file(folder_at(own.string()), named_mutex_file_name(name)));
  {
    const auto held = NamedMutex::acquire(name, 0ms, folder_at(own.string()));
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / named_mutex_file_name(name))));
    EXPECT_FALSE(NamedMutex::acquire(name, 0ms, folder_at(own.string())));
  }
  unchanged();

  // A folder writable by the group, a link in the folder's place, a FIFO or
  // a hard link in a file's place, and (where this user may hand one over) a folder owned
  // by another user: all refused.
  const fs::path group = fs::path(base) / "group";
  fs::create_directory(group);
  fs::permissions(group, fs::perms::owner_all | fs::perms::group_all);
  EXPECT_FALSE(NamedMutex::acquire("m", 0ms, folder_at(group.string())));
  fs::create_directory_symlink(own, fs::path(base) / "linked");
  EXPECT_FALSE(NamedMutex::acquire("m", 0ms, folder_at((fs::path(base) / "linked").string())));
  // A FIFO or a hard link to the victim in a file's place: the mutex takes
  // a fresh file of its own there and never writes the victim; a record
  // (written) is refused.
  ASSERT_EQ(::mkfifo((own / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(victim, own / "hard");
  EXPECT_FALSE(open_private_file(folder_at(own.string()), "hard"));
  EXPECT_TRUE(NamedMutex::acquire("hard", 0ms, folder_at(own.string())));
  EXPECT_TRUE(NamedMutex::acquire("fifo", 0ms, folder_at(own.string())));
  EXPECT_EQ(fs::hard_link_count(own / "hard"), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / "fifo")));
  unchanged();
  const fs::path foreign = fs::path(base) / "foreign";
  fs::create_directory(foreign);
  fs::permissions(foreign, fs::perms::owner_all);
  if (::chown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    EXPECT_FALSE(NamedMutex::acquire("m", 0ms, folder_at(foreign.string())));
  }
  EXPECT_TRUE(NamedMutex::acquire("m", 0ms, folder_at(own.string())));
  fs::remove_all(base);
}

}  // namespace
}  // namespace qor::platform
