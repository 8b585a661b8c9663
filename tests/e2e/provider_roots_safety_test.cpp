// The providers open a tree only where the configuration or a request names
// it, and reach everything inside from the tree as opened. Through the real
// provider with the stand-in editor, a link planted at an inner name of one
// of those trees (a line's work project, its `.qor`, a warehouse item's
// folder) leads nowhere: the route answers at once (its task fails, or the
// listing leaves the copy out), what the link leads to stays byte for byte as
// it was, and the provider stays alive and ends within 5 s when its input
// closes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/json/json.h"
#include "tests/support/tree_contents.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_roots_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;
using test_support::Outside;
using test_support::tree_contents;

// Moves what stands at `at` to `aside` and puts a link to `target` there.
void plant_link(const fs::path& at, const fs::path& target, const fs::path& aside) {
  fs::create_directories(at.parent_path());
  if (fs::exists(fs::symlink_status(at))) fs::rename(at, aside);
  fs::create_directory_symlink(target, at);
}

// The code of a task's terminal event ("" when it has none).
std::string failure_code(const std::vector<std::string>& events) {
  if (events.empty()) return "";
  auto parsed = support::json::parse(events.back());
  if (!parsed) return "";
  return (*parsed)["payload"]["payload"].value("code", "");
}

std::string last_line(const std::vector<std::string>& events) { return events.empty() ? "" : events.back(); }
std::string last_state(const std::vector<std::string>& events) { return event_state(last_line(events)); }

// Runs `method` on the line as a task and answers its terminal events.
std::vector<std::string> run_line_task(RoadSession& s, const std::string& method, const std::string& run_id) {
  const std::string accepted = s.answer("t-" + method, method, RoadSession::command(R"("runId":")" + run_id + "\""));
  const std::string task = task_of(accepted);
  EXPECT_FALSE(task.empty()) << accepted;
  return task.empty() ? std::vector<std::string>{} : s.task_events(task);
}

struct Case {
  const char* tree;
  const char* name;
  // Plants the link into the setup (a prepared line's project given), runs
  // the route and checks its answer; answers the user's folder to compare.
  std::function<Outside(RoadSetup&, RoadSession&, const std::string& run_id, const fs::path& project)> run;
};

const Case kCases[] = {
    // The work project itself swapped for a link to a copy of it in the
    // user's folder: the line's project is opened below the data folder, so
    // the link is refused and the reinspection writes nothing through it.
    {"work project", "projects/<line> -> a copy in the user's folder",
     [](RoadSetup& setup, RoadSession& s, const std::string& run_id, const fs::path& project) {
       Outside outside(setup.root() / "users-folder");
       fs::copy(project, outside.folder / "copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       outside.before = tree_contents(outside.folder);
       plant_link(project, outside.folder / "copy", setup.root() / "project-aside");
       const auto events = run_line_task(s, "wyk.production.reinspect", run_id);
       EXPECT_EQ(last_state(events), "failed");
       EXPECT_EQ(failure_code(events), "qor.wyk_production.project_failed") << last_line(events);
       return outside;
     }},

    // The project's `.qor` a link to the user's folder: the bridge files,
    // the previews and the snapshots are never reached through it.
    {"work project", ".qor -> a folder of the user's",
     [](RoadSetup& setup, RoadSession& s, const std::string& run_id, const fs::path& project) {
       Outside outside(setup.root() / "users-folder", {{"previews/old/keep.png", "the user's picture\n"}});
       plant_link(project / ".qor", outside.folder, setup.root() / "qor-aside");
       const auto events = run_line_task(s, "wyk.production.reinspect", run_id);
       EXPECT_EQ(last_state(events), "failed");
       EXPECT_EQ(failure_code(events), "qor.wyk_production.request_failed") << last_line(events);
       return outside;
     }},

    // A warehouse item's folder a link to the user's folder holding a package
    // of the same name: the inventory looks at each copy below the warehouse
    // root, so that copy is not offered, and a preparation that names it
    // finds no such source.
    {"warehouse", "<warehouse>/Coat -> a folder of the user's",
     [](RoadSetup& setup, RoadSession& s, const std::string&, const fs::path&) {
       std::string coat_item;
       const std::string coat =
           setup.seed_source("Coat", {{"Assets/Coat/Coat.prefab", "Prefab\n  SkinnedMeshRenderer\n"}}, &coat_item);
       const fs::path item_folder = setup.warehouse() / "Coat";
       Outside outside(setup.root() / "users-folder");
       fs::copy_file(item_folder / "Coat.unitypackage", outside.folder / "Coat.unitypackage");
       outside.before = tree_contents(outside.folder);
       plant_link(item_folder, outside.folder, setup.root() / "coat-aside");

       const Value listed = s.value("list", "wyk.production.list", RoadSession::query());
       EXPECT_TRUE(listed.is_object() && listed["sources"].is_array()) << listed.dump();
       bool offered = false, others = false;
       for (const Value& source : listed.value("sources", Value::array())) {
         if (source.value("sourceId", "") == coat) offered = true;
         if (source.value("sourceId", "") == setup.avatar_copy) others = true;
       }
       EXPECT_FALSE(offered) << listed.dump();
       EXPECT_TRUE(others) << listed.dump();
       const std::string refused = s.answer(
           "prep-coat", "wyk.production.prepare",
           RoadSession::command(R"("sources":[{"sourceId":")" + setup.avatar_copy +
                                R"(","role":"avatar"},{"sourceId":")" + coat + R"(","role":"outfit"}],"editorPath":")" +
                                setup.editor.string() + "\""));
       const std::string task = task_of(refused);
       if (!task.empty()) {
         EXPECT_EQ(last_state(s.task_events(task)), "failed");
       } else {
         EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << refused;
       }
       return outside;
     }},
};

TEST(ProviderRootsSafety, LinksAtInnerNamesOfOurTreesLeadNowhere) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tree) + ": " + c.name);
    RoadSetup setup;
    RoadSession s(setup);
    const RoadLine line = prepare_line(setup, s);
    ASSERT_FALSE(line.run_id.empty());
    const fs::path project =
        s.value("g", "wyk.production.get", RoadSession::query(R"("runId":")" + line.run_id + "\""))["projectRoot"]
            .get<std::string>();
    const Outside outside = c.run(setup, s, line.run_id, project);
    EXPECT_EQ(tree_contents(outside.folder), outside.before);
    EXPECT_NE(s.answer("alive", "task.list", "").find(R"("ok":true)"), std::string::npos);
    s.run.close_stdin();
    EXPECT_EQ(s.run.wait(std::chrono::seconds(5)), 0) << s.run.stderr_text();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_roots_safety_test
