#include "project-manager/deployment/deployment_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "project-manager/deployment/deployment_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::deployment_lock_test {
namespace {

std::optional<std::string> code_of(const std::string& folder) {
  auto lock = DeploymentLock::try_acquire(test::lock_folder_at(folder));
  if (lock) return std::nullopt;
  return lock.error();
}

TEST(DeploymentLock, OneHolderAtATime) {
  test_support::TempDir dir;
  const std::string folder = dir.file("locks");
  const auto record = DeploymentLock::owner_record_path(test::lock_folder_at(folder));
  {
    auto first = DeploymentLock::try_acquire(test::lock_folder_at(folder));
    ASSERT_TRUE(first);
    EXPECT_EQ(test_support::read_file(record), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(code_of(folder), "qor.deployment.busy");
  }
  EXPECT_EQ(test_support::read_file(record), "");
  EXPECT_EQ(code_of(folder), std::nullopt);

  // A folder that cannot be made: the lock is unavailable, not busy.
  dir.write("file", "");
  EXPECT_EQ(code_of(dir.file("file")), "qor.deployment.lock_unavailable");
}

TEST(DeploymentLock, AHolderThatDiedLeavesItAbandonedOnce) {
  test_support::TempDir dir;
  const std::string folder = dir.file("locks");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = DeploymentLock::try_acquire(test::lock_folder_at(folder));
    ::_exit(held ? 0 : 1);  // ends without letting go
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(code_of(folder), "qor.deployment.busy");
  EXPECT_EQ(code_of(folder), std::nullopt);
}

TEST(DeploymentLock, AWaiterKeepsItUntilTheInstallerEnds) {
  test_support::TempDir dir;
  const std::string folder = dir.file("locks");
  auto gate = std::make_shared<test::HeldInstaller>();
  auto lock = DeploymentLock::try_acquire(test::lock_folder_at(folder));
  ASSERT_TRUE(lock);
  DeploymentLock::release_when_ended(std::move(*lock), gate);
  EXPECT_EQ(code_of(folder), "qor.deployment.busy");
  gate->end();
  EXPECT_EQ(test::while_busy([&] { return code_of(folder); }), std::nullopt);
}

// A link planted at the owner record or at the mutex file is never read,
// cleared or written through, and the file the link names keeps its bytes:
// at the record the lock is unavailable; the mutex file's name goes to a
// fresh file of the mutex's own (nothing holds the folder), and the lock is
// taken.
TEST(DeploymentLock, APlantedLinkIsLeftUntouched) {
  namespace fs = std::filesystem;
  for (const bool at_record : {true, false}) {
    SCOPED_TRACE(at_record ? "the owner record" : "the mutex file");
    test_support::TempDir dir;
    const std::string folder = dir.file("locks");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path victim = dir.write("victim", "precious");
    const std::string name = at_record ? DeploymentLock::owner_record_name()
                                       : platform::named_mutex_file_name(DEPLOYMENT_MUTEX_NAME);
    fs::create_symlink(victim, fs::path(folder) / name);
    const std::optional<std::string> expected =
        at_record ? std::optional<std::string>("qor.deployment.lock_unavailable") : std::nullopt;
    EXPECT_EQ(code_of(folder), expected);
    EXPECT_EQ(code_of(folder), expected);
    EXPECT_EQ(test_support::read_file(victim), "precious");
    EXPECT_EQ(fs::is_symlink(fs::path(folder) / name), at_record);
  }
  // A folder others may write in is not the user's own.
  test_support::TempDir dir;
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(code_of(shared), "qor.deployment.lock_unavailable");
}

}  // namespace
}  // namespace qor::pm::deployment_lock_test
