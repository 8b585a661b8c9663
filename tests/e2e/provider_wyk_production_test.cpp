// The wyk.production. family through the real provider: its answer without
// the warehouse, its envelope and parameter refusals, the line queries over
// a line stored on disk, and the capacity setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_wyk_production_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// Everything one test keeps on disk sits under this temporary directory, so two sessions built
// from the same Provider see the same stored state. CapacityIsCheckedStoredAndReadAtStart depends
// on that to restart the program.
struct Provider {
  TempDir dir;
  bool with_warehouse = true;
  // A sibling of the data, editors and warehouse directories, not inside any of them. Tests write
  // and read files here directly, so the path must stay the one the program itself uses.
  fs::path production() const { return dir.path() / "wyk-production"; }
  RunOptions options() const {
    RunOptions o{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                 .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                         {"QOR_UNITY_EDITORS_ROOT", (dir.path() / "editors").string()}}};
    // The variable is left out altogether, not set to an empty text, when the warehouse is
    // switched off.
    if (with_warehouse) o.env["QOR_WAREHOUSE_ROOT"] = (dir.path() / "warehouse").string();
    return o;
  }
};

struct Session {
  // One running provider process. The options are taken while the constructor runs, so changes to
  // the Provider after that have no effect on this session. Declare the Provider first, so that
  // its directory outlives the process.
  wire_lines::Frames frames;
  ProgramRun run;
  explicit Session(const Provider& p) : run("qor_wyk_provider", p.options()) {}
  // The response line of one request (events before it are skipped).
  std::string answer(const std::string& id, const std::string& method, const std::string& members) {
    run.write_line(frames.request(id, method, members));
    // The match is on raw text, so it needs frameId directly followed by kind, without spaces. The
    // closing quote after the ID keeps "r1" from matching the response to "r10".
    const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
    // Lines read on the way to the response are dropped, so a later call cannot find them again.
    while (auto line = run.read_line()) {
      if (line->find(marker) != std::string::npos) return *line;
    }
    // With no more lines to read the result is empty, which fails the caller's comparison and does
    // not parse as JSON in value().
    return "";
  }
  // Text that does not parse, including the empty result of answer(), becomes a default Value. A
  // caller that goes on to index the result should check is_object() first.
  Value value(const std::string& id, const std::string& method, const std::string& members) {
    auto parsed = support::json::parse(answer(id, method, members));
    if (!parsed) return Value();
    return (*parsed)["payload"]["value"];
  }
};

// The refusal line of request `id` carrying the sentence `detail`.
std::string refusal(const wire_lines::Frames& frames, const std::string& id, const std::string& code,
                    const std::string& detail) {
  std::string line = frames.failure(id, "qor.wyk_production." + code, "validation", "errors.wykProduction.failed");
  // Cuts in before the last three characters, so the failure line must end in three closing braces
  // with no newline; params then becomes the last member of the innermost object. The detail is
  // pasted in as it is, so it must be text that needs no JSON escaping.
  line.insert(line.size() - 3, R"(,"params":{"detail":")" + detail + "\"}");
  return line;
}

TEST(ProviderWykProduction, WithoutTheWarehouseEveryMethodIsUnavailable) {
  Provider p;
  // Has to come before the Session, whose constructor calls options().
  p.with_warehouse = false;
  Session s(p);
  // The second request also has the wrong kind for get and a number as params. It still gets the
  // unavailable answer, which shows that availability is decided before the envelope is looked at.
  for (const auto& [id, members] : std::vector<std::pair<std::string, std::string>>{
           {"1", R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"a"})"},
           {"2", R"(,"kind":"command","params":7)"}}) {
    EXPECT_EQ(s.answer(id, "wyk.production.get", members),
              s.frames.failure(id, "qor.wyk_production.unavailable", "unavailable", "errors.wykProduction.unavailable"));
  }
}

TEST(ProviderWykProduction, EnvelopeAndSharedParameterRefusals) {
  Provider p;
  Session s(p);
  // A well-formed digest, so that the applyRecipe requests get past the digest check and reach the
  // check they are meant for.
  const std::string digest(64, 'a');
  // The members text is raw JSON that continues the request object, so it starts with a comma; a
  // case can thereby leave out kind or params entirely.
  struct Case {
    std::string method, members, code, detail;
  };
  const std::vector<Case> cases{
      {"wyk.production.get", R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"a","extra":1})",
       "params_invalid", "Unknown keys or unsupported production version."},
      {"wyk.production.get", R"(,"kind":"query","params":{"schemaVersion":"0.2","runId":"a"})", "params_invalid",
       "Unknown keys or unsupported production version."},
      {"wyk.production.get", R"(,"kind":"query","params":{"schemaVersion":0.1,"runId":"a"})", "params_invalid",
       "Unknown keys or unsupported production version."},
      {"wyk.production.get", R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":5})", "params_invalid",
       "Missing runId."},
      {"wyk.production.get", R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a"})", "params_invalid",
       "Production method kind does not match its operation."},
      {"wyk.production.assemble", R"(,"params":{})", "params_invalid",
       "Production method kind does not match its operation."},
      {"wyk.production.nope", R"(,"kind":"query","params":{})", "params_invalid",
       "Production method kind does not match its operation."},
      {"wyk.production.nope", R"(,"kind":"command")", "params_invalid", "Missing params."},
      {"wyk.production.list", R"(,"kind":"query","params":[])", "params_invalid", "Missing params."},
      {"wyk.production.nope", R"(,"kind":"command","params":{})", "method_invalid", "Unknown production method."},
      {"wyk.production.rollback",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a","planDigest":")" + std::string(64, 'A') + "\"}",
       "params_invalid", "A reviewed plan digest is required."},
      {"wyk.production.rollback",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a","planDigest":")" + std::string(63, 'a') + "\"}",
       "params_invalid", "A reviewed plan digest is required."},
      {"wyk.production.saveFit",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a","sourceId":"s","name":"n","changesDigest":")" +
           std::string(64, 'F') + "\"}",
       "params_invalid", "A reviewed fit changes digest is required."},
      {"wyk.production.deleteFit", R"(,"kind":"command","params":{"schemaVersion":"0.1","fitId":"fit-"})",
       "params_invalid", "Invalid fit identity."},
      {"wyk.production.deleteFit", R"(,"kind":"command","params":{"schemaVersion":"0.1","fitId":"fit-a.b"})",
       "params_invalid", "Invalid fit identity."},
      {"wyk.production.renameFit", R"(,"kind":"command","params":{"schemaVersion":"0.1","fitId":"fit-a","name":"   "})",
       "params_invalid", "A fit name is a single line of 1-80 characters."},
      {"wyk.production.renameFit",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","fitId":"fit-a","name":")" + std::string(81, 'x') + "\"}",
       "params_invalid", "A fit name is a single line of 1-80 characters."},
      {"wyk.production.revisionPlan",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"a","revisionId":"r.1"})", "params_invalid",
       "Invalid version record identity."},
      {"wyk.production.revisionPlan",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"a","revisionId":")" + std::string(129, 'r') + "\"}",
       "params_invalid", "Invalid version record identity."},
      {"wyk.production.applyRecipe",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a","recipeId":"r","planDigest":")" + digest +
           R"(","choice":"recipe_wins","avatarGlobalObjectId":")" + std::string(257, 'g') + "\"}",
       "params_invalid", "Invalid Avatar identity."},
      {"wyk.production.applyRecipe",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"a","recipeId":"r","planDigest":")" + digest +
           R"(","choice":"recipe_wins","avatarGlobalObjectId":"a\u0000b"})",
       "params_invalid", "Invalid Avatar identity."},
  };
  int n = 0;
  // All cases go through one process, so each also shows that the refusals before it left the
  // provider answering. IDs run r1, r2 and so on, which ties each response to its case.
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, c.method, c.members), refusal(s.frames, id, c.code, c.detail)) << c.method << c.members;
  }
  // Accepted key sets and names reach the method: the line does not exist.
  const std::string missing_line = "There is no production line with this ID. List the current lines and use one of their IDs.";
  // An empty revisionId passes the identity check that "r.1" fails, so the request gets as far as
  // looking up the line.
  EXPECT_EQ(s.answer("k1", "wyk.production.revisionPlan",
                     R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"none","revisionId":""})"),
            refusal(s.frames, "k1", "run_not_found", missing_line));
  // The empty text leaves the avatarGlobalObjectId key out, and the other adds it. Both rounds can
  // use the ID k2 because the first response has been read before the second request is written.
  for (const auto* avatar : {"", R"(,"avatarGlobalObjectId":"g")"}) {
    EXPECT_EQ(s.answer("k2", "wyk.production.applyRecipe",
                       R"(,"kind":"command","params":{"schemaVersion":"0.1","runId":"none","recipeId":"r","planDigest":")" +
                           digest + R"(","choice":"recipe_wins")" + avatar + "}"),
              refusal(s.frames, "k2", "run_not_found", missing_line));
  }
}

// A stored line whose assembly was cut off: its task is unknown to the
// provider, its phase "assembling", its last step "running".
void seed_interrupted_line(const Provider& p) {
  // Without the variable the fixture is looked up from the current directory, so the test must
  // then run at the top of the source tree.
  const char* source = std::getenv("QOR_SOURCE_DIR");
  std::ifstream in(fs::path(source ? source : ".") / "tests/fixtures/production-docs/run-full.json");
  auto doc = support::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // A failed assertion here leaves this helper but not the test that called it; the test goes on
  // without a stored line and fails at its first query.
  ASSERT_TRUE(doc);
  Value run = *doc;
  run["phase"] = "assembling";
  // The project path depends on this run's temporary directory, so it cannot come from the
  // fixture.
  run["projectRoot"] = (p.production() / "projects" / "line-1").string();
  run["steps"].back()["state"] = "running";
  fs::create_directories(p.production() / "runs");
  // The stream is a temporary that closes at the end of this statement, so the document is
  // complete on disk before the caller starts the provider.
  std::ofstream(p.production() / "runs" / "line-1.json") << run.dump(2);
}

TEST(ProviderWykProduction, QueriesSettleAnInterruptedLineAndHideStoredOnlyFields) {
  Provider p;
  // Seeding comes before the Session, so the provider finds the line already on disk when it
  // starts.
  seed_interrupted_line(p);
  Session s(p);
  // The file says "assembling", yet the list reports inspect_required with nothing running or
  // queued. The doubled backslash in the raw literal is JSON escaping for a single one in the
  // source name.
  EXPECT_EQ(s.answer("l1", "wyk.production.list", R"(,"kind":"query","params":{"schemaVersion":"0.1"})"),
            s.frames.ok("l1", R"({"schemaVersion":"0.1","sources":[],"editors":[],"runs":[{"runId":"line-1",)"
                              R"("phase":"inspect_required","sourceNames":["Kit","Coat\\Set"]}],"busy":false,)"
                              R"("capacity":1,"running":[],"queued":[]})"));
  const Value got = s.value("g1", "wyk.production.get", R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"line-1"})");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["phase"], "inspect_required");
  // Just the step that was running changes to interrupted; the first step keeps its finished
  // state.
  EXPECT_EQ(got["steps"].back()["state"], "interrupted");
  EXPECT_EQ(got["steps"].front()["state"], "succeeded");
  for (const auto* hidden : {"observedAt", "appliedFits", "snapshotSources"}) EXPECT_FALSE(got.contains(hidden)) << hidden;
  for (const auto& source : got["sources"]) EXPECT_FALSE(source.contains("assetPaths"));
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(got["revisions"].empty());
  for (const auto& revision : got["revisions"]) EXPECT_FALSE(revision.contains("state"));
  ASSERT_TRUE(got["fitChanges"].is_array());
  // The same length that saveFit demands of the digest sent back to it.
  EXPECT_EQ(got["fitChanges"][0]["changesDigest"].get<std::string>().size(), 64u);
  EXPECT_TRUE(got["usualDurations"].is_object());
  EXPECT_TRUE(got["progress"].is_null());
  // The last four keys follow the document's.
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  // Compares the final two keys in iteration order. "usualDurations" before "progress" is not
  // alphabetical, so the check needs a Value that keeps keys in the order they were parsed.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"usualDurations", "progress"}));
  // A review of the settled line is refused until it is reinspected.
  EXPECT_EQ(s.answer("p1", "wyk.production.plan",
                     R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"line-1","selection":{"avatarPrefab":"Assets/A.prefab","outfits":[]}})"),
            refusal(s.frames, "p1", "inspect_required", "Reinspect interrupted work before planning."));
  // On the same unsettled line a selection of the wrong type gets selection_invalid, so its shape
  // is checked before the phase. The test looks for the code alone, not the whole line.
  EXPECT_EQ(s.answer("p2", "wyk.production.plan",
                     R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"line-1","selection":[]})")
                .find(R"("code":"qor.wyk_production.selection_invalid")") != std::string::npos,
            true);
  // The path does name a PNG; it is refused for lying outside the previews folder.
  EXPECT_EQ(s.answer("v1", "wyk.production.previewImage",
                     R"(,"kind":"query","params":{"schemaVersion":"0.1","runId":"line-1","path":"Assets/a.png"})"),
            refusal(s.frames, "v1", "params_invalid", "A preview path names a PNG under .qor/previews."));
}

TEST(ProviderWykProduction, CapacityIsCheckedStoredAndReadAtStart) {
  Provider p;
  {
    // The inner block ends this session before the settings file is read and a second process
    // starts on the same directory.
    Session s(p);
    int n = 0;
    // 0 and 4 lie just outside the range. 2.0 equals an accepted number but is refused, so the
    // value must be written as a JSON integer; the last entry is a string.
    for (const auto* bad : {"0", "4", "-1", "2.5", "2.0", "\"2\""}) {
      const std::string id = "c" + std::to_string(++n);
      EXPECT_EQ(s.answer(id, "wyk.production.setCapacity",
                         std::string(R"(,"kind":"command","params":{"schemaVersion":"0.1","capacity":)") + bad + "}"),
                refusal(s.frames, id, "params_invalid", "Capacity must be 1, 2 or 3."))
          << bad;
    }
    EXPECT_EQ(s.answer("ok", "wyk.production.setCapacity", R"(,"kind":"command","params":{"schemaVersion":"0.1","capacity":3})"),
              s.frames.ok("ok", R"({"schemaVersion":"0.1","capacity":3})"));
  }
  std::ifstream in(p.production() / "settings.json");
  // Compared byte for byte: two spaces of indent and no newline at the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"capacity\": 3\n}");
  Session again(p);
  // The new process was never sent a capacity, so the 3 must come from the stored settings.
  EXPECT_EQ(again.value("l", "wyk.production.list", R"(,"kind":"query","params":{"schemaVersion":"0.1"})")["capacity"], 3);
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_test
