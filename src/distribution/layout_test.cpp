#include "distribution/layout.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "distribution/settings.h"
#include "distribution/test_support.h"

namespace qor::dist::layout_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Result<InstallLayout> open(const fs::path& root, bool create) {
  return open_layout(support::RootName::named(root), create, built_in_trust_key());
}

std::string code_of(const Result<InstallLayout>& r) { return r ? std::string("ok") : r.error(); }

TEST(OpenLayout, RootShape) {
  // Every spelling of the file-system root is a shape error, never a
  // question of ownership.
  for (const char* root : {"relative/root", "C:relative", "C:\\Programs", "/", "", "/.", "/./", "//", "/tmp/..",
                           "/tmp/../..", "/tmp/./..", "/..", "///."}) {
    EXPECT_EQ(code_of(open(root, false)), "invalid_install_root") << root;
    EXPECT_EQ(code_of(open(root, true)), "invalid_install_root") << root;
  }
  // A parent step is the kernel's to resolve: through a folder that is not
  // there it names nothing, and nothing is made for it; through one that is,
  // the root is made where the kernel says and kept exactly as passed.
  TempDir dir;
  const fs::path spelt = dir / "x/../root";
  EXPECT_FALSE(open(spelt, true));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "root"));
  fs::create_directory(dir / "x");
  const auto opened = open(spelt, true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->root, spelt);
  EXPECT_TRUE(fs::exists(dir / "root/qor-installation.json"));
}

TEST(OpenLayout, CreatesAdoptsAndRefuses) {
  TempDir dir;
  const fs::path root = dir / "a/b/root";
  const auto created = open(root, true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->root, root);
  EXPECT_EQ(created->trust_key, built_in_trust_key());
  EXPECT_EQ(testing::read_file(root / "qor-installation.json"), R"({"schemaVersion":"0.1","product":"QOR"})");
  // Reopened, with or without creation.
  EXPECT_EQ(code_of(open(root, false)), "ok");
  EXPECT_EQ(code_of(open(root, true)), "ok");

  fs::create_directories(dir / "empty");
  EXPECT_EQ(code_of(open(dir / "empty", false)), "unowned_install_root");
  EXPECT_EQ(code_of(open(dir / "empty", true)), "ok");

  testing::write_file(dir / "used/notes.txt", "mine");
  EXPECT_EQ(code_of(open(dir / "used", true)), "unowned_install_root");
  EXPECT_FALSE(fs::exists(dir / "used/qor-installation.json"));
  EXPECT_EQ(code_of(open(dir / "missing", false)), "unowned_install_root");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(OpenLayout, MarkerMustMatch) {
  TempDir dir;
  const struct {
    const char* marker;
    const char* code;
  } cases[] = {
      {R"({"schemaVersion":"0.1","product":"QOR"})", "ok"},
      {R"({"product":"QOR","schemaVersion":"0.1"})" "\n", "ok"},
      {R"({"schemaVersion":"0.1","product":"qor"})", "invalid_install_marker"},
      {R"({"schemaVersion":"0.2","product":"QOR"})", "invalid_install_marker"},
      {R"({"schemaVersion":"0.1","product":"QOR","extra":1})", "invalid_install_marker"},
      {"not json", "invalid_install_marker"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "root/qor-installation.json", c.marker);
    EXPECT_EQ(code_of(open(dir / "root", false)), c.code) << c.marker;
  }
}

TEST(OpenLayout, LinkedRootOrAncestorIsRefused) {
  TempDir dir;
  ASSERT_TRUE(open(dir / "real/inner/root", true));
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The grandparent is a link, for an installation that exists.
  EXPECT_EQ(code_of(open(dir / "linked/inner/root", false)), "install_root_is_link");
  EXPECT_EQ(code_of(open(dir / "linked/inner/new", true)), "install_root_is_link");
  EXPECT_FALSE(fs::exists(dir / "real/inner/new"));
  fs::create_directory_symlink(dir / "real/inner/root", dir / "root-link");
  EXPECT_EQ(code_of(open(dir / "root-link", false)), "install_root_is_link");
}

TEST(LockFile, SecondHolderIsKeptOut) {
  TempDir dir;
  const auto layout = open(dir / "root", true);
  ASSERT_TRUE(layout);
  {
    auto op = lock_file(*layout, kOperationLock);
    ASSERT_TRUE(op) << op.error();
    EXPECT_GE(op->name.fd(), 0);
    // Same process, second open: still excluded.
    EXPECT_EQ(lock_file(*layout, kOperationLock).error(), "installation_busy");
    // The other lock is independent.
    auto running = lock_file(*layout, kRunningLock);
    ASSERT_TRUE(running);

    // Another process is kept out as well.
    const pid_t child = ::fork();
    if (child == 0) {
      const auto r = lock_file(*layout, kOperationLock);
      ::_exit(!r && r.error() == "installation_busy" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Released with the handle; the file stays.
  EXPECT_TRUE(lock_file(*layout, kOperationLock));
  EXPECT_TRUE(fs::is_regular_file(dir / "root/operation.lock"));
}

// Whatever becomes of a held lock's name (a regular file moved over it, the
// name taken away), a second taker here or in another process meets the
// lock held on the root itself; the other lock stays free.
TEST(LockFile, WhateverBecomesOfAHeldLocksNameASecondHolderIsKeptOut) {
  const struct {
    const char* name;
    void (*act)(const fs::path& root, const fs::path& lock);
  } cases[] = {
      {"a regular file moved over the name",
       [](const fs::path& root, const fs::path& lock) {
         std::ofstream{root / "other"};
         fs::rename(root / "other", lock);
       }},
      {"the name taken away", [](const fs::path&, const fs::path& lock) { fs::remove(lock); }},
  };
  for (const auto& c : cases) {
    for (const std::string_view name : {kOperationLock, kRunningLock}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(name));
      TempDir dir;
      const auto layout = open(dir / "root", true);
      ASSERT_TRUE(layout);
      auto held = lock_file(*layout, name);
      ASSERT_TRUE(held) << held.error();
      c.act(dir / "root", dir / "root" / name);
      EXPECT_EQ(lock_file(*layout, name).error(), "installation_busy");
      const pid_t child = ::fork();
      if (child == 0) {
        const auto r = lock_file(*layout, name);
        ::_exit(!r && r.error() == "installation_busy" ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(lock_file(*layout, name == kOperationLock ? kRunningLock : kOperationLock));
      held = std::unexpected(Error("let go"));
      EXPECT_TRUE(lock_file(*layout, name)) << "free once let go";
    }
  }
}

TEST(LockFile, LinkedLockFileIsRefused) {
  TempDir dir;
  const auto layout = open(dir / "root", true);
  ASSERT_TRUE(layout);
  testing::write_file(dir / "elsewhere.lock", "");
  fs::create_symlink(dir / "elsewhere.lock", dir / "root/running.lock");
  EXPECT_EQ(lock_file(*layout, kRunningLock).error(), "release_path_is_link");
}

TEST(CheckOwnedTree, RefusesAnyLinkInsideOrOnTheWay) {
  TempDir dir;
  testing::write_file(dir / "tree/a/b/file.txt", "x");
  testing::write_file(dir / "tree/c.txt", "y");
  const auto root = *support::BeneathDir::open_root(support::RootName::named(dir.path()));
  EXPECT_TRUE(check_owned_tree(root, dir / "tree"));
  EXPECT_TRUE(check_owned_tree(root, dir / "tree/c.txt"));
  fs::create_directories(dir / "outside/inner");
  // A link on the way to the tree: the folder it points at is never looked
  // into, whatever it holds.
  fs::create_directory_symlink(dir / "outside", dir / "tree/via");
  EXPECT_EQ(check_owned_tree(root, dir / "tree/via/inner").error(), "owned_tree_is_link");
  fs::remove(dir / "tree/via");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/b/junction");
  EXPECT_EQ(check_owned_tree(root, dir / "tree").error(), "owned_tree_is_link");
  EXPECT_TRUE(fs::exists(dir / "tree/a/b/file.txt"));
  EXPECT_FALSE(check_owned_tree(root, dir / "missing").error().empty());
}

}  // namespace
}  // namespace qor::dist
