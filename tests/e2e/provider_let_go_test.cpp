// A material run is finished for its client only once it has let its project
// go, through the real provider and the stand-in editor:
// - a client that acts on the project as soon as `task.get` says the run
//   succeeded (a package install into that project) is never refused for a
//   project still held: with the run held at a test point between giving the
//   project back and completing its row, and without a hold;
// - a session ended while the run is between those steps ends only once the
//   run has let go: no lease, no marker, the run's row complete, and the
//   next session's run of the project succeeds;
// - with the project's link repointed at another project between the
//   lease and the lock, the lease names the folder the lock holds, and the
//   other project is never touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "material_road.h"
#include "own_vfs_reads.h"
#include "support/digest.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/tree_contents.h"

namespace qor::e2e::provider_let_go_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using test_support::write_file;

constexpr const char* kOfflineHome = R"({"userRepos":[],"hideOfficialRepo":true,"hideCuratedRepo":true})";

void prepare(const Workspace& w) {
  write_file(w.project() / "Packages" / "manifest.json", R"({"dependencies":{}})");
  write_file(w.project() / "Packages" / "vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  // The user's own VPM home, which the package routes use, offline too.
  write_file(w.root() / "xdg" / "VRChatCreatorCompanion" / "settings.json",
             R"({"userProjects":[")" + w.project().string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
}

// The workspace's provider, with the user's home in the workspace and the
// test's hold points.
RunOptions options_of(const Workspace& w) {
  RunOptions options = w.options();
  options.env["HOME"] = w.root().string();
  options.env["XDG_DATA_HOME"] = (w.root() / "xdg").string();
  options.env["QOR_TEST_HOLD_FOLDER"] = (w.root() / "holds").string();
  return options;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path journal(const Workspace& w) { return w.root() / "journal" / "tasks.db"; }

// The first text of `query` on the journal, as SQLite's own VFS reads it
// ("?" when it gives no row).
std::string journal_text(const Workspace& w, const char* query) {
  std::string integrity;
  return read_with_own_vfs(journal(w), query, &integrity);
}

// The identity a lease of the folder at `folder` carries: the digest of
// its own path, written the Windows way.
std::string identity_of(const fs::path& folder) {
  std::string text = fs::canonical(folder).string();
  std::ranges::replace(text, '/', '\\');
  return "sha256:" + support::sha256_hex(text);
}

// The task's state as `answer` gives it: the first `state` after the
// task's id ("" when it names no such task).
std::string state_in(const std::string& answer, const std::string& task) {
  const std::size_t at = answer.find(R"("taskId":")" + task + "\"");
  if (at == std::string::npos) return "";
  static const std::regex state(R"re("state":"([a-z_]+)")re");
  std::smatch m;
  const std::string rest = answer.substr(at);
  return std::regex_search(rest, m, state) ? m[1].str() : "";
}

// Inspects, plans and confirms a run of the workspace's source into its
// project under command ids of their own (a session's ids are the
// journal's: the same ids again are answered from their receipts): the
// run's task id.
std::string run_again(MaterialSession& s, const Workspace& w) {
  const std::string inspected =
      s.ask("i2", "production.startInspection",
            R"(,"commandId":"insp-2","params":{"sourceFolder":")" + w.source().string() + R"(","projectRoot":")" +
                w.project().string() + R"(","artifactOutputRoot":")" + (w.root() / "artifacts").string() +
                R"(","projectId":"proj-1"})");
  const std::string planned =
      s.ask("p2", "production.requestPlan", R"(,"commandId":"plan-2","params":{"inspectionId":")" +
                                                member(inspected, "inspectionId") + R"(","mode":"direct_unity_package"})");
  const std::string plan = member(planned.substr(planned.rfind("\"planId\"")), "planId");
  const std::string started = s.ask("c2", "production.confirmPlan",
                                    R"(,"commandId":"go-2","params":{"planId":")" + plan +
                                        R"(","riskChoice":"continue","observedRevision":4})");
  const std::string task = member(started, "taskId");
  EXPECT_FALSE(task.empty()) << inspected << "\n" << planned << "\n" << started;
  return task;
}

struct Client {
  MaterialSession& s;
  int n = 0;
  std::string id() { return "q" + std::to_string(++n); }
  std::string got(const std::string& task) {
    return state_in(s.ask(id(), "task.get", R"(,"params":{"taskId":")" + task + "\"}"), task);
  }
  std::string listed(const std::string& task) { return state_in(s.ask(id(), "task.list", ""), task); }
  // Registers the user's package `widget` (its folder below the workspace).
  void register_widget(const Workspace& w) {
    const fs::path widget = w.root() / "mine" / "widget";
    write_file(widget / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
    write_file(widget / "Runtime" / "w.cs", "// 1\n");
    const std::string started = s.ask(id(), "packages.registerLocalPackage",
                                      R"(,"kind":"command","commandId":"reg","params":{"packageRoot":")" +
                                          widget.string() + "\"}");
    const std::string done = s.lines.wait_for(R"("frameId":"sqlite-)" + member(started, "taskId") + "-4\"");
    EXPECT_TRUE(has(done, R"("kind":"registered")")) << started << "\n" << done;
  }
  // Installs the package into the project, previewed first, as a client
  // does the moment it reads that the run is done: the receipt, or the
  // refusal.
  std::string install(const Workspace& w) {
    const std::string where = R"("projectPath":")" + w.project().string() + "\"";
    const std::string what = R"("packages":[{"packageId":"com.user.widget","version":"1.0.0"}])";
    const std::string preview = s.ask(id(), "packages.previewInstall", R"(,"params":{)" + where + "," + what + "}");
    static const std::regex digest(R"re("digest":"([0-9a-f]+)")re");
    std::smatch m;
    if (!std::regex_search(preview, m, digest)) return preview;
    const std::string started =
        s.ask(id(), "packages.applyInstall",
              R"(,"kind":"command","commandId":"apply-)" + std::to_string(n) + R"(","params":{)" + where + "," + what +
                  R"(,"confirmedDigest":")" + m[1].str() + "\"}");
    const std::string task = member(started, "taskId");
    if (task.empty()) return started;
    return s.lines.wait_for(R"("frameId":"sqlite-)" + task + "-4\"");
  }
};

void expect_installed(const std::string& receipt, const Workspace& w) {
  EXPECT_TRUE(has(receipt, R"("kind":"receipt")")) << receipt;
  EXPECT_FALSE(has(receipt, "holding the project")) << receipt;
  EXPECT_TRUE(fs::exists(w.project() / "Packages" / "com.user.widget" / "Runtime" / "w.cs"));
}

// The client reads the task the moment it is told of nothing else, and acts
// on "succeeded" at once. Held between giving the project back and
// completing its row, the run is not yet reported finished by task.get or
// task.list; once it is, the project is free.
TEST(ProviderLetGo, AClientActingOnSucceededFindsTheProjectFree) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held between its steps" : "without a hold");
    Workspace w;
    prepare(w);
    MaterialSession s(options_of(w));
    Client c{s};
    c.register_widget(w);
    const auto [plan, material_plan] = s.plan(w);
    ASSERT_FALSE(plan.empty());
    std::optional<test_support::FifoHold> hold;
    if (held) hold.emplace(w.root() / "holds" / "material-task-let-go");
    const std::string task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    if (held) {
      ASSERT_TRUE(hold->reached()) << "the run never came to its end";
      const std::string got = c.got(task);
      const std::string listed = c.listed(task);
      // Whatever it says, a client acts on "succeeded" at once.
      if (got == "succeeded" || listed == "succeeded") expect_installed(c.install(w), w);
      EXPECT_EQ(got, "running");
      EXPECT_EQ(listed, "running");
      hold->release();
    }
    std::string state;
    ASSERT_TRUE(eventually([&] { return (state = c.got(task)) != "running"; }, std::chrono::seconds(120))) << state;
    ASSERT_EQ(state, "succeeded");
    if (!fs::exists(w.project() / "Packages" / "com.user.widget")) expect_installed(c.install(w), w);
    EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
    EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
  }
}

// The client ends its session while the run is between giving the project
// back and completing its row: the provider ends once the run has finished
// letting go, and leaves nothing for the next session to stumble on.
TEST(ProviderLetGo, ASessionEndedAsTheRunLetsGoLeavesNoLeaseBehind) {
  Workspace w;
  prepare(w);
  const RunOptions options = options_of(w);
  std::string task;
  {
    MaterialSession s(options);
    const auto [plan, material_plan] = s.plan(w);
    ASSERT_FALSE(plan.empty());
    test_support::FifoHold hold(w.root() / "holds" / "material-task-let-go");
    test_support::FifoHold waiting(w.root() / "holds" / "tasks-letting-go");
    task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(hold.reached()) << "the run never came to its end";
    s.run.close_stdin();
    // The provider has seen the end of its input and waits for the run.
    EXPECT_TRUE(waiting.reached(std::chrono::seconds(60))) << "the provider never waited for the run";
    hold.release();
    waiting.release();
    EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
  }
  EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
  EXPECT_EQ(journal_text(w, ("SELECT state FROM tasks WHERE task_id = '" + task + "'").c_str()), "succeeded");
  EXPECT_FALSE(fs::exists(w.project() / ".qor" / "pending-mutation.json"));

  // The next session runs the project again: its own plan, its own run.
  MaterialSession next(options);
  Client c{next};
  const std::string again = c.got(task);
  EXPECT_EQ(again, "succeeded");
  const std::string done = next.completion(run_again(next, w));
  EXPECT_TRUE(has(done, R"("state":"succeeded")")) << done;
  EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
}

// Killed between giving the project back and completing its row, the run
// is settled by the next start as any run cut off is: ended failed
// "interrupted", while the build record it wrote stays as written; nothing
// holds the project, and the next run of it succeeds.
TEST(ProviderLetGo, AKillBetweenTheStepsIsSettledByTheNextStart) {
  Workspace w;
  prepare(w);
  const RunOptions options = options_of(w);
  std::string task, record_id;
  {
    MaterialSession s(options);
    const auto [plan, material_plan] = s.plan(w);
    ASSERT_FALSE(plan.empty());
    record_id = "material-" + material_plan;
    test_support::FifoHold hold(w.root() / "holds" / "material-task-let-go");
    task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(hold.reached()) << "the run never came to its end";
    ASSERT_EQ(::kill(s.run.pid(), SIGKILL), 0);
    s.run.wait();
  }
  EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
  EXPECT_FALSE(fs::exists(w.project() / ".qor" / "pending-mutation.json"));

  MaterialSession next(options);
  const std::string got = next.ask("t1", "task.get", R"(,"params":{"taskId":")" + task + "\"}");
  EXPECT_TRUE(has(got, R"("state":"failed")")) << got;
  EXPECT_TRUE(has(got, R"("code":"qor.task.interrupted")")) << got;
  const std::string record =
      next.ask("b1", "production.getBuildRecord", R"(,"params":{"buildRecordId":")" + record_id + "\"}");
  EXPECT_TRUE(has(record, R"("mode":"direct_unity_package","status":"succeeded")")) << record;
  const std::string done = next.completion(run_again(next, w));
  EXPECT_TRUE(has(done, R"("state":"succeeded")")) << done;
  EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
}

// `Kitsune` is a link to `Kitsune.real`; between the lease and the lock it
// is pointed at the user's other project `Fox`. The lease and the lock are
// both of `Kitsune.real`, the folder opened first; `Fox` gains nothing.
TEST(ProviderLetGo, TheLeaseNamesTheFolderTheLockHolds) {
  Workspace w;
  prepare(w);
  const fs::path real = w.root() / "work" / "Kitsune.real";
  fs::rename(w.project(), real);
  fs::create_directory_symlink(real, w.project());
  const fs::path fox = w.root() / "work" / "Fox";
  write_file(fox / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(fox / "Assets" / "Fox" / "fur.txt", "the fox's own fur\n");
  const auto fox_before = test_support::tree_contents(fox);

  const RunOptions options = options_of(w);
  MaterialSession s(options);
  const auto [plan, material_plan] = s.plan(w);
  ASSERT_FALSE(plan.empty());
  std::string leased, locked_in_real, locked_in_fox;
  {
    test_support::FifoHold leased_hold(w.root() / "holds" / "project-guard-leased");
    test_support::FifoHold locked_hold(w.root() / "holds" / "project-guard-locked");
    const std::string task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(leased_hold.reached()) << "the run never took its lease";
    fs::remove(w.project());
    fs::create_directory_symlink(fox, w.project());
    leased_hold.release();
    ASSERT_TRUE(locked_hold.reached()) << "the run never took its lock";
    leased = journal_text(w, "SELECT project_identity FROM project_mutation_leases");
    locked_in_real = fs::exists(real / ".qor" / "project.lock") ? test_support::read_file(real / ".qor" / "project.lock") : "";
    locked_in_fox = fs::exists(fox / ".qor" / "project.lock") ? test_support::read_file(fox / ".qor" / "project.lock") : "";
    locked_hold.release();
    const std::string done = s.completion(task);
    // The editor is handed the project's name only while it names the held
    // folder: this run stops there, and puts the held folder back.
    EXPECT_TRUE(has(done, R"("code":"qor.material.project_replaced")")) << done;
  }
  EXPECT_EQ(leased, identity_of(real));
  EXPECT_TRUE(has(locked_in_real, R"("instanceId": "provider-)")) << locked_in_real;
  EXPECT_EQ(locked_in_fox, "");
  EXPECT_EQ(test_support::tree_contents(fox), fox_before);
  EXPECT_EQ(journal_text(w, "SELECT count(*) FROM project_mutation_leases"), "0");
}

}  // namespace
}  // namespace qor::e2e::provider_let_go_test
