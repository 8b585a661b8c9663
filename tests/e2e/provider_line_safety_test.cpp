// A production line's own housekeeping under hostile or unlucky conditions,
// through the real provider with the stand-in editor: a deletion through
// linked store folders, names as long as Linux allows through assembly and
// rollback, and failed assemblies that must not fill the project's disk.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/tree_contents.h"
#include "tests/support/unity_package_craft.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_line_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;
using test_support::tree_contents;
using test_support::write_file;

// Runs the command `method` and answers its task's events up to the end.
std::vector<std::string> run_task(RoadSession& s, const std::string& id, const std::string& method,
                                  const std::string& params) {
  const std::string accepted = s.answer(id, method, RoadSession::command(params));
  const std::string task = task_of(accepted);
  EXPECT_FALSE(task.empty()) << accepted;
  if (task.empty()) return {};
  return s.task_events(task);
}

std::string last_state(const std::vector<std::string>& events) { return events.empty() ? "" : event_state(events.back()); }

// The planDigest member of the plan `method` reviews ("" when none came).
std::string digest_member(RoadSession& s, const std::string& id, const std::string& method, const std::string& params) {
  const Value plan = s.value(id, method, RoadSession::query(params));
  EXPECT_TRUE(plan.is_object() && plan.contains("planDigest")) << plan.dump();
  if (!plan.is_object() || !plan.contains("planDigest")) return "";
  return R"(,"planDigest":")" + plan["planDigest"].get<std::string>() + "\"";
}

std::vector<std::string> reinspect(AssembledLine& l, const std::string& id) {
  return run_task(l.s, id, "wyk.production.reinspect", l.by_id);
}

std::vector<std::string> assemble(AssembledLine& l, const std::string& id) {
  const std::string selection = "," + l.setup.selection_member();
  return run_task(l.s, id, "wyk.production.assemble",
                  l.by_id + selection + digest_member(l.s, "plan-" + id, "wyk.production.plan", l.by_id + selection));
}

std::vector<std::string> roll_back(AssembledLine& l, const std::string& id) {
  return run_task(l.s, id, "wyk.production.rollback",
                  l.by_id + digest_member(l.s, "plan-" + id, "wyk.production.rollbackPlan", l.by_id));
}

// The three scopes of the work project, each file by the digest of its bytes.
std::map<std::string, std::string> project_state(const fs::path& project) {
  std::map<std::string, std::string> state;
  for (const char* scope : {"Assets", "Packages", "ProjectSettings"}) {
    for (auto& [path, what] : tree_contents(project / scope)) {
      state[std::string(scope) + "/" + path] = what.starts_with("file:") ? "file " + support::sha256_hex(what) : what;
    }
  }
  return state;
}

std::size_t snapshot_count(const fs::path& project) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(project / ".qor/snapshots", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A folder of the user's holding files that carry the line's names, linked
// at `folder` of the production data folder in place of the real one: the
// deletion is refused at that step and the user's folder is byte for byte
// what it was.
void delete_through_a_linked_store_folder(AssembledLine& l, const std::string& folder, const std::string& code) {
  const std::string run = l.line.run_id;
  const fs::path outside = l.setup.root() / ("user-" + folder);
  write_file(outside / (run + ".json"), "the user's release notes\n");
  write_file(outside / (run + "-0123456789abcdef.json"), "the user's record\n");
  write_file(outside / run / "thesis.txt", "the user's own\n");
  write_file(outside / "other.txt", "a file of the user's\n");
  const fs::path at = l.setup.production() / folder;
  if (fs::exists(fs::symlink_status(at))) fs::rename(at, l.setup.root() / (folder + "-aside"));
  fs::create_directory_symlink(outside, at);
  const auto before = tree_contents(outside);

  const auto events = run_task(l.s, "del", "wyk.production.delete", l.by_id);
  EXPECT_EQ(last_state(events), "failed") << (events.empty() ? "" : events.back());
  EXPECT_EQ(terminal_code(events), "qor.wyk_production." + code) << (events.empty() ? "" : events.back());
  EXPECT_EQ(tree_contents(outside), before);
  EXPECT_TRUE(fs::exists(l.setup.production() / "runs" / (run + ".json"))) << "the line stays for a retry";
}

// A file of a name as long as Linux allows in the line's Assets: it
// survives an assembly and a rollback with its name and bytes.
void long_name_survives_assembly_and_rollback(AssembledLine& l, const std::string& name) {
  ASSERT_LE(name.size(), 255u);
  const fs::path file = l.project / "Assets" / name;
  const std::string bytes = "bytes under a long name\n";
  write_file(file, bytes);
  const auto reinspected = reinspect(l, "i");
  ASSERT_EQ(last_state(reinspected), "succeeded") << reinspected.back();
  const auto assembled = assemble(l, "a");
  ASSERT_EQ(last_state(assembled), "succeeded") << (assembled.empty() ? "" : assembled.back());
  EXPECT_EQ(test_support::read_file(file), bytes);
  const auto rolled_back = roll_back(l, "b");
  ASSERT_EQ(last_state(rolled_back), "succeeded") << (rolled_back.empty() ? "" : rolled_back.back());
  EXPECT_EQ(test_support::read_file(file), bytes);
}

// A 40 MiB project (four files of real bytes) whose assembly the editor
// refuses six times: after the first failure `.qor/snapshots` never holds
// more than one snapshot beyond what that failure left, and the project is
// every time what the user had.
void failed_assemblies_keep_the_snapshots_bounded(AssembledLine& l) {
  for (int i = 0; i < 4; ++i) {
    std::string part(10 << 20, '\0');
    for (std::size_t k = 0; k < part.size(); ++k) part[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    write_file(l.project / "Assets/Big" / ("part-" + std::to_string(i) + ".bin"), part);
  }
  write_file(l.project / ".qor/standin/scenario.json",
             R"({"answer": "editor", "operations": {"wyk_assemble": {"answer": "", "result": {"status": "failed"}}}})");
  const auto reinspected = reinspect(l, "i0");
  ASSERT_EQ(last_state(reinspected), "succeeded") << reinspected.back();
  const auto users = project_state(l.project);
  std::size_t after_first = 0;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto failed = assemble(l, "a" + std::to_string(attempt));
    ASSERT_EQ(last_state(failed), "failed") << (failed.empty() ? "" : failed.back());
    EXPECT_EQ(project_state(l.project), users);
    const std::size_t now = snapshot_count(l.project);
    if (attempt == 1) after_first = now;
    EXPECT_LE(now, after_first + 1) << "snapshots kept after " << attempt << " failed assemblies";
    const auto again = reinspect(l, "i" + std::to_string(attempt));
    ASSERT_EQ(last_state(again), "succeeded") << again.back();
  }
}

TEST(ProviderLineSafety, HostileCasesLeaveTheUsersFilesAlone) {
  struct Case {
    std::string group;
    std::string name;
    std::function<void(AssembledLine&)> run;
  };
  const std::string cjk = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\xe5\xad\x97";  // U+5B57, three bytes
    return text;
  }();
  const std::vector<Case> cases{
      {"line deletion", "linked releases/",
       [](AssembledLine& l) { delete_through_a_linked_store_folder(l, "releases", "store_failed"); }},
      {"line deletion", "linked records/",
       [](AssembledLine& l) { delete_through_a_linked_store_folder(l, "records", "delete_failed"); }},
      {"line deletion", "linked projects/",
       [](AssembledLine& l) { delete_through_a_linked_store_folder(l, "projects", "delete_failed"); }},
      {"long names", "a 255-byte name",
       [](AssembledLine& l) {
         // Appended in place: g++ 12 at -O1 takes the moved temporary of
         // `std::string(251, 'n') + ".txt"` for an out-of-bounds copy.
         std::string name(251, 'n');
         long_name_survives_assembly_and_rollback(l, name.append(".txt"));
       }},
      {"long names", "80 CJK characters and .mat (244 bytes)",
       [&](AssembledLine& l) { long_name_survives_assembly_and_rollback(l, cjk + ".mat"); }},
      {"failed attempts", "six failed assemblies of a 40 MiB project", failed_assemblies_keep_the_snapshots_bounded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + ": " + c.name);
    AssembledLine l;
    ASSERT_FALSE(l.line.run_id.empty());
    c.run(l);
  }
}

// 80 CJK characters and ".mat": 244 bytes, room for the ".meta" beside it
// but not for a temporary name that grows with it.
std::string long_material_name() {
  std::string text;
  for (int i = 0; i < 80; ++i) text += "\xe5\xad\x97";  // U+5B57, three bytes
  return text + ".mat";
}

// A lighting change of an outfit's material of a long name: the material is
// rewritten through a temporary beside it and keeps its name.
void lighting_writes_a_long_named_material() {
  AssembledLine l;
  ASSERT_FALSE(l.line.run_id.empty());
  const std::string material = "Assets/Shirt/" + long_material_name();
  write_file(l.project / material, lil_material("0", "1"));
  // The renderers' materials come from a scenario the stand-in plays for the
  // line's next runs in Unity; the line is assembled again under it.
  const Value got = l.s.value("g2", "wyk.production.get", RoadSession::query(l.by_id));
  Value data = got["result"]["facts"];
  data["previews"] = Value::array();
  // The outfit's renderer uses it; the avatar's body gives the limits.
  data["materialUse"] = Value::parse(R"([{"owner":"avatar","renderer":"Body","material":"Assets/Avatar/Body.mat"},)"
                                     R"({"owner":")" + l.setup.outfit_copy + R"(","renderer":"Shirt","material":")" +
                                     material + "\"}]");
  Value scenario = Value::object();
  scenario["operations"]["wyk_assemble"]["result"]["data"] = data;
  scenario["operations"]["wyk_inspect"]["result"]["data"] = data;
  write_file(l.project / ".qor/standin/scenario.json", scenario.dump());
  const auto reinspected = reinspect(l, "i");
  ASSERT_EQ(last_state(reinspected), "succeeded") << (reinspected.empty() ? "" : reinspected.back());
  const auto assembled = assemble(l, "a");
  ASSERT_EQ(last_state(assembled), "succeeded") << (assembled.empty() ? "" : assembled.back());
  const auto applied =
      run_task(l.s, "light", "wyk.production.applyLighting",
               l.by_id + digest_member(l.s, "plan-light", "wyk.production.planLighting", l.by_id) +
                   R"(,"materials":[")" + material + "\"]");
  ASSERT_EQ(last_state(applied), "succeeded") << (applied.empty() ? "" : applied.back());
  EXPECT_EQ(test_support::read_file(l.project / material), lil_material("0.05", "1"));
}

// A source holding an asset of a long name, imported into the work project's
// Assets, which the line's template made before: each file is copied into
// that folder through a temporary beside it.
void import_copies_a_long_named_asset_into_an_existing_folder() {
  RoadSetup setup;
  auto assets = test_support::outfit_assets();
  const std::string asset = "Assets/Shirt/" + long_material_name();
  assets.emplace_back(asset, lil_material("0", "1"));
  setup.outfit_copy = setup.seed_source("ShirtLong", assets, &setup.outfit_item);
  RoadSession s(setup);
  const RoadLine line = take_line_through_assembly(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  const fs::path project =
      s.value("g", "wyk.production.get", RoadSession::query(R"("runId":")" + line.run_id + "\""))["projectRoot"]
          .get<std::string>();
  EXPECT_EQ(test_support::read_file(project / asset), lil_material("0", "1"));
}

// Writes that go through a temporary file beside a name the user chose:
// the longest such names still arrive.
TEST(ProviderLineSafety, WritesThroughATemporaryTakeTheUsersLongestNames) {
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"a lighting write of a 244-byte material", lighting_writes_a_long_named_material},
      {"a source import of a 244-byte asset into an existing folder",
       import_copies_a_long_named_asset_into_an_existing_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_line_safety_test
