/*
 * Runs the project lease functions against a SQLite journal on disk and checks the lease rows, the
 * generation counters and the exact error texts they leave. Data goes in through acquire, mark and
 * takeover calls and is read back through the get and list calls, while the counter is read from
 * its table by SQL. Order matters throughout: a takeover succeeds here after a mark, and later
 * generations depend on the grants before them. Rows the lease functions would not write
 * themselves are inserted with raw SQL under the store's lock.
 */
#include "orchestrator/task_store/project_leases.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::project_leases_test {
namespace {

// The digit 'a' sorts before 'b', which the listing test relies on for its expected order.
const std::string kProject = "sha256:" + std::string(64, 'a');
const std::string kOther = "sha256:" + std::string(64, 'b');
// Three distinct times, so a stored time tells which call wrote it.
constexpr const char* kT0 = "2024-05-06T07:08:09.000Z";
constexpr const char* kT1 = "2024-05-06T07:08:10.000Z";
constexpr const char* kT2 = "2024-05-06T07:08:11.000Z";

// Fixture that gives a test its own journal, with the task ids used below already inserted.
class ProjectLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_ / "journal.db");
    // A fatal check, because the loop below dereferences the store.
    ASSERT_NE(store_, nullptr);
    for (const char* task : {"task-a", "task-b", "task-c"}) testing::insert_raw_task(*store_, task);
  }
  // Reads the counter row itself, since a released project has no lease left to show its
  // generation. A missing row or a failed step gives 0, which no grant returns because the first
  // generation is 1. The store stays locked until the function returns.
  std::uint64_t counter(const std::string& project) {
    auto conn = store_->lock();
    auto st = conn.db().prepare("SELECT generation FROM project_lease_generations WHERE project_identity = ?1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind(1, project).has_value());
    auto row = st->step();
    if (!row || !*row) return 0;
    return static_cast<std::uint64_t>(st->column_int64(0));
  }
  // Acquires, marks for recovery and takes over until the lease of `project`
  // stands at `generation`, owned by inst-1 / task-a and marked.
  void marked_lease_at(const std::string& project, std::uint64_t generation) {
    // For generation 3: acquire gives 1, then the loop takes over at g=1 and g=2, giving 2 and 3.
    // A takeover clears the mark, so the lease is marked again after each one. A failed ASSERT
    // here returns from this helper but not from the calling test.
    ASSERT_TRUE(acquire_project_lease(*store_, project, "inst-1", "task-a", kT0).has_value());
    // The count covers all unmarked leases of inst-1, so a second one on another project would
    // make this check fail.
    ASSERT_EQ(mark_own_leases_for_recovery(*store_, "inst-1", kT1).value(), 1u);
    for (std::uint64_t g = 1; g < generation; ++g) {
      ASSERT_TRUE(take_over_project_lease(*store_, project, g, "inst-1", "task-a", "insp", kT0).has_value());
      ASSERT_EQ(mark_own_leases_for_recovery(*store_, "inst-1", kT1).value(), 1u);
    }
  }

  // Members are destroyed in reverse order, so the store goes before the directory object that its
  // journal lives in.
  testing::TempDir dir_;
  std::unique_ptr<SqliteTaskStore> store_;
};

TEST_F(ProjectLeases, GenerationsGrowAcrossReleaseAndReacquire) {
  auto first = acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (ProjectMutationLease{kProject, 1, "inst-1", "task-a", kT0, kT0, false, {}, {}}));

  // The same owner and task get the same lease back; the counter stays.
  auto again = acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT1);
  ASSERT_TRUE(again.has_value());
  // Comparing whole leases also shows that the second call's kT1 replaced neither the acquired nor
  // the heartbeat time.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(counter(kProject), 1u);

  ASSERT_TRUE(release_project_lease(*store_, kProject, "inst-1", 1).has_value());
  EXPECT_EQ(get_project_lease(*store_, kProject).value(), std::nullopt);
  EXPECT_EQ(counter(kProject), 1u);

  auto second = acquire_project_lease(*store_, kProject, "inst-2", "task-b", kT2);
  ASSERT_TRUE(second.has_value());
  // The counter stood at 1 with no lease present, so this grant takes 2 instead of starting over.
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->owner_instance_id, "inst-2");

  // Another project has its own counter.
  EXPECT_EQ(acquire_project_lease(*store_, kOther, "inst-1", "task-a", kT0)->generation, 1u);
}

TEST_F(ProjectLeases, HeldLeaseRefusesEveryoneElse) {
  ASSERT_TRUE(acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT0).has_value());
  struct Case {
    const char* owner;
    const char* task;
  };
  // Same owner with another task, another owner with the same task, and an owner differing just in
  // letter case: both parts must match exactly.
  for (const Case& c : {Case{"inst-1", "task-b"}, Case{"inst-2", "task-a"}, Case{"INST-1", "task-a"}}) {
    auto r = acquire_project_lease(*store_, kProject, c.owner, c.task, kT1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "project " + kProject +
                                       " is held by inst-1 at generation 1 (recovery required: false)");
  }
  // Three refusals used up no generation.
  EXPECT_EQ(counter(kProject), 1u);
}

TEST_F(ProjectLeases, ReleaseIsFencedByOwnerAndGeneration) {
  ASSERT_TRUE(acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT0).has_value());
  struct Case {
    std::string project;
    const char* owner;
    std::uint64_t generation;
  };
  // Each case changes one of project, owner and generation and keeps the other two right.
  for (const Case& c : {Case{kProject, "inst-1", 2}, Case{kProject, "inst-2", 1}, Case{kOther, "inst-1", 1}}) {
    auto r = release_project_lease(*store_, c.project, c.owner, c.generation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("project {} no longer has lease generation {}", c.project, c.generation));
  }
  // This is 2^63, one more than a signed 64-bit column can hold, so the error reports the number
  // and not a fence mismatch.
  auto huge = release_project_lease(*store_, kProject, "inst-1", 9223372036854775808ull);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "invalid persisted revision: 9223372036854775808");
  EXPECT_TRUE(get_project_lease(*store_, kProject).value().has_value());
}

TEST_F(ProjectLeases, MarkedLeaseNeedsInspectedTakeover) {
  // Generation 3 leaves room for a wrong value on either side, 2 and 4, in the takeover checks
  // below.
  marked_lease_at(kProject, 3);
  auto marked = get_project_lease(*store_, kProject).value();
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->generation, 3u);
  EXPECT_TRUE(marked->recovery_required);
  EXPECT_EQ(marked->recovery_marked_at, std::optional<std::string>(kT1));

  // Not even its owner may release or re-acquire it silently.
  auto release = release_project_lease(*store_, kProject, "inst-1", 3);
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().message(),
            "project " + kProject + " requires inspection before lease release or takeover");
  auto other = acquire_project_lease(*store_, kProject, "inst-2", "task-b", kT2);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "project " + kProject + " is held by inst-1 at generation 3 (recovery required: true)");

  // The generation is right here, so the blank inspection id alone causes the refusal.
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80" /* ideographic space */}) {
    auto r = take_over_project_lease(*store_, kProject, 3, "inst-2", "task-b", blank, kT2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<TaskStoreError::LeaseInspectionRequired>()) << r.error().message();
  }
  // Unlike release, takeover reports 2^63 as an ordinary fence mismatch.
  for (std::uint64_t wrong : {2ull, 4ull, 9223372036854775808ull}) {
    auto r = take_over_project_lease(*store_, kProject, wrong, "inst-2", "task-b", "insp-9", kT2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("project {} no longer has lease generation {}", kProject, wrong));
  }
  EXPECT_EQ(counter(kProject), 3u);

  auto taken = take_over_project_lease(*store_, kProject, 3, "inst-2", "task-b", "insp-9", kT2);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  // The takeover resets both times to kT2, clears the mark and its time, and stores the inspection
  // id.
  EXPECT_EQ(*taken, (ProjectMutationLease{kProject, 4, "inst-2", "task-b", kT2, kT2, false, {}, "insp-9"}));

  // The former holder is fenced off.
  auto stale = release_project_lease(*store_, kProject, "inst-1", 3);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is<TaskStoreError::LeaseFenceMismatch>());
  EXPECT_TRUE(release_project_lease(*store_, kProject, "inst-2", 4).has_value());
}

TEST_F(ProjectLeases, TakeoverOfUnmarkedOrMissingLeaseIsRefused) {
  ASSERT_TRUE(acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT0).has_value());
  // Generation and inspection id would both do; what is lacking is the mark.
  auto unmarked = take_over_project_lease(*store_, kProject, 1, "inst-2", "task-b", "insp", kT1);
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_TRUE(unmarked.error().is<TaskStoreError::LeaseInspectionRequired>());
  auto missing = take_over_project_lease(*store_, kOther, 1, "inst-2", "task-b", "insp", kT1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "project " + kOther + " no longer has lease generation 1");
  EXPECT_EQ(get_project_lease(*store_, kProject).value()->owner_instance_id, "inst-1");
}

TEST_F(ProjectLeases, RecoveryMarksSplitOwnFromForeign) {
  ASSERT_TRUE(acquire_project_lease(*store_, kProject, "inst-1", "task-a", kT0).has_value());
  // The one lease belongs to inst-1, so it is foreign to inst-2 but not to inst-1.
  EXPECT_EQ(mark_foreign_leases_for_recovery(*store_, "inst-1", kT1).value(), 0u);
  EXPECT_EQ(mark_foreign_leases_for_recovery(*store_, "inst-2", kT1).value(), 1u);
  // Marking again keeps the first mark time.
  EXPECT_EQ(mark_own_leases_for_recovery(*store_, "inst-1", kT2).value(), 0u);
  EXPECT_EQ(get_project_lease(*store_, kProject).value()->recovery_marked_at,
            std::optional<std::string>(kT1));
}

TEST_F(ProjectLeases, ListingAndStoredIdentities) {
  EXPECT_TRUE(list_leased_projects(*store_).value().empty());
  // Acquired in the reverse of the expected order, so the listing has to sort.
  ASSERT_TRUE(acquire_project_lease(*store_, kOther, "inst-1", "task-a", kT0).has_value());
  ASSERT_TRUE(acquire_project_lease(*store_, kProject, "inst-2", "task-b", kT0).has_value());
  const std::string upper = "sha256:" + std::string(64, 'C');
  {
    // The inner block drops the lock before the listing below takes it again.
    auto conn = store_->lock();
    ASSERT_TRUE(conn.db().exec("INSERT INTO project_lease_generations VALUES ('" + upper + "', 5);"
                               "INSERT INTO project_mutation_leases VALUES ('" + upper +
                               "', 5, 'inst-3', 'task-c', 'a', 'a', 0, NULL, NULL)")
                    .has_value());
  }
  auto listed = list_leased_projects(*store_);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  // Ordered by the stored text: upper-case digits sort first.
  EXPECT_EQ((*listed)[0].project_identity, "sha256:" + std::string(64, 'c'));
  EXPECT_EQ((*listed)[0].generation, 5u);
  EXPECT_EQ((*listed)[1].project_identity, kProject);
  EXPECT_EQ((*listed)[2].project_identity, kOther);
  // The lookup uses the stored upper-case spelling, while the returned identity is in lower case.
  EXPECT_EQ(get_project_lease(*store_, upper).value()->project_identity, "sha256:" + std::string(64, 'c'));

  {
    auto conn = store_->lock();
    ASSERT_TRUE(conn.db().exec("INSERT INTO project_lease_generations VALUES ('not-a-digest', 1);"
                               "INSERT INTO project_mutation_leases VALUES ('not-a-digest', 1, 'i', "
                               "'task-c', 'a', 'a', 0, NULL, NULL)")
                    .has_value());
  }
  // One unreadable identity fails the whole listing, although the other three rows can be read.
  auto listed_bad = list_leased_projects(*store_);
  ASSERT_FALSE(listed_bad.has_value());
  EXPECT_EQ(listed_bad.error().message(), "invalid persisted project identity: invalid digest");
  auto got_bad = get_project_lease(*store_, "not-a-digest");
  ASSERT_FALSE(got_bad.has_value());
  EXPECT_EQ(got_bad.error().message(), "invalid persisted project identity: invalid digest");
}

}  // namespace
}  // namespace qor::orchestrator
