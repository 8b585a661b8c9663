/*
 * Runs line creation, preparation and reinspection against a scripted port and checks what ends up
 * in the stored run file as well as what the calls return. Results queued on port->script supply
 * the port's answers, and port->operations() gives the exact order of port calls, so a change in
 * the order of work shows up as a failed comparison. PrepareFixture starts from a line that is
 * already created, so its tests see two earlier port calls. The last test runs the same
 * preparation inside a task runtime and reads its progress events.
 */
#include "orchestrator/wyk_production/line_preparation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/task_runtime/task_runtime_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::line_preparation_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

constexpr std::string_view kSelectOne = "Select one Avatar package and at least one outfit package.";
constexpr std::string_view kDuplicate = "Duplicate or empty source identity.";

// The size is read before the push, so ids follow the position: two roles give "s0" and "s1". Ids
// built this way cannot repeat, which keeps the duplicate rule out of the role cases.
std::vector<SourceChoice> roles(std::initializer_list<SourceRole> list) {
  std::vector<SourceChoice> choices;
  for (SourceRole role : list) choices.push_back({"s" + std::to_string(choices.size()), role});
  return choices;
}

TEST(LinePreparation, SourceChoiceRules) {
  using R = SourceRole;
  // All 65 entries start with the id "x" and are renamed to "s0" up to "s64", so the refusal comes
  // from the count and not from repeated ids. The list of 64 is copied after the renaming for the
  // same reason.
  std::vector<SourceChoice> many(65, {"x", R::auto_});
  for (std::size_t i = 0; i < many.size(); ++i) many[i].source_id = "s" + std::to_string(i);
  std::vector<SourceChoice> sixty_four(many.begin(), many.begin() + 64);
  struct Case {
    std::string name;
    std::vector<SourceChoice> choices;
    std::string_view detail;  // empty: accepted
  };
  // A single auto choice passes without a named avatar or outfit, but auto does not excuse two
  // avatars. Without auto, one avatar and at least one outfit are needed, and a dependency counts
  // as neither. An id may not repeat even under another role, while "a" and "A" are two ids.
  const std::vector<Case> cases = {
      {"one auto", roles({R::auto_}), ""},
      {"64 choices", sixty_four, ""},
      {"none", {}, kSelectOne},
      {"65 choices", many, kSelectOne},
      {"two avatars with auto", roles({R::avatar, R::avatar, R::auto_}), kSelectOne},
      {"avatar and dependency", roles({R::avatar, R::dependency}), kSelectOne},
      {"outfit only", roles({R::outfit, R::outfit}), kSelectOne},
      {"avatar and outfit", roles({R::avatar, R::outfit, R::dependency}), ""},
      {"empty id", {{"", R::avatar}, {"b", R::outfit}}, kDuplicate},
      {"repeated id", {{"a", R::avatar}, {"b", R::outfit}, {"a", R::dependency}}, kDuplicate},
      {"ids compare exactly", {{"a", R::avatar}, {"A", R::outfit}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto valid = validate_source_choices(c.choices);
    if (c.detail.empty()) {
      EXPECT_TRUE(valid.has_value());
    } else {
      // Stops the test when the choices were accepted, because calling error() on an expected that
      // holds a value is undefined.
      ASSERT_FALSE(valid.has_value());
      EXPECT_TRUE(has_production_error(valid.error(), "sources_invalid", c.detail));
    }
  }
}

// Only the ids differ between entries, and the second field is derived from them: "a" gives
// "item-a".
std::vector<ProductionSource> library(std::initializer_list<const char*> ids) {
  std::vector<ProductionSource> sources;
  for (const char* id : ids) sources.push_back({id, "item-" + std::string(id), "Item", "pkg", {}, {}, {}});
  return sources;
}

// Shared by the creation and preparation tests. A listing that is meant to satisfy these choices
// has to contain both a and b.
const std::vector<SourceChoice> kChoices = {{"a", SourceRole::avatar}, {"b", SourceRole::outfit}};

TEST(LinePreparation, CreateWritesTheNewLine) {
  LineFixture f;
  // The listing puts b before a and adds z, which nobody chose. The stored choices must still
  // follow the caller's order and leave z out.
  f.port->script.list_local_inputs.push(library({"b", "a", "z"}));
  ASSERT_TRUE(create_line(*f.service, "run-1", kChoices, "/editors/Unity").has_value());
  EXPECT_EQ(f.port->operations(), (std::vector<std::string>{"list_local_inputs", "verify_editor"}));
  EXPECT_EQ(f.port->calls()[1].argument, "/editors/Unity");
  // The whole record is compared, so a field that is not set here must still hold its default in
  // the stored line, such as the empty list of steps.
  ProductionRun expected;
  expected.schema_version = "0.1";
  expected.created_at = "2025-01-31T09:05:07.123Z";
  expected.run_id = "run-1";
  expected.phase = "preparing";
  // create_line is given only the path, so the version has to be found during creation.
  expected.editor = {"/editors/Unity", "2022.3.22f1"};
  expected.project_root = f.project_root("run-1");
  expected.choices = kChoices;
  expected.result = Value();
  EXPECT_EQ(load_line(*f.service, "run-1").value(), expected);
  // The raw text is searched because the comparison of loaded records does not look at how the
  // file spells an empty result: the member is written as null, not left out.
  EXPECT_NE(test_support::read_file(f.data / "runs" / "run-1.json").find("\"result\": null"), std::string::npos);
}

// Each case breaks one rule, and its operations list fixes how far creation gets. Bad choices, a
// bad id and an existing run stop before any port call, a missing source stops after the listing,
// and the editor is verified last.
TEST(LinePreparation, CreateRefusalsWriteNothing) {
  LineFixture f;
  ASSERT_TRUE(save_line(*f.service, f.line("taken")).has_value());
  // Kept as raw text, so a rewrite of the existing line that changes only its formatting would be
  // noticed too.
  const std::string taken_before = test_support::read_file(f.data / "runs" / "taken.json");
  // The port's own error must reach the caller with its code and detail intact.
  const AppErrorV1 unavailable = production_error("editor_unavailable", "No verified editor.");
  struct Case {
    std::string name;
    std::string run_id;
    std::vector<SourceChoice> choices;
    std::vector<ProductionSource> inputs;
    bool editor_fails;
    std::string code;
    std::string detail;
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {"bad choices", "n1", {{"a", SourceRole::avatar}}, library({"a"}), false, "sources_invalid", std::string(kSelectOne), {}},
      {"bad id", "n/1", kChoices, library({"a", "b"}), false, "run_invalid", "Invalid production run identity.", {}},
      {"existing line", "taken", kChoices, library({"a", "b"}), false, "run_exists", "Run already exists.", {}},
      {"source gone", "n2", kChoices, library({"a"}), false, "source_missing", "Source b is no longer present.",
       {"list_local_inputs"}},
      {"editor refused", "n3", kChoices, library({"a", "b"}), true, "editor_unavailable", "No verified editor.",
       {"list_local_inputs", "verify_editor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps queued results and recorded calls from carrying over
    // into the next one.
    LineFixture g;
    // copy_file does not create missing parent directories, so "runs" has to exist first.
    std::filesystem::create_directories(g.data / "runs");
    std::filesystem::copy_file(f.data / "runs" / "taken.json", g.data / "runs" / "taken.json");
    // Queued for every case, also for those that stop before the listing; there the operations
    // list shows that it was not used.
    g.port->script.list_local_inputs.push(c.inputs);
    if (c.editor_fails) g.port->script.verify_editor.push(std::unexpected(unavailable));
    const auto created = create_line(*g.service, c.run_id, c.choices, "/editors/Unity");
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(has_production_error(created.error(), c.code, c.detail)) << created.error().code;
    EXPECT_EQ(g.port->operations(), c.operations);
    EXPECT_EQ(test_support::read_file(g.data / "runs" / "taken.json"), taken_before);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(g.data / "runs")) ++files;
    // Only the copied taken.json may be there. A second entry would mean that a refused run left a
    // file behind.
    EXPECT_EQ(files, 1u);
  }
}

// A task whose cancellation is requested as soon as step `key` begins.
class CancelAtStep final : public LineTask {
 public:
  explicit CancelAtStep(std::string key) : key_(std::move(key)) {}
  const std::string& id() const override { return inner_.id(); }
  bool is_cancel_requested() override { return inner_.is_cancel_requested(); }
  // The request is made when the step's event arrives. begin_line_step has by then passed its own
  // cancellation check and saved the step as running, so the cancellation is met by the work
  // inside the step and not by its start.
  void report_progress(Value payload) override {
    if (payload["step"] == key_) inner_.request_cancel();
    inner_.report_progress(std::move(payload));
  }
  TaskContext& context() override { return inner_.context(); }

 private:
  const std::string key_;
  ScriptedLineTask inner_;
};

// Holds a created line r1 and the port results for one full preparation. Creating the line already
// uses the queued listing and leaves "list_local_inputs" and "verify_editor" at the front of the
// recorded operations.
struct PrepareFixture : LineFixture {
  PrepareFixture() {
    port->script.list_local_inputs.push(library({"a", "b"}));
    // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(create_line(*service, "r1", kChoices, "/editors/Unity").has_value());
    imported = prepared_line("r1").sources;
    // Keeps two sources, to match the two entries of kChoices.
    imported.resize(2);
    port->script.import_sources.push(imported);
    UnityExchangeOutcome outcome = testing::fake_unity_outcome();
    outcome.prefabs = prepared_line("r1").prefabs;
    // The version of com.pkg.a is a string and that of com.pkg.b is a number, so the pin cases can
    // show that a number does not satisfy a pin.
    outcome.facts["packageVersions"] = Value::parse(R"({"com.pkg.a":"1.2.0","com.pkg.b":3})");
    port->script.inspect_in_unity.push(outcome);
  }
  // Reads the line back from the store on each call, so the tests judge what was saved and not an
  // object in memory.
  ProductionRun stored() const { return load_line(*service, "r1").value(); }
  // Makes r1 a recipe line.
  void make_recipe_line(std::map<std::string, std::string> hashes, std::map<std::string, std::string> pins) {
    // Works on a copy of the stored line, so the save below is needed before prepare_line can see
    // the recipe.
    ProductionRun line = stored();
    line.recipe_id = "recipe-1";
    line.recipe_source_hashes = std::move(hashes);
    line.package_pins = std::move(pins);
    EXPECT_TRUE(save_line(*service, line).has_value());
  }
  std::vector<PreparedSource> imported;
};

TEST(LinePreparation, PrepareWalksThreeSteps) {
  PrepareFixture f;
  ScriptedLineTask task("task-7");
  ASSERT_TRUE(prepare_line(*f.service, "r1", task).has_value());
  const ProductionRun line = f.stored();
  EXPECT_EQ(line.phase, "ready");
  EXPECT_EQ(line.task_id, "task-7");
  EXPECT_EQ(line.sources, f.imported);
  // A recheck raises the revision by one, so 1 shows that a single recheck was completed.
  EXPECT_EQ(line.revision, 1u);
  EXPECT_EQ(line.project_fingerprint, "project-fp");
  ASSERT_EQ(line.steps.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"project", "Prepare a managed work project"},
      {"materials", "Import the selected materials"},
      {"inspect", "Identify actual Avatar and outfit prefabs"}};
  // All three steps must be closed, the last one included, although no further step begins after
  // it.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(line.steps[i].key, steps[i].first);
    EXPECT_EQ(line.steps[i].name, steps[i].second);
    EXPECT_EQ(line.steps[i].state, "succeeded");
  }
  // The first two calls come from the fixture's create_line; the other four belong to the
  // preparation. The fingerprint is taken after the inspection.
  EXPECT_EQ(f.port->operations(), (std::vector<std::string>{"list_local_inputs", "verify_editor", "prepare_work_project",
                                                            "import_sources", "inspect_in_unity", "project_fingerprint"}));
}

TEST(LinePreparation, PrepareFailuresAndCancellationAreRecorded) {
  {
    PrepareFixture f;
    // The first port call of the preparation fails, so no source has been imported when the
    // failure is recorded.
    f.port->script.prepare_work_project.push(
        std::unexpected(production_error("project_exists", "Preparation will not overwrite an existing project.")));
    ScriptedLineTask task;
    // The full code is compared here, with the prefix that production_error puts before the short
    // name "project_exists".
    EXPECT_EQ(prepare_line(*f.service, "r1", task).error().code, "qor.wyk_production.project_exists");
    const ProductionRun line = f.stored();
    EXPECT_EQ(line.phase, "failed");
    // The stored text is the code, a dash and the error's parameters, here the single one named
    // "detail".
    EXPECT_EQ(line.error, "qor.wyk_production.project_exists \u2014 detail: Preparation will not overwrite an existing project.");
    EXPECT_EQ(line.steps.back().state, "failed");
    EXPECT_EQ(line.choices, kChoices);
  }
  {
    // Cancelled at the start of the first step: recorded, no port call.
    PrepareFixture f;
    ScriptedLineTask task;
    // Requested before prepare_line runs, so the first begin_line_step refuses and adds no step.
    // With no sources on the line the phase becomes "cancelled", not "stopped".
    task.request_cancel();
    EXPECT_EQ(prepare_line(*f.service, "r1", task).error(), production_cancelled_error());
    const ProductionRun line = f.stored();
    EXPECT_EQ(line.phase, "cancelled");
    EXPECT_EQ(line.error, "qor.task.cancelled");
    EXPECT_TRUE(line.steps.empty());
    // Both calls were made by the fixture while it created the line.
    EXPECT_EQ(f.port->operations().size(), 2u);
  }
  {
    // Cancelled once the inspection step has begun: Unity's run stops, the
    // imported line is "stopped".
    PrepareFixture f;
    CancelAtStep task("inspect");
    EXPECT_EQ(prepare_line(*f.service, "r1", task).error(), production_cancelled_error());
    const ProductionRun line = f.stored();
    EXPECT_EQ(line.phase, "stopped");
    // Stopping after the import is not kept as an error, unlike the cancellation before the first
    // step, which stores its code.
    EXPECT_FALSE(line.error.has_value());
    EXPECT_EQ(line.sources, f.imported);
    EXPECT_EQ(line.steps.back().key, "inspect");
    EXPECT_EQ(line.steps.back().state, "stopped");
    // The inspection is the last call, so no project fingerprint is computed after the
    // cancellation.
    EXPECT_EQ(f.port->operations().back(), "inspect_in_unity");
  }
}

TEST(LinePreparation, RecipeLineChecksHashesPinsAndSelection) {
  const std::string hex_a(64, 'a');
  struct Case {
    std::string name;
    std::map<std::string, std::string> hashes;
    std::map<std::string, std::string> pins;
    std::string code;
    std::string detail;
  };
  // Recorded hashes are bare hex: 64 digits "a" pass for source a, and the same digits behind
  // "sha256:" are refused. A recorded id without an imported source is refused as well. A pin has
  // to equal a reported string, so "3" does not match the number 3. An empty code marks the case
  // that succeeds.
  const std::vector<Case> cases = {
      {"bare hash matches prefixed sha256", {{"a", hex_a}, {"b", std::string(64, 'b')}}, {{"com.pkg.a", "1.2.0"}}, "", ""},
      {"hash changed", {{"a", std::string(64, 'f')}}, {}, "recipe_material_changed",
       "A resolved Recipe input changed before import. Restore the required original and retry."},
      {"prefixed recorded hash does not match", {{"a", "sha256:" + hex_a}}, {}, "recipe_material_changed",
       "A resolved Recipe input changed before import. Restore the required original and retry."},
      {"source not imported", {{"zz", hex_a}}, {}, "recipe_material_changed",
       "A resolved Recipe input changed before import. Restore the required original and retry."},
      {"pinned version differs", {}, {{"com.pkg.a", "1.3.0"}}, "recipe_dependency_mismatch",
       "Recipe requires com.pkg.a 1.3.0; the prepared dependency differs."},
      {"version reported as a number", {}, {{"com.pkg.b", "3"}}, "recipe_dependency_mismatch",
       "Recipe requires com.pkg.b 3; the prepared dependency differs."},
      {"package not reported", {}, {{"com.pkg.c", "1.0.0"}}, "recipe_dependency_mismatch",
       "Recipe requires com.pkg.c 1.0.0; the prepared dependency differs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareFixture f;
    f.make_recipe_line(c.hashes, c.pins);
    ScriptedLineTask task;
    const auto prepared = prepare_line(*f.service, "r1", task);
    const ProductionRun line = f.stored();
    if (c.code.empty()) {
      EXPECT_TRUE(prepared.has_value());
      EXPECT_EQ(line.phase, "ready");
      continue;
    }
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(has_production_error(prepared.error(), c.code, c.detail)) << prepared.error().code;
    EXPECT_EQ(line.phase, "failed");
    EXPECT_EQ(line.sources, f.imported);  // what the import gained is kept
    // Hashes are compared in the "materials" step, before Unity is asked. Pins need the package
    // versions that the inspection reports, so they fail in "inspect".
    const std::string failed_step = c.code == "recipe_material_changed" ? "materials" : "inspect";
    EXPECT_EQ(line.steps.back().key, failed_step);
  }
  {
    // The recipe's selection is checked against what Unity observed.
    PrepareFixture f;
    ProductionRun line = f.stored();
    line.recipe_id = "recipe-1";
    line.selection = testing::two_outfit_selection();
    // This path is not among the prefabs of the scripted inspection, which makes the otherwise
    // usable selection fail.
    line.selection->avatar_prefab = "Assets/Missing.prefab";
    ASSERT_TRUE(save_line(*f.service, line).has_value());
    ScriptedLineTask task;
    EXPECT_TRUE(has_production_error(prepare_line(*f.service, "r1", task).error(), "avatar_invalid",
                                     "Select an observed Avatar prefab from the Avatar input."));
  }
}

TEST(LinePreparation, ReinspectRules) {
  LineFixture f;
  ScriptedLineTask task;
  // Never imported: refused, nothing written.
  ASSERT_TRUE(save_line(*f.service, f.line("r0")).has_value());
  // The file text is compared afterwards, because a refusal must not even record a failed step on
  // the line.
  const std::string before = test_support::read_file(f.data / "runs" / "r0.json");
  EXPECT_TRUE(has_production_error(reinspect_line(*f.service, "r0", task).error(), "prepare_incomplete",
                                   "Preparation did not finish. Start a new preparation with the retained selections."));
  EXPECT_EQ(test_support::read_file(f.data / "runs" / "r0.json"), before);
  EXPECT_TRUE(f.port->operations().empty());

  // An assembled line: the same outfits in another order stay "succeeded";
  // a changed label makes it "ready".
  AssemblySelection reordered = testing::two_outfit_selection();
  std::swap(reordered.outfits[0], reordered.outfits[1]);
  AssemblySelection relabelled = testing::two_outfit_selection();
  relabelled.outfits[0].toggle_name = "Coat2";
  // Both rounds save a new r1 over the former one, so the second does not build on the result of
  // the first.
  for (const auto& [observed, phase] : {std::pair{reordered, "succeeded"}, std::pair{relabelled, "ready"}}) {
    ProductionRun line = f.prepared_line("r1");
    // The old phase, error and digest are set so that the checks below can show a successful
    // reinspection replacing or clearing them.
    line.phase = "failed";
    line.error = "old failure";
    line.selection = testing::two_outfit_selection();
    // The completion time is what makes this line count as assembled; without it or a succeeded
    // assembly step the phase could not return to "succeeded".
    line.completed_at = "2025-01-31T09:00:00.000Z";
    line.confirmed_digest = std::string(64, '0');
    ASSERT_TRUE(save_line(*f.service, line).has_value());
    UnityExchangeOutcome outcome = testing::fake_unity_outcome();
    // "facts" appears twice because the outcome's facts become the line's whole result, and the
    // observed selection is read from the "facts" member inside that result.
    outcome.facts["facts"]["observedSelection"] = codec::encode(observed);
    f.port->script.inspect_in_unity.push(outcome);
    ASSERT_TRUE(reinspect_line(*f.service, "r1", task).has_value());
    const ProductionRun after = load_line(*f.service, "r1").value();
    EXPECT_EQ(after.phase, phase);
    EXPECT_FALSE(after.error.has_value());
    EXPECT_FALSE(after.confirmed_digest.has_value());
    EXPECT_EQ(after.steps.back().key, "reinspect");
    EXPECT_EQ(after.steps.back().state, "succeeded");
  }
}

// The line is changed step by step, and each check depends on the changes before it. Two things
// are needed together: a sign that assembly was completed, and an observed selection equal to the
// chosen one.
TEST(LinePreparation, AssembledAsSelected) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.selection = testing::two_outfit_selection();
  line.result = Value::object();
  line.result["facts"]["observedSelection"] = codec::encode(*line.selection);
  EXPECT_FALSE(is_assembled_as_selected(line));  // never assembled
  line.steps.push_back({"assembly", "Assemble", "succeeded", "", std::nullopt, std::nullopt});
  EXPECT_TRUE(is_assembled_as_selected(line));
  // A failed last assembly alone does not count, but the completion time set below makes the line
  // count again despite that failed step.
  line.steps.back().state = "failed";
  EXPECT_FALSE(is_assembled_as_selected(line));
  line.completed_at = "2025-01-31T09:00:00.000Z";
  EXPECT_TRUE(is_assembled_as_selected(line));
  AssemblySelection fewer = *line.selection;
  fewer.outfits.pop_back();
  line.result["facts"]["observedSelection"] = codec::encode(fewer);
  EXPECT_FALSE(is_assembled_as_selected(line));
  // A value that cannot be decoded as a selection gives false and does not throw.
  line.result["facts"]["observedSelection"] = "unreadable";
  EXPECT_FALSE(is_assembled_as_selected(line));
  line.result["facts"]["observedSelection"] = codec::encode(*line.selection);
  // The observed selection is valid again at this point, so false can only come from the line
  // having no selection of its own.
  line.selection.reset();
  EXPECT_FALSE(is_assembled_as_selected(line));
}


// Preparation as the body of a real task: its steps reach the task's
// progress events and the task id is recorded on the line.
TEST(LinePreparation, RunsAsTaskBody) {
  PrepareFixture f;
  testing::RuntimeHarness h;
  // Subscribed before the task is submitted, so that its first events cannot be missed.
  TaskEventReceiver events = subscribe_task_events(*h.runtime);
  auto service = f.service;
  auto receipt = submit_plain_task(h.runtime, TaskSpec{std::nullopt, [service](TaskContext& ctx) -> TaskBodyResult {
                                                         TaskContextLineTask task(ctx);
                                                         auto prepared = prepare_line(*service, "r1", task);
                                                         // Handing the error on makes a failed preparation a
                                                         // failed task.
                                                         if (!prepared) return std::unexpected(prepared.error());
                                                         return Value("prepared");
                                                       }});
  ASSERT_TRUE(receipt.has_value());
  std::vector<std::string> steps;
  for (const TaskEvent& event : testing::events_until_completed(events, receipt->task_id)) {
    // Events of other kinds, and progress without a step, are passed over.
    if (event.kind == TaskEventKind::progress && event.payload.contains("step")) {
      EXPECT_EQ(event.payload["operation"], "wyk.production");
      steps.push_back(event.payload["step"].get<std::string>());
    }
  }
  // Three steps give four events, since computing the fingerprint publishes the running "inspect"
  // step once more.
  EXPECT_EQ(steps, (std::vector<std::string>{"project", "materials", "inspect", "inspect"}));  // the last: fingerprint stage
  const ProductionRun line = f.stored();
  EXPECT_EQ(line.task_id, receipt->task_id);
  EXPECT_EQ(line.phase, "ready");
}

}  // namespace
}  // namespace qor::orchestrator::line_preparation_test
