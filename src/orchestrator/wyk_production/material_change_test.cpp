/*
 * Runs the material change against a fixture line, a scripted port and a scripted task, and reads
 * the result back from the store. `changeable_line` prepares a line that passes every check, and
 * each test then alters one thing: the line, the choices or one of the port's answers. Two views
 * decide the outcome: the reloaded document, and the order of the snapshot and replacement calls.
 */
#include "orchestrator/wyk_production/material_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::material_change_test {
namespace {

using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

// Choices are matched to inputs by ID alone, so the other fields stay at their defaults.
ProductionSource input(std::string id) {
  ProductionSource s;
  s.source_id = std::move(id);
  return s;
}

// A ready line of a, b, c, d with two outfits (b, c) selected; the library
// offers a to e; the replacement imports a, b and e.
ProductionRun changeable_line(LineFixture& f) {
  ProductionRun line = f.prepared_line("line-1");
  // Equals the fake port's usual answer, so the drift check passes.
  line.project_fingerprint = "project-fp";
  line.selection = testing::two_outfit_selection();
  // The recipe, fits and completion time are filled only so that the success test can see them
  // cleared.
  line.recipe_id = "Recipe-1";
  line.recipe_source_hashes = {{"a", std::string(64, 'a')}};
  line.applied_fits = {{"b", "fit-1", "Coat", {}}};
  line.completed_at = "2025-01-31T09:00:00.000Z";
  // A fallback answers whenever no pushed answer is queued, so a test can push one failure and
  // leave the rest working.
  f.port->script.list_local_inputs.set_fallback(
      std::vector{input("a"), input("b"), input("c"), input("d"), input("e")});
  f.port->script.replace_sources.set_fallback(std::vector<PreparedSource>{
      line.sources[0], line.sources[1], {"e", SourceRole::outfit, "Skirt.unitypackage", "Skirt", std::string(64, 'e'), {}}});
  return line;
}

// Against the prepared line, c and d leave and e is new.
const std::vector<SourceChoice> kNewChoices = {{"a", SourceRole::avatar}, {"b", SourceRole::outfit},
                                               {"e", SourceRole::outfit}};

// A fatal assertion needs a function returning void, and it ends only this helper, not the test
// that called it.
void store(LineFixture& f, const ProductionRun& line) { ASSERT_TRUE(save_line(*f.service, line).has_value()); }

// Reduces the call log to operations that protect, change, restore or prune, in order. Fingerprint
// questions and rechecks are left out, so the expected lists do not depend on how often those
// happen.
std::vector<std::string> snapshot_calls(const testing::FakeProductionPort& port) {
  std::vector<std::string> out;
  for (const testing::FakePortCall& call : port.calls()) {
    if (call.operation == "protect_project") out.push_back("protect");
    if (call.operation == "replace_sources") out.push_back("replace");
    if (call.operation == "restore_snapshot") out.push_back("restore " + call.argument);
    if (call.operation == "delete_snapshot") out.push_back("prune keeping " + call.argument);
  }
  return out;
}

TEST(MaterialChange, ReplacesTheMaterialsAndUnbindsTheLine) {
  LineFixture f;
  const ProductionRun before = changeable_line(f);
  store(f, before);
  // Counted on the loaded line, because a load may add a legacy record that `before` lacks.
  const std::size_t records_before = load_line(*f.service, "line-1").value().revisions.size();
  ScriptedLineTask task;
  ASSERT_TRUE(change_line_sources(*f.service, "line-1", kNewChoices, task).has_value());
  const ProductionRun after = load_line(*f.service, "line-1").value();
  EXPECT_EQ(after.phase, "ready");
  EXPECT_EQ(after.choices, kNewChoices);
  ASSERT_EQ(after.sources.size(), 3u);
  EXPECT_EQ(after.sources[2].source_id, "e");
  EXPECT_EQ(after.snapshot_id, "snap-1");
  // The restore point describes the materials from before the change, not the ones now imported.
  EXPECT_EQ(after.snapshot_sources, (SourceSnapshot{before.choices, before.sources}));
  EXPECT_EQ(after.snapshot_selection, before.selection);
  // The recheck reported no avatar: only the outfit of b survives.
  ASSERT_TRUE(after.selection.has_value());
  EXPECT_EQ(after.selection->avatar_prefab, "");
  ASSERT_EQ(after.selection->outfits.size(), 1u);
  EXPECT_EQ(after.selection->outfits[0].source_id, "b");
  EXPECT_EQ(after.recipe_id, std::nullopt);
  EXPECT_TRUE(after.recipe_source_hashes.empty());
  EXPECT_TRUE(after.applied_fits.empty());
  EXPECT_EQ(after.completed_at, std::nullopt);
  EXPECT_EQ(after.confirmed_digest, std::nullopt);
  ASSERT_EQ(after.revisions.size(), records_before + 1);
  // The newest record comes first.
  EXPECT_EQ(after.revisions[0].before, RevisionKind::materials);
  std::vector<std::string> steps;
  for (const ProductionStep& s : after.steps) steps.push_back(s.key + " " + s.state);
  EXPECT_EQ(steps, (std::vector<std::string>{"snapshot succeeded", "materials succeeded", "inspect succeeded"}));
  // Pruning follows the replacement and keeps the restore point just taken.
  EXPECT_EQ(snapshot_calls(*f.port), (std::vector<std::string>{"protect", "replace", "prune keeping snap-1"}));
}

// Each case spoils one condition of a line that would otherwise be accepted, so the expected code
// identifies the check that answered.
TEST(MaterialChange, RefusalsBeforeTheFirstStepWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&)> change;
    std::vector<SourceChoice> choices;
    std::string code;
    std::string detail;
  };
  // The gone input case lacks both zz and yy; the first in the order of the choices is reported.
  const std::vector<Case> cases = {
      {"an assembling line", [](ProductionRun& l) { l.phase = "assembling"; }, kNewChoices, "inspect_required",
       "Check the work project again before changing its materials."},
      {"a preparing line", [](ProductionRun& l) { l.phase = "preparing"; }, kNewChoices, "inspect_required",
       "Check the work project again before changing its materials."},
      {"no prepared sources", [](ProductionRun& l) { l.sources.clear(); }, kNewChoices, "inspect_required",
       "Check the work project again before changing its materials."},
      {"a gone input", [](ProductionRun&) {},
       {{"a", SourceRole::avatar}, {"zz", SourceRole::outfit}, {"yy", SourceRole::outfit}}, "source_missing",
       "Source zz is no longer present."},
      {"the same choices in another order", [](ProductionRun&) {},
       {{"d", SourceRole::dependency}, {"c", SourceRole::outfit}, {"b", SourceRole::outfit}, {"a", SourceRole::avatar}},
       "sources_unchanged", "Choose a different set of materials for this line."},
      {"a changed project", [](ProductionRun& l) { l.project_fingerprint = "older"; }, kNewChoices, "project_drift",
       "The project changed. Reinspect it before assembly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = changeable_line(f);
    c.change(line);
    store(f, line);
    // Taken through a load, so that a record added on reading is on both sides of the later
    // comparison.
    const ProductionRun stored = load_line(*f.service, "line-1").value();
    ScriptedLineTask task;
    auto outcome = change_line_sources(*f.service, "line-1", c.choices, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(has_production_error(outcome.error(), c.code, c.detail)) << outcome.error().code;
    EXPECT_EQ(load_line(*f.service, "line-1").value(), stored);
    // Refused means not even a restore point was taken.
    EXPECT_TRUE(snapshot_calls(*f.port).empty());
  }
}

TEST(MaterialChange, OneRoleChangedIsAChange) {
  LineFixture f;
  store(f, changeable_line(f));
  ScriptedLineTask task;
  // The same four sources, with only d moved from dependency to outfit. The fake still imports a,
  // b and e, so acceptance is all that is checked.
  const std::vector<SourceChoice> choices = {{"a", SourceRole::avatar}, {"b", SourceRole::outfit},
                                             {"c", SourceRole::outfit}, {"d", SourceRole::outfit}};
  EXPECT_TRUE(change_line_sources(*f.service, "line-1", choices, task).has_value());
}

TEST(MaterialChange, RestoreOnFailure) {
  const AppErrorV1 port_error = production_error("port_failed", "boom");
  // An empty `recovery` means that no restore was tried. `extra_records` is the number of
  // materials records left: a restore removes the one the change added, a failed restore leaves
  // it.
  struct Case {
    std::string name;
    std::function<void(testing::FakeProductionPort&)> script;
    std::optional<std::string> recovery;
    bool previous_materials;
    std::size_t extra_records;
    std::vector<std::string> calls;
    std::string last_step;
  };
  // The failure moves one step later from case to case. While protecting fails there is no
  // snapshot yet, hence no restore call; from the replacement on, snap-1 is restored.
  const std::vector<Case> cases = {
      {"protecting fails",
       [&](auto& p) { p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(port_error))); },
       std::nullopt, true, 0, {"protect"}, "snapshot failed"},
      {"the replacement fails",
       [&](auto& p) { p.script.replace_sources.push(std::unexpected(port_error)); }, "restored", true, 0,
       {"protect", "replace", "restore snap-1"}, "materials failed"},
      {"the recheck fails",
       [&](auto& p) { p.script.inspect_in_unity.push(std::unexpected(port_error)); }, "restored", true, 0,
       {"protect", "replace", "restore snap-1"}, "inspect failed"},
      {"the recheck fails and the restore fails",
       [&](auto& p) {
         // Two failures are queued, one for the recheck and one for the restore it triggers.
         p.script.inspect_in_unity.push(std::unexpected(port_error));
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       "restore_failed: qor.wyk_production.restore_broken", false, 1,
       {"protect", "replace", "restore snap-1"}, "inspect failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    const ProductionRun before = changeable_line(f);
    store(f, before);
    c.script(*f.port);
    ScriptedLineTask task;
    auto outcome = change_line_sources(*f.service, "line-1", kNewChoices, task);
    ASSERT_FALSE(outcome.has_value());
    // The same code in all cases: a failing restore shows up in `recovery` and does not hide the
    // error that started it.
    EXPECT_EQ(outcome.error().code, "qor.wyk_production.port_failed");
    const ProductionRun after = load_line(*f.service, "line-1").value();
    EXPECT_EQ(after.recovery, c.recovery);
    EXPECT_EQ(after.phase, "failed");
    if (c.previous_materials) {
      EXPECT_EQ(after.choices, before.choices);
      EXPECT_EQ(after.sources, before.sources);
    } else {
      // The project was not brought back, so the line goes on naming the new choices.
      EXPECT_EQ(after.choices, kNewChoices);
    }
    // A restore point may read back with a legacy record when no other is
    // left: count only materials records. Once the project is back, the
    // restore point is the one the change found.
    EXPECT_EQ(std::ranges::count(after.revisions, RevisionKind::materials, &ProductionRevision::before),
              static_cast<std::ptrdiff_t>(c.extra_records));
    // None of the expected lists has a prune entry, so a failed change must not delete snapshots.
    EXPECT_EQ(snapshot_calls(*f.port), c.calls);
    EXPECT_EQ(after.steps.back().key + " " + after.steps.back().state, c.last_step);
    if (after.recovery == std::optional<std::string>("restored")) {
      EXPECT_EQ(after.snapshot_id, before.snapshot_id);
    }
  }
}

}  // namespace
}  // namespace qor::orchestrator::material_change_test
