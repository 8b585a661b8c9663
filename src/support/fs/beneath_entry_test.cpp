// One entry of an open folder (entry_status, open_entry_for_reading,
// change_entry_mode), where a path leads (real_path) and a folder's free space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/fs/beneath_root.h"
#include "support/fs/free_space.h"
#include "support/fs/real_path.h"
#include "tests/support/temp_dir.h"

namespace qor::support::beneath_entry_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Gives each test a folder holding one entry of each kind that the calls must tell apart: a
// regular file, a folder, a working link, a dangling link and a FIFO. A failed ASSERT in SetUp
// keeps the test body from running, so tests may dereference top without checking it.
class BeneathEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("top/file.txt", "12345");
    fs::create_directories(dir / "top/sub");
    fs::create_symlink(dir / "top/file.txt", dir / "top/link");
    fs::create_symlink(dir / "top/gone", dir / "top/broken");
    ASSERT_EQ(::mkfifo((dir / "top/fifo").c_str(), 0600), 0);
    auto opened = BeneathDir::open_root(RootName::named(dir / "top"));
    ASSERT_TRUE(opened);
    top.emplace(std::move(*opened));
  }
  TempDir dir;
  // Optional because the folder can be opened only after SetUp has created it.
  std::optional<BeneathDir> top;
};

TEST_F(BeneathEntry, StatusOfOneEntry) {
  struct Case {
    std::string name;
    bool follow;
    int error;      // 0: found
    mode_t type;    // S_IFMT bits when found
  };
  // The link rows come in pairs: unfollowed, "broken" is found as a link, while followed it is
  // ENOENT. "sub/x", ".." and the empty name are turned down as not being plain names before any
  // system call, and 300 bytes exceed NAME_MAX (255 on Linux).
  const Case cases[] = {
      {"file.txt", false, 0, S_IFREG}, {"sub", false, 0, S_IFDIR},   {"link", false, 0, S_IFLNK},
      {"link", true, 0, S_IFREG},      {"broken", false, 0, S_IFLNK}, {"broken", true, ENOENT, 0},
      {"fifo", false, 0, S_IFIFO},     {"missing", false, ENOENT, 0}, {"sub/x", false, EINVAL, 0},
      {"..", false, EINVAL, 0},        {"", false, EINVAL, 0},        {std::string(300, 'n'), false, ENAMETOOLONG, 0},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that the 300-byte name does not flood the failure output.
    SCOPED_TRACE(c.name.substr(0, 20) + (c.follow ? " followed" : ""));
    auto st = top->entry_status(c.name, c.follow);
    if (c.error != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().error_number, c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->st_mode & S_IFMT, c.type);
  }
}

TEST_F(BeneathEntry, OpensOnlyARegularFileAndNeverBlocks) {
  struct stat st {};
  auto file = top->open_entry_for_reading("file.txt", st);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(st.st_size, 5);
  char bytes[8] = {};
  EXPECT_EQ(::read(file->get(), bytes, sizeof bytes), 5);

  // Each refusal arises at a different point. O_NOFOLLOW makes the open of the link fail with
  // ELOOP, while the FIFO and the folder do open and are rejected by the type that fstat reports.
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the test.
  const std::pair<const char*, int> refused[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"sub", EISDIR}, {"missing", ENOENT}};
  for (const auto& [name, error] : refused) {
    auto opened = top->open_entry_for_reading(name, st);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().error_number, error) << name;
  }
}

TEST_F(BeneathEntry, ModeChangesTheEntryNeverALinksTarget) {
  // Mode 0 bars an ordinary owner from opening the folder, so this shows that the mode is changed
  // by name, without opening the entry first.
  ASSERT_EQ(::chmod((dir / "top/sub").c_str(), 0), 0);
  ASSERT_TRUE(top->change_entry_mode("sub", 0700));
  EXPECT_EQ(fs::status(dir / "top/sub").permissions(), fs::perms::owner_all);

  ASSERT_EQ(::chmod((dir / "top/file.txt").c_str(), 0644), 0);
  // Only failure is asserted, not a particular errno; the check below shows that the link's target
  // kept 0644.
  EXPECT_FALSE(top->change_entry_mode("link", 0600));
  EXPECT_EQ(fs::status(dir / "top/file.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A file written with no name shows in no listing until it is linked, and
// takes only a name that nothing holds: a file, a link or a FIFO there is
// EEXIST and keeps what it was. The same linked by the descriptor itself and,
// where the kernel refuses that, through /proc.
TEST_F(BeneathEntry, AnUnnamedFileTakesOnlyAFreeName) {
  // 0 lets the kernel answer for itself, while ENOENT and EPERM are returned in place of the call,
  // which forces the route through /proc. Setting the value also resets the remembered route, so
  // each round starts as if none had been tried.
  for (const int refused : {0, ENOENT, EPERM}) {
    SCOPED_TRACE(refused);
    beneath_testing::refuse_link_by_descriptor_with(refused);
    auto made = top->create_linkable(0644);
    ASSERT_TRUE(made) << made.error().message;
    if (!*made) GTEST_SKIP() << "no unnamed files on this file system";
    ASSERT_EQ(::write((*made)->get(), "unnamed", 7), 7);
    const auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::directory_iterator(dir / "top")) out.insert(e.path().filename().string());
      return out;
    };
    const auto before = names();
    // In the forced rounds these failures do not settle the route: it is remembered only once a
    // link through /proc succeeds, which happens with "named.txt" below.
    for (const char* taken : {"file.txt", "link", "broken", "fifo", "sub"}) {
      auto linked = top->link_unnamed((*made)->get(), taken);
      ASSERT_FALSE(linked) << taken;
      EXPECT_EQ(linked.error().error_number, EEXIST) << taken;
    }
    EXPECT_EQ(names(), before);
    EXPECT_EQ(test_support::read_file(dir / "top/file.txt"), "12345");
    EXPECT_FALSE(fs::exists(dir / "top/gone"));
    for (const char* bad : {"", "..", "a/b"}) EXPECT_EQ(top->link_unnamed((*made)->get(), bad).error().error_number, EINVAL);

    auto linked = top->link_unnamed((*made)->get(), "named.txt");
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(test_support::read_file(dir / "top/named.txt"), "unnamed");
    struct stat at_name {}, held {};
    ASSERT_EQ(::stat((dir / "top/named.txt").c_str(), &at_name), 0);
    ASSERT_EQ(::fstat((*made)->get(), &held), 0);
    // The same inode number proves that the open file itself received the name, not a copy of it.
    EXPECT_EQ(at_name.st_ino, held.st_ino);
    // Frees the name for the next round, which links a new unnamed file under it.
    fs::remove(dir / "top/named.txt");
  }
  beneath_testing::refuse_link_by_descriptor_with(0);
}

TEST_F(BeneathEntry, RealPathAndFreeSpace) {
  // Compared with the canonical form because the temporary folder's own path may contain links.
  EXPECT_EQ(real_path(dir / "top/link").value(), fs::canonical(dir / "top/file.txt"));
  EXPECT_EQ(real_path(dir / "top/broken").error(), ENOENT);
  // The length of 3 keeps the embedded NUL; without it the string would end after "a" and test
  // something else.
  EXPECT_EQ(real_path(std::string("a\0b", 3)).error(), EINVAL);

  const auto space = free_space_of(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  EXPECT_FALSE(free_space_of(dir / "missing"));
}

}  // namespace
}  // namespace qor::support::beneath_entry_test
