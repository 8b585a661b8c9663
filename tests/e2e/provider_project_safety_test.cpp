// Things another program or a downloaded package can place in a work project,
// through the real provider with the stand-in editor: a symbolic link where
// the provider writes, copies or removes leaves the folder it points at byte
// for byte as it was and ends the task with the write error; a FIFO where the
// provider writes a file never holds the task, which ends and can be
// cancelled.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "support/json/json.h"
#include "tests/support/standin_hold.h"
#include "tests/support/tree_contents.h"
#include "material_road.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_project_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using namespace wyk_production_road;
using support::json::Value;
using test_support::StandinHold;
using test_support::Outside;
using test_support::tree_contents;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts a link to `target` at `project`/`relative`; whatever stood there is
// moved to `aside` first, and put back by undo().
struct PlantedLink {
  fs::path at, aside;
  PlantedLink(const fs::path& project, const std::string& relative, const fs::path& target, const fs::path& aside_to)
      : at(project / relative), aside(aside_to) {
    fs::create_directories(at.parent_path());
    if (fs::exists(fs::symlink_status(at))) fs::rename(at, aside);
    fs::create_directory_symlink(target, at);
  }
  void undo() const {
    fs::remove(at);
    if (fs::exists(fs::symlink_status(aside))) fs::rename(aside, at);
  }
};

// The error member of a task's terminal event (null when it has none).
Value terminal_error(const std::vector<std::string>& events) {
  if (events.empty()) return Value();
  auto parsed = support::json::parse(events.back());
  if (!parsed) return Value();
  return (*parsed)["payload"]["payload"];
}

// A line's project: a link where a reinspection installs the editor package
// or writes the bridge files, or where a change of sources unpacks the new
// ones (past the fingerprint check, which refuses a link below Assets/).
TEST(ProviderProjectSafety, LinksInAWorkProjectLeaveTheirTargetsAlone) {
  RoadSetup setup;
  const std::string coat = setup.seed_source("Coat", {{"Assets/Coat/Coat.prefab", "Prefab\n  SkinnedMeshRenderer\n"}});
  RoadSession s(setup);
  const RoadLine line = prepare_line(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const std::string by_id = R"("runId":")" + line.run_id + "\"";
  const fs::path project = s.value("g", "wyk.production.get", RoadSession::query(by_id))["projectRoot"].get<std::string>();
  struct Case {
    std::string link, method, params, code;
  };
  const std::vector<Case> cases{
      {"Packages/com.nw-d.qor", "wyk.production.reinspect", by_id, "project_failed"},
      {".qor/bridge", "wyk.production.reinspect", by_id, "request_failed"},
      {".qor/imports", "wyk.production.changeSources",
       by_id + R"(,"sources":[{"sourceId":")" + setup.avatar_copy + R"(","role":"avatar"},{"sourceId":")" + coat + R"(","role":"outfit"}])", "source_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string id = std::to_string(++n);
    const Outside outside(setup.root() / ("outside-" + id));
    const PlantedLink planted(project, c.link, outside.folder, setup.root() / ("aside-" + id));
    const std::string accepted = s.answer("r" + id, c.method, RoadSession::command(c.params));
    const std::string task = task_of(accepted);
    ASSERT_FALSE(task.empty()) << accepted;
    const auto events = s.task_events(task);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(event_state(events.back()), "failed") << events.back();
    const Value error = terminal_error(events);
    EXPECT_EQ(error.value("code", ""), "qor.wyk_production." + c.code) << error.dump();
    EXPECT_EQ(tree_contents(outside.folder), outside.before);
    planted.undo();
  }
}

// A link where a material run extracts, snapshots or restores: planted before
// the run, or (`during`) while the editor validates, before the restore that
// follows the refused validation.
TEST(ProviderProjectSafety, LinksInATargetProjectLeaveTheirTargetsAlone) {
  struct Case {
    std::string link;
    std::string risk;
    bool during;
    std::string code;
  };
  const std::vector<Case> cases{
      {".qor/imports", "continue", false, "archive_invalid"},
      {"UserSettings", "snapshot_and_continue", false, "snapshot_failed"},
      {".qor/recovery", "continue", true, "rollback_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Workspace w;
    const Outside outside(w.root() / "outside");
    MaterialSession s(w);
    const auto [plan, material_plan] = s.plan(w);
    ASSERT_FALSE(material_plan.empty());
    const StandinHold hold(w.root() / "validating");
    std::optional<PlantedLink> planted;
    if (c.during) {
      write(w.project() / ".qor" / "standin" / (material_plan + "-validate.json"),
            R"({"holds": [)" + hold.entry("start") + R"(], "result": {"status": "failed"}})");
    } else {
      planted.emplace(w.project(), c.link, outside.folder, w.root() / "aside");
    }
    const std::string task = s.confirm(plan, c.risk);
    ASSERT_FALSE(task.empty());
    if (c.during) {
      ASSERT_NE(hold.wait_reached(), 0) << "the editor never came to validate";
      planted.emplace(w.project(), c.link, outside.folder, w.root() / "aside");
      hold.release();
    }
    const std::string done = s.completion(task);
    EXPECT_NE(done.find(R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.)" + c.code + "\""),
              std::string::npos)
        << done;
    EXPECT_EQ(tree_contents(outside.folder), outside.before);
  }
}

// A FIFO at each of `names` below `project`, in place of what stood there.
void plant_fifos(const fs::path& project, const std::vector<std::string>& names) {
  for (const auto& fifo : names) {
    fs::create_directories((project / fifo).parent_path());
    fs::remove(project / fifo);
    EXPECT_EQ(::mkfifo((project / fifo).c_str(), 0644), 0) << fifo;
  }
}

// FIFOs where a line's task writes a file by name: the cache of the project
// fingerprint (its name and the name it was once written through) and the
// hand-off request of an open. Each task, held in the editor's start, is
// cancelled; a reinspection also runs to its end.
TEST(ProviderProjectSafety, FifosInAWorkProjectHoldNoTask) {
  AssembledLine assembled;
  ASSERT_FALSE(assembled.line.run_id.empty());
  const RoadSetup& setup = assembled.setup;
  RoadSession& s = assembled.s;
  const std::string& by_id = assembled.by_id;
  const fs::path& project = assembled.project;
  struct Case {
    std::vector<std::string> fifos;
    std::string method;
    bool also_to_the_end;
  };
  const std::vector<Case> cases{
      {{".qor/fingerprint-cache.json", ".qor/fingerprint-cache.pending"}, "wyk.production.reinspect", true},
      {{".qor/bridge/wyk-open.json"}, "wyk.production.open", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto plant = [&] { plant_fifos(project, c.fifos); };
    const std::string id = std::to_string(++n);
    plant();
    const StandinHold hold(setup.root() / ("started-" + id));
    write(project / ".qor/standin/scenario.json", R"({"holds": [)" + hold.entry("start") + "]}");
    const std::string accepted = s.answer("a" + id, c.method, RoadSession::command(by_id));
    const std::string task = task_of(accepted);
    ASSERT_FALSE(task.empty()) << accepted;
    ASSERT_NE(hold.wait_reached(), 0) << "the task never started the editor";
    const std::string cancelling = s.answer(
        "c" + id, "task.requestCancellation", R"(,"commandId":"stop-)" + id + R"(","params":{"taskId":")" + task + "\"}");
    EXPECT_NE(cancelling.find(R"("outcome":"requested")"), std::string::npos) << cancelling;
    const auto cancelled = s.task_events(task);
    hold.release();
    ASSERT_FALSE(cancelled.empty());
    EXPECT_EQ(event_state(cancelled.back()), "cancelled") << cancelled.back();
    fs::remove(project / ".qor/standin/scenario.json");
    if (!c.also_to_the_end) continue;
    plant();
    const std::string again = task_of(s.answer("b" + id, c.method, RoadSession::command(by_id)));
    ASSERT_FALSE(again.empty());
    const auto ended = s.task_events(again);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(event_state(ended.back()), "succeeded") << ended.back();
  }
}

// FIFOs where an upload writes its request by name (the request and the name
// it was once written through), planted before each upload: one upload runs
// to its end, another, held by the editor at its first stage, is cancelled.
TEST(ProviderProjectSafety, FifosAtTheUploadRequestHoldNoUpload) {
  AssembledLine l;
  ASSERT_FALSE(l.line.run_id.empty());
  struct Case {
    std::string name;
    bool cancel;  // held at the editor's first stage and cancelled there
    std::string state;
  };
  const std::vector<Case> cases{{"to its end", false, "succeeded"}, {"cancelled", true, "cancelled"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    plant_fifos(l.project, {".qor/bridge/wyk-upload.json", ".qor/bridge/wyk-upload.pending"});
    const fs::path steps = l.setup.root() / ("upload-steps-" + id);
    fs::create_directories(steps);
    write(l.project / ".qor/standin/interactive.json",
          c.cancel ? R"({"untilQuit": true, "upload": {"stepUntil": ")" + steps.string() + R"("}})"
                   : std::string(R"({"untilQuit": true})"));
    const std::string accepted =
        l.s.answer("u" + id, "wyk.production.upload",
                   RoadSession::command(l.by_id + R"(,"avatarName":"Avatar )" + id + R"(","rightsConfirmed":true)"));
    auto parsed = support::json::parse(accepted);
    ASSERT_TRUE(parsed.has_value()) << accepted;
    const Value& task_value = (*parsed)["payload"]["value"]["task"];
    ASSERT_TRUE(task_value.is_string()) << accepted;
    const std::string task = task_value.get<std::string>();
    if (c.cancel) {
      ASSERT_NE(StandinHold(steps / "sdk_panel").wait_reached(), 0) << "the editor never took the upload";
      const std::string cancelling =
          l.s.answer("c" + id, "task.requestCancellation",
                     R"(,"commandId":"stop-up-)" + id + R"(","params":{"taskId":")" + task + "\"}");
      EXPECT_NE(cancelling.find(R"("outcome":"requested")"), std::string::npos) << cancelling;
    }
    const auto events = l.s.task_events(task, std::chrono::seconds(120));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(event_state(events.back()), c.state) << events.back();
    kill_standin_runs(l.project);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_project_safety_test
