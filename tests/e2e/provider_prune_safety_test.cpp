// Where a line's tasks prune old snapshots and frame folders, through the
// real provider with the stand-in editor: a link planted at `.qor`,
// `.qor/snapshots` or `.qor/turntables` that points at a user's folder (whose
// sub-folders have names that pass as identifiers) leaves that folder byte
// for byte as it was, whether the task then succeeds and prunes or ends with
// its own error. A file whose name
// is not UTF-8 survives an assembly and a rollback with its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/json/json.h"
#include "tests/support/standin_hold.h"
#include "tests/support/tree_contents.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_prune_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;
using test_support::tree_contents;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The planDigest member of the plan `method` reviews.
std::string digest_member(RoadSession& s, const std::string& id, const std::string& method, const std::string& params) {
  const std::string answered = s.answer(id, method, RoadSession::query(params));
  auto parsed = support::json::parse(answered);
  const Value plan = parsed ? (*parsed)["payload"]["value"] : Value();
  EXPECT_TRUE(plan.is_object() && plan["planDigest"].is_string()) << answered;
  if (!plan.is_object() || !plan["planDigest"].is_string()) return "";
  return R"(,"planDigest":")" + plan["planDigest"].get<std::string>() + "\"";
}

// Starts the task of `method`; its id ("" when it was not accepted).
std::string start_task(RoadSession& s, const std::string& id, const std::string& method, const std::string& params) {
  const std::string accepted = s.answer(id, method, RoadSession::command(params));
  auto parsed = support::json::parse(accepted);
  std::string task = task_of(accepted);
  if (task.empty() && parsed && (*parsed)["payload"]["value"]["task"].is_string())
    task = (*parsed)["payload"]["value"]["task"].get<std::string>();
  EXPECT_FALSE(task.empty()) << accepted;
  return task;
}

// Starts the task of `method` and answers its events up to its end.
std::vector<std::string> run_task(RoadSession& s, const std::string& id, const std::string& method,
                                  const std::string& params) {
  const std::string task = start_task(s, id, method, params);
  if (task.empty()) return {};
  return s.task_events(task);
}

// A user's folder: sub-folders named like snapshots and frame folders, at its
// top and in `snapshots` and `turntables`, as a prune that followed a link
// at `.qor/snapshots`, `.qor/turntables` or `.qor` would list them.
fs::path user_folder(const fs::path& folder) {
  for (const char* sub : {"", "snapshots/", "turntables/"}) {
    write(folder / (std::string(sub) + "thesis/chapter-1.txt"), "the user's own\n");
    write(folder / (std::string(sub) + "photos/2024/beach.jpg"), "jpeg bytes");
  }
  write(folder / "notes.txt", "a file at the top\n");
  return folder;
}

// `after` without the frame folder a bake's editor wrote through the link
// (a new folder holding only frame-NN.png files): the editor's own writing,
// not the provider's.
std::map<std::string, std::string> without_new_frames(const std::map<std::string, std::string>& before,
                                                      std::map<std::string, std::string> after) {
  static const std::regex frame_folder(R"([A-Za-z0-9][A-Za-z0-9_-]*(/frame-[0-9]{2}\.png)?)");
  std::erase_if(after, [&](const auto& entry) {
    return !before.contains(entry.first) && std::regex_match(entry.first, frame_folder);
  });
  return after;
}

// The bake's frames folder links to a folder of the user's inside the
// project: the frames the editor writes through it are not taken (no link
// below the project is followed), so the bake fails and prunes nothing; the
// snapshots folder is linked while the editor holds the assembly, after the
// task's own snapshot was taken, so the assembly succeeds and prunes over
// the link. A link at `.qor` before the assembly is refused when the
// snapshot is taken.
TEST(ProviderPruneSafety, LinksWhereATaskPrunesLeaveTheUsersFolderAlone) {
  struct Case {
    std::string link;    // below the work project, a link to the user's folder
    std::string method;  // the task that then runs on the line
    std::string code;    // its terminal error; "" when it succeeds
    bool while_held;     // planted while the editor holds the project (else before the task)
    std::string user;    // the user's folder: below the project when it starts with "project/"
  };
  const std::vector<Case> cases{
      {".qor/turntables", "wyk.production.bakeTurntable", "receipt_invalid", false, "project/UserFiles"},
      {".qor/snapshots", "wyk.production.assemble", "", true, "user"},
      {".qor", "wyk.production.assemble", "snapshot_failed", false, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    AssembledLine l;  // a line of its own: a failed assembly asks for a reinspection
    ASSERT_FALSE(l.line.run_id.empty());
    const fs::path outside = user_folder(c.user.starts_with("project/") ? l.project / c.user.substr(8)
                                                                         : l.setup.root() / c.user);
    const fs::path at = l.project / c.link;
    const auto plant = [&] {
      fs::create_directories(at.parent_path());
      // In place of `.qor` the user's folder holds what `.qor` held, so that
      // every read through the link finds what it looks for.
      if (c.link == ".qor") fs::copy(at, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (fs::exists(fs::symlink_status(at))) fs::rename(at, l.setup.root() / "aside");
      fs::create_directory_symlink(outside, at);
    };
    const test_support::StandinHold hold(l.setup.root() / "release");
    if (c.while_held) {
      write(l.project / ".qor/standin/scenario.json",
            R"({"answer": "editor", "operations": {"wyk_assemble": {"holds": [)" + hold.entry("open") + "]}}}");
    } else {
      plant();
    }
    const auto before = tree_contents(outside);

    std::string params = l.by_id;
    if (c.method == "wyk.production.assemble") {
      params += "," + l.setup.selection_member() +
                digest_member(l.s, "p", "wyk.production.plan", l.by_id + "," + l.setup.selection_member());
    }
    const std::string task = start_task(l.s, "r", c.method, params);
    ASSERT_FALSE(task.empty());
    if (c.while_held) {
      ASSERT_NE(hold.wait_reached(), 0) << "the assembly's editor never started";
      ASSERT_TRUE(fs::is_directory(l.project / ".qor/snapshots")) << "the task's snapshot comes first";
      plant();
      hold.release();
    }
    const auto events = l.s.task_events(task);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(event_state(events.back()), c.code.empty() ? "succeeded" : "failed") << events.back();
    if (!c.code.empty()) {
      EXPECT_EQ(terminal_code(events), "qor.wyk_production." + c.code) << events.back();
    }
    EXPECT_EQ(without_new_frames(before, tree_contents(outside)), before);
  }
}

// A name that Linux allows and archive tools produce, but that is not UTF-8.
TEST(ProviderPruneSafety, ANameThatIsNotUtf8SurvivesAssemblyAndRollback) {
  AssembledLine l;
  ASSERT_FALSE(l.line.run_id.empty());
  const fs::path file = l.project / "Assets" / "caf\xe9.txt";
  write(file, "latin-1 name\n");
  const auto reinspected = run_task(l.s, "i", "wyk.production.reinspect", l.by_id);
  ASSERT_FALSE(reinspected.empty());
  ASSERT_EQ(event_state(reinspected.back()), "succeeded") << reinspected.back();

  const std::string selection = "," + l.setup.selection_member();
  const auto assembled = run_task(l.s, "a", "wyk.production.assemble",
                                    l.by_id + selection + digest_member(l.s, "p", "wyk.production.plan", l.by_id + selection));
  ASSERT_FALSE(assembled.empty());
  EXPECT_EQ(event_state(assembled.back()), "succeeded") << assembled.back();
  EXPECT_EQ(test_support::read_file(file), "latin-1 name\n");

  const auto rolled_back =
      run_task(l.s, "b", "wyk.production.rollback", l.by_id + digest_member(l.s, "q", "wyk.production.rollbackPlan", l.by_id));
  ASSERT_FALSE(rolled_back.empty());
  EXPECT_EQ(event_state(rolled_back.back()), "succeeded") << rolled_back.back();
  EXPECT_EQ(test_support::read_file(file), "latin-1 name\n");
}

}  // namespace
}  // namespace qor::e2e::provider_prune_safety_test
