// Where the provider writes plan files, fit files and source packages in a
// work project, through the real provider with the stand-in editor: a
// symbolic link planted on the way leaves the folder it points at byte for
// byte as it was (the task or command ends with its error, or succeeds
// without touching it), and a FIFO swapped in for a source package never
// holds a material run past its cancellation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/standin_hold.h"
#include "tests/support/tree_contents.h"
#include "material_road.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_write_paths_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using namespace wyk_production_road;
using support::json::Value;
using test_support::Outside;
using test_support::StandinHold;
using test_support::tree_contents;
using test_support::write_file;

// A link to `target` at `project`/`relative`, whatever stood there moved
// aside first.
void plant_link(const fs::path& project, const std::string& relative, const fs::path& target, const fs::path& aside) {
  const fs::path at = project / relative;
  fs::create_directories(at.parent_path());
  if (fs::exists(fs::symlink_status(at))) fs::rename(at, aside);
  fs::create_directory_symlink(target, at);
}

// job.execute of an approved plan with the stand-in as the confirmed editor,
// a link at the project's `.qor` or `.qor/bridge`: the plan file is never
// written through it.
TEST(ProviderWritePathsSafety, JobExecuteWritesNoPlanThroughALink) {
  for (const std::string link : {".qor/bridge", ".qor"}) {
    SCOPED_TRACE(link);
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path data = root / "data";
    const fs::path work = root / "work";
    const fs::path editor = root / "editors/2022.3.22f1/Editor/Unity";
    fs::create_directories(editor.parent_path());
    fs::copy_file(bin_dir() / "unity-standin", editor);
    write_file(editor.string() + ".version-resource.json", R"({"strings":{"040904b0":{"ProductVersion":"2022.3.22f1"}}})");
    write_file(work / "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", "// entry\n");
    write_file(data / "production/recipes/r-1.json",
               R"({"recipe":{"environment":{"unityVersionConstraint":"2022.3.22f1"}},"revision":1,)"
               R"("updatedAt":"2026-01-01T00:00:00.000Z"})");
    const std::string body = R"("schemaVersion":"0.3","planId":"p-run","recipeId":"r-1","recipeRevision":1,)"
                             R"("fingerprint":{"expectedProjectFingerprint":"v1:)" +
                             support::sha256_hex("|unsaved") + R"("},"jobs":[])";
    write_file(data / "production/plans/p-run.json", "{" + body + R"(,"status":"approved","planHash":")" +
                                                         support::sha256_prefixed("{" + body + "}") + "\"}");
    const Outside outside(root / "outside");
    plant_link(work, link, outside.folder, root / "aside");

    ProgramRun run("qor_wyk_provider",
                   {.args = {"--database", (root / "journal/tasks.db").string()},
                    .env = {{"QOR_PROVIDER_DATA", data.string()},
                            {"QOR_PROJECT_ROOT", work.string()},
                            {"QOR_WAREHOUSE_ROOT", (root / "warehouse").string()},
                            {"QOR_UNITY_EDITOR", editor.string()},
                            {"HOME", root.string()},
                            {"XDG_DATA_HOME", (root / "xdg").string()}}});
    ResponseLines lines(run);
    const wire_lines::Frames frames;
    const std::string accepted = lines.answer("x", frames.request("x", "job.execute", R"(,"params":{"planId":"p-run"})"));
    const std::string task = member(accepted, "taskId");
    ASSERT_FALSE(task.empty()) << accepted;
    const std::string done = lines.wait_for(R"("taskId":")" + task + R"(","revision":4)");
    ASSERT_FALSE(done.empty()) << "the job never ended";
    EXPECT_EQ(event_state(done), "failed") << done;
    EXPECT_NE(done.find(R"("code":"qor.job.plan_file_failed")"), std::string::npos) << done;
    EXPECT_EQ(tree_contents(outside.folder), outside.before);
    EXPECT_EQ(run.wait(), 0) << run.stderr_text();
  }
}

// A saved fit settles the report in `.qor/bridge`: with that folder linked
// to one outside holding a report, the report there is not read as the
// line's (no fit changes are offered), and saving a fit with its digest
// neither rewrites nor removes it.
TEST(ProviderWritePathsSafety, SavingAFitSettlesNoReportThroughALink) {
  RoadSetup setup;
  RoadSession s(setup);
  const RoadLine line = take_line_through_assembly(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const std::string by_id = R"("runId":")" + line.run_id + "\"";
  const Value got = s.value("g0", "wyk.production.get", RoadSession::query(by_id));
  const std::string outfit = got["sources"][1]["sourceId"];
  const fs::path project = got["projectRoot"].get<std::string>();
  const auto placement = [](const std::string& path, double y) {
    return R"({"path":")" + path + R"(","localPosition":{"x":0.0,"y":)" + std::to_string(y) +
           R"(,"z":0.0},"localRotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0},"localScale":{"x":1.0,"y":1.0,"z":1.0}})";
  };
  write_file(project / ".qor/wyk-fit-baseline.json",
             R"({"schemaVersion":"0.1","runId":")" + line.run_id + R"(","garments":[{"sourceId":")" + outfit +
                 R"(","ownerKey":"owner-1","objects":[)" + placement("", 0) + "," + placement("Armature", 0) + "]}]}");
  const Outside outside(setup.root() / "outside",
                        {{"wyk-fit-changes.json", R"({"schemaVersion":"0.1","runId":")" + line.run_id +
                                                      R"(","writtenAt":"2099-01-01T00:00:00Z","fitChanges":[{"sourceId":")" +
                                                      outfit + R"(","moved":[)" + placement("Armature", 0.5) +
                                                      R"(],"missing":[]}]})"}});
  plant_link(project, ".qor/bridge", outside.folder, setup.root() / "aside");
  const Value changes = s.value("g1", "wyk.production.get", RoadSession::query(by_id))["fitChanges"];
  EXPECT_TRUE(changes.empty()) << changes.dump();
  const std::string saved =
      s.answer("sf", "wyk.production.saveFit",
               RoadSession::command(by_id + R"(,"sourceId":")" + outfit + R"(","name":"Loose shirt","changesDigest":")" +
                                    "sha256:" + std::string(64, '0') + "\""));
  EXPECT_NE(saved.find(R"("error")"), std::string::npos) << saved;
  EXPECT_EQ(tree_contents(outside.folder), outside.before);
}

// A FIFO's writer, which learns when a reader opens the FIFO: the blocking
// open for writing returns once any reader has it open, whether that reader
// then waits on it or refuses it at once.
class FifoWriter {
 public:
  explicit FifoWriter(fs::path fifo)
      : fifo_(std::move(fifo)), opened_(std::async(std::launch::async, [this] {
          return ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        })) {}
  // Whether a reader came within `limit` (a bound for a test gone wrong).
  bool reader_came(std::chrono::seconds limit) {
    if (opened_.wait_for(limit) == std::future_status::ready) return true;
    // Lets the open go with a reader of the test's own.
    release_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return false;
  }
  // Closes the write end: a reader still waiting on the FIFO reads its end.
  ~FifoWriter() {
    const int fd = opened_.get();
    if (fd >= 0) ::close(fd);
    if (release_ >= 0) ::close(release_);
  }

 private:
  fs::path fifo_;
  std::future<int> opened_;  // the write end, once a reader opened the FIFO
  int release_ = -1;         // the test's own reader, when none came
};

// The material road: inspect the source, plan a direct import, confirm it.
// While the editor is held at the run's first look at the project, the
// package is swapped for a FIFO whose writer never writes; once the run has
// come to the package it is cancelled. It never waits on the FIFO: the task
// ends, cancelled or failed with the archive's error, with the writer still
// there.
TEST(ProviderWritePathsSafety, AFifoForTheSourcePackageHoldsNoMaterialRun) {
  Workspace w;
  MaterialSession s(w);
  const auto [plan, material_plan] = s.plan(w);
  ASSERT_FALSE(material_plan.empty());
  const StandinHold hold(w.root() / "inspecting");
  write_file(w.project() / ".qor" / "standin" / (material_plan + "-inspect.json"),
             R"({"holds": [)" + hold.entry("start") +
                 R"(], "result": {"status": "succeeded", "data": {"projectFingerprint": "v1:held"}}})");
  const std::string task = s.confirm(plan, "continue");
  ASSERT_FALSE(task.empty());
  ASSERT_NE(hold.wait_reached(), 0) << "the editor never came to inspect";
  fs::remove(w.package());
  ASSERT_EQ(::mkfifo(w.package().c_str(), 0644), 0);
  FifoWriter writer(w.package());
  hold.release();
  ASSERT_TRUE(writer.reader_came(std::chrono::seconds(120))) << "the run never came to the package";
  s.ask("x", "task.requestCancellation", R"(,"commandId":"stop","params":{"taskId":")" + task + "\"}");
  // The events after the run's start, up to the terminal one.
  std::string done;
  for (int revision = 4; revision < 12; ++revision) {
    done = s.lines.wait_for(R"("taskId":")" + task + R"(","revision":)" + std::to_string(revision) + ",");
    const std::string state = event_state(done);
    if (done.empty() || (state != "running" && state != "preparing" && state != "queued")) break;
  }
  const std::string state = event_state(done);
  EXPECT_TRUE(state == "cancelled" ||
              (state == "failed" && done.find(R"("code":"qor.material.archive_invalid")") != std::string::npos))
      << done;
}

}  // namespace
}  // namespace qor::e2e::provider_write_paths_safety_test
