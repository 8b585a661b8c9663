#include "orchestrator/fingerprint_passes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qor::orchestrator::fingerprint_passes_test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kScopes = {"Assets", "Packages", "ProjectSettings"};

std::string v1(const fs::path& root) {
  auto outcome = project_tree_fingerprint_v1(support::RootName::named(root), kScopes);
  if (!outcome) return "error: " + outcome.error().message;
  return outcome->value_or("absent");
}

// Passes started ahead of the caller: whatever they found, the caller's
// answer is version 1 of the tree as it is when it asks, through changes
// made after a pass, a pass asked to go again, projects beyond the few kept
// (their passes cancelled) and passes still running when the owner ends.
TEST(FingerprintPasses, TheCallerAlwaysAnswersVersionOneOfTheTreeAsItIsNow) {
  test_support::TempDir dir;
  std::vector<fs::path> roots;
  for (int p = 0; p < 6; ++p) {
    roots.push_back(dir.path() / ("p" + std::to_string(p)));
    for (int i = 0; i < 40; ++i) {
      test_support::write_file(roots.back() / ("Assets/f" + std::to_string(i)), std::string(4096, char('a' + p)));
    }
  }
  const auto answer = [](FingerprintPasses& passes, const fs::path& root) {
    auto outcome = passes.fingerprint(support::RootName::named(root), kScopes);
    if (!outcome) return "error: " + outcome.error().message;
    return outcome->value_or("absent");
  };
  {
    FingerprintPasses passes;
    passes.start(support::RootName::named(roots[0]), kScopes);
    EXPECT_EQ(answer(passes, roots[0]), v1(roots[0]));
    // Changed after the pass: the stamps tell, as they do for any caller.
    test_support::write_file(roots[0] / "Assets/f0", "changed");
    EXPECT_EQ(answer(passes, roots[0]), v1(roots[0]));
    test_support::write_file(roots[0] / "Assets/f1", "changed too");
    passes.start(support::RootName::named(roots[0]), kScopes);
    passes.start(support::RootName::named(roots[0]), kScopes);  // while the first may still run: once more after it
    EXPECT_EQ(answer(passes, roots[0]), v1(roots[0]));
    // More projects than are kept: the oldest passes are cancelled.
    for (const fs::path& root : roots) passes.start(support::RootName::named(root), kScopes);
    for (const fs::path& root : roots) EXPECT_EQ(answer(passes, root), v1(root)) << root;
    // A project that is missing, and one with a link under a scope.
    EXPECT_EQ(answer(passes, dir.path() / "missing"), "absent");
    fs::create_symlink(roots[1] / "Assets/f0", roots[1] / "Assets/link");
    passes.start(support::RootName::named(roots[1]), kScopes);
    EXPECT_EQ(answer(passes, roots[1]), "error: " + std::string(FINGERPRINT_REFUSES_LINKS));
    for (const fs::path& root : roots) passes.start(support::RootName::named(root), kScopes);
  }  // ends with passes still running: they are cancelled and joined
}

// A project whose pass would read 100 GiB (a sparse file) for minutes:
// stop() ends a caller waiting for that pass, and one that asks after it,
// with the cancellation, and nothing starts again.
TEST(FingerprintPasses, StopEndsEveryWaitAndEveryPassAtOnce) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  test_support::write_file(root / "Assets/small.txt", "s");
  {
    const int fd = ::open((root / "Assets/huge.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
    ::close(fd);
  }
  const auto cancelled = [](const FingerprintOutcome& outcome) {
    return !outcome && outcome.error().error_number == ECANCELED && outcome.error().message == "cancelled";
  };
  {
    FingerprintPasses passes;
    passes.start(support::RootName::named(root), kScopes);
    // Whether it comes before the caller waits or while it does, the wait
    // ends with the cancellation: without it the pass reads on.
    std::thread stopper([&] { passes.stop(); });
    EXPECT_TRUE(cancelled(passes.fingerprint(support::RootName::named(root), kScopes)));
    stopper.join();
    passes.stop();  // again: nothing changes
    passes.start(support::RootName::named(root), kScopes);
    EXPECT_TRUE(cancelled(passes.fingerprint(support::RootName::named(root), kScopes)));
    EXPECT_TRUE(cancelled(passes.fingerprint(support::RootName::named(dir.path() / "missing"), kScopes)));
  }  // the cancelled pass is joined here
  std::atomic<bool> raised{true};
  EXPECT_TRUE(cancelled(remembered_project_tree_fingerprint_v1(support::RootName::named(root), kScopes, &raised)));
}

}  // namespace
}  // namespace qor::orchestrator::fingerprint_passes_test
