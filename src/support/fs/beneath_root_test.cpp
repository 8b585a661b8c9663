#include "support/fs/beneath_root.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/descriptor_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::support::beneath_root_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

enum class Op { make_folders, make_new_folder, write_file, open_for_reading, open_for_writing, remove_tree, rename_to, rename_from, status };

const char* op_name(Op op) {
  switch (op) {
    case Op::make_folders: return "make_folders";
    case Op::make_new_folder: return "make_new_folder";
    case Op::write_file: return "write_file";
    case Op::open_for_reading: return "open_for_reading";
    case Op::open_for_writing: return "open_for_writing";
    case Op::remove_tree: return "remove_tree";
    case Op::rename_to: return "rename_to";
    case Op::rename_from: return "rename_from";
    case Op::status: return "status";
  }
  return "?";
}

// A root with a file, links of every kind and a FIFO in it, beside an
// outside folder that nothing done below the root may change.
struct Planted {
  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "out";
  Planted() {
    test_support::write_file(outside / "keep.txt", "outside");
    test_support::write_file(outside / "sub/deep.txt", "deep");
    test_support::write_file(root / "in/file.txt", "inside");
    fs::create_directory_symlink(outside, root / "abs");
    fs::create_directory_symlink("../../out", root / "in/rel");
    fs::create_symlink(outside / "keep.txt", root / "in/last");
    fs::create_symlink("/nonexistent-beneath-root/x", root / "in/dangle");
    ::mkfifo((root / "in/fifo").c_str(), 0600);
  }
};

// The errno of `op` on `path` below the root, 0 for success.
int run(const BeneathDir& root, Op op, const std::string& path) {
  const auto code = [](const auto& result) { return result ? 0 : result.error().error_number; };
  switch (op) {
    case Op::make_folders: return code(root.make_folders(path));
    case Op::make_new_folder: return code(root.make_new_folder(path));
    case Op::write_file: return code(root.write_file(path, "new", 0644, false));
    case Op::open_for_reading: return code(root.open_for_reading(path));
    case Op::open_for_writing: {
      auto file = root.open_for_writing(path);
      if (!file) return file.error().error_number;
      if (!file->write("new")) return -1;
      return file->close();
    }
    case Op::remove_tree: return code(root.remove_tree(path));
    case Op::rename_to: return code(root.rename("in/file.txt", path));
    case Op::rename_from: return code(root.rename(path, "in/moved"));
    case Op::status: return code(root.status(path));
  }
  return -1;
}

TEST(BeneathDir, HostilePathsNeverReachOutsideTheRoot) {
  const struct {
    const char* path;
    Op op;
    int want;
  } cases[] = {
      // A link to an outside folder as the first name on the way.
      {"abs/new.txt", Op::write_file, ELOOP},
      {"abs/keep.txt", Op::open_for_reading, ELOOP},
      {"abs/keep.txt", Op::open_for_writing, ELOOP},
      {"abs/sub", Op::remove_tree, ELOOP},
      {"abs/made/deeper", Op::make_folders, ELOOP},
      {"abs", Op::make_folders, ELOOP},
      {"abs/new", Op::make_new_folder, ELOOP},
      {"abs/moved.txt", Op::rename_to, ELOOP},
      {"abs/keep.txt", Op::rename_from, ELOOP},
      {"abs/keep.txt", Op::status, ELOOP},
      // A relative link further down.
      {"in/rel/keep.txt", Op::write_file, ELOOP},
      {"in/rel/sub/deep.txt", Op::remove_tree, ELOOP},
      {"in/rel/sub", Op::open_for_reading, ELOOP},
      {"in/rel/new", Op::make_new_folder, ELOOP},
      // A link as the last name: never followed; replaced or removed as a name.
      {"in/last", Op::open_for_reading, ELOOP},
      {"in/last", Op::open_for_writing, 0},
      {"in/last", Op::make_folders, ELOOP},
      {"in/last", Op::make_new_folder, EEXIST},
      {"in/dangle", Op::make_new_folder, EEXIST},
      {"in/fifo", Op::make_new_folder, EEXIST},
      {"in/last", Op::write_file, 0},
      {"in/last", Op::remove_tree, 0},
      {"in/rel", Op::remove_tree, 0},
      {"in/last", Op::rename_to, 0},
      // A dangling link.
      {"in/dangle/x", Op::make_folders, ELOOP},
      {"in/dangle/x", Op::write_file, ELOOP},
      {"in/dangle", Op::open_for_writing, 0},
      {"in/dangle", Op::write_file, 0},
      // Climbing out and absolute paths.
      {"../out/keep.txt", Op::write_file, EINVAL},
      {"in/../../out/keep.txt", Op::remove_tree, EINVAL},
      {"../out", Op::open_for_reading, EINVAL},
      {"/tmp", Op::make_folders, EINVAL},
      {"", Op::write_file, EINVAL},
      // A FIFO: never opened for its bytes, replaced by a write.
      {"in/fifo", Op::open_for_reading, EINVAL},
      {"in/fifo", Op::open_for_writing, 0},
      {"in/fifo", Op::write_file, 0},
      // Ordinary work below the root.
      {"in/file.txt/x", Op::make_folders, ENOTDIR},
      {"in/new/a/./b", Op::make_folders, 0},
      {"in/fresh", Op::make_new_folder, 0},
      {"in", Op::make_new_folder, EEXIST},
      {"in/file.txt", Op::make_new_folder, EEXIST},
      {"in/missing/x", Op::make_new_folder, ENOENT},
      {"in/file.txt", Op::write_file, 0},
      {"in/file.txt", Op::open_for_reading, 0},
      {"in/file.txt", Op::open_for_writing, 0},
      {"in", Op::remove_tree, 0},
      {"in/missing/x", Op::remove_tree, 0},
      {"in/missing/x", Op::status, 0},
  };
  for (const bool walk : {false, true}) {
    beneath_testing::force_component_walk(walk);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(walk ? "walk " : "openat2 ") + op_name(c.op) + " " + c.path);
      Planted planted;
      const auto before = test_support::tree_contents(planted.outside);
      auto root = BeneathDir::open_root(RootName::named(planted.root));
      ASSERT_TRUE(root);
      EXPECT_EQ(run(*root, c.op, c.path), c.want);
      EXPECT_EQ(test_support::tree_contents(planted.outside), before);
      if (c.want == 0 && (c.op == Op::write_file || c.op == Op::open_for_writing)) {
        struct stat st {};
        ASSERT_EQ(::lstat((planted.root / c.path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(test_support::read_file(planted.root / c.path), "new");
      }
    }
  }
  beneath_testing::force_component_walk(false);
}

// A store's folder is made below the open root: missing folders are
// created, a link planted in the folder's own place is refused and its target
// kept.
TEST(BeneathDir, AStoreFolderIsMadeBelowTheOpenRoot) {
  Planted planted;
  auto root = open_or_make_root(RootName::named(planted.root));
  ASSERT_TRUE(root);
  auto made = root->make_folders("new/records");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->write_file("r.json", "{}"));
  EXPECT_EQ(test_support::read_file(planted.root / "new/records/r.json"), "{}");
  auto again = root->make_folders("new/records/");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status("r.json").value().has_value());
  const auto before = test_support::tree_contents(planted.outside);
  const auto refused = root->make_folders("abs");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_link());
  // A store that asks for it refuses a link at a record's name; the link
  // and what it names stay as they were.
  fs::create_symlink(planted.outside / "keep.txt", planted.root / "new/records/linked.json");
  const auto kept = made->write_file("linked.json", "{}", BeneathWriteOptions{.refuse_link = true});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is_link());
  EXPECT_TRUE(fs::is_symlink(planted.root / "new/records/linked.json"));
  EXPECT_EQ(test_support::tree_contents(planted.outside), before);
}

// A file other names share (a hard link from outside the root) is replaced
// as a name by every way of writing it; its shared bytes never change.
TEST(BeneathDir, AFileThatSharesItsBytesWithAnOutsideNameIsReplacedNotWritten) {
  const struct {
    const char* way;
    std::function<int(const BeneathDir&)> write;
  } ways[] = {
      {"write_file", [](const BeneathDir& root) { return run(root, Op::write_file, "in/shared"); }},
      {"open_for_writing", [](const BeneathDir& root) { return run(root, Op::open_for_writing, "in/shared"); }},
      {"create_file with a given temporary name",
       [](const BeneathDir& root) {
         auto file = root.create_file("in/shared", BeneathWriteOptions{.temporary_name = ".shared.tmp"});
         if (!file) return file.error().error_number;
         if (!file->write("new")) return -1;
         return file->close();
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    Planted planted;
    ASSERT_EQ(::link((planted.outside / "keep.txt").c_str(), (planted.root / "in/shared").c_str()), 0);
    auto root = BeneathDir::open_root(RootName::named(planted.root));
    ASSERT_TRUE(root);
    EXPECT_EQ(w.write(*root), 0);
    EXPECT_EQ(test_support::read_file(planted.outside / "keep.txt"), "outside");
    EXPECT_EQ(test_support::read_file(planted.root / "in/shared"), "new");
    EXPECT_EQ(fs::hard_link_count(planted.outside / "keep.txt"), 1u);
  }
}

TEST(BeneathDir, ANewFileTakesItsNameOnlyWhenFinished) {
  Planted planted;
  auto root = BeneathDir::open_root(RootName::named(planted.root));
  ASSERT_TRUE(root);
  const auto in_before = test_support::tree_contents(planted.root / "in");
  {
    auto dropped = root->open_for_writing("in/file.txt");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_EQ(test_support::tree_contents(planted.root / "in"), in_before);

  // Never replacing: a taken name fails the finish and keeps its file.
  auto linked = root->create_file("in/file.txt", BeneathWriteOptions{.never_replace = true});
  ASSERT_TRUE(linked);
  ASSERT_TRUE(linked->write("new"));
  auto refused = linked->finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, EEXIST);
  EXPECT_EQ(test_support::tree_contents(planted.root / "in"), in_before);
  ASSERT_TRUE(root->write_file("in/fresh.txt", "new", BeneathWriteOptions{.never_replace = true}));
  EXPECT_EQ(test_support::read_file(planted.root / "in/fresh.txt"), "new");
}

// A given temporary name is created exclusively: a link, a FIFO or a file
// left under it refuses the write at once and stays as it is, or, where the
// caller asks, is removed as a name first; the outside file keeps its bytes
// either way and the target becomes a regular file only by the rename.
TEST(BeneathDir, AGivenTemporaryNameThatIsTakenIsNeverOpened) {
  for (const bool remove_leftover : {false, true}) {
    for (const char* planted_kind : {"link", "fifo", "file"}) {
      SCOPED_TRACE(std::string(planted_kind) + (remove_leftover ? " removed" : " kept"));
      Planted planted;
      const fs::path temp = planted.root / "in/.file.tmp";
      if (std::string_view(planted_kind) == "link") fs::create_symlink(planted.outside / "keep.txt", temp);
      else if (std::string_view(planted_kind) == "fifo") ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
      else test_support::write_file(temp, "left by a crash");
      const auto before = test_support::tree_contents(planted.dir.path());
      const auto outside_before = test_support::tree_contents(planted.outside);
      auto root = BeneathDir::open_root(RootName::named(planted.root));
      ASSERT_TRUE(root);
      auto written = root->write_file(
          "in/file.txt", "new", BeneathWriteOptions{.temporary_name = ".file.tmp", .remove_leftover = remove_leftover});
      EXPECT_EQ(test_support::tree_contents(planted.outside), outside_before);
      if (!remove_leftover) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error_number, EEXIST);
        EXPECT_EQ(test_support::tree_contents(planted.dir.path()), before);
        continue;
      }
      ASSERT_TRUE(written) << written.error().message;
      struct stat st {};
      ASSERT_EQ(::lstat((planted.root / "in/file.txt").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(test_support::read_file(planted.root / "in/file.txt"), "new");
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    }
  }
}

// Listings of one shared folder object from two threads: each sees the whole
// folder, since neither reads through the other's offset.
TEST(BeneathDir, ListingsFromTwoThreadsAreEachWhole) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "entry-with-a-long-name-" + std::to_string(i);
    names.insert(name);
    test_support::write_file(dir / name, "");
  }
  auto root = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(root);
  std::atomic<int> wrong{0};
  const auto lister = [&] {
    for (int round = 0; round < 200; ++round) {
      auto listed = root->list();
      std::set<std::string> seen;
      if (listed)
        for (const BeneathEntry& e : *listed) seen.insert(e.name);
      if (!listed || seen != names) ++wrong;
    }
  };
  std::thread a(lister), b(lister);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A listing takes at most its bound of entries, and past it none: the
// caller never takes part of a folder for the whole.
TEST(BeneathDir, AListingPastItsBoundIsRefusedWhole) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) test_support::write_file(dir / name, "");
  auto root = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(root);
  auto whole = root->list(3);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 3u);
  auto over = root->list(2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error_number, EFBIG);
}

// A unique folder comes back open and empty at the name it reports, each
// call under a name of its own; a prefix that is not one name is refused.
TEST(BeneathDir, AUniqueFolderIsMadeFreshAndOpen) {
  TempDir dir;
  auto root = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(root);
  auto first = root->make_unique_folder(".scratch-");
  auto second = root->make_unique_folder(".scratch-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->name, second->name);
  EXPECT_TRUE(first->name.starts_with(".scratch-"));
  EXPECT_EQ(first->name.size(), std::string_view(".scratch-").size() + 6);
  ASSERT_TRUE(first->folder.list() && first->folder.list()->empty());
  ASSERT_TRUE(first->folder.write_file("mark", "m"));
  EXPECT_EQ(test_support::read_file(dir / first->name / "mark"), "m");
  EXPECT_EQ(fs::status(dir / second->name).permissions() & fs::perms::all, fs::perms::owner_all);
  auto bad = root->make_unique_folder("a/b-");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_number, EINVAL);
}

// Where openat2 cannot be had, because the kernel lacks it or a sandbox
// refuses it, the name-by-name walk does the work with the same refusals.
TEST(BeneathDir, AnOpenat2ThatIsRefusedFallsBackToTheWalk) {
  for (const int answer : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(answer));
    beneath_testing::refuse_openat2_with(answer);
    Planted planted;
    const auto before = test_support::tree_contents(planted.outside);
    auto root = BeneathDir::open_root(RootName::named(planted.root));
    ASSERT_TRUE(root);
    EXPECT_EQ(run(*root, Op::make_folders, "in/a/b"), 0);
    EXPECT_EQ(run(*root, Op::write_file, "in/a/b/doc.json"), 0);
    EXPECT_EQ(run(*root, Op::write_file, "in/rel/keep.txt"), ELOOP);
    EXPECT_EQ(run(*root, Op::open_for_reading, "abs/keep.txt"), ELOOP);
    EXPECT_EQ(test_support::read_file(planted.root / "in/a/b/doc.json"), "new");
    EXPECT_EQ(test_support::tree_contents(planted.outside), before);
  }
  beneath_testing::refuse_openat2_with(0);
}

// Names of every length the system allows are written, replaced and
// renamed: the temporary sibling of a 255-byte name must not be longer.
TEST(BeneathDir, NamesOfTheLongestLengthAreWritten) {
  TempDir dir;
  fs::create_directories(dir / "root/Assets");
  auto root = BeneathDir::open_root(RootName::named(dir / "root"));
  ASSERT_TRUE(root);
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe6\x9d\xb1";  // 80 three-byte characters
  for (const std::string& name : {std::string(255, 'n'), cjk + ".mat", std::string(251, 'x') + ".mat"}) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    const std::string relative = "Assets/" + name;
    ASSERT_TRUE(root->write_file(relative, "first", 0644, false));
    ASSERT_TRUE(root->write_file(relative, "second", 0644, false));
    auto file = root->open_for_writing(relative);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("third"));
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(test_support::read_file(dir / "root" / relative), "third");
  }
  EXPECT_EQ(test_support::tree_contents(dir / "root/Assets").size(), 3u);
}

// A tree nested deeper than a path the kernel takes in one call (PATH_MAX)
// and than the descriptors a process may hold is made, written, read,
// listed and removed below its root, with either way of resolving names; a
// link deep on the way is still refused.
TEST(BeneathDir, ATreeNestedPastPathMaxAndTheDescriptorLimitIsReached) {
  const test_support::SoftDescriptorLimit limit(64);
  ASSERT_TRUE(limit.ok());
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "name-by-name walk" : "openat2");
    beneath_testing::force_component_walk(walk);
    TempDir dir;
    fs::create_directory(dir / "root");
    auto root = BeneathDir::open_root(RootName::named(dir / "root"));
    ASSERT_TRUE(root);
    // Removed below the open root however the test ends: a removal by path
    // (the folder's own) cannot reach this deep.
    struct RemoveTree {
      const BeneathDir& root;
      ~RemoveTree() { (void)root.remove_tree("tree"); }
    } remove_tree{*root};
    std::string deep = "tree", halfway;
    for (int i = 0; i < 300; ++i) {
      deep += "/" + std::string(40, static_cast<char>('a' + i % 26));
      if (i == 149) halfway = deep;
    }
    ASSERT_GT(deep.size(), std::size_t{PATH_MAX} * 3);
    ASSERT_TRUE(root->make_folders(deep)) << root->make_folders(deep).error().message;
    ASSERT_TRUE(root->write_file(deep + "/doc.json", "deep", 0644, true));
    auto read = root->open_for_reading(deep + "/doc.json");
    ASSERT_TRUE(read) << read.error().message;
    char bytes[8] = {};
    EXPECT_EQ(::read(read->get(), bytes, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes), "deep");
    auto bottom = root->open_folder(deep);
    ASSERT_TRUE(bottom);
    EXPECT_EQ(bottom->list()->size(), 1u);
    ASSERT_GT(halfway.size(), std::size_t{PATH_MAX});
    fs::path outside = dir / "out";
    fs::create_directory(outside);
    ASSERT_EQ(::symlinkat(outside.c_str(), root->open_folder(halfway)->fd(), "link"), 0);
    EXPECT_EQ(root->open_folder(halfway + "/link").error().error_number, ELOOP);
    EXPECT_EQ(run(*root, Op::write_file, halfway + "/link/x.txt"), ELOOP);
    EXPECT_TRUE(fs::is_empty(outside));
    ASSERT_TRUE(root->remove_tree("tree")) << root->remove_tree("tree").error().message;
    EXPECT_TRUE(fs::is_empty(dir / "root"));
  }
  beneath_testing::force_component_walk(false);
}

// A folder on the way that may be searched but not listed is passed, as a
// path lookup passes it; only the folder acted in must be readable. Root is
// not held to permissions, so as root the check runs in a child that has
// given its privileges up.
TEST(BeneathDir, AFolderOnTheWayNeedsOnlySearchPermission) {
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "name-by-name walk" : "openat2");
    TempDir dir;
    test_support::write_file(dir / "root/hidden/shown/old.txt", "old");
    const uid_t nobody = 65534;
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
      for (const char* p : {"", "/root", "/root/hidden", "/root/hidden/shown", "/root/hidden/shown/old.txt"})
        ASSERT_EQ(::chown((dir.path().string() + p).c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod((dir / "root/hidden").c_str(), 0311), 0);  // search and write, no read
    const auto attempt = [&]() -> int {
      beneath_testing::force_component_walk(walk);
      auto root = BeneathDir::open_root(RootName::named(dir / "root"));
      if (!root) return 10;
      if (!root->write_file("hidden/shown/new.txt", "new", 0644, false)) return 11;
      if (!root->make_folders("hidden/shown/a/b")) return 12;
      if (!root->open_for_reading("hidden/shown/old.txt")) return 13;
      if (!root->open_folder("hidden/shown")) return 14;
      return 0;
    };
    int outcome = 0;
    if (as_root) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(9);
        ::_exit(attempt());
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      outcome = WEXITSTATUS(status);
    } else {
      outcome = attempt();
    }
    beneath_testing::force_component_walk(false);
    ::chmod((dir / "root/hidden").c_str(), 0755);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(test_support::read_file(dir / "root/hidden/shown/new.txt"), "new");
  }
}

TEST(RelativeBelow, NamesAPathBelowTheRootByItsNamesAlone) {
  const struct {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/p/root", "/p/root/.qor/bridge/x.json", ".qor/bridge/x.json"},
      {"/p/root/", "/p/root/Assets", "Assets"},
      {"/p/root", "/p/root", ""},
      {"/p/root", "/p/rootless/x", std::nullopt},
      {"/p/root", "/p/root/../x", std::nullopt},
      {"/p/root", "/q/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(relative_below(c.root, c.path), c.want);
  }
}

// A stored path inside a tree is opened from the tree's root: a link on
// the way is refused, and a path that does not lie below it is no path of
// the tree.
TEST(BeneathDir, APathInsideTheTreeIsOpenedBelowItsRoot) {
  Planted p;
  auto root = BeneathDir::open_root(RootName::named(p.root));
  ASSERT_TRUE(root) << root.error().message;
  const struct {
    fs::path inside;
    int want;
  } cases[] = {
      {p.root / "in", 0},
      {p.root / "abs", ELOOP},
      {p.root / "in/rel/sub", ELOOP},
      {p.outside / "sub", EINVAL},
      {p.root / "in/../../out", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inside.string());
    auto opened = root->open_below(c.inside);
    EXPECT_EQ(opened ? 0 : opened.error().error_number, c.want);
  }
  EXPECT_EQ(root->below(p.root / "in/file.txt"), std::string("in/file.txt"));
}

// A lock file is opened where it is, never through what is not one: a
// link, a FIFO, a folder are refused as such, a file with another name is
// opened (its caller only locks it), and a missing one is made. The folder
// opened afresh has a description of its own, so an flock of it excludes
// an flock of the first.
TEST(BeneathDir, LockFilesAreOpenedOnlyWhereTheyAreRegularFiles) {
  Planted p;
  const auto before = test_support::tree_contents(p.outside);
  auto in = BeneathDir::open_root(RootName::named(p.root / "in"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->open_lock_file("last").error().error_number, ELOOP);
  EXPECT_EQ(in->open_lock_file("fifo").error().error_number, EINVAL);
  EXPECT_EQ(in->open_lock_file("rel").error().error_number, ELOOP);
  EXPECT_EQ(in->open_lock_file("../x").error().error_number, EINVAL);
  fs::create_directory(p.root / "in/folder");
  EXPECT_EQ(in->open_lock_file("folder").error().error_number, EISDIR);
  fs::create_hard_link(p.root / "in/file.txt", p.root / "in/shared");
  auto shared = in->open_lock_file("shared");
  ASSERT_TRUE(shared) << shared.error().message;
  auto made = in->open_lock_file("new.lock", 0600);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(fs::file_size(p.root / "in/new.lock"), 0u);
  EXPECT_EQ(test_support::read_file(p.root / "in/shared"), "inside");
  EXPECT_EQ(test_support::tree_contents(p.outside), before);

  auto again = in->reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(::flock(in->fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(::flock(again->fd(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace qor::support::beneath_root_test
