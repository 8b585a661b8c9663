#include "orchestrator/recovery_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qor::orchestrator::recovery_copies_test {
namespace {

namespace fs = std::filesystem;

support::BeneathDir opened(const fs::path& folder) {
  return support::BeneathDir::open_root(support::RootName::named(folder)).value();
}

void set_mtime(const fs::path& path, time_t secs) {
  const std::array<timespec, 2> times{timespec{secs, 0}, timespec{secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

using Copies = std::vector<std::pair<std::string, time_t>>;

// One put-back copy per name under `recovery`, holding Assets/x.txt, with
// the modification time given.
void put_copies(const fs::path& recovery, const Copies& copies) {
  for (const auto& [name, secs] : copies) test_support::write_file(recovery / name / "Assets/x.txt", name);
  for (const auto& [name, secs] : copies) set_mtime(recovery / name, secs);
}

TEST(RecoveryCopies, OnlyTheThreeNewestPutBackCopiesStay) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path recovery = root / ".qor/recovery";
  // Names that sort otherwise than their times; two share the oldest kept time.
  put_copies(recovery, {{"p-e", 1'000}, {"p-a", 5'000}, {"p-d", 2'000}, {"p-b", 4'000}, {"p-c", 4'000}});
  test_support::write_file(recovery / "not-a-folder", "kept");

  const std::vector<std::string> lines = prune_recovery_copies(opened(root));
  EXPECT_EQ(lines, (std::vector<std::string>{"recovery copy p-e removed", "recovery copy p-d removed"}));
  EXPECT_EQ(names_in(recovery), (std::vector<std::string>{"not-a-folder", "p-a", "p-b", "p-c"}));
  EXPECT_TRUE(prune_recovery_copies(opened(root)).empty()) << "three copies are all kept";

  // A removal that fails is reported and the copy stays.
  test_support::write_file(recovery / "p-f" / "y", "y");
  set_mtime(recovery / "p-f", 9'000);
  const RecoveryCopyRemoval refuse = [](const support::BeneathDir&,
                                        std::string_view name) -> std::expected<void, support::BeneathError> {
    return std::unexpected(support::BeneathError{EACCES, "remove " + std::string(name) + ": Permission denied"});
  };
  const std::vector<std::string> refused = prune_recovery_copies(opened(root), RECOVERY_COPIES_KEPT, refuse);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("recovery copy p-b could not be removed: ")) << refused[0];
  EXPECT_TRUE(fs::exists(recovery / "p-b"));

  fs::create_directories(root / "bare");
  EXPECT_TRUE(prune_recovery_copies(opened(root / "bare")).empty()) << "no recovery folder";
}

TEST(RecoveryCopies, ALinkOnTheWayRemovesNothingOutside) {
  test_support::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  for (const char* name : {"a", "b", "c", "d", "e"}) test_support::write_file(outside / "recovery" / name / "x", name);
  test_support::write_file(dir.path() / "p1/.qor/placeholder", "");
  // .qor/recovery, then .qor, a link to a folder of the user's.
  fs::create_directory_symlink(outside / "recovery", dir.path() / "p1/.qor/recovery");
  fs::create_directories(dir.path() / "p2");
  fs::create_directory_symlink(outside, dir.path() / "p2/.qor");
  for (const char* project : {"p1", "p2"}) {
    EXPECT_TRUE(prune_recovery_copies(opened(dir.path() / project)).empty()) << project;
    EXPECT_EQ(names_in(outside / "recovery"), (std::vector<std::string>{"a", "b", "c", "d", "e"})) << project;
  }
  // A copy that is a link is left alone, and nothing is removed through it.
  const fs::path recovery = dir.path() / "p3/.qor/recovery";
  for (const char* name : {"k1", "k2", "k3"}) test_support::write_file(recovery / name / "x", name);
  fs::create_directory_symlink(outside / "recovery" / "a", recovery / "k0");
  EXPECT_TRUE(prune_recovery_copies(opened(dir.path() / "p3")).empty());
  EXPECT_TRUE(fs::exists(outside / "recovery/a/x"));
}

// A copy that a failed restore could not put back holds the only state of
// the project before it: the newest such copy outlives any number of later
// restores, an older one is pruned as usual.
TEST(RecoveryCopies, TheNewestCopyOfAFailedRestoreStays) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path recovery = root / ".qor/recovery";
  for (const char* failed : {"failed-old", "failed-new"}) {
    test_support::write_file(recovery / failed / std::string(RECOVERY_FAILED_MARKER), "");
  }
  put_copies(recovery,
             {{"failed-old", 1'000}, {"failed-new", 2'000}, {"q1", 3'000}, {"q2", 4'000}, {"q3", 5'000}, {"q4", 6'000}});
  EXPECT_EQ(prune_recovery_copies(opened(root)),
            (std::vector<std::string>{"recovery copy failed-old removed", "recovery copy q1 removed"}));
  EXPECT_EQ(names_in(recovery), (std::vector<std::string>{"failed-new", "q2", "q3", "q4"}));
}

// The pruning thread's body ends every exception as its report, out of
// memory included, so that nothing escapes the thread.
TEST(RecoveryCopies, APruneThatThrowsEndsAsItsReport) {
  test_support::TempDir dir;
  const std::vector<std::string> out_of_memory =
      run_recovery_copies_prune(opened(dir.path()), [](const support::BeneathDir&) -> std::vector<std::string> { throw std::bad_alloc(); });
  EXPECT_EQ(out_of_memory, (std::vector<std::string>{"recovery copies could not be pruned: std::bad_alloc"}));
  const std::vector<std::string> other =
      run_recovery_copies_prune(opened(dir.path()), [](const support::BeneathDir&) -> std::vector<std::string> { throw 7; });
  EXPECT_EQ(other, (std::vector<std::string>{"recovery copies could not be pruned: an unknown exception"}));
  EXPECT_EQ(run_recovery_copies_prune(opened(dir.path()), [](const support::BeneathDir&) { return std::vector<std::string>{"done"}; }),
            (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace qor::orchestrator::recovery_copies_test
