// The recipe, share and fit methods of the wyk.production. family through
// the family's checks, over a real data folder, task runtime and lane with
// the scripted production port: import, read, share plan, export and
// preview of a shared recipe; the material source choices; the two lane
// rules; a fit saved from a line's reported changes, renamed and deleted.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "orchestrator/recipe/share.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_transitions.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "orchestrator/wyk_production/fit_capture.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "tests/support/temp_dir.h"

namespace qor::host::wyk_production_routes_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;
using test_support::TempDir;

const std::string kWaitForWork = "Wait for the current production operation to finish.";
const std::string kLineBusy = "This line has work running or waiting.";
const std::string kSourcesInvalid = "Expected material source choices.";

// One complete setup per object: a temporary folder, task database, runtime, scripted port and
// routes. A test may create two of them to compare an idle lane with a busy one, as they share
// nothing.
struct Routes {
  TempDir dir;
  std::shared_ptr<oc::SqliteTaskStore> store;
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<oc::testing::FakeProductionPort> port = std::make_shared<oc::testing::FakeProductionPort>();
  std::shared_ptr<ProductionLineRoutes> routes;
  // Guards `released`, which the test thread sets and the held task bodies read.
  std::mutex mutex;
  bool released = false;

  Routes() {
    auto s = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    EXPECT_TRUE(s && oc::task_store_open(**s));
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*s));
    runtime = testing::new_test_runtime(store);
    // The data folder is only named here, not created. PreviewNeedsNoStore depends on that when it
    // checks that the folder does not exist.
    routes = new_wyk_production_routes(std::make_shared<oc::WykProductionService>(support::RootName::named(data()), port), runtime);
  }
  ~Routes() {
    // Held bodies are let go first so that they can end by themselves; cancellation then reaches
    // whatever is left. The bodies use this object's members, so the runtime has to settle before
    // those are destroyed.
    release();
    for (const auto& t : oc::list_tasks(*runtime)) (void)oc::request_task_cancellation(*runtime, t.task_id);
    routes.reset();
    testing::settle_runtime(runtime);
  }
  fs::path data() const { return dir / "wyk-production"; }

  // A lane task of line `run_id` that holds until release().
  std::string hold(const std::string& run_id) {
    auto body = [this](oc::TaskContext& task) -> oc::TaskBodyResult {
      for (;;) {
        {
          // The lock covers only the read of the flag. Holding it through the sleep would make
          // release() wait for the polling body.
          std::lock_guard l(mutex);
          if (released) break;
        }
        // A cancelled body returns no result, while a released one returns an empty object.
        // Checking on each turn lets the teardown end a body without waiting for its release.
        if (oc::is_task_cancel_requested(task)) return std::optional<Value>();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::optional<Value>(Value::object());
    };
    // Submitting does not wait for the body to start, so a test that needs the lane to be running
    // has to poll for it afterwards.
    auto receipt = routes->submit_line_task(oc::TaskSpec{std::nullopt, body}, run_id, "wyk.production.assemble");
    EXPECT_TRUE(receipt);
    return receipt ? receipt->task_id : "";
  }
  // The flag is not reset, so one call ends every held body of this object, and bodies that start
  // later end at once.
  void release() {
    std::lock_guard l(mutex);
    released = true;
  }

  std::expected<Value, oc::AppErrorV1> call(const std::string& method, Value params) {
    // Methods in this set are sent as queries, all others as commands. A new query method has to
    // be added here, or it would go out with the wrong kind.
    static const std::set<std::string> queries{"getRecipe", "listRecipes", "recipeSharePlan", "recipeApplyPlan",
                                               "previewRecipeShare", "listFits"};
    // Set on each call, replacing whatever the test passed, so the tests give only the parameters
    // that matter to them.
    params["schemaVersion"] = "0.1";
    Value envelope = Value::object();
    envelope["kind"] = queries.contains(method) ? "query" : "command";
    envelope["params"] = std::move(params);
    return dispatch_wyk_production_method(*routes, "wyk.production." + method, envelope);
  }
  // The compact reply, or "<code> <detail>" of the error.
  std::string text(const std::string& method, Value params) {
    // Gives one comparable text for success and failure. Without a text detail the result ends in
    // a space after the code.
    auto r = call(method, std::move(params));
    if (r) return support::json::write_compact(*r);
    std::string detail;
    if (r.error().params) {
      if (auto it = r.error().params->find("detail"); it != r.error().params->end()) {
        // A parameter of another type is left out instead of throwing, so the code still shows in
        // the failure message.
        if (auto* s = std::get_if<std::string>(&it->second)) detail = *s;
      }
    }
    return r.error().code + " " + detail;
  }
};

// Builds an object explicitly, because a braced list of text pairs can also be read as a JSON
// array. Keys are copied in during the call, so a temporary c_str() is fine; a repeated key keeps
// its last value.
Value object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}

// value() throws when the sample cannot be encoded, which ends the test at the cause.
std::string share_text_of(const oc::SharedRecipe& shared) { return oc::encode_recipe_share_text(shared).value(); }

// Follows one recipe through its whole cycle: imported, read, listed, planned, exported and
// previewed. Each step uses the id, digest or share code that an earlier one returned, so the
// order of the calls matters.
TEST(RecipeShareRoutes, ImportReadSharePlanExportPreview) {
  Routes r;
  EXPECT_EQ(r.text("listRecipes", Value::object()), R"({"schemaVersion":"0.1","recipes":[]})");
  const oc::SharedRecipe shared = oc::testing::sample_shared_recipe();
  const std::string text = share_text_of(shared);
  auto imported = r.call("importRecipe", object_of({{"text", text}}));
  ASSERT_TRUE(imported) << imported.error().code;
  const Value recipe = oc::serialize_shared_recipe(shared)["recipe"];
  // Two members, schemaVersion and document: the size check catches anything extra in the reply.
  ASSERT_EQ(imported->size(), 2u);
  EXPECT_EQ((*imported)["schemaVersion"], "0.1");
  const Value& document = (*imported)["document"];
  EXPECT_EQ(document["revision"], 1);
  // The import chooses this id and the test takes it from the reply. The prefix "shared-" sets it
  // apart from the "recipe-" of recipes saved from a line.
  const std::string id = document["recipe"]["recipeId"];
  EXPECT_TRUE(id.starts_with("shared-")) << id;
  // A second import of the same text: the stored document, unchanged.
  EXPECT_EQ(r.call("importRecipe", object_of({{"text", text}})), imported);
  // Compared with the whole import reply, so the revision and times must match as well.
  EXPECT_EQ(r.call("getRecipe", object_of({{"recipeId", id}})), imported);
  EXPECT_EQ(r.text("listRecipes", Value::object()),
            R"({"schemaVersion":"0.1","recipes":[{"recipeId":")" + id + R"(","revision":1,"title":"Winter look",)"
            R"("updatedAt":")" + document["updatedAt"].get<std::string>() + R"("}]})");
  EXPECT_EQ(r.text("getRecipe", object_of({{"recipeId", "none"}})),
            "qor.wyk_production.recipe_missing The saved Recipe is no longer available.");

  // The share plan proposes the received sources; its digest is what the
  // export is reviewed against.
  const std::string a = "m-" + oc::testing::hash_of('a');
  // Scripts the library's answer for the next plan: product 777 is found for material a and
  // nothing for material b.
  r.port->script.find_material_sources.push(std::map<std::string, std::vector<std::string>>{{a, {"777"}}});
  auto plan = r.call("recipeSharePlan", object_of({{"recipeId", id}}));
  ASSERT_TRUE(plan) << plan.error().code;
  // A candidate does not replace the received source. Material a lists 777 as found but still
  // proposes 123 from the shared recipe, and b keeps 456 although nothing was found for it.
  EXPECT_EQ(support::json::write_compact((*plan)["plan"]["materials"]),
            R"([{"materialId":")" + a + R"(","packageName":"Base.unitypackage","candidates":["777"],)"
            R"("selectedProductId":"123"},{"materialId":"m-)" + oc::testing::hash_of('b') +
                R"(","packageName":"Coat.unitypackage","candidates":[],"selectedProductId":"456"}])");
  const std::string digest = (*plan)["plan"]["planDigest"];
  // The export builds the plan again: the library answers the same twice.
  for (int i = 0; i < 2; ++i) {
    // One answer for each of the two exports below, equal to the one the plan was built from. The
    // library thus looks unchanged, and only the digest "0" makes the first export stale.
    r.port->script.find_material_sources.push(std::map<std::string, std::vector<std::string>>{{a, {"777"}}});
  }
  // The first 38 characters are the code and the space after it, so the wording of the detail is
  // left open.
  EXPECT_EQ(r.text("exportRecipe", object_of({{"recipeId", id}, {"planDigest", "0"}, {"sources", Value::object()}}))
                .substr(0, 38),
            "qor.wyk_production.recipe_share_stale ");
  // Chooses 777 for material a in place of the proposed 123, and sends the digest of the plan read
  // above.
  auto exported = r.call("exportRecipe", object_of({{"recipeId", id}, {"planDigest", digest},
                                                    {"sources", object_of({{a.c_str(), "777"}})}}));
  ASSERT_TRUE(exported) << exported.error().code;
  ASSERT_EQ(exported->size(), 2u);
  const Value& share = (*exported)["export"];
  EXPECT_EQ(share["document"]["sources"][a], "777");
  // The share code previews as the exported document.
  EXPECT_EQ(r.call("previewRecipeShare", object_of({{"text", share["shareCode"]}})),
            object_of({{"schemaVersion", "0.1"}, {"document", share["document"]}}));
  // The text does not decode as a share code. The 46 characters cover the code, a space and the
  // start of the message, "The Re".
  EXPECT_EQ(r.text("previewRecipeShare", object_of({{"text", "qorr0.4.!"}})).substr(0, 46),
            "qor.wyk_production.recipe_share_invalid The Re");
}

// Checks that a preview returns the document that was encoded and does so without touching the
// disk.
TEST(RecipeShareRoutes, PreviewNeedsNoStore) {
  Routes r;
  const oc::SharedRecipe shared = oc::testing::sample_shared_recipe();
  auto preview = r.call("previewRecipeShare", object_of({{"text", share_text_of(shared)}}));
  ASSERT_TRUE(preview) << preview.error().code;
  EXPECT_EQ(*preview, object_of({{"schemaVersion", "0.1"}, {"document", oc::serialize_shared_recipe(shared)}}));
  // A preview that opened or created the store would leave this folder behind.
  EXPECT_FALSE(fs::exists(r.data()));
}

TEST(RecipeShareRoutes, ExportSourcesAreAnObjectOfTexts) {
  Routes r;
  // Refused before the recipe is looked up (it does not exist).
  for (const auto& sources : {Value::array(), Value::parse(R"({"m-a":1})"), Value::parse(R"({"m-a":"1","m-b":null})"),
                              Value("m-a"), Value(nullptr)}) {
    // The recipe "none" and the digest "x" are also wrong, so getting this answer shows that the
    // sources are checked before either is used.
    EXPECT_EQ(r.text("exportRecipe", object_of({{"recipeId", "none"}, {"planDigest", "x"}, {"sources", sources}})),
              "qor.wyk_production.recipe_sources_invalid " + kSourcesInvalid)
        << sources.dump();
  }
  // An empty object passes the source check, and the missing recipe is then the first thing found
  // wrong.
  EXPECT_EQ(r.text("exportRecipe", object_of({{"recipeId", "none"}, {"planDigest", "x"}, {"sources", Value::object()}})),
            "qor.wyk_production.recipe_missing The saved Recipe is no longer available.");
}

// A stored line of the fixtures, succeeded, its project under the data folder.
fs::path seed_line(const Routes& r, const std::string& run_id) {
  // Uses a stored document as it lies on disk, changing only its id and project root, so the line
  // is read through the normal loading code.
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fixtures/production-docs/run-full.json");
  auto doc = support::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(doc);
  // The project has to lie under this test's own data folder; the path in the fixture file belongs
  // to no folder of this test.
  const fs::path root = r.data() / "projects" / run_id;
  (*doc)["runId"] = run_id;
  (*doc)["projectRoot"] = root.string();
  fs::create_directories(r.data() / "runs");
  fs::create_directories(root);
  // The file is named after the run id, matching the runId set inside it. The temporary stream
  // closes with the statement, so the line can be loaded as soon as this returns.
  std::ofstream(r.data() / "runs" / (run_id + ".json")) << doc->dump(2);
  return root;
}

// Uses two setups: `r`, whose lane has only a waiting ticket, and `busy`, where line-1 runs and
// line-2 waits. Together they separate the rule about any running work from the rule about one
// line's entries.
TEST(RecipeFitRoutes, LaneRules) {
  Routes r;
  seed_line(r, "line-1");
  const std::string text = share_text_of(oc::testing::sample_shared_recipe());
  const std::string digest(64, 'a');
  // Only a waiting ticket in the lane: no work runs, the save reaches the line.
  r.routes->lane()->enqueue(oc::LaneTicket{"waiting-only", std::nullopt, false});
  EXPECT_FALSE(r.routes->lane_has_running_work());
  // The save gets past the lane rule and fails on the unknown line instead. The 37 characters are
  // the code, a space and "Ther".
  EXPECT_EQ(r.text("saveRecipe", object_of({{"runId", "none"}, {"title", "T"}})).substr(0, 37),
            "qor.wyk_production.run_not_found Ther");
  Routes busy;
  seed_line(busy, "line-1");
  busy.hold("line-1");
  // The next task must find line-1 already running; otherwise it would not be certain which of the
  // two lines waits.
  ASSERT_TRUE(testing::wait_until([&] { return busy.routes->lane_has_running_work(); }));
  busy.hold("line-2");  // waits behind line-1
  struct Case {
    std::string method;
    Value params;
    std::string detail;
  };
  // Most cases carry a second mistake, such as title 5, recipeId 5 or sources as an array, and
  // still answer "busy", so the lane rule comes first. The last case is the reverse: line-1 is
  // busy, yet the 300-character Avatar identity is reported, because that check runs before the
  // handler.
  const std::vector<Case> cases{
      {"saveRecipe", object_of({{"runId", "line-9"}, {"title", 5}}), kWaitForWork},
      {"importRecipe", object_of({{"text", text}}), kWaitForWork},
      {"exportRecipe", object_of({{"recipeId", "r"}, {"planDigest", "x"}, {"sources", Value::array()}}), kWaitForWork},
      {"recipeApplyPlan", object_of({{"runId", "line-1"}, {"recipeId", 5}}), kLineBusy},
      {"recipeApplyPlan", object_of({{"runId", "line-2"}, {"recipeId", "r"}, {"avatarGlobalObjectId", "g"}}),
       kLineBusy},
      {"saveFit", object_of({{"runId", "line-2"}, {"sourceId", 5}, {"name", "Fit"}, {"changesDigest", digest}}),
       kLineBusy},
      {"recipeApplyPlan",
       object_of({{"runId", "line-1"}, {"recipeId", "r"}, {"avatarGlobalObjectId", std::string(300, 'g')}}),
       "Invalid Avatar identity."},
  };
  for (const auto& c : cases) {
    // Both lane texts share the code "busy"; any other detail in the table belongs to
    // params_invalid.
    const std::string code = c.detail == kWaitForWork || c.detail == kLineBusy ? "busy" : "params_invalid";
    EXPECT_EQ(busy.text(c.method, c.params), "qor.wyk_production." + code + " " + c.detail) << c.method;
  }
  // A line without lane work reaches the operation, with or without an Avatar.
  for (const auto* method : {"recipeApplyPlan"}) {
    // line-3 has no lane entry, so the apply review goes ahead while line-1 runs and fails only
    // because the line is not stored. The 32 characters are exactly the code.
    EXPECT_EQ(busy.text(method, object_of({{"runId", "line-3"}, {"recipeId", "r"}})).substr(0, 32),
              "qor.wyk_production.run_not_found");
    EXPECT_EQ(busy.text(method, object_of({{"runId", "line-3"}, {"recipeId", "r"}, {"avatarGlobalObjectId", "g"}}))
                  .substr(0, 32),
              "qor.wyk_production.run_not_found");
  }
  // Queries and fit renames and deletions keep answering while work runs.
  EXPECT_EQ(busy.text("listRecipes", Value::object()), R"({"schemaVersion":"0.1","recipes":[]})");
  EXPECT_EQ(busy.text("listFits", Value::object()), R"({"schemaVersion":"0.1","fits":[]})");
  // The id is unknown on purpose: fit_not_found shows that the call reached the store and was not
  // stopped by the lane.
  EXPECT_EQ(busy.text("deleteFit", object_of({{"fitId", "fit-1"}})),
            "qor.wyk_production.fit_not_found There is no saved fit with this ID.");
}

// Follows one fit from a line's reported changes through save, list, rename and delete, and ends
// with the empty list it began with.
TEST(RecipeFitRoutes, SaveRenameDeleteAFit) {
  Routes r;
  const fs::path root = seed_line(r, "line-1");
  EXPECT_EQ(r.text("listFits", Value::object()), R"({"schemaVersion":"0.1","fits":[]})");
  // The baseline the assembly left and the changes the line holds.
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fixtures/production-docs/fit-baseline.json");
  auto baseline = support::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(baseline);
  (*baseline)["runId"] = "line-1";
  // The baseline belongs inside the line's project. Its folder is made first, because opening a
  // file for writing does not create missing folders.
  fs::create_directories((root / oc::FIT_BASELINE_FILE).parent_path());
  std::ofstream(root / oc::FIT_BASELINE_FILE) << baseline->dump(2);
  auto line = oc::load_line(r.routes->service(), "line-1");
  ASSERT_TRUE(line);
  const auto changes = oc::choose_reported_fit_changes(r.routes->service().data_root(), *line);
  // Exactly one change is expected, so that changes[0] below is known to be the one the save is
  // about.
  ASSERT_EQ(changes.size(), 1u);
  // Computed with the orchestrator's own function over the line, the source and the change, so
  // that the save finds the digest it expects.
  const std::string digest = oc::compute_fit_changes_digest("line-1", "src-coat", changes[0]);
  // An uppercase digest is refused before runId is read.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // runId 5 is wrong as well, so this answer shows that the form of the digest is checked first.
  EXPECT_EQ(r.text("saveFit", object_of({{"runId", 5}, {"sourceId", "src-coat"}, {"name", "Coat"}, {"changesDigest", upper}})),
            "qor.wyk_production.params_invalid A reviewed fit changes digest is required.");

  auto saved = r.call("saveFit", object_of({{"runId", "line-1"}, {"sourceId", "src-coat"}, {"name", "Loose coat"},
                                            {"changesDigest", digest}}));
  ASSERT_TRUE(saved) << saved.error().code;
  const std::string fit_id = (*saved)["fitId"];
  const std::string created = (*saved)["createdAt"];
  // `created` stands in both places: a fit that was just saved has the same time for createdAt and
  // updatedAt.
  EXPECT_EQ(support::json::write_compact(*saved), R"({"schemaVersion":"0.1","fitId":")" + fit_id +
                                                      R"(","name":"Loose coat","createdAt":")" + created +
                                                      R"(","updatedAt":")" + created + "\"}");
  auto listed = r.call("listFits", Value::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["fits"].size(), 1u);
  const Value& entry = (*listed)["fits"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  // Compares names and order. A list entry has three members that the save reply lacks: garment,
  // avatar and objectCount.
  EXPECT_EQ(keys, (std::vector<std::string>{"fitId", "name", "createdAt", "updatedAt", "garment", "avatar",
                                            "objectCount"}));
  EXPECT_EQ(entry["fitId"], fit_id);
  // Only the type is fixed here, a whole number without a sign; the value depends on the fixture.
  EXPECT_TRUE(entry["objectCount"].is_number_unsigned());

  EXPECT_EQ(r.text("renameFit", object_of({{"fitId", fit_id}, {"name", "Tight coat"}})),
            R"({"schemaVersion":"0.1","fitId":")" + fit_id + R"(","name":"Tight coat"})");
  // Lists again after the rename, because the reply alone would not show that the new name was
  // stored.
  EXPECT_EQ((*r.call("listFits", Value::object()))["fits"][0]["name"], "Tight coat");
  EXPECT_EQ(r.text("renameFit", object_of({{"fitId", "fit-none"}, {"name", "X"}})),
            "qor.wyk_production.fit_not_found There is no saved fit with this ID.");
  // The first deletion answers with the id. The same call again must fail, which shows that the
  // fit is gone and that a repeat is not silently accepted.
  EXPECT_EQ(r.text("deleteFit", object_of({{"fitId", fit_id}})), R"({"schemaVersion":"0.1","fitId":")" + fit_id + "\"}");
  EXPECT_EQ(r.text("deleteFit", object_of({{"fitId", fit_id}})),
            "qor.wyk_production.fit_not_found There is no saved fit with this ID.");
  EXPECT_EQ(r.text("listFits", Value::object()), R"({"schemaVersion":"0.1","fits":[]})");
}

}  // namespace
}  // namespace qor::host::wyk_production_routes_test
