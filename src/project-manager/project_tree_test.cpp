#include "project-manager/project_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "tests/support/temp_dir.h"

namespace qor::pm::project_tree_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The trees named by the test's paths, opened as a caller opens them: the
// source as it stands, the target made with its parents.
TreeCopied copy_tree_at(const fs::path& from, const fs::path& to, std::vector<std::string>& top,
                        const TreeCopyStop& stop = {}) {
  auto source = open_copy_source(support::RootName::named(from));
  if (!source) return std::unexpected(source.error());
  auto target = support::open_or_make_root(support::RootName::named(to));
  if (!target) return std::unexpected(target.error().message);
  return copy_project_tree(*source, *target, top, stop);
}

std::expected<void, std::string> copy_template_at(const fs::path& from, const fs::path& to) {
  auto source = open_copy_source(support::RootName::named(from));
  if (!source) return std::unexpected(source.error());
  auto target = support::open_or_make_root(support::RootName::named(to));
  if (!target) return std::unexpected(target.error().message);
  return copy_template_tree(*source, *target);
}

// Both copies, run the same way: the import copy (whose top-level names are
// dropped here) and the template copy.
struct Copier {
  const char* name;
  std::function<std::expected<void, std::string>(const fs::path&, const fs::path&)> run;
};
const Copier kCopiers[] = {
    {"import", [](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
       std::vector<std::string> top;
       auto copied = copy_tree_at(from, to, top);
       if (!copied) return std::unexpected(copied.error());
       return {};
     }},
    {"template", [](const fs::path& from, const fs::path& to) { return copy_template_at(from, to); }},
};

TEST(ProjectTree, NamesThatAreNoUtf8StayApartAsTheirOwnBytes) {
  for (const Copier& copier : kCopiers) {
    test_support::TempDir dir;
    write_file(dir / "src/Assets/\xfe.txt", "first");
    write_file(dir / "src/Assets/\xff.txt", "second");
    write_file(dir / "src/\xfe", "top");
    ASSERT_TRUE(copier.run(dir / "src", dir / "out").has_value()) << copier.name;
    EXPECT_EQ(read_file(dir / "out/Assets/\xfe.txt"), "first") << copier.name;
    EXPECT_EQ(read_file(dir / "out/Assets/\xff.txt"), "second") << copier.name;
    EXPECT_EQ(read_file(dir / "out/\xfe"), "top") << copier.name;
    EXPECT_FALSE(fs::exists(dir / "out/Assets/\xef\xbf\xbd.txt")) << copier.name;
  }
  // The receipt's names are text: the two names show alike there, but the
  // files on disk are two.
  test_support::TempDir dir;
  write_file(dir / "src/\xfe.txt", "a");
  write_file(dir / "src/\xff.txt", "b");
  std::vector<std::string> top;
  auto copied = copy_tree_at(dir / "src", dir / "out", top);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(**copied, 2u);
  EXPECT_EQ(top, (std::vector<std::string>{"\xef\xbf\xbd.txt", "\xef\xbf\xbd.txt"}));
}

// A FIFO in the source has no writer: a blocking open would wait for ever.
// The copy must refuse it at once; should it hang, the test opens a writer
// so the copy can end, and fails.
TEST(ProjectTree, AFifoInTheSourceIsRefusedWithoutBlocking) {
  for (const Copier& copier : kCopiers) {
    test_support::TempDir dir;
    write_file(dir / "src/Assets/a.txt", "a");
    const fs::path fifo = dir / "src/Assets/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return copier.run(dir / "src", dir / "out"); });
    if (pending.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      if (writer >= 0) close(writer);
      (void)pending.get();
      FAIL() << copier.name << ": the copy blocked on the FIFO";
    }
    auto copied = pending.get();
    ASSERT_FALSE(copied.has_value()) << copier.name;
    EXPECT_NE(copied.error().find("pipe: not a regular file"), std::string::npos) << copied.error();
  }
}

// Whatever another writer put into the target before the copy got there is
// never followed or written through: a link to a folder outside, a link to
// a file outside, a hard link to a file outside.
TEST(ProjectTree, EntriesPlantedInTheTargetAreNeverWrittenThrough) {
  struct Planted {
    const char* name;
    std::function<void(const fs::path& target, const fs::path& outside)> plant;
  } cases[] = {
      {"link to a folder", [](const fs::path& t, const fs::path& o) { fs::create_directory_symlink(o, t / "Assets"); }},
      {"link to a file", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o / "a.txt", t / "top.txt"); }},
      {"hard link", [](const fs::path& t, const fs::path& o) { fs::create_hard_link(o / "a.txt", t / "top.txt"); }},
  };
  for (const Copier& copier : kCopiers) {
    for (const Planted& c : cases) {
      test_support::TempDir dir;
      write_file(dir / "src/Assets/a.txt", "copied");
      write_file(dir / "src/top.txt", "copied");
      write_file(dir / "outside/a.txt", "kept");
      fs::create_directories(dir / "out");
      c.plant(dir / "out", dir / "outside");
      auto copied = copier.run(dir / "src", dir / "out");
      EXPECT_FALSE(copied.has_value()) << copier.name << ", " << c.name;
      EXPECT_EQ(read_file(dir / "outside/a.txt"), "kept") << copier.name << ", " << c.name;
    }
  }
}

TEST(ProjectTree, ImportCopyEndsWhereItsStopPollSaysSo) {
  test_support::TempDir dir;
  write_file(dir / "src/Assets/a.txt", "a");
  write_file(dir / "src/Assets/b.txt", "b");
  write_file(dir / "src/ProjectSettings/x.txt", "x");
  struct Case {
    int answers_no;  // the poll says stop after this many questions
    bool stopped;
  } cases[] = {{0, true}, {1, true}, {1000, false}};
  for (const Case& c : cases) {
    const fs::path out = dir / ("out" + std::to_string(c.answers_no));
    int asked = 0;
    std::vector<std::string> top;
    auto copied = copy_tree_at(dir / "src", out, top, [&] { return asked++ >= c.answers_no; });
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(!copied->has_value(), c.stopped) << c.answers_no;
    if (c.stopped) {
      EXPECT_LT(top.size(), 2u) << c.answers_no;
      EXPECT_FALSE(fs::exists(out / "ProjectSettings/x.txt") && fs::exists(out / "Assets/b.txt")) << c.answers_no;
    } else {
      EXPECT_EQ(**copied, 3u);
    }
  }
}

}  // namespace
}  // namespace qor::pm::project_tree_test
