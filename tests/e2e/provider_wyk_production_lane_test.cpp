// The production lane through the real provider: prepared lines whose
// reinspection the stand-in editor holds until the task is cancelled, the
// lane's lists as wyk.production.list shows them, and the capacity.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <tuple>
#include <vector>

#include "tests/support/standin_hold.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_wyk_production_lane_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;

std::string refusal(const wire_lines::Frames& frames, const std::string& id, const std::string& code,
                    const std::string& detail) {
  std::string line = frames.failure(id, "qor.wyk_production." + code, "validation", "errors.wykProduction.failed");
  line.insert(line.size() - 3, R"(,"params":{"detail":")" + detail + "\"}");
  return line;
}

// Four prepared lines "A" to "D" in one provider, each of whose reinspections
// the stand-in holds while it starts up (before it takes the project) until
// its task is cancelled.
struct Lane {
  RoadSetup setup;
  RoadSession s{setup};
  std::map<std::string, std::string> lines;      // name -> runId
  std::map<std::string, std::string> task_name;  // taskId -> "A1", "B1", ...
  std::map<std::string, test_support::StandinHold> holds;  // name -> its runs' hold, never released
  int requests = 0;

  Lane() {
    for (const char* name : {"A", "B", "C", "D"}) {
      const RoadLine line = prepare_line(setup, s, std::string(name) + "-");
      if (line.run_id.empty()) return;
      lines[name] = line.run_id;
      const Value got = s.value(std::string("get-") + name, "wyk.production.get",
                                RoadSession::query(R"("runId":")" + line.run_id + "\""));
      const auto& hold = holds.emplace(name, setup.root() / (std::string("release-") + name)).first->second;
      std::ofstream(fs::path(got["projectRoot"].get<std::string>()) / ".qor/standin/scenario.json")
          << R"({"operations":{"wyk_inspect":{"holds":[)" + hold.entry("start") + "]}}}";
    }
  }
  bool ready() const { return lines.size() == 4; }
  std::string id() { return "q" + std::to_string(++requests); }

  // Reinspects line `name`; the task is named `name` + a count ("A1").
  std::string reinspect(const std::string& name) {
    const std::string accepted =
        s.answer(id(), "wyk.production.reinspect", RoadSession::command(R"("runId":")" + lines[name] + "\""));
    const std::string task = task_of(accepted);
    EXPECT_FALSE(task.empty()) << accepted;
    int n = 1;
    for (const auto& [t, given] : task_name) n += given.starts_with(name) ? 1 : 0;
    task_name[task] = name + std::to_string(n);
    return task;
  }
  // Requests cancellation and waits for the task's end; its last state.
  std::string cancel(const std::string& task) {
    const std::string asked = s.answer(id(), "task.requestCancellation",
                                       R"(,"commandId":")" + id() + R"(","params":{"taskId":")" + task + "\"}");
    EXPECT_NE(asked.find(R"("ok":true)"), std::string::npos) << asked;
    const auto events = s.task_events(task);
    return events.empty() ? "" : event_state(events.back());
  }
  // The lane as list shows it: "busy=…", then running and queued entries by
  // task name (a task of another operation is named by its operation).
  std::string lane() {
    const Value v = s.value(id(), "wyk.production.list", RoadSession::query());
    std::string out = std::string("busy=") + (v["busy"].get<bool>() ? "true" : "false") + " running=";
    const auto entries = [&](const Value& list) {
      std::string text;
      for (const auto& e : list) {
        EXPECT_EQ(e["operation"], "wyk.production.reinspect");
        EXPECT_EQ(e["runId"], lines[task_name[e["taskId"].get<std::string>()].substr(0, 1)]);
        text += (text.empty() ? "" : ",") + task_name[e["taskId"].get<std::string>()];
      }
      return text;
    };
    return out + entries(v["running"]) + " queued=" + entries(v["queued"]);
  }
  // Waits until the lane reads `expected`.
  void expect_lane(const std::string& expected) {
    std::string seen;
    EXPECT_TRUE(eventually([&] { return (seen = lane()) == expected; })) << "lane: " << seen;
  }
  std::string set_capacity(const std::string& id_, int capacity) {
    return s.answer(id_, "wyk.production.setCapacity", RoadSession::command("\"capacity\":" + std::to_string(capacity)));
  }
};

const std::string kBusyCapacity = "Change capacity when no Unity work runs or waits.";

TEST(ProviderWykProductionLane, CapacityOneQueuesAnotherLineAndRefusesACapacityChange) {
  Lane l;
  ASSERT_TRUE(l.ready());
  const std::string a = l.reinspect("A");
  l.expect_lane("busy=true running=A1 queued=");
  const std::string b = l.reinspect("B");
  l.expect_lane("busy=true running=A1 queued=B1");
  EXPECT_EQ(l.set_capacity("cap-running", 2), refusal(l.s.frames, "cap-running", "busy", kBusyCapacity));
  EXPECT_EQ(l.cancel(a), "cancelled");
  l.expect_lane("busy=true running=B1 queued=");
  EXPECT_EQ(l.cancel(b), "cancelled");
  l.expect_lane("busy=false running= queued=");
  EXPECT_EQ(l.set_capacity("cap-idle", 2), l.s.frames.ok("cap-idle", R"({"schemaVersion":"0.1","capacity":2})"));
}

TEST(ProviderWykProductionLane, CancellingAWaitingTaskLeavesTheQueueAndTheNextStarts) {
  Lane l;
  ASSERT_TRUE(l.ready());
  const std::string a = l.reinspect("A");
  l.expect_lane("busy=true running=A1 queued=");
  const std::string b = l.reinspect("B");
  const std::string c = l.reinspect("C");
  l.expect_lane("busy=true running=A1 queued=B1,C1");
  // The waiting task ends cancelled without starting.
  const std::string asked = l.s.answer("cancel-b", "task.requestCancellation",
                                       R"(,"commandId":"cb","params":{"taskId":")" + b + "\"}");
  EXPECT_NE(asked.find(R"("ok":true)"), std::string::npos) << asked;
  std::vector<std::string> states;
  for (const auto& e : l.s.task_events(b)) states.push_back(event_state(e));
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "queued", "cancelled"}));
  l.expect_lane("busy=true running=A1 queued=C1");
  EXPECT_EQ(l.cancel(a), "cancelled");
  l.expect_lane("busy=true running=C1 queued=");
  EXPECT_EQ(l.cancel(c), "cancelled");
}

// capacity, then the lines reinspected in order ("A" twice is two tasks of
// A), and the lane once the first task runs.
TEST(ProviderWykProductionLane, CapacityTwoAndThree) {
  struct Case {
    int capacity;
    std::vector<std::string> order;
    std::string lane;        // with the first task held
    std::string after_first; // once the first task has been cancelled
  };
  const std::vector<Case> cases{
      // First in, first out: B waits behind A's second task although a place is free.
      {2, {"A", "A", "B"}, "busy=true running=A1 queued=A2,B1", "busy=true running=A2,B1 queued="},
      {3, {"A", "B", "C", "D"}, "busy=true running=A1,B1,C1 queued=D1", "busy=true running=B1,C1,D1 queued="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Lane l;
    ASSERT_TRUE(l.ready());
    ASSERT_EQ(l.set_capacity("cap", c.capacity),
              l.s.frames.ok("cap", R"({"schemaVersion":"0.1","capacity":)" + std::to_string(c.capacity) + "}"));
    std::vector<std::string> tasks;
    for (const auto& name : c.order) {
      tasks.push_back(l.reinspect(name));
      if (tasks.size() == 1) l.expect_lane("busy=true running=A1 queued=");
    }
    l.expect_lane(c.lane);
    EXPECT_EQ(l.cancel(tasks[0]), "cancelled");
    l.expect_lane(c.after_first);
    for (std::size_t i = 1; i < tasks.size(); ++i) EXPECT_EQ(l.cancel(tasks[i]), "cancelled");
    l.expect_lane("busy=false running= queued=");
  }
}

// The licence check (held by the stand-in, like the lines' runs) waits until
// nothing runs, then runs alone: a line task submitted after it waits for its
// end although places are free. It is in no list of the lane, yet capacity
// changes are refused while it waits or runs.
TEST(ProviderWykProductionLane, TheLicenceCheckRunsAlone) {
  Lane l;
  ASSERT_TRUE(l.ready());
  // The check's own project, laid out as the check leaves it, with a scenario
  // that holds its editor.
  const test_support::StandinHold checking_hold(l.setup.root() / "release-licence");
  const fs::path licence_project = l.setup.root() / "journal" / "unity-license" / "project";
  fs::create_directories(licence_project / ".qor" / "standin");
  std::ofstream(licence_project / ".qor-license-check") << "QOR Unity license check v0.1\n";
  std::ofstream(licence_project / ".qor" / "standin" / "scenario.json")
      << R"({"holds":[)" + checking_hold.entry("start") + "]}";
  ASSERT_EQ(l.set_capacity("cap", 3), l.s.frames.ok("cap", R"({"schemaVersion":"0.1","capacity":3})"));
  const std::string a = l.reinspect("A");
  l.expect_lane("busy=true running=A1 queued=");
  const std::string checking =
      l.s.answer("licence", "environment.checkUnityLicense",
                 R"(,"kind":"command","commandId":"lic-1","params":{"schemaVersion":"0.1","editorPath":")" +
                     l.setup.editor.string() + "\"}");
  const std::string licence = task_of(checking);
  ASSERT_FALSE(licence.empty()) << checking;
  const std::string b = l.reinspect("B");
  l.expect_lane("busy=true running=A1 queued=B1");
  EXPECT_EQ(l.set_capacity("cap-waiting", 2), refusal(l.s.frames, "cap-waiting", "busy", kBusyCapacity));

  EXPECT_EQ(l.cancel(a), "cancelled");
  EXPECT_EQ(event_state(l.s.wait_for(R"("taskId":")" + licence + R"(","revision":3)")), "running");
  ASSERT_NE(checking_hold.wait_reached(), 0);
  l.expect_lane("busy=false running= queued=B1");
  EXPECT_EQ(l.set_capacity("cap-running", 2), refusal(l.s.frames, "cap-running", "busy", kBusyCapacity));

  EXPECT_EQ(l.cancel(licence), "cancelled");
  l.expect_lane("busy=true running=B1 queued=");
  EXPECT_EQ(l.cancel(b), "cancelled");
}

// The line's facts as its assembly left them, without previews, plus which
// renderer uses which material: what a lighting plan needs.
Value facts_with_material_use(const RoadSetup& setup, const Value& line) {
  Value data = line["result"]["facts"];
  data["previews"] = Value::array();
  data["materialUse"] = Value::parse(
      R"([{"owner":"avatar","renderer":"Body","material":"Assets/Avatar/Body.mat"},)"
      R"({"owner":")" + setup.outfit_copy + R"(","renderer":"Shirt","material":"Assets/Shirt/Shirt.mat"}])");
  return data;
}

// The last state of the task `accepted` names, once it has ended.
std::string last_state(RoadSession& s, const std::string& accepted) {
  const auto events = s.task_events(task_of(accepted));
  return events.empty() ? "" : event_state(events.back());
}

// A provider killed while a line's work runs and another line's waits
// behind it in the lane: after a restart the running task has failed as
// interrupted and the waiting one is cancelled, both still marked for
// inspection, and the line reads "inspect_required", its running step
// "interrupted", no progress. One case per kind of line work that runs in
// Unity, each held there by the stand-in until the kill. A turntable bake
// leaves the line in its settled phase, which it keeps.
TEST(ProviderWykProductionLane, ALineWhoseTaskWasCutOffNeedsReinspection) {
  struct Cut {
    std::string name;
    std::string operation;  // the stand-in operation held while the task runs
    std::string phase;      // the line's phase while it runs
    std::string step;       // the line's step that the kill cut off
    bool assembled;         // the line is assembled before the work starts
    std::string after = "inspect_required";  // the line's phase after the restart
  };
  const std::vector<Cut> cuts = {
      {"reinspect", "wyk_inspect", "inspecting", "reinspect", false},
      {"assemble", "wyk_assemble", "assembling", "assembly", false},
      {"changeSources", "wyk_prepare", "preparing", "inspect", false},
      {"rollback", "wyk_inspect", "restoring", "reinspect", true},
      {"applyLighting", "wyk_inspect", "assembling", "inspect", true},
      {"restoreRevision", "wyk_prepare", "restoring", "inspect", true},
      {"bakeTurntable", "wyk_turntable", "succeeded", "turntable", true, "succeeded"},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    RoadSetup setup;
    const std::string coat =
        setup.seed_source("Coat", {{"Assets/Coat/Coat.prefab", "Prefab\n  SkinnedMeshRenderer\n"}});
    RoadSession s(setup);
    const RoadLine a = cut.assembled ? take_line_through_assembly(setup, s, "a-") : prepare_line(setup, s, "a-");
    ASSERT_FALSE(a.run_id.empty());
    const RoadLine b = prepare_line(setup, s, "b-");
    ASSERT_FALSE(b.run_id.empty());
    const std::string by_a = R"("runId":")" + a.run_id + "\"";
    const Value line = s.value("g-a", "wyk.production.get", RoadSession::query(by_a));
    const fs::path project = line["projectRoot"].get<std::string>();
    const auto digest_of = [&](const std::string& id, const std::string& method, const std::string& params) {
      const Value plan = s.value(id, method, RoadSession::query(params));
      EXPECT_TRUE(plan.is_object() && plan["planDigest"].is_string()) << method << ": " << plan.dump();
      return plan.is_object() && plan["planDigest"].is_string() ? plan["planDigest"].get<std::string>() : "";
    };
    const auto digest_member = [](const std::string& digest) { return R"(,"planDigest":")" + digest + "\""; };
    // The line's next runs in Unity: `data` as their result, the last one held.
    Value scenario = Value::object();
    const test_support::StandinHold hold(setup.root() / "release");
    const auto play = [&](const Value& operations) {
      std::ofstream(project / ".qor/standin/scenario.json", std::ios::trunc) << Value{{"operations", operations}}.dump();
    };
    Value held = Value::object();
    held["holds"] = Value::array({Value::parse(hold.entry("start"))});
    std::string accepted;
    if (cut.name == "reinspect") {
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.reinspect", RoadSession::command(by_a));
    } else if (cut.name == "assemble") {
      const std::string digest = digest_of("plan", "wyk.production.plan", by_a + "," + setup.selection_member());
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.assemble",
                          RoadSession::command(by_a + "," + setup.selection_member() + digest_member(digest)));
    } else if (cut.name == "changeSources") {
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.changeSources",
                          RoadSession::command(by_a + R"(,"sources":[{"sourceId":")" + setup.avatar_copy +
                                               R"(","role":"avatar"},{"sourceId":")" + coat + R"(","role":"outfit"}])"));
    } else if (cut.name == "rollback") {
      const std::string digest = digest_of("plan", "wyk.production.rollbackPlan", by_a);
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.rollback", RoadSession::command(by_a + digest_member(digest)));
    } else if (cut.name == "restoreRevision") {
      const std::string revision = R"(,"revisionId":")" + line["revisions"][0]["id"].get<std::string>() + "\"";
      const std::string digest = digest_of("plan", "wyk.production.revisionPlan", by_a + revision);
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.restoreRevision",
                          RoadSession::command(by_a + revision + digest_member(digest)));
    } else if (cut.name == "bakeTurntable") {
      play({{cut.operation, held}});
      const std::string baking = s.answer("work", "wyk.production.bakeTurntable", RoadSession::command(by_a));
      auto parsed = support::json::parse(baking);
      accepted = parsed ? R"("taskId":")" + (*parsed)["payload"]["value"].value("task", "") + "\"" : baking;
    } else {
      // A lighting plan needs the renderers' materials, which the stand-in
      // reports from the next assembly on.
      Value result = Value::object();
      result["result"]["data"] = facts_with_material_use(setup, line);
      play({{"wyk_inspect", result}, {"wyk_assemble", result}});
      ASSERT_EQ(last_state(s, s.answer("re", "wyk.production.reinspect", RoadSession::command(by_a))), "succeeded");
      const std::string digest = digest_of("plan", "wyk.production.plan", by_a + "," + setup.selection_member());
      const std::string assembling = s.answer(
          "again", "wyk.production.assemble",
          RoadSession::command(by_a + "," + setup.selection_member() + digest_member(digest)));
      ASSERT_EQ(last_state(s, assembling), "succeeded");
      const std::string lighting = digest_of("light", "wyk.production.planLighting", by_a);
      held["result"] = result["result"];
      play({{cut.operation, held}});
      accepted = s.answer("work", "wyk.production.applyLighting",
                          RoadSession::command(by_a + digest_member(lighting) + R"(,"materials":["Assets/Shirt/Shirt.mat"])"));
    }
    const std::string running = task_of(accepted);
    ASSERT_FALSE(running.empty()) << accepted;
    // The task works on the line in Unity and cannot end while it is held.
    if (hold.wait_reached() == 0) {
      const auto events = s.task_events(running, std::chrono::seconds(1));
      FAIL() << "the task never reached Unity: " << (events.empty() ? "" : events.back());
    }
    EXPECT_EQ(s.value("h", "wyk.production.get", RoadSession::query(by_a))["phase"], cut.phase);
    // Line b's reinspection waits behind it (capacity 1).
    const std::string waiting = task_of(s.answer(
        "wait", "wyk.production.reinspect", RoadSession::command(R"("runId":")" + b.run_id + "\"")));
    ASSERT_FALSE(waiting.empty());
    const Value lane = s.value("lane", "wyk.production.list", RoadSession::query());
    ASSERT_TRUE(lane["queued"].is_array() && lane["queued"].size() == 1) << lane.dump();
    ASSERT_EQ(lane["queued"][0]["taskId"], waiting);
    ASSERT_EQ(::kill(s.run.pid(), SIGKILL), 0);
    s.run.wait();
    kill_standin_runs(project);

    RoadSession again(setup);
    for (const auto& [task, state, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {running, "failed", R"("code":"qor.task.interrupted")"}, {waiting, "cancelled", ""}}) {
      const std::string got = again.answer("t", "task.get", R"(,"params":{"taskId":")" + task + "\"}");
      EXPECT_NE(got.find(R"("state":")" + state + R"(","cancellationRequested":false,"recoveryDisposition":"inspect_required")"),
                std::string::npos)
          << got;
      if (code.empty()) {
        EXPECT_EQ(got.find(R"("error")"), std::string::npos) << got;
      } else {
        EXPECT_NE(got.find(code), std::string::npos) << got;
      }
    }
    const Value got = again.value("g", "wyk.production.get", RoadSession::query(by_a));
    EXPECT_EQ(got["phase"], cut.after);
    ASSERT_TRUE(got["steps"].is_array() && !got["steps"].empty());
    EXPECT_EQ(got["steps"].back()["key"], cut.step);
    EXPECT_EQ(got["steps"].back()["state"], "interrupted");
    EXPECT_TRUE(got["progress"].is_null());
    const Value listed = again.value("l", "wyk.production.list", RoadSession::query());
    for (const auto& summary : listed["runs"]) {
      if (summary["runId"] == a.run_id) {
        EXPECT_EQ(summary["phase"], cut.after);
      }
    }
  }
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_lane_test
