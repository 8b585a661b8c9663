// The work-scene, fingerprint and snapshot operations of the port over real
// work projects: the open-project refusal, the work-scene reset, missing
// projects, invalid snapshot ids and pruning.

#include "provider-host/wyk_production_adapter/work_scene_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orchestrator/project_identity.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "tests/support/temp_dir.h"

namespace qor::host::work_scene_ops_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// A prepared work project at <dir>/Work.
orchestrator::ProductionRun work_project(const TempDir& dir) {
  // The editor path needs no real editor behind it, as the operations tested here only look at
  // files.
  orchestrator::ProductionRun line;
  line.run_id = "run-7";
  line.editor = {"/editors/2022.3.22f1/Editor/Unity", "2022.3.22f1"};
  line.project_root = (dir.path() / "Work").string();
  EXPECT_TRUE(host::testing::write_work_project_in_parent(line));
  return line;
}

// The project at `root`, opened as the adapter opens a line's work project.
support::BeneathDir opened(const std::string& root) {
  // The root must already exist, since the result is dereferenced right after the check. The test
  // of an absent project goes through the adapter instead.
  auto project = support::BeneathDir::open_root(support::RootName::named(root));
  EXPECT_TRUE(project) << root;
  return std::move(*project);
}

// Holds the project's editor lock as a running editor does.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& root) {
    // The file is written first because the open below does not create it.
    test_support::write_file(root / "Temp/UnityLockfile", "");
    fd_ = ::open((root / "Temp/UnityLockfile").c_str(), O_RDWR | O_CLOEXEC);
    // With LOCK_NB a lock already held elsewhere fails the test at once instead of hanging it. An
    // flock belongs to the open file description, so another open of the same file conflicts with
    // it even within this process.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor drops the lock. The lock file itself stays, so after this the
  // project has a `Temp/UnityLockfile` that nobody holds.
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// One state of `Assets` before the reset, with the paths that must be missing and those that must
// still exist after it.
struct ResetCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // before; "" + "/" ending: a folder
  bool qor_is_file;
  std::vector<std::string> gone, kept;
};

TEST(WorkSceneOps, ResetWorkScene) {
  // The meta file goes in each case that has one, whatever stands at `Assets/QOR`: a folder,
  // nothing, or a plain file, which is itself kept. The last case shows that a reset with nothing
  // to remove succeeds, so it can be repeated.
  const std::vector<ResetCase> cases = {
      {"scene folder and meta", {{"Assets/QOR/Production.unity", "s"}, {"Assets/QOR/Ownership.json", "{}"}, {"Assets/QOR.meta", "m"}},
       false, {"Assets/QOR", "Assets/QOR.meta"}, {"Assets"}},
      {"no folder, stray meta", {{"Assets/QOR.meta", "m"}, {"Assets/Other.prefab", "p"}}, false, {"Assets/QOR.meta"},
       {"Assets/Other.prefab"}},
      {"QOR a plain file", {{"Assets/QOR", "f"}, {"Assets/QOR.meta", "m"}}, true, {"Assets/QOR.meta"}, {"Assets/QOR"}},
      {"nothing at all", {}, false, {"Assets/QOR"}, {"Assets"}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so that leftovers of one cannot satisfy the checks of the next.
    TempDir dir;
    const auto line = work_project(dir);
    for (const auto& [path, text] : c.files) test_support::write_file(fs::path(line.project_root) / path, text);
    ASSERT_TRUE(reset_work_scene_at(opened(line.project_root)));
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::path(line.project_root) / path)) << path;
    for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(fs::path(line.project_root) / path)) << path;
  }
  // A linked scene folder is not followed: the link goes, its target stays.
  TempDir dir;
  const auto line = work_project(dir);
  test_support::write_file(dir.path() / "elsewhere/keep.unity", "k");
  fs::create_directories(fs::path(line.project_root) / "Assets");
  fs::create_directory_symlink(dir.path() / "elsewhere", fs::path(line.project_root) / "Assets/QOR");
  ASSERT_TRUE(reset_work_scene_at(opened(line.project_root)));
  // symlink_status asks about the link itself. A plain exists would follow it and could not tell a
  // removed link from one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(line.project_root) / "Assets/QOR")));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/keep.unity"));
  // Nor is a linked Assets folder: the reset is refused and the scene
  // folder it leads to stays.
  test_support::write_file(dir.path() / "user-assets/QOR/Mine.unity", "m");
  // The outside folder holds the same two names the reset removes, so following the link would
  // delete real files and the checks below would notice.
  test_support::write_file(dir.path() / "user-assets/QOR.meta", "meta");
  // The real folder has to go first, since a link cannot be made where a name already exists.
  fs::remove_all(fs::path(line.project_root) / "Assets");
  fs::create_directory_symlink(dir.path() / "user-assets", fs::path(line.project_root) / "Assets");
  auto refused = reset_work_scene_at(opened(line.project_root));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.wyk_production.rebuild_failed");
  EXPECT_EQ(test_support::read_file(dir.path() / "user-assets/QOR/Mine.unity"), "m");
  // The meta file survives as well, because the refusal comes from the first lookup, before the
  // step that removes it.
  EXPECT_EQ(test_support::read_file(dir.path() / "user-assets/QOR.meta"), "meta");
}

TEST(WorkSceneOps, OpenProjectsAreRefused) {
  TempDir dir;
  const auto line = work_project(dir);
  test_support::write_file(fs::path(line.project_root) / "Assets/QOR/Production.unity", "scene");
  // Taken before the lock, as protecting is refused while the project is open. It gives the
  // restore below a valid id, so that only the lock can be the reason for its refusal.
  auto snapshot = protect_work_project(opened(line.project_root));
  ASSERT_TRUE(snapshot) << detail_of(snapshot.error());
  {
    HeldLock lock(line.project_root);
    // The five calls run while the list is built, all under the lock; the loop then compares their
    // errors, which must not differ between operations.
    for (const auto& refused : {reset_work_scene_at(opened(line.project_root)).error(),
                                work_project_fingerprint(opened(line.project_root), false).error(),
                                work_project_fingerprint(opened(line.project_root), true).error(),
                                protect_work_project(opened(line.project_root)).error(),
                                restore_work_project(opened(line.project_root), *snapshot).error()}) {
      EXPECT_EQ(refused.code, "qor.wyk_production.project_open");
      EXPECT_EQ(detail_of(refused), "Close this project's Unity Editor, then reinspect before production.");
    }
    // The reset and the restore were among the refused calls, and neither may have touched the
    // scene.
    EXPECT_EQ(test_support::read_file(fs::path(line.project_root) / "Assets/QOR/Production.unity"), "scene");
    // Pruning is no change an editor notices: it goes on while the project is open.
    const auto lines = prune_work_project_snapshots(opened(line.project_root), "n3-keep");
    // No snapshot is called "n3-keep", so the one taken above is not spared, and as the only one
    // it gives exactly one report line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "snapshot " + *snapshot + " pruned");
    EXPECT_FALSE(fs::exists(fs::path(line.project_root) / ".qor/snapshots" / *snapshot));
  }
}

TEST(WorkSceneOps, FingerprintsAndSnapshots) {
  TempDir dir;
  // No project: missing, not unreadable (the adapter, opening the line's
  // project below its data folder, tells so).
  WykProductionAdapter adapter(
      ProductionTrees{support::RootName::named(dir.path()), support::RootName::named(dir.path())}, {}, std::nullopt,
      nullptr, nullptr);
  // Both fingerprint forms have to report a missing project in the same way.
  for (bool older : {false, true}) {
    const std::string absent = (dir.path() / "absent").string();
    auto missing = older ? adapter.project_fingerprint_v1(absent) : adapter.project_fingerprint(absent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "qor.wyk_production.project_missing");
    EXPECT_EQ(detail_of(missing.error()), "Work project is missing.");
  }
  const auto line = work_project(dir);
  const fs::path root(line.project_root);
  test_support::write_file(root / "Assets/A.prefab", "a");
  auto before = work_project_fingerprint(opened(line.project_root), false);
  ASSERT_TRUE(before);
  // The second call may be answered from the cache; either way an unchanged project must give the
  // same value.
  EXPECT_EQ(work_project_fingerprint(opened(line.project_root), false).value_or(""), *before);
  // A link under a scope makes the project unreadable.
  fs::create_symlink(root / "Assets/A.prefab", root / "Assets/L.prefab");
  auto unreadable = work_project_fingerprint(opened(line.project_root), true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "qor.wyk_production.project_unreadable");
  // The link has to go before the snapshot, or the scopes would differ from those `before` was
  // taken of.
  fs::remove(root / "Assets/L.prefab");

  // Protect, change, restore.
  auto snapshot = protect_work_project(opened(line.project_root));
  ASSERT_TRUE(snapshot) << detail_of(snapshot.error());
  EXPECT_TRUE(snapshot->starts_with("n3-"));
  EXPECT_TRUE(fs::is_directory(root / ".qor/snapshots" / *snapshot));
  test_support::write_file(root / "Assets/A.prefab", "changed");
  ASSERT_TRUE(restore_work_project(opened(line.project_root), *snapshot));
  EXPECT_EQ(test_support::read_file(root / "Assets/A.prefab"), "a");
  // The file check covers one name, the fingerprint all the scopes: the restore must leave nothing
  // added, lost or changed in them.
  EXPECT_EQ(work_project_fingerprint(opened(line.project_root), false).value_or(""), *before);

  // Ids that are no identifier touch nothing.
  test_support::write_file(root / "Assets/A.prefab", "changed again");
  // One id for each way to fail: a dot, a step up the tree, a separator behind the right prefix,
  // and no text at all. They are refused before a path is built from them.
  for (const char* id : {"a.b", "../x", "n3/x", ""}) {
    auto refused = restore_work_project(opened(line.project_root), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().code, "qor.wyk_production.restore_failed");
    EXPECT_EQ(detail_of(refused.error()), "invalid identifier");
  }
  // Had one of the ids led to a restore, the text would be "a" again.
  EXPECT_EQ(test_support::read_file(root / "Assets/A.prefab"), "changed again");
  // An unknown snapshot is the restore's own failure.
  auto unknown = restore_work_project(opened(line.project_root), "n3-none");
  // "n3-none" is well formed and passes the identifier check, so this error comes from the
  // restore, which finds no such folder. The project keeps its current content.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "qor.wyk_production.restore_failed");
  EXPECT_EQ(test_support::read_file(root / "Assets/A.prefab"), "changed again");
  // No room for snapshots: the snapshot fails.
  fs::remove_all(root / ".qor/snapshots");
  // A plain file now stands where the snapshots folder belongs, so no folder can be made below it.
  // This fails whatever rights the test runs with, unlike a folder made read-only.
  test_support::write_file(root / ".qor/snapshots", "a file");
  auto unprotected = protect_work_project(opened(line.project_root));
  ASSERT_FALSE(unprotected);
  EXPECT_EQ(unprotected.error().code, "qor.wyk_production.snapshot_failed");
}

}  // namespace
}  // namespace qor::host::work_scene_ops_test
