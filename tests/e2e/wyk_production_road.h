#pragma once
// A production line's road through the real provider, for the tests of the
// wyk.production. family:
//
//   RoadSetup setup;                        // folder, editor, repository, sources
//   RoadSession s(setup);                   // qor_wyk_provider over it
//   const RoadLine line = take_line_through_assembly(setup, s);
//   ASSERT_FALSE(line.run_id.empty());
//   s.answer("g", "wyk.production.get", s.query(R"("runId":")" + line.run_id + "\""));
//
// RoadSetup lays out one test folder:
//   <dir>/warehouse          QOR_WAREHOUSE_ROOT; the seeded sources' copies
//   <dir>/wyk-production     the family's data folder (lines, projects)
//   <dir>/data               QOR_PROVIDER_DATA (its BDL store holds the sources)
//   <dir>/editors            QOR_UNITY_EDITORS_ROOT with the stand-in 2022.3.22f1
//   <dir>/repository         the loopback package repository preparation uses
// and seeds two library sources from generated .unitypackage files (the same
// bytes on every run): an avatar (Assets/Avatar/Avatar.prefab with an avatar
// descriptor, the lilToon material Assets/Avatar/Body.mat with the limits 0.05
// and 1) and an outfit (Assets/Shirt/Shirt.prefab, merged onto the armature,
// and Assets/Shirt/Shirt.mat with the limits 0 and 1).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support/json/json.h"
#include "tests/support/sdk_repository.h"
#include "tests/support/unity_package_craft.h"
#include "wire_lines.h"

namespace qor::e2e::wyk_production_road {

inline constexpr const char* kEditorVersion = "2022.3.22f1";

using test_support::lil_material;

struct RoadSetup {
  TempDir dir;
  test_support::SdkRepository repository{dir.path() / "repository"};
  std::filesystem::path editor;  // <editors>/2022.3.22f1/Editor/Unity
  std::string avatar_copy;       // the copy ids of the seeded sources
  std::string outfit_copy;
  std::string avatar_item;       // their warehouse items
  std::string outfit_item;

  RoadSetup();
  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path warehouse() const { return root() / "warehouse"; }
  std::filesystem::path production() const { return root() / "wyk-production"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path editors() const { return root() / "editors"; }

  // Seeds one more source: a warehouse item `name` whose original copy is a
  // .unitypackage of `assets` (pathname, content; "" makes a folder asset)
  // stored as <warehouse>/<name>/<name>.unitypackage; answers its copy id and
  // sets `item_id` when given.
  std::string seed_source(const std::string& name, const std::vector<std::pair<std::string, std::string>>& assets,
                          std::string* item_id = nullptr);

  // The provider's options: the variables above, the repository's and `extra`.
  RunOptions options(const std::map<std::string, std::string>& extra = {}) const;

  // The sources member of a prepare request for the avatar and the outfit.
  std::string sources_member() const;
  // The plan selection of the avatar and the outfit.
  std::string selection_member() const;
};

// qor_wyk_provider over a RoadSetup. Output lines are kept until asked for, so
// a test can take a response and then the task events that came before it.
class RoadSession {
 public:
  explicit RoadSession(const RoadSetup& setup, const std::map<std::string, std::string>& extra = {});

  wire_lines::Frames frames;
  ProgramRun run;

  // The members of a query or command request whose params are
  // {"schemaVersion":"0.1"} followed by `params` (members without braces).
  static std::string query(const std::string& params = "");
  static std::string command(const std::string& params = "");

  // Writes request `id` and returns its response line ("" when the output
  // ends first). Other lines read meanwhile are kept.
  std::string answer(const std::string& id, const std::string& method, const std::string& members);
  // The response's payload value (null when it failed or did not come).
  support::json::Value value(const std::string& id, const std::string& method, const std::string& members);

  // The event lines of `task_id` up to its terminal one (succeeded, failed or
  // cancelled), in output order; kept lines are taken first. Waits up to
  // `limit` in all.
  std::vector<std::string> task_events(const std::string& task_id,
                                       std::chrono::seconds limit = std::chrono::seconds(180));
  // The first line holding `needle`, kept or read next ("" after `limit`).
  std::string wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60));

  // The lines read but not yet taken, in order.
  std::vector<std::string> kept;

 private:
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
};

// The state member of a task event line ("" for other lines).
std::string event_state(const std::string& line);
// The taskId member of a line ("" when it has none).
std::string task_of(const std::string& line);

// One line taken through prepare and assemble.
struct RoadLine {
  std::string run_id;          // "" when a step failed (the test has failed then)
  std::string prepare_task;    // the two tasks' ids
  std::string assemble_task;
  std::string plan_digest;     // the reviewed plan the assembly applied
  std::vector<std::string> prepare_events;   // their event lines, ends included
  std::vector<std::string> assemble_events;
};

// Prepares a line of the avatar and the outfit with the stand-in editor, plans
// the setup's selection and assembles it, waiting for both tasks to succeed.
// Request ids start with `id_prefix`.
RoadLine take_line_through_assembly(const RoadSetup& setup, RoadSession& session, const std::string& id_prefix = "road-");

// A line taken through assembly in a session of its own, with its run member
// and its work project (both empty when the road failed; the test has
// failed then).
struct AssembledLine {
  RoadSetup setup;
  RoadSession s{setup};
  RoadLine line = take_line_through_assembly(setup, s);
  std::string by_id = R"("runId":")" + line.run_id + "\"";
  std::filesystem::path project;
  AssembledLine();
};

// Only the preparation of such a line; run_id and prepare_* are filled.
RoadLine prepare_line(const RoadSetup& setup, RoadSession& session, const std::string& id_prefix = "prep-");

// The code of the last of a task's `events` (its terminal one; "" when it
// has none).
std::string terminal_code(const std::vector<std::string>& events);

}  // namespace qor::e2e::wyk_production_road
