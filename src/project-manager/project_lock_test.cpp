// The project lock between descriptors and processes: who is named when the
// lock is refused, stale and orphaned documents, and what release and a
// dropped guard leave behind.
#include "project-manager/project_lock.h"

#include <gtest/gtest.h>

#include "project-manager/project_lock_test_util.h"
#include "project-manager/project_state_test_util.h"
#include "tests/support/hostile_files.h"

namespace qor::pm::project_lock_test {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

constexpr std::string_view kHeldByI1 = "project mutation lock held by instance i-1 (pid 42)";
constexpr std::string_view kHeldByUnknown = "project mutation lock held by another instance";

std::string refusal(const fs::path& project) {
  auto second = acquire_project_lock(support::RootName::named(project), LockHolder{"project-ops", "default", 7, "import-copy-2", "t"});
  return second ? std::string("acquired") : second.error().text();
}

TEST(ProjectLock, SecondAcquireIsRefusedInThisProcessAndAnother) {
  TempProject dir;
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), dir.qor("project.lock"));

  auto second = acquire_project_lock(dir.root(), LockHolder{"project-ops", "default", 7, "import-copy-2", "t"});
  ASSERT_FALSE(second);
  const auto* held_by = std::get_if<ProjectLockError::HeldBy>(&second.error().value);
  ASSERT_NE(held_by, nullptr) << second.error().text();
  EXPECT_EQ(held_by->holder, testing::provider_holder());
  EXPECT_EQ(second.error().text(), kHeldByI1);
  // The refused party changed nothing.
  EXPECT_EQ(testing::read_file(dir.qor("project.lock")), testing::kLockText);

  EXPECT_EQ(testing::in_child([&] { return refusal(dir.project()) == kHeldByI1 ? 0 : 1; }), 0);
}

TEST(ProjectLock, WhatTheHolderDocumentSays) {
  TempProject dir;
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(lock);
  const std::string with_extra = std::string(testing::kLockText).insert(2, "  \"host\": \"pc\",\n");
  const struct {
    std::string document;
    std::string_view text;
  } cases[] = {
      {R"({"lockVersion":2,"holder":{"channel":"provider","profile":"default","pid":42,"instanceId":"i-1","acquiredAt":"t"}})",
       kHeldByUnknown},
      {"not json", kHeldByUnknown},
      {"", kHeldByUnknown},  // the holder between emptying the file and writing
      {std::string(testing::kLockText.substr(0, 40)), kHeldByUnknown},
      {with_extra, kHeldByI1},
  };
  for (const auto& c : cases) {
    // Rewritten through another descriptor: the held byte lies past the document.
    testing::write_file(dir.qor("project.lock"), c.document);
    EXPECT_EQ(refusal(dir.project()), c.text) << c.document;
  }
}

TEST(ProjectLock, StaleDocumentIsTakenOver) {
  TempProject dir;
  testing::write_file(dir.qor("project.lock"),
                      R"({"lockVersion":1,"holder":{"channel":"provider","profile":"default","pid":9,)"
                      R"("instanceId":"gone","acquiredAt":"t","extra":"a long tail that outlasts the new document"}})");
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(testing::read_file(dir.qor("project.lock")), testing::kLockText);
}

TEST(ProjectLock, HolderKilledLeavesAStaleDocument) {
  TempProject dir;
  auto holder = testing::lock_in_another_process(dir.project(), testing::provider_holder());
  EXPECT_EQ(holder.reported(), true);
  EXPECT_EQ(refusal(dir.project()), kHeldByI1);

  holder.end();
  EXPECT_EQ(testing::read_file(dir.qor("project.lock")), testing::kLockText);  // left behind
  auto lock = acquire_project_lock(dir.root(), LockHolder{"project-ops", "default", 7, "import-copy-2", "t"});
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_NE(testing::read_file(dir.qor("project.lock")).find("import-copy-2"), std::string::npos);
}

TEST(ProjectLock, ReleaseAndDropEmptyTheFile) {
  TempProject dir;
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(lock);
  ProjectLock held = std::move(*lock);
  EXPECT_FALSE(lock->held());  // moved from: owns nothing
  EXPECT_TRUE(release_project_lock(std::move(held)));
  EXPECT_TRUE(fs::exists(dir.qor("project.lock")));
  EXPECT_EQ(fs::file_size(dir.qor("project.lock")), 0u);
  EXPECT_TRUE(release_project_lock(std::move(held)));  // a second release does nothing

  {
    auto dropped = acquire_project_lock(dir.root(), testing::provider_holder());
    ASSERT_TRUE(dropped) << dropped.error().text();
    EXPECT_GT(fs::file_size(dir.qor("project.lock")), 0u);
  }
  EXPECT_EQ(fs::file_size(dir.qor("project.lock")), 0u);
  // The byte is free for another process too.
  EXPECT_EQ(testing::in_child([&] {
              return acquire_project_lock(dir.root(), testing::provider_holder()) ? 0 : 1;
            }),
            0);
}

TEST(ProjectLock, FolderFailuresAreIoErrors) {
  TempProject dir;
  testing::write_file(dir.project(), "a file where the project should be");
  auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_FALSE(lock);
  ASSERT_TRUE(std::holds_alternative<ProjectLockError::Io>(lock.error().value));
  EXPECT_EQ(lock.error().text(), "project lock io error: Not a directory (os error 20)");
}

// What another program left at ".qor/project.lock" (a FIFO, a link, a hard
// link to a user's file) is never opened for the document nor written
// through: it loses the name to a fresh file, the lock is taken all the
// same, and what it led to keeps its bytes, also after the release.
TEST(ProjectLock, AStrangerInTheLockFilesPlaceIsReplacedNeverWritten) {
  auto cases = test_support::hostile_cases();
  cases.push_back({"a hard link to a user's file", test_support::HostileFile::oversized});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    const bool hard_link = std::string_view(c.name) == "a hard link to a user's file";
    const fs::path users = dir.project().parent_path() / "users-notes.txt";
    if (hard_link) {
      testing::write_file(users, std::string(600, 'n'));
      fs::create_directories(dir.qor(""));
      fs::create_hard_link(users, dir.qor("project.lock"));
    } else {
      test_support::plant_hostile_file(dir.qor("project.lock"), c.kind, "precious", 70000, 'x');
    }
    {
      auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
      ASSERT_TRUE(lock) << lock.error().text();
      EXPECT_EQ(testing::read_file(dir.qor("project.lock")), testing::kLockText);
      EXPECT_EQ(refusal(dir.project()), kHeldByI1);
    }
    EXPECT_EQ(fs::file_size(dir.qor("project.lock")), 0u);
    if (hard_link) {
      EXPECT_EQ(testing::read_file(users), std::string(600, 'n'));
    }
    if (c.kind == test_support::HostileFile::link_to_file) {
      EXPECT_EQ(testing::read_file(dir.qor("project.lock.target")), "precious");
    }
  }
}

// The lock's own file gaining a second name while it is held (a hard link
// made to it) is not emptied through that name at the release, and the next
// acquire takes a file of its own.
TEST(ProjectLock, ALinkMadeToAHeldLockFileIsNotWrittenAtRelease) {
  TempProject dir;
  const fs::path other = dir.project().parent_path() / "other-name";
  {
    auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
    ASSERT_TRUE(lock) << lock.error().text();
    fs::create_hard_link(dir.qor("project.lock"), other);
  }
  EXPECT_EQ(testing::read_file(other), testing::kLockText);
  auto again = acquire_project_lock(dir.root(), testing::provider_holder());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(fs::hard_link_count(dir.qor("project.lock")), 1u);
  EXPECT_EQ(testing::read_file(other), testing::kLockText);
}

// Whatever is put at ".qor/project.lock" while it is held (a backup's hard
// link to it, a link or a FIFO in its place), a second acquire in this
// process or another is refused as held, and the held file's other name
// (where it was given one, or moved to) keeps the holder's document.
TEST(ProjectLock, WhateverStandsAtAHeldLocksNameASecondAcquireIsRefused) {
  const struct {
    const char* name;
    void (*act)(const fs::path& lock, const fs::path& other);
    std::string_view refusal;
  } cases[] = {
      {"a backup's second name", [](const fs::path& lock, const fs::path& other) { fs::create_hard_link(lock, other); },
       kHeldByI1},
      {"a link in its place",
       [](const fs::path& lock, const fs::path& other) {
         fs::rename(lock, other);
         fs::create_symlink(other, lock);
       },
       kHeldByUnknown},  // the holder's document is never read through a link
      {"a FIFO in its place",
       [](const fs::path& lock, const fs::path& other) {
         fs::rename(lock, other);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       kHeldByUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    const fs::path other = dir.project().parent_path() / "Backup-project.lock";
    auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
    ASSERT_TRUE(lock) << lock.error().text();
    c.act(dir.qor("project.lock"), other);
    EXPECT_EQ(refusal(dir.project()), c.refusal);
    EXPECT_EQ(testing::in_child([&] { return refusal(dir.project()) == c.refusal ? 0 : 1; }), 0);
    EXPECT_TRUE(release_project_lock(std::move(*lock)));
    EXPECT_EQ(testing::read_file(other), testing::kLockText);
  }
}

// Whatever becomes of the lock file's name or of ".qor" while the lock is
// held (a regular file moved over the name, the name taken away, ".qor"
// moved away and made again), a second acquire in this process or another
// is refused as held: the project folder itself is held. Once released, the
// project is free again.
TEST(ProjectLock, WhateverBecomesOfTheLockFilesNameTheProjectStaysHeld) {
  const struct {
    const char* name;
    void (*act)(const TempProject& dir);
  } cases[] = {
      {"a regular file moved over the name",
       [](const TempProject& dir) {
         const fs::path other = dir.qor("other.lock");
         testing::write_file(other, "");
         fs::rename(other, dir.qor("project.lock"));
       }},
      {"the name taken away", [](const TempProject& dir) { fs::remove(dir.qor("project.lock")); }},
      {"the folder moved away and made again",
       [](const TempProject& dir) {
         fs::rename(dir.project() / ".qor", dir.project() / ".qor-moved");
         fs::create_directory(dir.project() / ".qor");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    auto lock = acquire_project_lock(dir.root(), testing::provider_holder());
    ASSERT_TRUE(lock) << lock.error().text();
    c.act(dir);
    EXPECT_EQ(refusal(dir.project()), kHeldByUnknown);
    EXPECT_EQ(testing::in_child([&] { return refusal(dir.project()) == kHeldByUnknown ? 0 : 1; }), 0);
    EXPECT_TRUE(release_project_lock(std::move(*lock)));
    EXPECT_EQ(refusal(dir.project()), "acquired");
  }
}

}  // namespace
}  // namespace qor::pm
