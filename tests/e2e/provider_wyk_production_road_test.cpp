// One production line's road through the real provider with the stand-in
// editor and the loopback package repository: every reply and task event.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/digest.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_wyk_production_road_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;

std::string read(const fs::path& p) {
  return test_support::read_file(p);
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The masked output of a road: every response and task event line in the
// order the test takes them, with the ids and times the provider makes named.
struct Transcript {
  wire_lines::LineMasks masks;
  std::vector<std::string> lines;
  explicit Transcript(const RoadSetup& setup) : masks(setup.root().string()) {
    masks.name(setup.avatar_copy, "AVATAR");
    masks.name(setup.outfit_copy, "SHIRT");
    masks.name(setup.avatar_item, "AVATAR_ITEM");
    masks.name(setup.outfit_item, "SHIRT_ITEM");
    masks.name(support::sha256_hex(read(setup.warehouse() / "Avatar/Avatar.unitypackage")), "AVATAR_SHA");
    masks.name(support::sha256_hex(read(setup.warehouse() / "Shirt/Shirt.unitypackage")), "SHIRT_SHA");
  }
  // Besides the named texts: every time (also those with 100 ns digits), the
  // work project's fingerprints and the step durations, which vary by run.
  std::string masked(const std::string& line) const {
    static const std::regex long_time(R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z")re");
    static const std::regex tree_fp("qor-project-tree-v2:[0-9a-f]{64}");
    static const std::regex unity_fp("v1:[0-9a-f]{64}");
    static const std::regex durations(R"re("usualDurations":\{[^}]*\})re");
    static const std::regex seconds(R"re(":[0-9]+)re");
    std::string out = std::regex_replace(masks.masked(line), long_time, "\"T\"");
    out = std::regex_replace(out, tree_fp, "PROJECT_FP");
    out = std::regex_replace(out, unity_fp, "UNITY_FP");
    std::smatch m;
    if (std::regex_search(out, m, durations)) {
      out = m.prefix().str() + std::regex_replace(m.str(), seconds, "\":\"S\"") + m.suffix().str();
    }
    return out;
  }
  void add(const std::string& line) { lines.push_back(masked(line)); }
  // A task's events. Their revisions must count from 1 without a gap. How
  // many Unity stage reports (progress with a "unity" member) come depends on
  // when the provider looks at the editor's log, so they are left out and the
  // remaining events numbered again from 1.
  void add(const std::vector<std::string>& events) {
    static const std::regex revision(R"re("revision":([0-9]+))re");
    static const std::regex event_id(R"re((sqlite-[^"]*-)[0-9]+")re");
    int kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(events[i], m, revision)) << events[i];
      EXPECT_EQ(m[1].str(), std::to_string(i + 1)) << events[i];
      if (events[i].find(R"("unity":{"stage")") != std::string::npos) continue;
      const std::string n = std::to_string(++kept);
      add(std::regex_replace(std::regex_replace(events[i], revision, "\"revision\":" + n), event_id, "$1" + n + "\""));
    }
  }
};

std::string member_text(const Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

TEST(ProviderWykProductionRoad, OneLineFromListToDelete) {
  RoadSetup setup;
  RoadSession s(setup);
  Transcript t(setup);
  struct Dump {
    Transcript& t;
    ~Dump() {
      if (::testing::Test::HasFailure() && std::getenv("QOR_PRINT_ROAD"))
        for (const auto& l : t.lines) std::cout << l << "\n";
    }
  } dump{t};

  t.add(s.answer("list", "wyk.production.list", RoadSession::query()));

  // prepare: the work project, the sources, the stand-in's wyk_prepare and wyk_inspect.
  const std::string prepared = s.answer(
      "prepare", "wyk.production.prepare",
      RoadSession::command(setup.sources_member() + R"(,"editorPath":")" + setup.editor.string() + "\""));
  const std::string run_id = member_text(support::json::parse(prepared).value_or(Value())["payload"]["value"], "runId");
  ASSERT_TRUE(run_id.starts_with("n3-")) << prepared;
  t.masks.name(run_id, "RUN");
  const std::string prepare_task = t.masks.name_task(prepared, "T1");
  t.add(prepared);
  t.add(s.task_events(prepare_task));
  const std::string by_id = R"("runId":")" + run_id + "\"";
  t.add(s.answer("get1", "wyk.production.get", RoadSession::query(by_id)));

  const std::string planned =
      s.answer("plan", "wyk.production.plan", RoadSession::query(by_id + "," + setup.selection_member()));
  const std::string plan_digest =
      member_text(support::json::parse(planned).value_or(Value())["payload"]["value"], "planDigest");
  ASSERT_EQ(plan_digest.size(), 64u) << planned;
  t.masks.name(plan_digest, "PLAN_DIGEST");
  t.add(planned);

  const std::string assembling = s.answer(
      "assemble", "wyk.production.assemble",
      RoadSession::command(by_id + "," + setup.selection_member() + R"(,"planDigest":")" + plan_digest + "\""));
  const std::string assemble_task = t.masks.name_task(assembling, "T2");
  t.add(assembling);
  t.add(s.task_events(assemble_task));

  // The assembled line's own ids, named before its reply is taken.
  const Value got = s.value("get2", "wyk.production.get", RoadSession::query(by_id));
  ASSERT_EQ(member_text(got, "phase"), "succeeded") << got.dump();
  const Value& facts = got["result"]["facts"];
  t.masks.name(member_text(got, "snapshotId"), "SNAPSHOT");
  t.masks.name(member_text(got["revisions"][0], "id"), "REV1");
  const std::string front = member_text(facts["previews"][0], "path");
  t.masks.name(fs::path(front).parent_path().filename().string().substr(run_id.size()), "-PREVIEWS");
  t.masks.name(member_text(facts, "avatarGlobalObjectId"), "AVATAR_GOID");
  t.masks.name(member_text(facts["instances"][0], "globalObjectId"), "SHIRT_GOID");
  t.add(s.answer("get2b", "wyk.production.get", RoadSession::query(by_id)));

  t.add(s.answer("preview", "wyk.production.previewImage",
                 RoadSession::query(by_id + R"(,"path":")" + front + "\"")));

  // Material use comes from a scenario the stand-in plays for the line's next
  // runs in Unity: the facts as the first assembly left them, without its
  // previews, plus which renderer uses which material. The line is assembled
  // again under it.
  Value data = facts;
  data["previews"] = Value::array();
  data["materialUse"] = Value::parse(
      R"([{"owner":"avatar","renderer":"Body","material":"Assets/Avatar/Body.mat"},)"
      R"({"owner":")" + setup.outfit_copy + R"(","renderer":"Shirt","material":"Assets/Shirt/Shirt.mat"}])");
  const fs::path project = got["projectRoot"].get<std::string>();
  Value scenario = Value::object();
  scenario["operations"]["wyk_assemble"]["result"]["data"] = data;
  scenario["operations"]["wyk_inspect"]["result"]["data"] = data;
  write(project / ".qor/standin/scenario.json", scenario.dump());
  const std::string reinspecting = s.answer("reinspect", "wyk.production.reinspect", RoadSession::command(by_id));
  const std::string reinspect_task = t.masks.name_task(reinspecting, "T3");
  t.add(reinspecting);
  t.add(s.task_events(reinspect_task));
  const std::string replanned =
      s.answer("replan", "wyk.production.plan", RoadSession::query(by_id + "," + setup.selection_member()));
  const std::string replan_digest =
      member_text(support::json::parse(replanned).value_or(Value())["payload"]["value"], "planDigest");
  ASSERT_EQ(replan_digest.size(), 64u) << replanned;
  t.masks.name(replan_digest, "REPLAN_DIGEST");
  t.add(replanned);
  const std::string reassembling = s.answer(
      "reassemble", "wyk.production.assemble",
      RoadSession::command(by_id + "," + setup.selection_member() + R"(,"planDigest":")" + replan_digest + "\""));
  const std::string reassemble_task = t.masks.name_task(reassembling, "T4");
  t.add(reassembling);
  t.add(s.task_events(reassemble_task));

  const std::string lighting = s.answer("light", "wyk.production.planLighting", RoadSession::query(by_id));
  const std::string light_digest =
      member_text(support::json::parse(lighting).value_or(Value())["payload"]["value"], "planDigest");
  ASSERT_EQ(light_digest.size(), 64u) << lighting;
  t.masks.name(light_digest, "LIGHT_DIGEST");
  t.add(lighting);
  const std::string applying =
      s.answer("apply", "wyk.production.applyLighting",
               RoadSession::command(by_id + R"(,"planDigest":")" + light_digest +
                                    R"(","materials":["Assets/Shirt/Shirt.mat"])"));
  const std::string apply_task = t.masks.name_task(applying, "T5");
  t.add(applying);
  t.add(s.task_events(apply_task));
  EXPECT_EQ(read(project / "Assets/Shirt/Shirt.mat"), lil_material("0.05", "1"));
  EXPECT_EQ(read(project / "Assets/Avatar/Body.mat"), lil_material("0.05", "1"));
  fs::remove(project / ".qor/standin/scenario.json");

  // open: the editor stays open with the line's project; the stand-in's open
  // observer answers the hand-off.
  const std::string opening = s.answer("open", "wyk.production.open", RoadSession::command(by_id));
  const std::string open_task = t.masks.name_task(opening, "T6");
  t.add(opening);
  t.add(s.task_events(open_task));

  // delete: refused while the editor holds the project, then accepted once it
  // has quit; the line is gone.
  t.add(s.answer("delete-open", "wyk.production.delete", RoadSession::command(by_id)));
  write(project / ".qor/standin/quit", "");
  std::string deleting;
  ASSERT_TRUE(eventually([&] {
    deleting = s.answer("delete", "wyk.production.delete", RoadSession::command(by_id));
    return deleting.find(R"("ok":true)") != std::string::npos;
  })) << deleting;
  const std::string delete_task = t.masks.name_task(deleting, "T7");
  t.add(deleting);
  t.add(s.task_events(delete_task));
  t.add(s.answer("get3", "wyk.production.get", RoadSession::query(by_id)));
  t.add(s.answer("list2", "wyk.production.list", RoadSession::query()));
  EXPECT_FALSE(fs::exists(project));

  // The replies of a line never carry the stored-only members.
  for (const auto& line : t.lines) {
    if (line.find(R"("frameId":"get)") == std::string::npos || line.find(R"("ok":true)") == std::string::npos) continue;
    const Value value = support::json::parse(line).value()["payload"]["value"];
    for (const char* hidden : {"observedAt", "appliedFits", "snapshotSources"}) EXPECT_FALSE(value.contains(hidden));
    for (const auto& source : value["sources"]) EXPECT_FALSE(source.contains("assetPaths"));
    for (const auto& revision : value.value("revisions", Value::array())) EXPECT_FALSE(revision.contains("state"));
  }

  // Every reply and task event, exactly.
  const std::string expected = test_support::read_fixture("wyk-production-road.jsonl");
  ASSERT_FALSE(expected.empty()) << test_support::fixture_path("wyk-production-road.jsonl");
  const auto expected_lines = wire_lines::lines_of(expected);
  ASSERT_EQ(t.lines.size(), expected_lines.size());
  for (std::size_t i = 0; i < t.lines.size(); ++i) EXPECT_EQ(t.lines[i], expected_lines[i]) << "line " << i + 1;
}

// An assembly under a digest that is not the current plan's: the task fails
// with the operation's plan_drift, unchanged, and the line stays ready for a
// reviewed plan.
TEST(ProviderWykProductionRoad, AnAssemblyOfAnotherPlanFailsWithPlanDrift) {
  RoadSetup setup;
  RoadSession s(setup);
  const RoadLine line = prepare_line(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const std::string by_id = R"("runId":")" + line.run_id + "\"";
  const std::string accepted = s.answer(
      "a", "wyk.production.assemble",
      RoadSession::command(by_id + "," + setup.selection_member() + R"(,"planDigest":")" + std::string(64, 'a') + "\""));
  const std::string task = task_of(accepted);
  ASSERT_FALSE(task.empty()) << accepted;
  const auto events = s.task_events(task);
  ASSERT_FALSE(events.empty());
  wire_lines::LineMasks masks(setup.root().string());
  masks.name(task, "T");
  EXPECT_EQ(masks.masked(events.back()),
            wire_lines::event_line(
                "T", static_cast<int>(events.size()), "T", "c-a", "task.completed", "failed",
                R"({"schemaVersion":1,"code":"qor.wyk_production.plan_drift","category":"validation",)"
                R"("messageKey":"errors.wykProduction.failed","params":{"detail":"The reviewed plan changed. Review it again."},)"
                R"("recoverable":true,"retryable":false,"correlationId":"wyk-production"})"));
  const Value got = s.value("g", "wyk.production.get", RoadSession::query(by_id));
  EXPECT_EQ(got["phase"], "ready");
  EXPECT_TRUE(got["progress"].is_null());
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_road_test
