// The recipe and inspection families and the project draft export through
// the real providers: recipes, a seeded warehouse and a registered project
// written by the test, the stand-in editor as the configured editor, frames
// in and exact lines out.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_recipe_routes_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using wire_lines::event_line;

const wire_lines::Frames wire{};

// The folders the tests share. `dir` comes first because the paths after it are computed from it
// in order. `work` is the project the provider works in, while `project` is one that a test may
// register in the Creator Companion settings.
struct Layout {
  TempDir dir;
  fs::path root = dir.path();
  fs::path data = root / "data";
  fs::path work = root / "work";
  fs::path project = root / "Projects/Avatar";

  fs::path install_editor(const std::string& version) const {
    const fs::path editor = root / "editors" / version / "Editor/Unity";
    fs::create_directories(editor.parent_path());
    fs::copy_file(bin_dir() / "unity-standin", editor, fs::copy_options::overwrite_existing);
    write_file(editor.string() + ".version-resource.json",
               R"({"strings":{"040904b0":{"ProductVersion":")" + version + R"("}}})");
    write_file(work / "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", "// entry\n");
    return editor;
  }
  // `emplace` leaves a key that is already there, so what the caller passes wins over these
  // defaults: given a HOME of its own, a test keeps it. Only missing variables are filled in.
  RunOptions options(std::map<std::string, std::string> env = {}) const {
    env.emplace("QOR_PROVIDER_DATA", data.string());
    env.emplace("QOR_PROJECT_ROOT", work.string());
    env.emplace("QOR_WAREHOUSE_ROOT", (root / "warehouse").string());
    env.emplace("HOME", root.string());
    env.emplace("XDG_DATA_HOME", (root / "xdg").string());
    return {.args = {"--database", (root / "journal/tasks.db").string()}, .env = std::move(env)};
  }
};

// The program can be chosen because one test needs the provider that runs without the job
// execution service.
struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(RunOptions options, const std::string& program = "qor_wyk_provider")
      : run(program, std::move(options)) {}
  std::string answer(const std::string& id, const std::string& method, const std::string& params) {
    // Empty `params` leaves the member out of the frame altogether. To send a null, a test passes
    // the text "null", which is a different case for the provider.
    return lines.answer(id, wire.request(id, method, params.empty() ? "" : R"(,"params":)" + params));
  }
};

// Builds code and message key from one area. For "recipe_export", "invalid_params" and
// "invalidParams" the code is qor.recipe_export.invalid_params and the key
// errors.recipeExport.invalidParams: only the key changes to the joined spelling.
std::string failure(const std::string& id, const std::string& area, const std::string& reason,
                    const std::string& key, const std::string& category) {
  const std::string key_area = area == "recipe_export" ? "recipeExport" : area;
  return wire.failure(id, "qor." + area + "." + reason, category, "errors." + key_area + "." + key);
}
// Fills in the key and the category that belong to a reason, so the tables below can name the
// reason alone. A reason not listed gets the key "unavailable"; one with a key of its own, such as
// resolve_unavailable, has to go through `failure` directly.
std::string recipe_failure(const std::string& id, const std::string& reason) {
  if (reason == "invalid_params") return failure(id, "recipe", reason, "invalidParams", "validation");
  if (reason == "store_failed") return failure(id, "recipe", reason, "storeFailed", "internal");
  if (reason == "not_found") return failure(id, "recipe", reason, "notFound", "validation");
  return failure(id, "recipe", reason, "unavailable", "unavailable");
}
// The same mapping for the inspection family, with the same fallback to "unavailable".
std::string inspection_failure(const std::string& id, const std::string& reason) {
  if (reason == "invalid_params") return failure(id, "inspection", reason, "invalidParams", "validation");
  if (reason == "store_failed") return failure(id, "inspection", reason, "storeFailed", "internal");
  if (reason == "not_found") return failure(id, "inspection", reason, "notFound", "validation");
  return failure(id, "inspection", reason, "unavailable", "unavailable");
}
const std::string unknown_method_code = "qor.provider.unknown_method";

// The revision conflict: `currentRevision` ends the error object.
std::string conflict(const std::string& id, int current) {
  std::string line = failure(id, "recipe", "revision_conflict", "revisionConflict", "conflict");
  // The failure line ends in three closing braces. They are cut off, the member is added as the
  // last one of the error object, and the braces are put back.
  const auto end = line.size() - 3;  // before the ends of error, payload and frame
  return line.substr(0, end) + R"(,"currentRevision":)" + std::to_string(current) + "}}}";
}

// Waits for the completion event of the task that `accepted` names; the
// task id masked as "T1" and times as "T".
std::string completion(Session& s, const Layout& l, const std::string& accepted) {
  // New masks on each call, so the task is T1 no matter how many ran before it in the session.
  wire_lines::LineMasks masks(l.root.string());
  const std::string task = masks.name_task(accepted, "T1");
  // Revision 4 also ends a task that fails, so this serves both outcomes. The raw id in the search
  // keeps events of other tasks out.
  return masks.masked(s.lines.wait_for(R"("taskId":")" + task + R"(","revision":4)"));
}

TEST(ProviderRecipeRoutes, WithoutTheJobExecutionService) {
  Layout l;
  // Besides the other program, the environment has no project root and no warehouse.
  Session s({.args = {"--database", (l.root / "journal/tasks.db").string()},
             .env = {{"HOME", l.root.string()}, {"QOR_PROVIDER_DATA", l.data.string()}}},
            "qor_orchestrator_provider");
  EXPECT_EQ(s.answer("1", "recipe.get", R"({"recipeId":"r1"})"), recipe_failure("1", "unavailable"));
  EXPECT_EQ(s.answer("2", "recipe.save", R"({"baseRevision":0,"recipeDocument":{"recipeId":"r1"}})"),
            recipe_failure("2", "unavailable"));
  // Availability is checked before the method name: the same unknown method gets the provider's
  // unknown_method once the service is there, as the next test expects.
  EXPECT_EQ(s.answer("3", "recipe.nope", ""), recipe_failure("3", "unavailable"));
  // The export answers under its own area, recipe_export, although its method name starts with
  // "recipe.".
  EXPECT_EQ(s.answer("4", "recipe.exportProjectDraft", ""),
            failure("4", "recipe_export", "unavailable", "unavailable", "unavailable"));
  EXPECT_EQ(s.answer("5", "inspection.list", ""), inspection_failure("5", "unavailable"));
  // The refused save must not even have created the store's folder.
  EXPECT_FALSE(fs::exists(l.data / "production/recipes"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// The tables run in order against one store: r1 reaches revision 2 in the first row of the saves,
// and the reads and listings after it expect that revision and title.
TEST(ProviderRecipeRoutes, SaveGetAndList) {
  Layout l;
  Session s(l.options());
  EXPECT_EQ(s.answer("0", "recipe.nope", ""), wire.failure("0", unknown_method_code, "validation",
                                                           "errors.provider.unknownMethod"));
  const std::string save = R"({"baseRevision":0,"recipeDocument":{"recipeId":"r1"}})";
  const std::regex saved_at(R"re("updatedAt":"[0-9T:.Z-]+")re");
  // Masks only updatedAt, the one value that differs from run to run.
  const auto masked = [&](const std::string& line) { return std::regex_replace(line, saved_at, R"("updatedAt":"T")"); };
  EXPECT_EQ(masked(s.answer("1", "recipe.save", save)), wire.ok("1", R"({"recipeId":"r1","revision":1,"updatedAt":"T"})"));
  // Repeating the save conflicts because r1 now stands at 1 and the request still builds on 0.
  EXPECT_EQ(s.answer("2", "recipe.save", save), conflict("2", 1));
  // For a recipe that was never saved the current revision is 0, so a base of 3 conflicts too, and
  // r2 is not created by it.
  EXPECT_EQ(s.answer("3", "recipe.save", R"({"baseRevision":3,"recipeDocument":{"recipeId":"r2"}})"), conflict("3", 0));
  // Only the first row may change the store. The others separate two refusals: an id that is text
  // but cannot name a recipe ("" or "a.b") fails in the store, while a wrong type, a negative or
  // fractional base, a missing member or an extra one is refused as invalid params.
  const std::pair<std::string, std::string> saves[] = {
      {R"({"baseRevision":1,"recipeDocument":{"recipeId":"r1","title":"Summer shirt","x":[1]}})", "ok"},
      {R"({"baseRevision":0,"recipeDocument":{"recipeId":""}})", "store_failed"},
      {R"({"baseRevision":0,"recipeDocument":{"recipeId":"a.b"}})", "store_failed"},
      {R"({"baseRevision":0,"recipeDocument":{"recipeId":5}})", "invalid_params"},
      {R"({"baseRevision":0,"recipeDocument":{}})", "invalid_params"},
      {R"({"baseRevision":-1,"recipeDocument":{"recipeId":"r3"}})", "invalid_params"},
      {R"({"baseRevision":0.5,"recipeDocument":{"recipeId":"r3"}})", "invalid_params"},
      {R"({"recipeDocument":{"recipeId":"r3"}})", "invalid_params"},
      {R"({"baseRevision":0,"recipeDocument":{"recipeId":"r3"},"x":1})", "invalid_params"},
      {R"({"baseRevision":0,"recipeDocument":[]})", "invalid_params"},
  };
  // The counter runs on through the three loops, so ids do not repeat within the session: s1 to
  // s10, then g11 to g16, then l17 to l27.
  int n = 0;
  for (const auto& [params, outcome] : saves) {
    const std::string id = "s" + std::to_string(++n);
    const std::string line = masked(s.answer(id, "recipe.save", params));
    // The expected success is fixed at r1 with revision 2, which is why the table can hold just
    // one "ok" row.
    EXPECT_EQ(line, outcome == "ok" ? wire.ok(id, R"({"recipeId":"r1","revision":2,"updatedAt":"T"})")
                                    : recipe_failure(id, outcome))
        << params;
  }
  // Reading is stricter than saving about an empty id: here it is invalid params, where the save
  // above got as far as the store. "a.b" fails in the store both times.
  const std::pair<std::string, std::string> gets[] = {
      {R"({"recipeId":"r1"})",
       R"({"recipeId":"r1","revision":2,"updatedAt":"T","recipeDocument":{"recipeId":"r1","title":"Summer shirt","x":[1]}})"},
      {R"({"recipeId":"a.b"})", "store_failed"},
      {R"({"recipeId":"r9"})", "not_found"},
      {R"({"recipeId":"r1","extra":1})", "invalid_params"},
      {R"({"recipeId":""})", "invalid_params"},
      {"", "invalid_params"},
  };
  for (const auto& [params, outcome] : gets) {
    const std::string id = "g" + std::to_string(++n);
    const std::string line = masked(s.answer(id, "recipe.get", params));
    // An outcome that starts with a brace is the expected value itself; anything else is the
    // reason of a failure.
    EXPECT_EQ(line, outcome.starts_with("{") ? wire.ok(id, outcome) : recipe_failure(id, outcome)) << params;
  }
  // A second recipe without a title, written later: listed first.
  EXPECT_FALSE(s.answer("r", "recipe.save", R"({"baseRevision":0,"recipeDocument":{"recipeId":"r2","title":7}})").empty());
  const std::string shirt = R"({"recipeId":"r1","revision":2,"title":"Summer shirt","updatedAt":"T"})";
  // The title was saved as the number 7. The save accepts that, and the listing shows an empty
  // title for it.
  const std::string untitled = R"({"recipeId":"r2","revision":1,"title":"","updatedAt":"T"})";
  const auto listing = [](const std::string& total, const std::string& entries) {
    return R"({"total":)" + total + R"(,"entries":[)" + entries + "]}";
  };
  // `total` counts the matches before paging, so it stays 2 when the page is smaller or, with an
  // offset of 5, empty. A limit of 0 still gives one entry. Values of a wrong type or below zero
  // are ignored: a limit of -1 with the offset "1" lists both. Text is matched without regard to
  // case, and "x" finds nothing although r1 has a member of that name. Only an unknown member is
  // refused.
  const std::pair<std::string, std::string> lists[] = {
      {"", listing("2", untitled + "," + shirt)},
      {"null", listing("2", untitled + "," + shirt)},
      {"5", listing("2", untitled + "," + shirt)},
      {R"({"text":"SHIRT"})", listing("1", shirt)},
      {R"({"text":""})", listing("2", untitled + "," + shirt)},
      {R"({"text":"x"})", listing("0", "")},
      {R"({"limit":0})", listing("2", untitled)},
      {R"({"limit":1000,"offset":1})", listing("2", shirt)},
      {R"({"limit":-1,"offset":"1"})", listing("2", untitled + "," + shirt)},
      {R"({"limit":"x","offset":5})", listing("2", "")},
      {R"({"page":1})", "invalid_params"},
  };
  for (const auto& [params, outcome] : lists) {
    const std::string id = "l" + std::to_string(++n);
    const std::string line = masked(s.answer(id, "recipe.list", params));
    EXPECT_EQ(line, outcome.starts_with("{") ? wire.ok(id, outcome) : recipe_failure(id, outcome)) << params;
  }
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderRecipeRoutes, ListPagesAtMostTwoHundred) {
  Layout l;
  for (int i = 0; i < 205; ++i) {
    // Written straight into the store's folder before the provider starts, which avoids 205 saves.
    // The file wraps the recipe with its revision and time; the recipeId inside is the same in all
    // of them, so the files differ by name alone.
    write_file(l.data / ("production/recipes/r" + std::to_string(i) + ".json"),
               R"({"recipe":{"recipeId":"x"},"revision":1,"updatedAt":"2026-01-01T00:00:00.000Z"})");
  }
  Session s(l.options());
  const std::string line = s.answer("1", "recipe.list", R"({"limit":1000})");
  // The total is not capped, only the page is. The message shows just the start of the line, which
  // is long with 200 entries.
  EXPECT_NE(line.find(R"("total":205,)"), std::string::npos) << line.substr(0, 200);
  std::size_t entries = 0;
  // Counts entries by their recipeId member, which appears once in each. The search goes on one
  // character after the last hit, so it moves forward until nothing is left.
  for (std::size_t at = line.find(R"("recipeId":)"); at != std::string::npos; at = line.find(R"("recipeId":)", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 200u);
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// One warehouse item "w" with an original copy, stored before the provider
// starts.
std::string seed_warehouse(const Layout& l) {
  // Opens the store directly, without the provider. It is a local object and goes away on return,
  // before the test starts its session.
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(l.data / "bdl"), "bdl.db");
  EXPECT_TRUE(store.has_value());
  // A function that returns a value cannot use ASSERT, so the expectation records the failure and
  // this line keeps the missing store from being used.
  if (!store) return "";
  auto item = bdl::create_warehouse_item(*store, {}, "Shirt", "imported_material", "t");
  EXPECT_TRUE(item.has_value());
  // Has the form of a digest but belongs to no real file. Resolving a recipe needs only the
  // records, not the bytes.
  const std::string sha = "sha256:" + std::string(64, 'a');
  // The artifact is registered before the copy that refers to it by this digest.
  EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, 1, std::nullopt, std::nullopt, "t"}).has_value());
  // The role "original" is what the finished plan later shows as the job's sourceKind.
  EXPECT_TRUE(bdl::add_artifact_copy(*store, {}, item->warehouse_item_id, sha, "a.unitypackage", "/s/a", bdl::ArtifactRole::original, "t")
                  .has_value());
  return item->warehouse_item_id;
}

TEST(ProviderRecipeRoutes, ResolveMakesADraftPlan) {
  Layout l;
  // The store's folder has to exist before the seeding opens a database in it.
  fs::create_directories(l.data / "bdl");
  const std::string w = seed_warehouse(l);
  Session s(l.options());
  // Asset "a" points at the seeded item, "b" only at a provider with no item named. Instance "n"
  // uses "a" and "m" uses "b", so relation x1 can become a job while x2 cannot: the result has one
  // missing asset and lists x2 as skipped.
  const std::string recipe =
      R"({"recipeId":"r1","assets":[{"id":"a","sourceRef":{"warehouseItemId":")" + w +
      R"("}},{"id":"b","sourceRef":{"provider":"booth"}}],"instances":[{"id":"n","assetId":"a"},{"id":"m","assetId":"b"}],)"
      R"("relations":[{"id":"x1","kind":"exclude_object","assetInstanceId":"n","selector":"S"},)"
      R"({"id":"x2","kind":"exclude_object","assetInstanceId":"m"}],"target":{"avatarInstanceId":"n"}})";
  ASSERT_NE(s.answer("0", "recipe.save", R"({"baseRevision":0,"recipeDocument":)" + recipe + "}").find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(s.answer("1", "recipe.resolve", ""), recipe_failure("1", "invalid_params"));
  // The unknown member "other" is tolerated here, unlike in recipe.get and recipe.list.
  const std::string accepted = s.answer("2", "recipe.resolve", R"({"recipeId":"r1","other":1})");
  wire_lines::LineMasks masks(l.root.string());
  // The name is registered before either line is masked, so the reply and the completion both show
  // T1.
  const std::string task = masks.name_task(accepted, "T1");
  EXPECT_EQ(masks.masked(accepted),
            wire.ok("2", R"({"schemaVersion":"0.5","operation":"recipe.resolve","taskId":"T1","correlationId":"c-2"})"));
  const std::string done = s.lines.wait_for(R"("taskId":")" + task + R"(","revision":4)");
  // Matches version 7 UUIDs by the 7 that opens the third group.
  const std::regex id7(R"re([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})re");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(done.begin(), done.end(), id7); it != std::sregex_iterator(); ++it) {
    ids.push_back(it->str());
  }
  // The ids are taken in the order the line shows them, which is what ties them to their names
  // below. An assertion is needed since the next lines index up to 2.
  ASSERT_EQ(ids.size(), 3u) << done;  // plan, resolution, evidence
  masks.name(ids[0], "P");
  masks.name(ids[1], "L");
  masks.name(ids[2], "E");
  EXPECT_EQ(masks.masked(done),
            event_line("T1", 4, "T", "c-2", "task.completed", "succeeded",
                       R"({"planId":"P","planStatus":"draft","localResolutionId":"L","missingCount":1,)"
                       R"("evidenceIds":["E"],"skippedJobIds":["x2"]})"));
  const std::string plan = s.answer("3", "plan.get", R"({"planId":")" + ids[0] + "\"}");
  std::vector<std::string> members;
  // Takes the document as the text that was received. Parsing it could lose the order of the
  // members, and that order is checked.
  const std::regex top(R"re(,"planDocument":\{(.*)\}\}\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(plan, m, top)) << plan;
  // The top-level members of the plan, in order.
  const std::string body = m[1].str();
  // A small scan that collects the top-level names. `depth` counts open brackets and `in_text`
  // tells whether a string is open. A quote starts a name only at depth 0 and at the start or
  // right after a comma: in `"a":"b","c":{"d":1}` it takes a and c, skips b because a colon
  // precedes it, and skips d because it is at depth 1.
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_text) {
      // Steps over the character after a backslash, so an escaped quote does not end the string
      // and brackets inside texts are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_text = false;
      continue;
    }
    if (c == '"') {
      if (depth == 0 && (i == 0 || body[i - 1] == ',')) members.push_back(body.substr(i + 1, body.find('"', i + 1) - i - 1));
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "planId", "recipeId", "recipeRevision",
                                               "localResolutionId", "environmentId", "createdAt", "approvedAt",
                                               "fingerprint", "target", "jobs", "status", "planHash"}));
  EXPECT_NE(plan.find(R"("jobs":[{"jobId":")"), std::string::npos);
  // The job for "n" carries the seeded copy as its source, with the digest registered by
  // `seed_warehouse`.
  EXPECT_NE(plan.find(R"("inputs":{"assetId":"a","resolvedSource":{"sourceKind":"original","artifactSha256":"sha256:)"),
            std::string::npos)
      << plan;
  // The relation's selector reaches the job. The status is still "draft", and the hash follows as
  // the last member.
  EXPECT_NE(plan.find(R"(,"selector":"S"}}],"status":"draft","planHash":"sha256:)"), std::string::npos) << plan;
  // The third id names the evidence file on disk. It records asset "b", whose reference had a
  // provider but no item, with "unknown" in the item's place.
  const std::string evidence = read_file(l.data / ("production/evidence/" + ids[2] + ".json"));
  EXPECT_NE(evidence.find(R"("ref": "provider:booth:unknown")"), std::string::npos) << evidence;
  // The same request twice: two tasks.
  const std::string again = s.answer("4", "recipe.resolve", R"({"recipeId":"r1"})");
  // The raw id of the first task must not turn up in the second reply: the same recipe resolved
  // again is new work, not the earlier task handed back.
  EXPECT_EQ(again.find(task), std::string::npos);
  // Waits for the second task to end before the next request goes out.
  EXPECT_FALSE(s.lines.wait_for(R"("correlationId":"c-4","kind":"task.completed")").empty());
  // A recipe that does not exist is the task's failure.
  EXPECT_EQ(completion(s, l, s.answer("5", "recipe.resolve", R"({"recipeId":"none"})")),
            event_line("T1", 4, "T", "c-5", "task.completed", "failed",
                       R"({"schemaVersion":1,"code":"qor.recipe.not_found","category":"validation",)"
                       R"("messageKey":"errors.recipe.notFound","recoverable":false,"retryable":false,"correlationId":"c-5"})"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderRecipeRoutes, ResolveWithoutTheLibraryService) {
  Layout l;
  auto options = l.options();
  // Takes away the variable that provides the library service and leaves the rest of the
  // environment as it is.
  options.env.erase("QOR_WAREHOUSE_ROOT");
  Session s(std::move(options));
  // The reason has its own message key, so `recipe_failure` would not fit. Saving and reading
  // recipes are a separate matter; this answer concerns resolving alone.
  EXPECT_EQ(s.answer("1", "recipe.resolve", R"({"recipeId":"r1"})"),
            failure("1", "recipe", "resolve_unavailable", "resolveUnavailable", "unavailable"));
  // The params are well formed, so the refusal cannot come from them. This environment also names
  // no editor.
  EXPECT_EQ(s.answer("2", "inspection.requestRun", R"({"avatarGlobalObjectId":"g","avatarRef":{"ref":"a"}})"),
            inspection_failure("2", "unavailable"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderRecipeRoutes, ExportProjectDraft) {
  Layout l;
  write_file(l.root / "xdg/VRChatCreatorCompanion/settings.json",
             R"({"userProjects":[")" + l.project.string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(l.project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  // com.b is written before com.a, and only com.b is locked. The export below lists them by name,
  // and com.a has no lockedVersion member at all rather than a null.
  write_file(l.project / "Packages/vpm-manifest.json",
             R"({"dependencies":{"com.b":"1.0.0","com.a":"^2"},"locked":{"com.b":"1.0.1"}})");
  // A folder that exists but is not in the settings. It shows that being on disk is not enough to
  // be found.
  const fs::path unnamed = l.root / "Projects/Other";
  fs::create_directories(unnamed);
  Session s(l.options());
  const std::string method = "recipe.exportProjectDraft";
  // The closing brace is left out so that a row can add a member; the request that is meant to
  // succeed adds just the brace.
  const std::string P = R"({"projectPath":")" + l.project.string() + "\"";
  // The paths that are not found are near misses of the listed one: other letter case, a trailing
  // slash, and a real but unlisted folder. Like the project routes, the export goes by the exact
  // text.
  const std::pair<std::string, std::string> refused[] = {
      {P + R"(,"x":1})", "invalid_params"},
      {R"({"projectPath":""})", "invalid_params"},
      {R"({"projectPath":5})", "invalid_params"},
      {"{}", "invalid_params"},
      {"", "invalid_params"},
      {R"({"path":"/p"})", "invalid_params"},
      {R"({"projectPath":")" + l.root.string() + "/projects/avatar\"}", "not_found"},
      {R"({"projectPath":")" + l.project.string() + "/\"}", "not_found"},
      {R"({"projectPath":")" + unnamed.string() + "\"}", "not_found"},
  };
  int n = 0;
  for (const auto& [params, outcome] : refused) {
    const std::string id = "e" + std::to_string(++n);
    // A project that is not found is reported with the project family's error, while bad params
    // use the export's own area.
    EXPECT_EQ(s.answer(id, method, params),
              outcome == "not_found"
                  ? wire.failure(id, "qor.project.project_not_found", "validation", "errors.project.projectNotFound")
                  : failure(id, "recipe_export", "invalid_params", "invalidParams", "validation"))
        << params;
  }
  wire_lines::LineMasks masks(l.root.string());
  std::string line = s.answer("1", method, P + "}");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("draftId":"([^"]+)")re"))) << line;
  // The draft id is new on each export, so it is read from the line and named before the whole
  // line is compared.
  masks.name(m[1].str(), "D");
  // The identity is "absent" because the fixture has no .qor/project.json. `missing` names what a
  // project folder cannot tell a recipe, so a reader of the draft sees the gaps instead of empty
  // members.
  EXPECT_EQ(masks.masked(line),
            wire.ok("1", R"({"schemaVersion":"0.1","operation":"recipe.exportProjectDraft","result":{"draftId":"D",)"
                         R"("exportedAt":"T","origin":{"projectPath":"$D/Projects/Avatar","projectName":"Avatar",)"
                         R"("qorIdentityStatus":"absent"},"environment":{"unityVersionConstraint":"2022.3.22f1"},)"
                         R"("dependencies":[{"packageId":"com.a","versionConstraint":"^2"},)"
                         R"({"packageId":"com.b","versionConstraint":"1.0.0","lockedVersion":"1.0.1"}],)"
                         R"("missing":["assets","instances","relations","wardrobeGroups","targetAvatar","assetRoles",)"
                         R"("assetLabels","sourceRefs","titleSemantics"],"schemaVersion":"qor.recipe-export/v0.1"}})"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// The stand-in editor installed and answering as the package does, except
// as `scenario` says (empty: no scenario).
struct InspectionRun {
  Layout l;
  // Initialised from `l`, so it has to stay below it.
  fs::path editor = l.install_editor("2022.3.22f1");

  // Runs one inspection; the completion event masked (inspection id "I").
  std::string run(Session& s, const std::string& id, std::string* inspection_id = nullptr) {
    // The avatar reference carries a null label and an extra member "x". Both are accepted and
    // come back unchanged in the stored document.
    const std::string accepted =
        s.answer(id, "inspection.requestRun",
                 R"({"avatarGlobalObjectId":"GlobalObjectId_V1-2-abc-1-0","avatarRef":{"ref":"avatar:1","label":null,"x":2}})");
    wire_lines::LineMasks masks(l.root.string());
    const std::string task = masks.name_task(accepted, "T1");
    EXPECT_EQ(masks.masked(accepted), wire.ok(id, R"({"schemaVersion":"0.1","operation":"inspection.requestRun","taskId":"T1","correlationId":"c-)" + id + "\"}"));
    const std::string done = s.lines.wait_for(R"("taskId":")" + task + R"(","revision":4)");
    std::smatch m;
    // A failed run has no inspection id in its event. Then nothing is named and the caller's
    // `inspection_id` keeps its old value.
    if (std::regex_search(done, m, std::regex(R"re("inspectionId":"([^"]+)")re"))) {
      masks.name(m[1].str(), "I");
      if (inspection_id) *inspection_id = m[1].str();
    }
    return masks.masked(done);
  }
  // The configured editor is the only addition to the usual environment. Sessions made from one
  // InspectionRun share its folders.
  Session session() const { return Session(l.options({{"QOR_UNITY_EDITOR", editor.string()}})); }
};

TEST(ProviderRecipeRoutes, InspectionRequestRunThroughTheStandIn) {
  InspectionRun r;
  Session s = r.session();
  // The label may be null or text but not a number, and an extra member is refused at the top
  // level, though `run` shows that one inside avatarRef is kept.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"avatarGlobalObjectId":"g","avatarRef":{"ref":"a","label":5}})", "invalid_params"},
      {R"({"avatarGlobalObjectId":"g","avatarRef":{"ref":""}})", "invalid_params"},
      {R"({"avatarGlobalObjectId":"g","avatarRef":{"ref":"a"},"x":1})", "invalid_params"},
      {R"({"avatarGlobalObjectId":"","avatarRef":{"ref":"a"}})", "invalid_params"},
      {R"({"avatarGlobalObjectId":"g","avatarRef":"a"})", "invalid_params"},
      {"", "invalid_params"},
  };
  int n = 0;
  for (const auto& [params, outcome] : refused) {
    const std::string id = "v" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "inspection.requestRun", params), inspection_failure(id, outcome)) << params;
  }
  // An unknown method of this family answers "unavailable", where an unknown recipe method gets
  // the provider's unknown_method.
  EXPECT_EQ(s.answer("u", "inspection.listAll", ""), inspection_failure("u", "unavailable"));

  std::string id;
  EXPECT_EQ(r.run(s, "1", &id), event_line("T1", 4, "T", "c-1", "task.completed", "succeeded",
                                           R"({"kind":"inspection.requestRun","inspectionId":"I","overallStatus":"pass"})"));
  // Five runs, one command each: ids -00 to -04, schema versions 1, 1, 3, 3, 3.
  const std::pair<const char*, int> steps[] = {{"validate_avatar", 1},
                                               {"analyze_performance", 1},
                                               {"inspect_avatar_references", 3},
                                               {"inspect_lighting", 3},
                                               {"inspect_upload_readiness", 3}};
  for (int step = 0; step < 5; ++step) {
    const std::string request = read_file(r.l.work / (".qor/bridge/" + id + "-0" + std::to_string(step) + ".request.json"));
    EXPECT_NE(request.find(std::string(R"("operation": ")") + steps[step].first + "\""), std::string::npos) << request;
    // The comma after the number ends the match, so a version that merely begins with the same
    // digit would not pass.
    EXPECT_NE(request.find(R"("schemaVersion": )" + std::to_string(steps[step].second) + ","), std::string::npos) << request;
    EXPECT_NE(request.find(R"("projectId": "inspection-)" + id + "\""), std::string::npos) << request;
    // An inspection must not change the project, so all five requests are dry runs.
    EXPECT_NE(request.find(R"("dryRun": true)"), std::string::npos) << request;
  }
  const std::string got = s.answer("g", "inspection.get", R"({"inspectionId":")" + id + "\"}");
  EXPECT_NE(got.find(R"("avatarRef":{"ref":"avatar:1","label":null,"x":2},"performedAt":")"), std::string::npos) << got;
  // The document reports bridge schema 3, although the first two commands were sent with schema 1.
  // The first operation's command id is the inspection's id with -00.
  EXPECT_NE(got.find(R"("bridge":{"editorVersion":"2022.3.22f1","bridgeSchemaVersion":3,"operations":[{"operation":"validate_avatar","commandId":")" + id + R"(-00","status":"succeeded"})"),
            std::string::npos)
      << got;
  // The note says that the performance part is a local structural estimate and not VRChat's
  // official rating. With all parts observed it ends there, with no sentence about absent ones.
  EXPECT_NE(got.find(R"(,"overallStatus":"pass","note":"性能维 basis=bridge_local_estimate 为本地结构估算，不是 VRChat 官方性能等级。"},"schemaVersion":"0.1"}})"),
            std::string::npos)
      << got;

  // Lighting and upload readiness bring no result.
  write_file(r.l.work / ".qor/standin/scenario.json",
             R"({"result":{"status":"succeeded","diagnostics":[{"code":"perf.x","severity":"warning","message":"m"}]},)"
             R"("operations":{"inspect_lighting":{"exitCode":1,"result":""},)"
             R"("inspect_upload_readiness":{"exitCode":1,"result":""}}})");
  std::string partial;
  // The run still succeeds. The warning that the other operations report makes the overall status
  // "warn", and the two absent observations do not turn it into a failure.
  EXPECT_EQ(r.run(s, "2", &partial), event_line("T1", 4, "T", "c-2", "task.completed", "succeeded",
                                                R"({"kind":"inspection.requestRun","inspectionId":"I","overallStatus":"warn"})"));
  const std::string doc = read_file(r.l.data / ("production/inspections/" + partial + ".json"));
  // The raw string runs over several lines, so its line breaks and spaces are part of the match.
  // Indenting it with the code would break the comparison with the stored file.
  EXPECT_NE(doc.find(R"("kind": "lighting",
      "status": "unavailable",
      "basis": "none",
      "checks": [])"),
            std::string::npos)
      << doc;
  // Here the note goes on to name lighting and upload readiness as not observed in this run and
  // given as unavailable.
  EXPECT_NE(doc.find("本次未观测维度（lighting、upload_readiness）以 unavailable 如实缺席。\""), std::string::npos) << doc;

  // No run brings a result: the task fails and nothing is stored.
  write_file(r.l.work / ".qor/standin/scenario.json", R"({"exitCode":1})");
  EXPECT_EQ(r.run(s, "3"), event_line("T1", 4, "T", "c-3", "task.completed", "failed",
                                      R"({"schemaVersion":1,"code":"qor.inspection.bridge_failed","category":"external_failure",)"
                                      R"("messageKey":"errors.inspection.bridgeFailed","recoverable":false,"retryable":false,"correlationId":"c-3"})"));
  // Two documents for three runs: the failed one must leave no file, not even a partial one.
  std::size_t stored = 0;
  for (const auto& e : fs::directory_iterator(r.l.data / "production/inspections")) stored += e.path().extension() == ".json";
  EXPECT_EQ(stored, 2u);
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderRecipeRoutes, InspectionGetAndList) {
  Layout l;
  // An empty `at` leaves performedAt out, which gives a document without a time.
  const auto doc = [](const std::string& id, const std::string& at, const std::string& ref, const std::string& status) {
    return R"({"schemaVersion":"0.1","inspectionId":")" + id + "\"" + (at.empty() ? "" : R"(,"performedAt":")" + at + "\"") +
           R"(,"avatarRef":{"ref":")" + ref + R"("},"overallStatus":")" + status + "\"}";
  };
  // The times are chosen for the order: c is newest, a and b are equal, d has none. The listing is
  // c, b, a, d, so equal times go by id from high to low and a missing time comes last.
  const std::string a = doc("a", "2026-01-02T00:00:00.000Z", "x", "pass");
  const std::string b = doc("b", "2026-01-02T00:00:00.000Z", "y", "warn");
  const std::string c = doc("c", "2026-01-03T00:00:00.000Z", "x", "fail");
  const std::string d = doc("d", "", "x", "pass");
  for (const auto& [id, text] : {std::pair{"a", a}, {"b", b}, {"c", c}, {"d", d}}) {
    // The file name without its ending is the id that inspection.get looks up.
    write_file(l.data / ("production/inspections/" + std::string(id) + ".json"), text);
  }
  Session s(l.options());
  const auto listing = [](const std::string& total, const std::string& entries) {
    return R"({"total":)" + total + R"(,"entries":[)" + entries + R"(],"schemaVersion":"0.1"})";
  };
  // Filters apply before paging: reference "x" with status "pass" leaves a and d, so the total is
  // 2 and an offset of 1 shows d. A limit of 0 gives one entry. A null status means no filter, but
  // "PASS" is refused rather than matched without regard to case.
  const std::pair<std::string, std::string> lists[] = {
      {"", listing("4", c + "," + b + "," + a + "," + d)},
      {R"({"limit":0})", listing("4", c)},
      {R"({"limit":500,"offset":2})", listing("4", a + "," + d)},
      {R"({"avatarRef":"x"})", listing("3", c + "," + a + "," + d)},
      {R"({"avatarRef":"x","overallStatus":"pass","limit":1,"offset":1})", listing("2", d)},
      {R"({"overallStatus":null})", listing("4", c + "," + b + "," + a + "," + d)},
      {R"({"overallStatus":"PASS"})", "invalid_params"},
      {R"({"avatarRef":5})", "invalid_params"},
      {R"({"page":1})", "invalid_params"},
  };
  // Shared by both loops, so the listings use l1 to l9 and the reads start at g10.
  int n = 0;
  for (const auto& [params, outcome] : lists) {
    const std::string id = "l" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "inspection.list", params),
              outcome.starts_with("{") ? wire.ok(id, outcome) : inspection_failure(id, outcome))
        << params;
  }
  // The document comes back exactly as it was written to disk. An id that could name a file but
  // has none is not found, "a.b" is refused by the store, and an empty id does not get that far.
  const std::pair<std::string, std::string> gets[] = {
      {R"({"inspectionId":"a"})", R"({"inspectionId":"a","inspectionDocument":)" + a + R"(,"schemaVersion":"0.1"})"},
      {R"({"inspectionId":"zz"})", "not_found"},
      {R"({"inspectionId":"a.b"})", "store_failed"},
      {R"({"inspectionId":""})", "invalid_params"},
      {R"({"inspectionId":"a","x":1})", "invalid_params"},
      {"", "invalid_params"},
  };
  for (const auto& [params, outcome] : gets) {
    const std::string id = "g" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "inspection.get", params),
              outcome.starts_with("{") ? wire.ok(id, outcome) : inspection_failure(id, outcome))
        << params;
  }
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e::provider_recipe_routes_test
