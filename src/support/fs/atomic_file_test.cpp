/*
 * Exercises whole-file replacement, exclusive creation and linking under a new name against real
 * files in a fresh temporary folder for each test. Outcomes are judged on disk as well as by the
 * returned error: content is read back, and names_in compares the complete folder listing, so a
 * leftover temporary file fails a test just as wrong bytes do. Failures are provoked with real
 * obstacles, such as a folder in the target's place, a file size limit or a symbolic link, and the
 * errno that comes back is compared.
 */
#include "support/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/open_root.h"
#include "tests/support/temp_dir.h"

namespace qor::support::atomic_file_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::opened_root;

// The target's folder opened as the root, as callers that name a folder do.
std::expected<void, AtomicWriteError> write_at(const fs::path& target, std::string_view bytes,
                                               const AtomicWriteOptions& options = {}) {
  // The relative name is a single component here, so the root is also the folder that receives the
  // temporary file and the rename.
  return write_file_atomic(opened_root(target.parent_path()), target.filename().string(), bytes, options);
}

// Hidden names are included, since directory_iterator leaves out just "." and "..". A temporary
// file starting with a dot would therefore show up in the set.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingOnlyTheTarget) {
  test_support::TempDir dir;
  const auto target = dir / "active.json";
  ASSERT_TRUE(write_at(target, "{\"v\":1}"));
  EXPECT_EQ(test_support::read_file(target), "{\"v\":1}");
  // The explicit length of 2 matters: the literal starts with a NUL byte, so a view built from the
  // bare pointer would be empty and the test would not cover binary content.
  ASSERT_TRUE(write_at(target, std::string_view("\0\xff", 2)));
  EXPECT_EQ(test_support::read_file(target), std::string("\0\xff", 2));
  ASSERT_TRUE(write_at(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"active.json"});
  // umask can be read only by setting it, so the mask is cleared and put back at once. The
  // expected mode then follows whatever the environment uses: 0640 stays 0640 under 022 but
  // becomes 0600 under 077.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(write_at(target, "", {.mode = 0640}));
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions() & fs::perms::all),
            0640 & ~mask);
}

TEST(WriteFileAtomic, CreateOnlyNeverReplacesWhateverHoldsTheName) {
  test_support::TempDir dir;
  const auto target = dir / "doc.pdf";
  ASSERT_TRUE(write_at(target, "first", {.create_only = true}));
  EXPECT_EQ(test_support::read_file(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.pdf"});

  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The dangling link is the subtle case: an existence test that follows links would report that
  // name as free, yet the entry itself holds it.
  for (const auto& taken : {target, dir / "folder", dir / "dangling"}) {
    const auto r = write_at(taken, "second", {.create_only = true});
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(r.error().kind, AtomicWriteError::Kind::target_exists) << taken;
    EXPECT_EQ(r.error().error_number, EEXIST);
  }
  EXPECT_EQ(test_support::read_file(target), "first");
  // Still absent, so nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.pdf", "folder", "dangling"}));
}

TEST(WriteFileAtomic, FailedRenameKeepsOldTargetAndRemovesTemporary) {
  test_support::TempDir dir;
  // A non-empty folder in the target's place cannot be replaced by a file.
  const auto target = dir / "state";
  fs::create_directory(target);
  dir.write("state/inner", "old");
  const auto r = write_at(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AtomicWriteError::Kind::io);
  // rename(2) answers EISDIR when a file is moved onto a folder. The failure thus comes at the
  // last step, after the temporary file was written, which makes the listing below a real check of
  // the cleanup.
  EXPECT_EQ(r.error().error_number, EISDIR);
  EXPECT_TRUE(r.error().message.starts_with("rename " + target.string() + ": ")) << r.error().message;
  EXPECT_EQ(test_support::read_file(target / "inner"), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state"});
}

TEST(WriteFileAtomic, FailedWriteKeepsOldTargetAndRemovesTemporary) {
  test_support::TempDir dir;
  const auto target = dir.write("doc.json", "old document");
  // A child process with a file size limit: the write fails part way with EFBIG.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit applies to the whole process and an unprivileged process cannot raise a lowered hard
  // limit again, so it is set in a child. SIGXFSZ is ignored there because its default action
  // would kill the child before write could return EFBIG.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Of the 100,000 bytes at most 4,096 fit, so the failure leaves a partly written temporary
    // file to remove.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the verdict to the parent: 0 for the expected EFBIG from write, 1 when
    // the write succeeded, 2 for another error. _exit skips destructors, so the child's copy of
    // dir does not clean up the folder that the parent still inspects.
    const auto r = write_at(target, std::string(100'000, 'x'));
    ::_exit(r ? 1 : r.error().error_number == EFBIG && r.error().message.starts_with("write ") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test_support::read_file(target), "old document");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
}

TEST(WriteFileAtomic, MissingFolderIsAnErrorWithErrnoText) {
  test_support::TempDir dir;
  // The root itself exists and only the folder below it is missing, so the error comes from
  // write_file_atomic and not from opening the root.
  const auto r = write_file_atomic(opened_root(dir.path()), "no-such-folder/a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_number, ENOENT);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomic, SymbolicLinkTarget) {
  test_support::TempDir dir;
  const auto real = dir.write("real.json", "real");
  const auto link = dir / "link.json";
  fs::create_symlink(real, link);

  const auto refused = write_at(link, "new", {.refuse_symlink_target = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AtomicWriteError::Kind::target_is_link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_support::read_file(real), "real");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link.json", "real.json"}));

  // A dangling link is still a link.
  const auto dangling = dir / "dangling.json";
  fs::create_symlink(dir / "nowhere", dangling);
  EXPECT_FALSE(write_at(dangling, "x", {.refuse_symlink_target = true}));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Without the option the link itself is replaced; what it pointed to is not written.
  ASSERT_TRUE(write_at(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test_support::read_file(link), "new");
  EXPECT_EQ(test_support::read_file(real), "real");
}

// Each document is 50,000 copies of one letter, so a truncated, empty or blended read equals none
// of the four. The flag also records failed writes, which means a true value can stand for either
// problem.
TEST(WriteFileAtomic, ConcurrentWritersNeverShowAMixedFile) {
  test_support::TempDir dir;
  const auto target = dir / "shared.json";
  std::vector<std::string> documents;
  for (char c : std::string("abcd")) documents.push_back(std::string(50'000, c));
  // The target must exist before the reader starts, otherwise an early read could find no file and
  // count as mixed.
  ASSERT_TRUE(write_at(target, documents[0]));
  std::atomic<bool> mixed{false};
  // Must equal the number of documents: with a higher count the reading loop would never end, with
  // a lower one it would stop while writers are still running.
  std::atomic<int> writers_left{4};
  std::vector<std::thread> threads;
  for (const auto& doc : documents) {
    threads.emplace_back([&, doc] {
      for (int i = 0; i < 20; ++i) {
        if (!write_at(target, doc)) mixed = true;
      }
      --writers_left;
    });
  }
  while (writers_left > 0) {
    const std::string seen = test_support::read_file(target);
    if (std::find(documents.begin(), documents.end(), seen) == documents.end()) mixed = true;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(mixed);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared.json"});
}

TEST(NewFile, NeverOpensAnExistingNameOrALink) {
  TempDir dir;
  test_support::write_file(dir / "taken", "old");
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  // Both names give EEXIST because exclusive creation looks at the entry itself, whether or not a
  // link there leads anywhere.
  for (const char* name : {"taken", "dangling"}) {
    auto f = NewFile::create(opened_root(dir.path()), name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().error_number, EEXIST) << name;
  }
  EXPECT_EQ(test_support::read_file(dir / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // A link on the way below the folder is never followed.
  TempDir outside;
  fs::create_directory_symlink(outside.path(), dir / "via");
  auto through = NewFile::create(opened_root(dir.path()), "via/fresh");
  ASSERT_FALSE(through);
  // ELOOP, unlike the EEXIST above, shows that the link was met as a folder on the way and not as
  // the final name.
  EXPECT_EQ(through.error().error_number, ELOOP);
  EXPECT_FALSE(fs::exists(outside / "fresh"));

  auto f = NewFile::create(opened_root(dir.path()), "fresh");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("abc"));
  // The second write continues where the first ended, giving 3 + 100,000 = 100,003 bytes.
  ASSERT_TRUE(f->write(std::string(100000, 'x')));
  ASSERT_TRUE(f->sync_and_close());
  EXPECT_EQ(f->fd(), -1);
  // A write after closing must report an error; the size check below confirms that "late" added
  // nothing.
  EXPECT_FALSE(f->write("late"));
  EXPECT_EQ(fs::file_size(dir / "fresh"), 100003u);
}

TEST(LinkNewName, PlacesWithoutEverReplacing) {
  TempDir dir;
  test_support::write_file(dir / "partial", "new bytes");
  test_support::write_file(dir / "final", "kept");
  auto refused = link_new_name(opened_root(dir.path()), "partial", "final");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, EEXIST);
  EXPECT_EQ(test_support::read_file(dir / "final"), "kept");

  TempDir outside;
  fs::create_directory_symlink(outside.path(), dir / "via");
  auto escaped = link_new_name(opened_root(dir.path()), "partial", "via/placed");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().error_number, ELOOP);
  EXPECT_FALSE(fs::exists(outside / "placed"));

  fs::create_directory(dir / "sub");
  ASSERT_TRUE(link_new_name(opened_root(dir.path()), "partial", "sub/placed"));
  EXPECT_EQ(test_support::read_file(dir / "sub" / "placed"), "new bytes");
  // The source keeps its name after each link, so it can be placed a second time. Removing it
  // afterwards drops one name only, and the bytes stay reachable through the others.
  ASSERT_TRUE(link_new_name(opened_root(dir.path()), "partial", "placed"));
  fs::remove(dir / "partial");
  EXPECT_EQ(test_support::read_file(dir / "placed"), "new bytes");
}

}  // namespace
}  // namespace qor::support
