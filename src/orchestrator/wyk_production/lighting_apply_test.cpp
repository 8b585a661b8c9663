/*
 * Runs both lighting operations on a line whose material files are real and whose Unity and
 * snapshot work goes to a scripted port. AppliedLine prepares and saves the line, then takes the
 * digest of its plan as a review would. The tests then apply or refuse entries, make a write or a
 * restore fail, or cancel midway, and judge the result by the line loaded back from the store, the
 * file bytes and the order of the port's operations. Since that list includes the review made
 * during setup, each full list starts with one project_fingerprint.
 */
#include "orchestrator/wyk_production/lighting_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/lighting_plan.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "tests/support/failing_writes.h"

namespace qor::orchestrator::lighting_apply_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;
namespace fs = std::filesystem;

// The outfit material whose write fails in the tests that arm FailingWrites.
const std::string kUnwritableName = "Unwritable.mat";
// The plan and the selection use the full path, while FailingWrites is armed with the bare file
// name.
const std::string kUnwritable = "Assets/" + kUnwritableName;

// The CRLF line ends and the extra _lilToonVersion line are there so that comparing the whole text
// also shows that a write changes the limits and nothing else.
std::string mat_text(std::string_view min, std::string_view max) {
  return fmt::format("Material:\r\n    - _LightMinLimit: {}\r\n    - _LightMaxLimit: {}\r\n    - _lilToonVersion: 44\r\n",
                     min, max);
}

void write_mat(const fs::path& root, std::string_view material, const std::string& text) {
  const fs::path path = root / material;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads in binary, so CRLF is compared as stored. A file that cannot be opened gives an empty
// string, which matches no mat_text.
std::string read_mat(const ProductionRun& line, std::string_view material) {
  std::ifstream in(fs::path(line.project_root) / material, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A succeeded line with the Body reference (0.05, 1) and outfit materials A,
// B and the one whose write can be made to fail (last in plan order), all (0, 1).
struct AppliedLine {
  LineFixture f;
  // The line as it was set up. The operations under test load their own copy by id, so this one
  // serves as the "before" state and gives the project folder.
  ProductionRun line;
  std::string digest;

  AppliedLine() {
    line = f.line("r1");
    line.phase = "succeeded";
    line.project_fingerprint = "project-fp";
    const fs::path root = line.project_root;
    write_mat(root, "Assets/Body.mat", mat_text("0.05", "1"));
    Value uses = Value::array();
    // The avatar's Body material is the reference; the outfit materials added below, with owner
    // src-b, are the ones the plan wants to change. Moving them from (0, 1) to (0.05, 1) alters
    // only the minimum.
    uses.push_back({{"owner", "avatar"}, {"renderer", "Body"}, {"material", "Assets/Body.mat"}});
    for (const std::string& m : {std::string("Assets/A.mat"), std::string("Assets/B.mat"), kUnwritable}) {
      write_mat(root, m, mat_text("0", "1"));
      uses.push_back({{"owner", "src-b"}, {"renderer", "Shirt"}, {"material", m}});
    }
    line.result = Value::object();
    line.result["facts"]["materialUse"] = uses;
    // Needed because apply_lighting is given only the id and reads the line from the store.
    EXPECT_TRUE(save_line(*f.service, line).has_value());
    // Building the plan asks the port for the project fingerprint once; that is the first
    // operation in the lists below.
    digest = build_lighting_plan(*f.service, line).value().second;
  }
};

TEST(LightingApply, WritesTheChosenEntriesRechecksAndVerifies) {
  AppliedLine a;
  ScriptedLineTask task;
  // Names two of the three entries, and not in plan order. The third must keep its old limits,
  // which shows that only named entries are written.
  const auto applied = apply_lighting(*a.f.service, "r1", a.digest, {"Assets/B.mat", "Assets/A.mat"}, task);
  ASSERT_TRUE(applied.has_value()) << applied.error().code;
  EXPECT_EQ(read_mat(a.line, "Assets/A.mat"), mat_text("0.05", "1"));
  EXPECT_EQ(read_mat(a.line, "Assets/B.mat"), mat_text("0.05", "1"));
  EXPECT_EQ(read_mat(a.line, kUnwritable), mat_text("0", "1"));
  const ProductionRun line = load_line(*a.f.service, "r1").value();
  // The phase is "assembling" while the steps run, so this shows that the remembered phase was put
  // back.
  EXPECT_EQ(line.phase, "succeeded");
  EXPECT_EQ(line.task_id, "task-1");
  EXPECT_EQ(line.snapshot_id, "snap-1");
  EXPECT_FALSE(line.confirmed_digest.has_value());
  EXPECT_FALSE(line.recovery.has_value());
  ASSERT_EQ(line.steps.size(), 3u);
  EXPECT_EQ(line.steps[0].key, "snapshot");
  EXPECT_EQ(line.steps[1].key, "lighting");
  EXPECT_EQ(line.steps[2].key, "inspect");
  for (const auto& step : line.steps) EXPECT_EQ(step.state, "succeeded");
  ASSERT_FALSE(line.revisions.empty());
  EXPECT_EQ(line.revisions.front().before, RevisionKind::lighting);
  EXPECT_EQ(line.revision, a.line.revision + 1);
  // After the review come one fingerprint for rebuilding the plan and one for the check that the
  // project is unchanged, both before protect_project. Unity runs after the snapshot and the
  // write, and pruning comes last, once the line is finished.
  EXPECT_EQ(a.f.port->operations(),
            (std::vector<std::string>{"project_fingerprint",  // the review
                                      "project_fingerprint", "project_fingerprint", "protect_project",
                                      "inspect_in_unity", "project_fingerprint", "delete_snapshot"}));
}

TEST(LightingApply, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string digest;  // empty: the reviewed one
    std::vector<std::string> materials;
    std::string code;
    std::string detail;
  };
  AppliedLine a;
  // The same digest in capitals, which shows that the comparison is exact. The cast to unsigned
  // char is required because toupper is undefined for negative values.
  std::string upper = a.digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"upper-case digest", upper, {"Assets/A.mat"}, "plan_drift", "The reviewed lighting plan changed. Review it again."},
      {"twice", "", {"Assets/A.mat", "Assets/A.mat"}, "materials_invalid", "Name each material once."},
      {"not an entry", "", {"Assets/Body.mat"}, "materials_invalid", "Assets/Body.mat is not a reviewed lighting entry."},
      {"none", "", {}, "materials_invalid", "Choose at least one reviewed material."},
  };
  const ProductionRun before = load_line(*a.f.service, "r1").value();
  for (const Case& c : cases) {
    ScriptedLineTask task;
    const auto applied = apply_lighting(*a.f.service, "r1", c.digest.empty() ? a.digest : c.digest, c.materials, task);
    ASSERT_FALSE(applied.has_value()) << c.name;
    EXPECT_TRUE(has_production_error(applied.error(), c.code, c.detail)) << c.name;
  }
  // One comparison after the loop covers all the cases: a refusal that set a task id, a phase or a
  // step and saved it would show up here.
  EXPECT_EQ(load_line(*a.f.service, "r1").value(), before);
  EXPECT_EQ(read_mat(a.line, "Assets/A.mat"), mat_text("0", "1"));
}

// The order of the materials matters: A and B are written before the third write fails, so the
// project is half changed when the restore starts.
TEST(LightingApply, FailureOnTheThirdMaterialRestoresTheProject) {
  AppliedLine a;
  // Has to stay in scope during apply_lighting, as the failure is armed only while this object
  // lives.
  const test_support::FailingWrites failing(kUnwritableName);
  ScriptedLineTask task;
  const auto applied =
      apply_lighting(*a.f.service, "r1", a.digest, {"Assets/A.mat", "Assets/B.mat", kUnwritable}, task);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "qor.wyk_production.material_unwritable");
  const ProductionRun line = load_line(*a.f.service, "r1").value();
  EXPECT_EQ(line.recovery, "restored");
  EXPECT_EQ(line.phase, "failed");
  EXPECT_EQ(line.steps.back().key, "lighting");
  EXPECT_EQ(line.steps.back().state, "failed");
  // The record was saved before the write, so its absence shows that the restore removed it again.
  EXPECT_TRUE(std::none_of(line.revisions.begin(), line.revisions.end(),
                           [](const ProductionRevision& r) { return r.before == RevisionKind::lighting; }));
  EXPECT_EQ(line.result, a.line.result);
  EXPECT_EQ(line.snapshot_id, a.line.snapshot_id);  // the restore point the change found
  // The list ends with the restore: the failed write prevents the Unity run, and no snapshot is
  // deleted.
  EXPECT_EQ(a.f.port->operations(),
            (std::vector<std::string>{"project_fingerprint",  // the review
                                      "project_fingerprint", "project_fingerprint", "protect_project",
                                      "restore_snapshot"}));
}

TEST(LightingApply, AFailedRestoreKeepsTheRestorePointAndTheVersionRecord) {
  AppliedLine a;
  const test_support::FailingWrites failing(kUnwritableName);
  // Queues an error for the next restore_snapshot call, so both the write and the way back fail.
  a.f.port->script.restore_snapshot.push(std::unexpected(production_error("snapshot_failed", "disk full")));
  ScriptedLineTask task;
  const auto applied =
      apply_lighting(*a.f.service, "r1", a.digest, {"Assets/A.mat", "Assets/B.mat", kUnwritable}, task);
  ASSERT_FALSE(applied.has_value());
  // The caller still gets the error that started it, the failed write. The code of the failed
  // restore appears only in `recovery`, after "restore_failed: ".
  EXPECT_EQ(applied.error().code, "qor.wyk_production.material_unwritable");
  const ProductionRun line = load_line(*a.f.service, "r1").value();
  EXPECT_EQ(line.recovery, "restore_failed: qor.wyk_production.snapshot_failed");
  // The new snapshot stays on the line, unlike after a successful restore, where the earlier
  // restore point returns.
  EXPECT_EQ(line.snapshot_id, "snap-1");
  ASSERT_EQ(line.revisions.size(), 1u);
  EXPECT_EQ(line.revisions.front().before, RevisionKind::lighting);
  // No snapshot is pruned: the restore point is the way back.
  const auto ops = a.f.port->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "delete_snapshot"), 0);
}

// The starts of "snapshot" and "lighting" ask first and second and are answered no. The third
// question follows the write and is answered yes, so "inspect" never starts and "lighting" is the
// last step. Another cancellation check earlier in the operation would shift this count.
TEST(LightingApply, CancellationDuringTheWriteStopsBeforeTheRecheck) {
  AppliedLine a;
  testing::LateCancelTask task(3);  // asked by two step starts, then right after the write
  const auto applied = apply_lighting(*a.f.service, "r1", a.digest, {"Assets/A.mat"}, task);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), production_cancelled_error());
  const ProductionRun line = load_line(*a.f.service, "r1").value();
  EXPECT_EQ(line.steps.back().key, "lighting");
  // A cancelled step ends as "stopped" and not "failed", yet the project is restored just as after
  // a failure.
  EXPECT_EQ(line.steps.back().state, "stopped");
  EXPECT_EQ(line.recovery, "restored");
  const auto ops = a.f.port->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "inspect_in_unity"), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "restore_snapshot"), 1);
}

TEST(LightingApply, RecordedValuesAreCheckedFirstAndEqualNumbersLeaveBytes) {
  AppliedLine a;
  // A working copy, because write_recorded_lighting takes the line by mutable reference and a.line
  // is still needed for reading the files.
  ProductionRun line = a.line;
  ScriptedLineTask task;
  // The first value is refused for its leading zero, the second path for its lower-case "assets".
  const std::vector<std::pair<MaterialLighting, std::string>> refused = {
      {{"Assets/A.mat", "01", "1"}, "A recorded lighting value is malformed: Assets/A.mat"},
      {{"assets/A.mat", "0", "1"}, "A recorded lighting value is malformed: assets/A.mat"},
  };
  for (const auto& [item, detail] : refused) {
    // The good item for B comes first on purpose. Were each item written as soon as it was
    // checked, B would hold 0.5 by the time the bad one is refused; the check below shows that it
    // still holds 0.
    const auto written = write_recorded_lighting(*a.f.service, line, {{"Assets/B.mat", "0.5", "1"}, item}, task);
    EXPECT_TRUE(has_production_error(written.error(), "material_invalid", detail)) << detail;
    EXPECT_EQ(read_mat(a.line, "Assets/B.mat"), mat_text("0", "1"));
  }
  // Has a minimum but no maximum line, so the values given are fine and the refusal comes from
  // reading the file.
  write_mat(line.project_root, "Assets/Half.mat", "- _LightMinLimit: 0\n");
  EXPECT_TRUE(has_production_error(
      write_recorded_lighting(*a.f.service, line, {{"Assets/Half.mat", "0", "1"}}, task).error(), "material_invalid",
      "Assets/Half.mat must carry exactly one _LightMinLimit and one _LightMaxLimit line."));
  // "0.0" and "1.0" equal the stored "0" and "1" as numbers, so the file must not be rewritten.
  // The bytes show that the text was not reformatted, and the unchanged time that it was not
  // written again with the same content.
  const auto before = fs::last_write_time(fs::path(line.project_root) / "Assets/A.mat");
  ASSERT_TRUE(write_recorded_lighting(*a.f.service, line, {{"Assets/A.mat", "0.0", "1.0"}}, task).has_value());
  EXPECT_EQ(read_mat(a.line, "Assets/A.mat"), mat_text("0", "1"));
  EXPECT_EQ(fs::last_write_time(fs::path(line.project_root) / "Assets/A.mat"), before);
  const auto ops = a.f.port->operations();
  // Only the last call got as far as the recheck.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "inspect_in_unity"), 1);
}

}  // namespace
}  // namespace qor::orchestrator::lighting_apply_test
