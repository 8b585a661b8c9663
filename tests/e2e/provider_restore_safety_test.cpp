// Restores of a project through the real provider with the stand-in editor:
// a link at the put-back folder moves nothing outside the project, and a
// disk too full for a restore never costs the user the work the restore
// would have replaced.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/tree_contents.h"
#include "material_road.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_restore_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;
using test_support::write_file;
using test_support::tree_contents;

// A material run the editor refused, so that its snapshot was put back, and
// then a recovery by rollback with a link at `.qor/recovery` to a folder of
// the user's that holds an entry of the snapshot's name: the rollback fails
// and the folder is byte for byte what it was.
TEST(ProviderRestoreSafety, AMaterialRollbackMovesNothingThroughALinkedRecoveryFolder) {
  material_road::Workspace w;
  material_road::MaterialSession s(w);
  const auto [plan, material_plan] = s.plan(w);
  ASSERT_FALSE(material_plan.empty());
  write_file(w.project() / ".qor" / "standin" / (material_plan + "-validate.json"), R"({"result": {"status": "failed"}})");
  const std::string failed_task = s.confirm(plan, "continue");
  ASSERT_FALSE(failed_task.empty());
  const std::string failed = s.completion(failed_task);
  ASSERT_NE(failed.find(R"("state":"failed")"), std::string::npos) << failed;

  const std::string snapshot_id = "material-" + material_plan + "-recovery";
  const fs::path outside = w.root() / "outside";
  write_file(outside / "keep.txt", "the user's own file\n");
  write_file(outside / snapshot_id / "notes.txt", "a folder of the user's by that name\n");
  const auto before = tree_contents(outside);
  const fs::path recovery = w.project() / ".qor" / "recovery";
  fs::rename(recovery, w.root() / "recovery-aside");
  fs::create_directory_symlink(outside, recovery);

  const std::string started =
      s.ask("r", "production.recover",
            R"(,"commandId":"back","params":{"decision":"rollback","decisionId":"d1","taskId":")" + failed_task + "\"}");
  const std::string task = material_road::member(started, "taskId");
  ASSERT_FALSE(task.empty()) << started;
  const std::string done = s.completion(task);
  EXPECT_NE(done.find(R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.rollback_failed")"),
            std::string::npos)
      << done;
  EXPECT_EQ(tree_contents(outside), before);
}

// A tmpfs of `bytes` mounted over the folder `at`, holding what the folder
// held; unmounted again (lazily, so nothing still open keeps it) when the
// value goes, with the folder left empty. `why` tells why not when the
// machine allows no mount.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::uint64_t bytes) : at_(at) {
    const fs::path held = at.string() + ".held";
    fs::rename(at, held);
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("this machine mounts no tmpfs here: ") + std::strerror(errno);
      fs::remove(at);
      fs::rename(held, at);
      return;
    }
    mounted_ = true;
    const std::string copy = "cp -a '" + held.string() + "/.' '" + at.string() + "'";
    EXPECT_EQ(std::system(copy.c_str()), 0);
    fs::remove_all(held);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string why;

  // The bytes still free on it.
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(at_.c_str(), &st), 0);
    return std::uint64_t{st.f_bavail} * st.f_frsize;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The three scopes a work project's snapshot holds, every entry with the
// digest of its bytes (a difference then reads in a few lines).
std::map<std::string, std::string> project_state(const fs::path& project) {
  std::map<std::string, std::string> state;
  for (const char* scope : {"Assets", "Packages", "ProjectSettings"}) {
    for (auto& [path, what] : tree_contents(project / scope)) {
      state[std::string(scope) + "/" + path] = what.starts_with("file:") ? "file " + support::sha256_hex(what) : what;
    }
  }
  return state;
}

struct Rollback {
  std::string snapshot_id;       // the restore point the review offered
  std::string last_event;        // the task's terminal event ("" when none came)
  std::string package_manifest;  // (set by the caller) the point's Packages/manifest.json before
};

Rollback roll_back(RoadSession& s, const std::string& by_id, const std::string& id) {
  const Value plan = s.value("plan-" + id, "wyk.production.rollbackPlan", RoadSession::query(by_id));
  if (!plan.is_object() || !plan.contains("planDigest")) return {};
  const std::string accepted =
      s.answer("rb-" + id, "wyk.production.rollback",
               RoadSession::command(by_id + R"(,"planDigest":")" + plan["planDigest"].get<std::string>() + "\""));
  const std::string task = task_of(accepted);
  EXPECT_FALSE(task.empty()) << accepted;
  const auto events = s.task_events(task);
  return {plan["snapshotId"].get<std::string>(), events.empty() ? "" : events.back()};
}

// A line whose restore point holds 32 MiB the user added, then rolled back
// and given later work of 312 small files, on a disk with room to protect
// that work but not to restore the 32 MiB: every rollback then leaves the
// project as it was and the restore point where it was; once space is
// freed the rollback runs, and a rollback after it brings the later work
// back byte for byte.
TEST(ProviderRestoreSafety, AFullDiskNeverCostsTheUsersLaterWork) {
  RoadSetup setup;
  {
    fs::create_directories(setup.root() / "probe");
    const SmallDisk probe(setup.root() / "probe", 1 << 20);
    if (!probe.mounted()) GTEST_SKIP() << probe.why;
  }
  RoadSession s(setup);
  const RoadLine line = take_line_through_assembly(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const std::string by_id = R"("runId":")" + line.run_id + "\"";
  const fs::path project = s.value("g", "wyk.production.get", RoadSession::query(by_id))["projectRoot"].get<std::string>();
  SmallDisk disk(project, std::uint64_t{256} << 20);
  ASSERT_TRUE(disk.mounted()) << disk.why;

  for (int i = 0; i < 8; ++i) {
    write_file(project / "Assets/Big" / ("part-" + std::to_string(i) + ".bin"), std::string(4 << 20, char('a' + i)));
  }
  const auto with_big_work = project_state(project);
  const Rollback first = roll_back(s, by_id, "0");
  ASSERT_EQ(event_state(first.last_event), "succeeded") << first.last_event;
  for (int i = 0; i < 312; ++i) {
    write_file(project / "Assets/Later" / ("f" + std::to_string(i) + ".txt"),
               std::string(1000, char('0' + i % 10)) + std::to_string(i));
  }
  const auto later_work = project_state(project);

  // Room for a snapshot of the later work (its small files take a page
  // each), not for the 32 MiB.
  const std::uint64_t leave = std::uint64_t{24} << 20;
  const std::uint64_t free_now = disk.free_bytes();
  ASSERT_GT(free_now, leave);
  {
    const int fd = ::open((project / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_now - leave)), 0);
    ::close(fd);
  }
  std::string restore_point;
  for (const char* attempt : {"1", "2"}) {
    SCOPED_TRACE(std::string("attempt ") + attempt);
    const Rollback refused = roll_back(s, by_id, attempt);
    if (restore_point.empty()) restore_point = refused.snapshot_id;
    EXPECT_EQ(refused.snapshot_id, restore_point) << "a failed rollback moves no restore point";
    EXPECT_EQ(event_state(refused.last_event), "failed") << refused.last_event;
    EXPECT_NE(refused.last_event.find(R"("code":"qor.wyk_production.restore_failed")"), std::string::npos)
        << refused.last_event;
    // Refused by the space check before anything was moved or copied, not by
    // a copy that ran out of room and was undone.
    EXPECT_NE(refused.last_event.find("not enough disk space"), std::string::npos) << refused.last_event;
    EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".qor/recovery" / restore_point)))
        << "refused before anything was moved";
    EXPECT_EQ(project_state(project), later_work);
    EXPECT_TRUE(fs::exists(project / ".qor/snapshots" / restore_point / "manifest.json"));
  }

  fs::remove(project / "filler.bin");
  const Rollback freed = roll_back(s, by_id, "3");
  EXPECT_EQ(freed.snapshot_id, restore_point);
  ASSERT_EQ(event_state(freed.last_event), "succeeded") << freed.last_event;
  EXPECT_EQ(project_state(project), with_big_work);
  const Rollback back = roll_back(s, by_id, "4");
  ASSERT_EQ(event_state(back.last_event), "succeeded") << back.last_event;
  EXPECT_EQ(project_state(project), later_work) << "the later work came back";
}

// The restore point a rollback of the line would put back ("" when none).
std::string restore_point_of(RoadSession& s, const std::string& by_id) {
  const Value plan = s.value("plan-point", "wyk.production.rollbackPlan", RoadSession::query(by_id));
  return plan.is_object() && plan.contains("snapshotId") ? plan["snapshotId"].get<std::string>() : "";
}

// Adds an entry for `path` of `size` bytes to the snapshot's manifest.
void list_in_manifest(const fs::path& snapshot, const std::string& path, std::uint64_t size) {
  const fs::path manifest = snapshot / "manifest.json";
  std::string text = test_support::read_file(manifest);
  const std::size_t entries = text.find("\"entries\": [");
  ASSERT_NE(entries, std::string::npos) << text;
  text.insert(entries + std::string_view("\"entries\": [").size(),
              R"({"path":")" + path + R"(","size":)" + std::to_string(size) + "},");
  write_file(manifest, text);
}

struct RestoreCase {
  const char* name;
  std::uint64_t disk_bytes;  // a small disk of this size under the project (0: none)
  // Changes the snapshot (and the project) before the rollback.
  std::function<void(const fs::path& snapshot, const fs::path& project)> prepare;
  // Checks the rollback's end and the project after it; `before` is the
  // project as the rollback found it.
  std::function<void(const Rollback& done, const fs::path& project, const std::map<std::string, std::string>& before)>
      check;
};

const RestoreCase kRestoreCases[] = {
    // Files named "manifest.json" that the snapshot's manifest does not list,
    // put at any depth of its scopes: none is copied into the project; the
    // project's own package manifest is put back as the snapshot holds it.
    {"unlisted manifest.json files in the snapshot", 0,
     [](const fs::path& snapshot, const fs::path& project) {
       write_file(snapshot / "Assets/manifest.json", "planted");
       write_file(snapshot / "Assets/Deep/Er/manifest.json", "planted");
       write_file(snapshot / "ProjectSettings/manifest.json", "planted");
       ASSERT_TRUE(fs::is_regular_file(snapshot / "Packages/manifest.json"));
       write_file(project / "Packages/manifest.json", R"({"dependencies":{"changed":"1.0.0"}})");
     },
     [](const Rollback& done, const fs::path& project, const std::map<std::string, std::string>&) {
       ASSERT_EQ(event_state(done.last_event), "succeeded") << done.last_event;
       for (const char* planted : {"Assets/manifest.json", "Assets/Deep/Er/manifest.json", "ProjectSettings/manifest.json"}) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(project / planted))) << planted;
       }
       EXPECT_EQ(test_support::read_file(project / "Packages/manifest.json"), done.package_manifest);
     }},
    // A listed file of 1 GiB that takes no blocks in the snapshot, on a disk
    // of 160 MiB: its copy would be written out in full, so the restore is
    // refused before anything is moved.
    {"a sparse 1 GiB file listed in the snapshot, on a 160 MiB disk", std::uint64_t{160} << 20,
     [](const fs::path& snapshot, const fs::path&) {
       const fs::path huge = snapshot / "Assets/huge.bin";
       {
         const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
         ::close(fd);
       }
       list_in_manifest(snapshot, "Assets/huge.bin", std::uint64_t{1} << 30);
     },
     [](const Rollback& done, const fs::path& project, const std::map<std::string, std::string>& before) {
       EXPECT_EQ(event_state(done.last_event), "failed") << done.last_event;
       EXPECT_NE(done.last_event.find(R"("code":"qor.wyk_production.restore_failed")"), std::string::npos)
           << done.last_event;
       EXPECT_NE(done.last_event.find("not enough disk space to restore the snapshot"), std::string::npos)
           << done.last_event;
       EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".qor/recovery" / done.snapshot_id)));
       EXPECT_EQ(project_state(project), before);
     }},
};

// A line's restore point tampered with before its rollback: the rollback
// copies back only what the point lists, and counts what the copies take.
TEST(ProviderRestoreSafety, ARestoreCopiesOnlyWhatItListsAndCountsWhatTheCopiesTake) {
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.name);
    RoadSetup setup;
    if (c.disk_bytes != 0) {
      fs::create_directories(setup.root() / "probe");
      const SmallDisk probe(setup.root() / "probe", 1 << 20);
      if (!probe.mounted()) GTEST_SKIP() << probe.why;
    }
    RoadSession s(setup);
    const RoadLine line = take_line_through_assembly(setup, s);
    ASSERT_FALSE(line.run_id.empty());
    const std::string by_id = R"("runId":")" + line.run_id + "\"";
    const fs::path project =
        s.value("g", "wyk.production.get", RoadSession::query(by_id))["projectRoot"].get<std::string>();
    std::optional<SmallDisk> disk;
    if (c.disk_bytes != 0) {
      disk.emplace(project, c.disk_bytes);
      ASSERT_TRUE(disk->mounted()) << disk->why;
    }
    const std::string point = restore_point_of(s, by_id);
    ASSERT_FALSE(point.empty());
    const fs::path snapshot = project / ".qor/snapshots" / point;
    c.prepare(snapshot, project);
    const auto before = project_state(project);
    const std::string package_manifest = test_support::read_file(snapshot / "Packages/manifest.json");
    Rollback done = roll_back(s, by_id, "1");
    done.package_manifest = package_manifest;
    EXPECT_EQ(done.snapshot_id, point);
    c.check(done, project, before);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_restore_safety_test
