#include "orchestrator/recovery_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qor::orchestrator::recovery_copies_test {
namespace {

namespace fs = std::filesystem;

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

TEST(RecoveryCopies, OnlyTheThreeNewestPutBackCopiesStay) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path recovery = root / ".qor/recovery";
  // Names that sort otherwise than their times; two share the oldest kept time.
  const std::vector<std::pair<std::string, time_t>> copies = {
      {"p-e", 1'000}, {"p-a", 5'000}, {"p-d", 2'000}, {"p-b", 4'000}, {"p-c", 4'000}};
  for (const auto& [name, secs] : copies) {
    test_support::write_file(recovery / name / "Assets/x.txt", name);
  }
  test_support::write_file(recovery / "not-a-folder", "kept");
  for (const auto& [name, secs] : copies) set_mtime(recovery / name, secs);

  const std::vector<std::string> lines = prune_recovery_copies(root);
  EXPECT_EQ(lines, (std::vector<std::string>{"recovery copy p-e removed", "recovery copy p-d removed"}));
  EXPECT_EQ(names_in(recovery), (std::vector<std::string>{"not-a-folder", "p-a", "p-b", "p-c"}));
  EXPECT_TRUE(prune_recovery_copies(root).empty()) << "three copies are all kept";

  // A removal that fails is reported and the copy stays.
  test_support::write_file(recovery / "p-f" / "y", "y");
  set_mtime(recovery / "p-f", 9'000);
  const RecursiveRemoval refuse = [](const fs::path& folder) -> std::expected<void, IoError> {
    return std::unexpected(io_error_from_errno("remove", folder, EACCES));
  };
  const std::vector<std::string> refused = prune_recovery_copies(root, RECOVERY_COPIES_KEPT, refuse);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("recovery copy p-b could not be removed: ")) << refused[0];
  EXPECT_TRUE(fs::exists(recovery / "p-b"));

  EXPECT_TRUE(prune_recovery_copies(root / "missing").empty());
}

}  // namespace
}  // namespace qor::orchestrator::recovery_copies_test
