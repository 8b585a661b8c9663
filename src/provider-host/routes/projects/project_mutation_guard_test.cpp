/*
 * Takes real guards on a temporary project folder and task store, with a settable clock and a
 * scripted probe, then reads the lease, the lock and the marker back from the store and the disk.
 * GuardFixture prepares the folder, the store and the tasks that leases name, and its helpers take
 * a guard and report what is left. The refusal tests check the error first and then that the
 * failed attempt gave back what it had taken. Leftover markers and earlier leases have to be in
 * place before the guard is asked for, since it looks at them only while it is being taken.
 */
#include "provider-host/routes/projects/project_mutation_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/project_identity.h"
#include "orchestrator/task_store/project_leases.h"
#include "project-manager/project_lock_test_util.h"
#include "project-manager/project_state_files.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/host/replies.h"
#include "support/folder_identity.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/temp_dir.h"
#include "tests/support/source_texts.h"

namespace qor::host::project_mutation_guard_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using test_support::read_file;
using test_support::write_file;

// 2025-06-01T12:00:00.000Z
constexpr std::int64_t kNowMs = 1748779200000;

// Answers with whatever the test last put in `answer`, a success by default, and records each
// request so a test can check what was asked and how often.
class Probe final : public ProjectFingerprintProbe {
 public:
  std::expected<std::string, AppErrorV1> answer = std::string("fp");
  std::vector<ProjectFingerprintRequest> requests;  // as asked, less the folder
  // Entry i belongs to requests[i]. It is empty when the request had no open folder or its
  // identity could not be read.
  std::vector<std::optional<support::FolderIdentity>> folders;  // the folder each was asked with
  std::expected<std::string, AppErrorV1> project_fingerprint(const ProjectFingerprintRequest& request) override {
    // `held` is left null on purpose: the defaulted comparison compares it as a pointer, so a
    // recorded address would never equal a request built in a test, and the folder behind it need
    // not outlive the call.
    requests.push_back({request.command_id, request.project_path});
    std::optional<support::FolderIdentity> folder;
    if (request.held != nullptr) {
      if (auto id = support::folder_identity(*request.held)) folder = *id;
    }
    // Pushed even when empty, so both vectors keep the same length and index.
    folders.push_back(folder);
    return answer;
  }
};

// The two placeholder texts tell an error without parameters from one that lacks this name. A
// parameter that is not text makes std::get throw, which fails the test.
std::string param_text(const AppErrorV1& e, const std::string& name) {
  if (!e.params) return "<no params>";
  auto it = e.params->find(name);
  if (it == e.params->end()) return "<absent>";
  return std::get<std::string>(it->second);
}

// `dir` is declared first because `project` is built from it; members are destroyed in reverse, so
// the store is let go before the folder that contains its file.
struct GuardFixture : ::testing::Test {
  test_support::TempDir dir;
  fs::path project = dir / "Avatar";
  std::shared_ptr<oc::SqliteTaskStore> store;
  support::ManualClock clock{support::SystemTime(std::chrono::milliseconds(kNowMs))};
  Probe probe;

  void SetUp() override {
    fs::create_directories(project);
    // The store is created and then opened before anything uses it. A failed ASSERT here ends
    // SetUp, and gtest then skips the test body.
    auto opened = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(oc::task_store_open(**opened));
    // Shared ownership is needed because a guard keeps its own share of the store until it is
    // released.
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*opened));
    // Leases name the task that holds them.
    for (const char* id : {"task-0", "task-1", "task-2"}) testing::add_task(*store, id, "corr-1", {});
  }

  // By default there is neither an inspection nor a probe, so a leftover marker or a lease left
  // for recovery is refused. `task` has to be one of the tasks added in SetUp.
  std::expected<ProjectMutationGuard, AppErrorV1> guard(std::string_view owner = "inst-1",
                                                        std::string_view task = "task-1", bool inspect = false,
                                                        ProjectFingerprintProbe* with = nullptr) {
    return acquire_project_mutation_guard(store, support::testing::SourceTexts::record(project.string()), owner, task, "corr-1", with, inspect, clock);
  }

  // The key that the guard files its lease under. The result is dereferenced unchecked, so the
  // project path must have an identity when this is called.
  std::string key() const { return *oc::canonical_project_identity(project.string()); }
  // Counts the leases of the whole store, so 0 also rules out a lease filed under some other key.
  std::size_t leases() const { return oc::list_leased_projects(*store).value().size(); }
  // True when the project lock can be taken (and is given back at once).
  bool lock_free() const {
    // A guard held by this same process makes the attempt fail too, so the answer is not limited
    // to locks of other processes.
    auto lock = pm::acquire_project_lock(support::RootName::named(project), pm::LockHolder{"test", "default", 1, "probe", "t"});
    return lock.has_value();
  }
  void leave_marker(const std::string& text) {
    fs::create_directories(pm::qor_folder(project));
    write_file(pm::mutation_marker_path(project), text);
  }
};

// A readable marker of the guard's own mutation kind, but with holder "gone", so it can be told
// from the one that a guard of "inst-1" writes.
const std::string kLeftover =
    R"({"markerVersion":1,"mutationKind":"material_intake","holder":{"channel":"provider","profile":"default",)"
    R"("pid":9,"instanceId":"gone","acquiredAt":"2024-01-01T00:00:00.000Z"}})";

// The literal id catches a change in the order or encoding of the hashed values, which comparing
// two calls could not. The other checks change one input each: the generation from 7 to 8, then
// the time by one millisecond.
TEST(ProjectInspection, IdIsTheDigestOfKeyFingerprintGenerationAndTime) {
  const std::string zeros = "sha256:" + std::string(64, '0');
  EXPECT_EQ(project_inspection_id(zeros, "fp", 7, "2025-06-01T12:00:00.000Z"), "pins-b329fca6d4340dbf");
  const std::string base = project_inspection_id(zeros, "fp", 7, "2025-06-01T12:00:00.000Z");
  EXPECT_NE(project_inspection_id(zeros, "fp", 8, "2025-06-01T12:00:00.000Z"), base);
  EXPECT_NE(project_inspection_id(zeros, "fp", 7, "2025-06-01T12:00:00.001Z"), base);
}

TEST(ProjectInspection, NoProbeOrAFailingProbe) {
  support::ManualClock clock;
  const auto request = project_inspect_request(support::testing::SourceTexts::record("/p"), "t-9");
  // Both sides leave `held` null, so the comparison comes down to the command id and the path.
  EXPECT_EQ(request, (ProjectFingerprintRequest{"t-9-project-inspect", support::testing::SourceTexts::record("/p")}));

  auto none = inspect_project_for_lease(nullptr, "k", 1, request, "c", clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "qor.project.inspect_required");
  EXPECT_FALSE(none.error().params.has_value());

  Probe failing;
  failing.answer = std::unexpected(app_error_new("qor.job.bridge_failed", oc::ErrorCategory::external_failure,
                                                 "errors.job.bridgeFailed", "c"));
  auto failed = inspect_project_for_lease(&failing, "k", 1, request, "c", clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "qor.project.inspect_failed");
  EXPECT_EQ(failed.error().category, oc::ErrorCategory::external_failure);
  EXPECT_EQ(failed.error().message_key, "errors.project.inspectFailed");
  // The outer code replaces the probe's own, so `detail` is where the original failure can still
  // be read.
  EXPECT_EQ(param_text(failed.error(), "detail"), app_error_debug_text(failing.answer.error()));
}

TEST_F(GuardFixture, TakesLeaseLockAndMarkerAndGivesThemBack) {
  auto held = guard();
  ASSERT_TRUE(held) << held.error().code;
  EXPECT_EQ(held->project_identity(), key());
  EXPECT_FALSE(held->evidence().has_value());

  auto lease = oc::get_project_lease(*store, key()).value();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->owner_instance_id, "inst-1");
  EXPECT_EQ(lease->task_id, "task-1");
  EXPECT_EQ(lease->generation, held->lease_generation());

  const auto marker = pm::read_mutation_marker(support::RootName::named(project));
  ASSERT_TRUE(marker.document.has_value());
  EXPECT_EQ(marker.document->mutation_kind, "material_intake");
  EXPECT_EQ(marker.document->holder.instance_id, "inst-1");
  EXPECT_EQ(marker.document->holder.channel, "provider");
  EXPECT_EQ(marker.document->holder.acquired_at, "2025-06-01T12:00:00.000Z");
  EXPECT_EQ(marker.document->holder.pid, static_cast<std::uint32_t>(::getpid()));
  // The quotes are part of the search, so a longer id such as "inst-10" would not match.
  EXPECT_NE(read_file(pm::project_lock_path(project)).find("\"inst-1\""), std::string::npos);
  EXPECT_FALSE(lock_free());

  held->release();
  EXPECT_FALSE(fs::exists(pm::mutation_marker_path(project)));
  // Releasing empties the lock file but does not delete it.
  EXPECT_EQ(read_file(pm::project_lock_path(project)), "");
  EXPECT_EQ(leases(), 0u);
  EXPECT_TRUE(lock_free());
}

// A name is the kernel's to resolve: "<a>/lnk/../Avatar" with lnk a link to
// "<b>/sub" is "<b>/Avatar". The lease is keyed on that folder, and the lock
// and the marker must be taken in it too, never in "<a>/Avatar".
TEST_F(GuardFixture, ANameThroughALinkAndDotDotKeysLeaseLockAndMarkerOnOneFolder) {
  const fs::path a = dir / "a";
  const fs::path b = dir / "b";
  fs::create_directories(a / "Avatar");
  fs::create_directories(b / "sub");
  fs::create_directories(b / "Avatar");
  fs::create_symlink(b / "sub", a / "lnk");
  // Folding the dots as text would give "<a>/Avatar". That folder exists on purpose: a wrong
  // resolution would succeed there and show up below, not just fail on a missing path.
  const std::string named = (a / "lnk/../Avatar").string();

  auto held = acquire_project_mutation_guard(store, support::testing::SourceTexts::record(named), "inst-1", "task-1", "corr-1", nullptr, false, clock);
  ASSERT_TRUE(held) << held.error().code;
  EXPECT_EQ(held->project_identity(), *oc::canonical_project_identity((b / "Avatar").string()));
  EXPECT_TRUE(fs::exists(pm::mutation_marker_path(b / "Avatar")));
  EXPECT_NE(read_file(pm::project_lock_path(b / "Avatar")).find("\"inst-1\""), std::string::npos);
  // With no state folder here at all, neither the lock nor the marker can have been taken in the
  // wrong project.
  EXPECT_FALSE(fs::exists(pm::qor_folder(a / "Avatar")));
  held->release();
  EXPECT_FALSE(fs::exists(pm::mutation_marker_path(b / "Avatar")));
}

// The project is opened before its lease is taken: a link repointed at
// another project between the lease and the lock changes neither. The
// lease is keyed on the folder the lock then holds, and the marker is
// written there; the other project gains nothing.
TEST_F(GuardFixture, ALinkRepointedBetweenLeaseAndLockLeavesBothOnTheOpenedFolder) {
  const fs::path real = dir / "Kitsune.real";
  const fs::path fox = dir / "Fox";
  const fs::path link = dir / "Kitsune";
  fs::create_directories(real);
  fs::create_directories(fox);
  fs::create_directory_symlink(real, link);
  const fs::path holds = dir / "holds";
  ::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1);
  // A failed ASSERT returns early, so the variable is cleared by a destructor; otherwise later
  // tests in this process would run with the hold still set.
  struct Unset {
    ~Unset() { ::unsetenv("QOR_TEST_HOLD_FOLDER"); }
  } unset;
  // Created before the thread starts, so the guard meets the hold when it has its lease but not
  // yet its lock.
  test_support::FifoHold hold(holds / "project-guard-leased");
  // The guard's default constructor is private, so the result cannot exist empty; the optional
  // gives the thread a place to build it.
  std::optional<std::expected<ProjectMutationGuard, AppErrorV1>> held;
  std::thread taking([&] {
    held.emplace(acquire_project_mutation_guard(store, support::testing::SourceTexts::record(link.string()), "inst-1",
                                                "task-1", "corr-1", nullptr, false, clock));
  });
  // Kept for later and not asserted here: returning while the thread is still joinable would end
  // the process in std::terminate. The hold is released and the thread joined first, and after the
  // join `held` can be read without a race.
  const bool reached = hold.reached();
  fs::remove(link);
  fs::create_directory_symlink(fox, link);
  hold.release();
  taking.join();
  ASSERT_TRUE(reached);
  // Two layers are checked: the thread stored an answer, and that answer is a guard and not an
  // error.
  ASSERT_TRUE(held && *held) << (held && !*held ? (*held).error().code : std::string("no answer"));
  EXPECT_EQ((*held)->project_identity(), *oc::canonical_project_identity(real.string()));
  EXPECT_EQ(oc::get_project_lease(*store, *oc::canonical_project_identity(real.string())).value()->task_id, "task-1");
  EXPECT_NE(read_file(pm::project_lock_path(real)).find("\"inst-1\""), std::string::npos);
  EXPECT_TRUE(fs::exists(pm::mutation_marker_path(real)));
  EXPECT_FALSE(fs::exists(pm::qor_folder(fox)));
  (*held)->release();
  EXPECT_EQ(leases(), 0u);
}

TEST_F(GuardFixture, MissingPathIsRefusedBeforeTheStoreIsTouched) {
  fs::remove(project);
  auto refused = guard();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.project.identity_invalid");
  EXPECT_EQ(refused.error().category, oc::ErrorCategory::validation);
  EXPECT_FALSE(refused.error().recoverable);
  EXPECT_EQ(refused.error().correlation_id, "corr-1");
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(param_text(refused.error(), "detail").rfind("project path could not be resolved: ", 0), 0u);
  EXPECT_EQ(oc::get_project_lease(*store, "sha256:" + std::string(64, '0')).value(), std::nullopt);
  EXPECT_EQ(leases(), 0u);
}

// The same instance is no exception: the lease belongs to an instance and a task together, so
// task-2 is refused and the holder it is told is its own instance, "inst-1".
TEST_F(GuardFixture, SecondTaskOfTheSameProviderIsToldTheHolder) {
  auto first = guard("inst-1", "task-1");
  ASSERT_TRUE(first);
  auto second = guard("inst-1", "task-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "qor.project.lease_unavailable");
  EXPECT_EQ(second.error().category, oc::ErrorCategory::unavailable);
  EXPECT_TRUE(second.error().recoverable);
  EXPECT_EQ(param_text(second.error(), "holder"), "inst-1");
  EXPECT_TRUE(fs::exists(pm::mutation_marker_path(project)));  // the first guard's, untouched
}

// The lease is free here, so the guard gets it and fails one step later, at the lock. This covers
// giving the lease back after such a failure.
TEST_F(GuardFixture, LockOfAnotherProcessLeavesNoLease) {
  auto other = pm::testing::lock_in_another_process(project, pm::LockHolder{"project-ops", "default", 5, "other-7", "t"});
  // The other process must have reported its lock before the guard tries, or the two would race
  // for it.
  ASSERT_EQ(other.reported(), true);

  auto refused = guard();
  other.end();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.project.lock_held");
  EXPECT_EQ(refused.error().category, oc::ErrorCategory::conflict);
  EXPECT_EQ(param_text(refused.error(), "holder"), "other-7");
  EXPECT_EQ(leases(), 0u);
  EXPECT_FALSE(fs::exists(pm::mutation_marker_path(project)));
}

TEST_F(GuardFixture, LeftoverMarkerWithoutInspectionBlocks) {
  struct Case {
    const char* what;
    std::string marker;
    const char* finding;
  };
  // Both rounds use the same project, so the second also relies on the first having given back its
  // lease and lock. `finding` is the marker's mutation kind when it can be read and "unreadable"
  // when it cannot.
  for (const Case& c : {Case{"a leftover", kLeftover, "material_intake"}, Case{"torn", "{\"markerVer", "unreadable"}}) {
    leave_marker(c.marker);
    auto refused = guard();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().code, "qor.project.inspect_required") << c.what;
    EXPECT_EQ(param_text(refused.error(), "finding"), c.finding) << c.what;
    // A refused guard leaves the marker byte for byte, so the sign of the interrupted change is
    // still there for the next attempt.
    EXPECT_EQ(read_file(pm::mutation_marker_path(project)), c.marker) << c.what;
    EXPECT_EQ(leases(), 0u) << c.what;
    EXPECT_TRUE(lock_free()) << c.what;
  }
}

TEST_F(GuardFixture, InspectedGuardSupersedesTheLeftover) {
  leave_marker(kLeftover);
  auto held = guard("inst-1", "task-1", true, &probe);
  ASSERT_TRUE(held) << held.error().code;
  ASSERT_EQ(probe.requests.size(), 1u);
  EXPECT_EQ(probe.requests[0], (ProjectFingerprintRequest{"task-1-project-inspect", support::testing::SourceTexts::record(project.string())}));
  // Asked with the folder the guard opened, which its lease and lock are of.
  EXPECT_EQ(probe.folders[0], support::folder_identity(support::BeneathDir::open_root(support::RootName::named(project)).value()).value());

  // The suffix is the clock's time in milliseconds, here
  // "pending-mutation.json.superseded-1748779200000".
  const fs::path aside = pm::qor_folder(project) / ("pending-mutation.json.superseded-" + std::to_string(kNowMs));
  EXPECT_EQ(read_file(aside), kLeftover);
  const auto marker = pm::read_mutation_marker(support::RootName::named(project));
  ASSERT_TRUE(marker.document.has_value());
  EXPECT_EQ(marker.document->holder.instance_id, "inst-1");

  ASSERT_TRUE(held->evidence().has_value());
  const ProjectInspectionEvidence& evidence = *held->evidence();
  EXPECT_EQ(evidence.project_fingerprint, "fp");
  EXPECT_EQ(evidence.observed_at, "2025-06-01T12:00:00.000Z");
  // The inspection ran under the lease this guard had just taken, so the generations agree. A
  // takeover differs: its evidence carries the generation of the earlier lease.
  EXPECT_EQ(evidence.lease_generation, held->lease_generation());
  EXPECT_EQ(evidence.inspection_id,
            project_inspection_id(key(), "fp", held->lease_generation(), "2025-06-01T12:00:00.000Z"));

  // Once the change is over the superseded markers are swept, as names:
  // this one, an earlier one, and a link whose target keeps its bytes.
  write_file(pm::qor_folder(project) / "pending-mutation.json.superseded-1", kLeftover);
  const fs::path users = project.parent_path() / "users-file.txt";
  write_file(users, "the user's own\n");
  fs::create_symlink(users, pm::qor_folder(project) / "pending-mutation.json.superseded-2");
  held->release();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(pm::qor_folder(project))) left.push_back(e.path().filename().string());
  // Besides the superseded names, the guard's own marker is gone too; only the emptied lock file
  // remains.
  EXPECT_EQ(left, std::vector<std::string>{"project.lock"});
  EXPECT_EQ(read_file(users), "the user's own\n");
}

TEST_F(GuardFixture, LeftoverThatCannotBeMovedAsideStays) {
  leave_marker(kLeftover);
  // The superseded name is taken by a folder with content: the rename fails.
  write_file(pm::qor_folder(project) / ("pending-mutation.json.superseded-" + std::to_string(kNowMs)) / "x", "x");
  auto refused = guard("inst-1", "task-1", true, &probe);
  // The inspection itself succeeds, so the refusal comes from the rename. By then the lease and
  // the lock are both held, and the checks below show both given back.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.project.marker_failed");
  EXPECT_EQ(refused.error().category, oc::ErrorCategory::external_failure);
  EXPECT_NE(param_text(refused.error(), "detail"), "<absent>");
  EXPECT_EQ(read_file(pm::mutation_marker_path(project)), kLeftover);
  EXPECT_EQ(leases(), 0u);
  EXPECT_TRUE(lock_free());
}

TEST_F(GuardFixture, FailedInspectionReleasesTheNewLease) {
  probe.answer = std::unexpected(app_error_new("qor.job.bridge_failed", oc::ErrorCategory::external_failure,
                                               "errors.job.bridgeFailed", "c"));
  auto refused = guard("inst-1", "task-1", true, &probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.project.inspect_failed");
  // The probe's error carried "c"; the guard's error carries the id of the task that asked.
  EXPECT_EQ(refused.error().correlation_id, "corr-1");
  EXPECT_EQ(leases(), 0u);
  // The inspection comes after the lease but before the lock, so a failure there leaves the
  // project folder without any state folder.
  EXPECT_FALSE(fs::exists(pm::qor_folder(project)));
}

TEST_F(GuardFixture, LeaseLeftForRecoveryIsTakenOverOnlyAfterAnInspection) {
  auto earlier = oc::acquire_project_lease(*store, key(), "inst-0", "task-0", "2025-01-01T00:00:00.000Z");
  ASSERT_TRUE(earlier);
  ASSERT_EQ(oc::mark_own_leases_for_recovery(*store, "inst-0", "2025-01-01T00:00:01.000Z").value(), 1u);

  auto without = guard("inst-1", "task-1");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, "qor.project.inspect_required");
  // A leftover marker gives the same code but with a `finding`; the missing parameters are what
  // set the recovery case apart.
  EXPECT_FALSE(without.error().params.has_value());
  EXPECT_EQ(oc::get_project_lease(*store, key()).value()->owner_instance_id, "inst-0");

  // `inspect` stays false: the recovery flag on the lease is enough to make the guard use the
  // probe.
  auto held = guard("inst-1", "task-1", false, &probe);
  ASSERT_TRUE(held) << held.error().code;
  // A takeover raises the generation by one. If the earlier lease had generation 1, the guard
  // holds 2 while its evidence says 1.
  EXPECT_EQ(held->lease_generation(), earlier->generation + 1);
  ASSERT_TRUE(held->evidence().has_value());
  EXPECT_EQ(held->evidence()->lease_generation, earlier->generation);  // made under the lease it took over
  const auto lease = oc::get_project_lease(*store, key()).value();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->owner_instance_id, "inst-1");
  // The lease row stores the inspection's id, which ties the takeover to the inspection that
  // allowed it.
  EXPECT_EQ(lease->inspection_id, held->evidence()->inspection_id);
  EXPECT_FALSE(lease->recovery_required);
}

}  // namespace
}  // namespace qor::host::project_mutation_guard_test
