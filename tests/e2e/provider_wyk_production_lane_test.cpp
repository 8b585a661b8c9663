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

// The "task" member of a release method's receipt, as a taskId member.
std::string release_task(const std::string& receipt) {
  auto parsed = support::json::parse(receipt);
  return parsed ? R"("taskId":")" + (*parsed)["payload"]["value"].value("task", "") + "\"" : receipt;
}

// A provider with line "a" (assembled when the work needs it) and line "b",
// both prepared by the stand-in; the work started on "a", or on a line it
// prepares, is held by the stand-in until the provider is killed.
struct CutOffLines {
  RoadSetup setup;
  std::string coat = setup.seed_source("Coat", {{"Assets/Coat/Coat.prefab", "Prefab\n  SkinnedMeshRenderer\n"}});
  RoadSession s{setup};
  RoadLine a, b;
  std::string by_a;
  Value line;          // a as get shows it
  fs::path project;    // a's work project

  explicit CutOffLines(bool assembled) {
    a = assembled ? take_line_through_assembly(setup, s, "a-") : prepare_line(setup, s, "a-");
    if (a.run_id.empty()) return;
    b = prepare_line(setup, s, "b-");
    by_a = R"("runId":")" + a.run_id + "\"";
    line = s.value("g-a", "wyk.production.get", RoadSession::query(by_a));
    project = line["projectRoot"].get<std::string>();
  }
  bool ready() const { return !a.run_id.empty() && !b.run_id.empty(); }

  // The planDigest of review `method` (of its "plan" member where it has
  // one), "" (and a failure) when it has none.
  std::string digest_of(const std::string& id, const std::string& method, const std::string& params) {
    Value review = s.value(id, method, RoadSession::query(params));
    const Value plan = review.is_object() && review.contains("plan") ? review["plan"] : review;
    const bool found = plan.is_object() && plan.contains("planDigest") && plan["planDigest"].is_string();
    EXPECT_TRUE(found) << method << ": " << review.dump();
    return found ? plan["planDigest"].get<std::string>() : "";
  }
  // The stand-in's scenario for the runs on a's project.
  void play(const Value& scenario) const {
    std::ofstream(project / ".qor/standin/scenario.json", std::ios::trunc) << scenario.dump();
  }
  // The stand-in's scenario for projects without one of their own: a line
  // being prepared, whose project does not exist before its task runs.
  void play_in_every_project(const Value& scenario) const {
    std::ofstream(setup.editor.string() + ".scenario.json", std::ios::trunc) << scenario.dump();
  }
  // Reinspects a, with the stand-in reporting `facts`, and waits for its end.
  void reinspect_reporting(const Value& facts) {
    Value result = Value::object();
    result["result"]["data"] = facts;
    play({{"operations", {{"wyk_inspect", result}, {"wyk_assemble", result}}}});
    const auto events = s.task_events(task_of(s.answer("re", "wyk.production.reinspect", RoadSession::command(by_a))));
    EXPECT_EQ(events.empty() ? "" : event_state(events.back()), "succeeded") << (events.empty() ? "" : events.back());
  }
  // Saves a, reinspected, as a recipe; its id member.
  std::string save_recipe() {
    EXPECT_EQ(last_state(s, s.answer("ri", "wyk.production.reinspect", RoadSession::command(by_a))), "succeeded");
    const Value saved = s.value("sr", "wyk.production.saveRecipe", RoadSession::command(by_a + R"(,"title":"Look")"));
    const std::string id = saved.is_object() ? saved["document"]["recipe"].value("recipeId", "") : "";
    EXPECT_FALSE(id.empty()) << saved.dump();
    return R"("recipeId":")" + id + "\"";
  }
};

std::string digest_member(const std::string& digest) { return R"(,"planDigest":")" + digest + "\""; }

// A provider killed while a line's work runs and another line's waits
// behind it in the lane: after a restart the running task has failed as
// interrupted and the waiting one is cancelled, both still marked for
// inspection, and the line reads "inspect_required", its running step
// "interrupted", no progress. One case per kind of line work, each held in
// Unity by the stand-in until the kill (an upload at the editor's first
// stage). A preparation is held in its inspection, the first run in Unity of
// its new project. Work that never puts the line in a busy phase (a
// turntable bake, an upload, an open) leaves it in its settled phase, which
// it keeps; an open adds no step of its own.
TEST(ProviderWykProductionLane, ALineWhoseTaskWasCutOffNeedsReinspection) {
  struct Cut {
    std::string name;
    std::string operation;  // the stand-in operation held while the task runs
    std::string phase;      // the line's phase while it runs
    std::string step;       // the line's last step when the kill came
    bool assembled;         // line a is assembled before the work starts
    std::string after = "inspect_required";  // the line's phase after the restart
    std::string step_state = "interrupted";  // its last step's state then
  };
  const std::vector<Cut> cuts = {
      {"prepare", "wyk_prepare", "preparing", "inspect", false},
      {"reinspect", "wyk_inspect", "inspecting", "reinspect", false},
      {"assemble", "wyk_assemble", "assembling", "assembly", false},
      {"changeSources", "wyk_prepare", "preparing", "inspect", false},
      {"rollback", "wyk_inspect", "restoring", "reinspect", true},
      {"applyLighting", "wyk_inspect", "assembling", "inspect", true},
      {"restoreRevision", "wyk_prepare", "restoring", "inspect", true},
      {"prepareRecipe", "wyk_prepare", "preparing", "inspect", true},
      {"applyRecipe", "wyk_assemble", "assembling", "assembly", true},
      {"sdkFix", "wyk_sdk_fix", "assembling", "sdk_fix", true},
      {"bakeTurntable", "wyk_turntable", "succeeded", "turntable", true, "succeeded"},
      {"upload", "", "succeeded", "upload", true, "succeeded"},
      {"open", "", "succeeded", "assembly", true, "succeeded", "succeeded"},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    CutOffLines c(cut.assembled);
    ASSERT_TRUE(c.ready());
    RoadSession& s = c.s;
    const std::string& by_a = c.by_a;
    // The line's next run in Unity is held as it starts; an upload's at its
    // first stage.
    const fs::path upload_steps = c.setup.root() / "upload-steps";
    const test_support::StandinHold hold(cut.name == "upload" ? upload_steps / "sdk_panel" : c.setup.root() / "release");
    Value held = Value::object();
    held["holds"] = Value::array({Value::parse(hold.entry("start"))});
    const Value held_operation = {{"operations", {{cut.operation, held}}}};
    std::string accepted;
    if (cut.name == "prepare") {
      c.play_in_every_project(held_operation);
      accepted = s.answer("work", "wyk.production.prepare",
                          RoadSession::command(c.setup.sources_member() + R"(,"editorPath":")" +
                                               c.setup.editor.string() + "\""));
    } else if (cut.name == "prepareRecipe") {
      const std::string recipe = c.save_recipe();
      c.play_in_every_project(held_operation);
      accepted = s.answer("work", "wyk.production.prepareRecipe",
                          RoadSession::command(recipe + R"(,"editorPath":")" + c.setup.editor.string() + "\""));
    } else if (cut.name == "reinspect") {
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.reinspect", RoadSession::command(by_a));
    } else if (cut.name == "assemble") {
      const std::string digest = c.digest_of("plan", "wyk.production.plan", by_a + "," + c.setup.selection_member());
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.assemble",
                          RoadSession::command(by_a + "," + c.setup.selection_member() + digest_member(digest)));
    } else if (cut.name == "changeSources") {
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.changeSources",
                          RoadSession::command(by_a + R"(,"sources":[{"sourceId":")" + c.setup.avatar_copy +
                                               R"(","role":"avatar"},{"sourceId":")" + c.coat + R"(","role":"outfit"}])"));
    } else if (cut.name == "rollback") {
      const std::string digest = c.digest_of("plan", "wyk.production.rollbackPlan", by_a);
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.rollback", RoadSession::command(by_a + digest_member(digest)));
    } else if (cut.name == "restoreRevision") {
      const std::string revision = R"(,"revisionId":")" + c.line["revisions"][0]["id"].get<std::string>() + "\"";
      const std::string digest = c.digest_of("plan", "wyk.production.revisionPlan", by_a + revision);
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.restoreRevision",
                          RoadSession::command(by_a + revision + digest_member(digest)));
    } else if (cut.name == "applyRecipe") {
      const std::string recipe = c.save_recipe();
      const std::string digest = c.digest_of("plan", "wyk.production.recipeApplyPlan", by_a + "," + recipe);
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.applyRecipe",
                          RoadSession::command(by_a + "," + recipe + digest_member(digest) + R"(,"choice":"new_avatar")"));
    } else if (cut.name == "sdkFix") {
      // The SDK's check offers a fix from the next reinspection on.
      Value facts = c.line["result"]["facts"];
      facts["previews"] = Value::array();
      facts["sdkReview"]["state"] = "checked";
      facts["sdkReview"]["issues"] =
          Value::array({Value{{"level", "error"}, {"text", "Descriptor has no view position"}, {"canFix", true}}});
      c.reinspect_reporting(facts);
      c.play(held_operation);
      accepted = s.answer("work", "wyk.production.sdkFix",
                          RoadSession::command(by_a + R"(,"fixes":["Descriptor has no view position"])"));
    } else if (cut.name == "bakeTurntable") {
      c.play(held_operation);
      accepted = release_task(s.answer("work", "wyk.production.bakeTurntable", RoadSession::command(by_a)));
    } else if (cut.name == "upload") {
      fs::create_directories(upload_steps);
      std::ofstream(c.project / ".qor/standin/interactive.json")
          << R"({"untilQuit": true, "upload": {"stepUntil": ")" + upload_steps.string() + R"("}})";
      accepted = release_task(s.answer(
          "work", "wyk.production.upload", RoadSession::command(by_a + R"(,"avatarName":"Cut","rightsConfirmed":true)")));
    } else if (cut.name == "open") {
      c.play(held);
      accepted = s.answer("work", "wyk.production.open", RoadSession::command(by_a));
    } else {
      // A lighting plan needs the renderers' materials, which the stand-in
      // reports from the next assembly on.
      const Value facts = facts_with_material_use(c.setup, c.line);
      c.reinspect_reporting(facts);
      const std::string digest = c.digest_of("plan", "wyk.production.plan", by_a + "," + c.setup.selection_member());
      const std::string assembling = s.answer(
          "again", "wyk.production.assemble",
          RoadSession::command(by_a + "," + c.setup.selection_member() + digest_member(digest)));
      ASSERT_EQ(last_state(s, assembling), "succeeded");
      const std::string lighting = c.digest_of("light", "wyk.production.planLighting", by_a);
      held["result"]["data"] = facts;
      c.play({{"operations", {{cut.operation, held}}}});
      accepted = s.answer("work", "wyk.production.applyLighting",
                          RoadSession::command(by_a + digest_member(lighting) + R"(,"materials":["Assets/Shirt/Shirt.mat"])"));
    }
    const std::string running = task_of(accepted);
    ASSERT_FALSE(running.empty()) << accepted;
    // A preparation works on a line of its own.
    const bool new_line = cut.name == "prepare" || cut.name == "prepareRecipe";
    auto parsed = support::json::parse(accepted);
    const std::string run_id = new_line && parsed ? (*parsed)["payload"]["value"].value("runId", "") : c.a.run_id;
    ASSERT_FALSE(run_id.empty()) << accepted;
    const std::string by_run = R"("runId":")" + run_id + "\"";
    // The task works on the line in Unity and cannot end while it is held.
    if (hold.wait_reached() == 0) {
      const auto events = s.task_events(running, std::chrono::seconds(1));
      FAIL() << "the task never reached Unity: " << (events.empty() ? "" : events.back());
    }
    const Value working = s.value("h", "wyk.production.get", RoadSession::query(by_run));
    ASSERT_TRUE(working.is_object() && working.contains("projectRoot")) << working.dump();
    EXPECT_EQ(working["phase"], cut.phase);
    const fs::path project = working["projectRoot"].get<std::string>();
    // Line b's reinspection waits behind it (capacity 1).
    const std::string waiting = task_of(s.answer(
        "wait", "wyk.production.reinspect", RoadSession::command(R"("runId":")" + c.b.run_id + "\"")));
    ASSERT_FALSE(waiting.empty());
    const Value lane = s.value("lane", "wyk.production.list", RoadSession::query());
    ASSERT_TRUE(lane["queued"].is_array() && lane["queued"].size() == 1) << lane.dump();
    ASSERT_EQ(lane["queued"][0]["taskId"], waiting);
    ASSERT_EQ(::kill(s.run.pid(), SIGKILL), 0);
    s.run.wait();
    kill_standin_runs(project);

    RoadSession again(c.setup);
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
    const Value got = again.value("g", "wyk.production.get", RoadSession::query(by_run));
    EXPECT_EQ(got["phase"], cut.after);
    ASSERT_TRUE(got["steps"].is_array() && !got["steps"].empty());
    EXPECT_EQ(got["steps"].back()["key"], cut.step);
    EXPECT_EQ(got["steps"].back()["state"], cut.step_state);
    EXPECT_TRUE(got["progress"].is_null());
    const Value listed = again.value("l", "wyk.production.list", RoadSession::query());
    for (const auto& summary : listed["runs"]) {
      if (summary["runId"] == run_id) {
        EXPECT_EQ(summary["phase"], cut.after);
      }
    }
  }
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_lane_test
