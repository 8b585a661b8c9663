/*
 * Drives a provider process through prepare, plan and assemble, over a folder seeded beforehand.
 * RoadSetup creates the editor, packages and store rows, and turns their paths and copy ids into
 * process options and request members. RoadSession writes requests and reads a single output
 * stream in which responses and events are mixed; lines that a caller did not ask for go to kept,
 * where the event and needle searches look first. The road functions chain these calls and signal
 * success through a non-empty run_id.
 */
#include "wyk_production_road.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/unity_package_craft.h"

namespace qor::e2e::wyk_production_road {

namespace fs = std::filesystem;
using support::json::Value;

namespace {

std::string read(const fs::path& p) {
  return test_support::read_file(p);
}

// Finds a string member by text search, without parsing: the first "key":" wins, at whatever
// depth, and the value ends at the next quote. That suits ids, which hold no escaped quotes; a
// number or a member written with a space after the colon gives "".
std::string member(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = line.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return line.substr(start, line.find('"', start) - start);
}

}  // namespace

// The folder and the repository are members initialised before this body runs. Failures are only
// recorded here, so a test may go on with an incomplete setup; a copy id is then "".
RoadSetup::RoadSetup() {
  EXPECT_TRUE(repository.ok()) << "the loopback package repository did not start";
  const std::string install = (bin_dir() / "unity-standin").string() + " --install '" + editors().string() + "' " +
                              kEditorVersion + " >/dev/null";
  EXPECT_EQ(std::system(install.c_str()), 0) << install;
  editor = editors() / kEditorVersion / "Editor" / "Unity";
  avatar_copy = seed_source("Avatar", test_support::avatar_assets(), &avatar_item);
  outfit_copy = seed_source("Shirt", test_support::outfit_assets(), &outfit_item);
}

std::string RoadSetup::seed_source(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& assets,
                                   std::string* item_id) {
  const fs::path stored = warehouse() / name / (name + ".unitypackage");
  // The package is written before the store is opened, because its digest and size go into the
  // artifact row.
  EXPECT_TRUE(test_support::write_unitypackage(root() / ("package-" + name), stored, name, assets)) << stored;
  const std::string sha = support::sha256_prefixed(read(stored));

  fs::create_directories(data() / "bdl");
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(data() / "bdl"), "bdl.db");
  EXPECT_TRUE(store.has_value());
  if (!store) return "";
  const std::string at = "2026-01-02T03:04:05.006Z";
  auto item = bdl::create_warehouse_item(*store, {}, name + " Item", "downloaded_material", at);
  EXPECT_TRUE(item.has_value());
  if (!item) return "";
  // Set as soon as the item exists, so the caller can hold an item id even when a later step fails
  // and "" is returned.
  if (item_id) *item_id = item->warehouse_item_id;
  EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, static_cast<std::int64_t>(fs::file_size(stored)),
                                                    std::nullopt, std::nullopt, at})
                  .has_value());
  // The copy refers to its artifact by digest, hence the registration just before it.
  auto copy = bdl::add_artifact_copy(*store, {}, item->warehouse_item_id, sha, name + ".unitypackage",
                                     stored.string(), bdl::ArtifactRole::original, at);
  EXPECT_TRUE(copy.has_value());
  return copy ? copy->copy_id : "";
}

RunOptions RoadSetup::options(const std::map<std::string, std::string>& extra) const {
  RunOptions o{.args = {"--database", (root() / "journal" / "tasks.db").string()},
               .env = {{"QOR_PROVIDER_DATA", data().string()},
                       {"QOR_WAREHOUSE_ROOT", warehouse().string()},
                       {"QOR_UNITY_EDITORS_ROOT", editors().string()}}};
  for (const auto& [k, v] : repository.environment()) o.env[k] = v;
  // Assigned last, so a test's extra variables override both the repository's and the folder
  // settings above.
  for (const auto& [k, v] : extra) o.env[k] = v;
  return o;
}

std::string RoadSetup::sources_member() const {
  return R"("sources":[{"sourceId":")" + avatar_copy + R"(","role":"avatar"},{"sourceId":")" + outfit_copy +
         R"(","role":"outfit"}])";
}

// The outfit is named by the same copy id as in sources_member, and the prefab paths must match
// the assets in the seeded packages.
std::string RoadSetup::selection_member() const {
  return R"("selection":{"avatarPrefab":"Assets/Avatar/Avatar.prefab","outfits":[{"sourceId":")" + outfit_copy +
         R"(","prefabPath":"Assets/Shirt/Shirt.prefab","mode":"merge_armature","bone":"","toggleName":"Shirt","active":true}]})";
}

RoadSession::RoadSession(const RoadSetup& setup, const std::map<std::string, std::string>& extra)
    : run("qor_wyk_provider", setup.options(extra)) {}

// The leading comma lets the text follow the method member directly. Params "runId":"r1" become
// ,"kind":"query","params":{"schemaVersion":"0.1","runId":"r1"}, and empty params add no comma.
std::string RoadSession::query(const std::string& params) {
  return R"(,"kind":"query","params":{"schemaVersion":"0.1")" + (params.empty() ? "" : "," + params) + "}";
}

std::string RoadSession::command(const std::string& params) {
  return R"(,"kind":"command","params":{"schemaVersion":"0.1")" + (params.empty() ? "" : "," + params) + "}";
}

// Callers pass one deadline for their whole loop and each read gets only the time that remains, so
// a stream of unrelated lines cannot prolong the wait.
std::optional<std::string> RoadSession::next_line(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  return run.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

// The marker joins frame id and kind, so an event or another request's response does not match.
// Kept lines are not searched, as the response can only follow the request written here. The wait
// is 60 seconds at most, after which "" is returned.
std::string RoadSession::answer(const std::string& id, const std::string& method, const std::string& members) {
  run.write_line(frames.request(id, method, members));
  const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (auto line = next_line(deadline)) {
    if (line->find(marker) != std::string::npos) return *line;
    kept.push_back(*line);
  }
  return "";
}

Value RoadSession::value(const std::string& id, const std::string& method, const std::string& members) {
  auto parsed = support::json::parse(answer(id, method, members));
  // A missing response is "", which does not parse, and a refusal carries error in place of value;
  // both end in a null value.
  if (!parsed || !(*parsed)["payload"].contains("value")) return Value();
  return (*parsed)["payload"]["value"];
}

std::string event_state(const std::string& line) {
  if (line.find(R"("kind":"event")") == std::string::npos) return "";
  auto parsed = support::json::parse(line);
  if (!parsed) return "";
  const Value& state = (*parsed)["payload"]["state"];
  return state.is_string() ? state.get<std::string>() : "";
}

std::string task_of(const std::string& line) { return member(line, "taskId"); }

// Goes through kept before reading on, since those lines came out earlier; this preserves the
// output order. Events of other tasks stay in or join kept for a later call, so two running tasks
// can be collected one after the other.
std::vector<std::string> RoadSession::task_events(const std::string& task_id, std::chrono::seconds limit) {
  std::vector<std::string> events;
  const auto mine = [&](const std::string& line) {
    return line.find(R"("kind":"event")") != std::string::npos && task_of(line) == task_id;
  };
  const auto terminal = [](const std::string& line) {
    const std::string state = event_state(line);
    return state == "succeeded" || state == "failed" || state == "cancelled";
  };
  for (auto it = kept.begin(); it != kept.end();) {
    if (!mine(*it)) {
      ++it;
      continue;
    }
    events.push_back(*it);
    // erase gives the iterator to the following line, so the loop must not advance it as well.
    it = kept.erase(it);
    if (terminal(events.back())) return events;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto line = next_line(deadline)) {
    if (!mine(*line)) {
      kept.push_back(*line);
      continue;
    }
    events.push_back(*line);
    if (terminal(*line)) return events;
  }
  // Reached when the time runs out or no further line comes. The test fails, but the events
  // gathered so far are still returned.
  ADD_FAILURE() << "task " << task_id << " did not end; its events: " << events.size();
  return events;
}

std::string RoadSession::wait_for(const std::string& needle, std::chrono::seconds limit) {
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->find(needle) != std::string::npos) {
      // Copied out first, because erase destroys the kept string.
      std::string line = *it;
      kept.erase(it);
      return line;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto line = next_line(deadline)) {
    if (line->find(needle) != std::string::npos) return *line;
    kept.push_back(*line);
  }
  return "";
}

// The members are initialised in declaration order, so the session has started and the road is
// finished before this body asks for the project folder. Reordering them would break that.
AssembledLine::AssembledLine() {
  if (!line.run_id.empty())
    project = s.value("g", "wyk.production.get", RoadSession::query(by_id))["projectRoot"].get<std::string>();
}

RoadLine prepare_line(const RoadSetup& setup, RoadSession& s, const std::string& id_prefix) {
  RoadLine line;
  const std::string accepted =
      s.answer(id_prefix + "prepare", "wyk.production.prepare",
               RoadSession::command(setup.sources_member() + R"(,"editorPath":")" + setup.editor.string() + "\""));
  const std::string run_id = member(accepted, "runId");
  line.prepare_task = task_of(accepted);
  EXPECT_FALSE(run_id.empty() || line.prepare_task.empty()) << accepted;
  if (run_id.empty() || line.prepare_task.empty()) return line;
  line.prepare_events = s.task_events(line.prepare_task);
  EXPECT_EQ(line.prepare_events.empty() ? "" : event_state(line.prepare_events.back()), "succeeded")
      << (line.prepare_events.empty() ? "" : line.prepare_events.back());
  if (line.prepare_events.empty() || event_state(line.prepare_events.back()) != "succeeded") return line;
  // Filled in last, so a non-empty run_id tells the caller that the preparation succeeded; the
  // task id and events are there even after a failure.
  line.run_id = run_id;
  return line;
}

RoadLine take_line_through_assembly(const RoadSetup& setup, RoadSession& s, const std::string& id_prefix) {
  RoadLine line = prepare_line(setup, s, id_prefix);
  if (line.run_id.empty()) return line;
  const std::string run_id = line.run_id;
  // Taken back until the assembly has succeeded too, so that an early return below cannot look
  // like a finished road.
  line.run_id.clear();
  const std::string by_id = R"("runId":")" + run_id + "\"";
  // The plan and the assembly get the same selection text, and the digest from the plan's answer
  // goes into the assemble request to tie the two together.
  const Value plan = s.value(id_prefix + "plan", "wyk.production.plan",
                             RoadSession::query(by_id + "," + setup.selection_member()));
  EXPECT_TRUE(plan.is_object() && plan["planDigest"].is_string()) << plan.dump();
  if (!plan.is_object() || !plan["planDigest"].is_string()) return line;
  line.plan_digest = plan["planDigest"].get<std::string>();
  const std::string accepted =
      s.answer(id_prefix + "assemble", "wyk.production.assemble",
               RoadSession::command(by_id + "," + setup.selection_member() + R"(,"planDigest":")" + line.plan_digest +
                                    "\""));
  line.assemble_task = task_of(accepted);
  EXPECT_FALSE(line.assemble_task.empty()) << accepted;
  if (line.assemble_task.empty()) return line;
  line.assemble_events = s.task_events(line.assemble_task);
  EXPECT_EQ(line.assemble_events.empty() ? "" : event_state(line.assemble_events.back()), "succeeded")
      << (line.assemble_events.empty() ? "" : line.assemble_events.back());
  if (!line.assemble_events.empty() && event_state(line.assemble_events.back()) == "succeeded") line.run_id = run_id;
  return line;
}

// The outer payload is the event frame's, the inner one the event's own. An event whose inner
// payload has no code, such as a plain success, gives "".
std::string terminal_code(const std::vector<std::string>& events) {
  if (events.empty()) return "";
  auto parsed = support::json::parse(events.back());
  if (!parsed) return "";
  return (*parsed)["payload"]["payload"].value("code", "");
}

}  // namespace qor::e2e::wyk_production_road
