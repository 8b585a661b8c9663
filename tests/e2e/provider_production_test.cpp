// The production family through the real provider with the stand-in editor:
// which face answers, idempotent admission of the commands, inspection,
// planning and the document reads, plan confirmation with its risk gate, the
// material run's events and build record, and recovery.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>

#include "harness.h"
#include "support/digest.h"
#include "support/sqlite/sqlite.h"
#include "tests/support/standin_hold.h"
#include "wire_lines.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::e2e::provider_production_test {
namespace {

namespace fs = std::filesystem;
using wire_lines::Frames;
using wire_lines::masked_times;

// The parent folders are made first, so a test can drop a file into a folder the provider has not
// created yet, such as `.qor/standin`. The stream is a temporary that closes at the end of the
// statement, so the bytes are on disk before the next line runs. An existing file is replaced, and
// a failed open is not reported.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using Assets = std::vector<std::pair<std::string, std::string>>;  // pathname, content

// Everything a case touches lies below one temporary folder: packages, project, artifacts, the
// journal and the provider's data. Two sessions started on the same workspace therefore see the
// same journal and records, which is how a test restarts a killed provider.
struct Workspace {
  TempDir dir;
  // Read by options() when a Session is constructed, so it has to be set before that; changing it
  // later does not affect a running provider.
  bool production = true;
  fs::path root() const { return dir.path(); }
  fs::path source() const { return root() / "source"; }
  fs::path project() const { return root() / "work" / "Kitsune"; }
  fs::path artifacts() const { return root() / "artifacts"; }

  Workspace() {
    // A target project with the editor package's entry scripts installed.
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      write(project() / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    write(project() / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    fs::create_directories(project() / "Assets");
  }
  // A Unity package `name`.unitypackage of `assets` in the source folder.
  void package(const std::string& name, const Assets& assets) {
    // The staging tree is named after the package, so a second package in the same workspace does
    // not pick up the files of the first.
    const fs::path tree = root() / ("tree-" + name);
    int n = 0;
    for (const auto& [pathname, content] : assets) {
      // A Unity package is a gzipped tar with one folder per asset, holding a `pathname` file and
      // an `asset` file. For avatar() that gives g0/pathname with "Assets/Kitsune/body.fbx" and
      // g0/asset with "mesh", then g1 for the skin. The asset's path is file content here, not a
      // name on disk, so tests can use paths the file system would not take.
      const std::string guid = "g" + std::to_string(n++);
      write(tree / guid / "pathname", pathname);
      write(tree / guid / "asset", content);
    }
    // Made here and not in the constructor because a test may rename the source folder away
    // between packages; the next call then starts with an empty one.
    fs::create_directories(source());
    const fs::path file = source() / (name + ".unitypackage");
    // The paths are in single quotes for the shell, and -C makes the archive's entries relative to
    // the tree. A failed ASSERT leaves only this function: the calling test is marked failed but
    // goes on.
    ASSERT_EQ(std::system(("tar czf '" + file.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  }
  void avatar() { package("avatar", {{"Assets/Kitsune/body.fbx", "mesh"}, {"Assets/Kitsune/skin.png", "png"}}); }
  // The script below an `Editor` folder is what makes a plan need a risk decision in these tests;
  // the avatar package alone does not.
  void editor_tool() { package("tool", {{"Assets/Tool/Editor/Tool.cs", "class Tool {}"}, {"Assets/Tool/coat.prefab", "p"}}); }
  // The journal and the data folder are named explicitly, so nothing is written outside the
  // workspace.
  RunOptions options() const {
    RunOptions o{.args = {"--database", (root() / "journal" / "tasks.db").string()},
                 .env = {{"QOR_PROVIDER_DATA", (root() / "data").string()}}};
    // Without this variable the provider answers the production methods as unavailable. The path
    // is made absolute so that it does not depend on the working directory of the process that
    // uses it.
    if (production) o.env["QOR_UNITY_EDITOR"] = fs::absolute(bin_dir() / "unity-standin").string();
    return o;
  }
  // The paths are put into the JSON without escaping, which holds as long as the temporary
  // folder's name has no quote or backslash.
  std::string inspect_params() const {
    return R"({"sourceFolder":")" + source().string() + R"(","projectRoot":")" + project().string() +
           R"(","artifactOutputRoot":")" + artifacts().string() + R"(","projectId":"proj-1"})";
  }
};

// Returns the first string value under `key` anywhere in the line, at whatever depth, or an empty
// string when there is none. A refusal therefore gives an empty task or inspection id, which
// callers test for. Numbers, null and nested objects do not match, and escapes in the value are
// left as they are.
std::string member(const std::string& line, const std::string& key) {
  // The custom raw-string delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string. The key goes into the pattern
  // unescaped, so it must not hold regex characters.
  const std::regex re("\"" + key + R"re(":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// Builds the task snapshot exactly as the provider writes it, member order included, since the
// tests compare whole lines. `rest` goes in before the closing brace and must start with its own
// comma. No cancellation and a recovery disposition of "none" are fixed here, so an interrupted
// task has to be matched by pieces of its line instead.
std::string snapshot(const std::string& task, int revision, const std::string& correlation, const std::string& state,
                     const std::string& rest = "") {
  return R"({"contractVersion":"0.1","taskId":")" + task + R"(","revision":)" + std::to_string(revision) +
         R"(,"correlationId":")" + correlation + R"(","state":")" + state +
         R"(","cancellationRequested":false,"recoveryDisposition":"none","updatedAt":"T")" + rest + "}";
}

// One running provider with the request frames sent to it. `lines` is initialised from `run`, so
// `run` has to stay declared before it.
struct Session {
  Frames f;
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(const Workspace& w) : run("qor_wyk_provider", w.options()) {}
  // `members` is spliced into the request as it stands: empty, or starting with a comma. The id
  // also yields the request id and the correlation id, so "g1" comes back as "q-g1" and "c-g1".
  // Times are masked to "T", which lets whole answers be compared.
  std::string ask(const std::string& id, const std::string& method, const std::string& members) {
    return masked_times(lines.answer(id, f.request(id, method, members)));
  }
  // The order of arguments differs from Frames::failure, which takes the category before the key.
  // Here the category comes last because "validation" is the usual one.
  std::string failure(const std::string& id, const std::string& code, const std::string& key,
                      const std::string& category = "validation") const {
    return f.failure(id, code, category, key);
  }
  // The completion event of `task`, whose completion is its fourth revision.
  std::string completion(const std::string& task) {
    // A started run is answered at revision 3 as running, so the next revision is its end, failed
    // or succeeded. For the task prod-7f384e933eac the wait is for the frame
    // sqlite-prod-7f384e933eac-4. Callers must still look at the state in the line.
    return masked_times(lines.wait_for(R"("frameId":"sqlite-)" + task + R"(-4")"));
  }
  // Gives an empty id when the inspection is refused, so a test that needs the refusal itself has
  // to use ask().
  std::string inspect(const Workspace& w, const std::string& id, const std::string& command) {
    return member(ask(id, "production.startInspection", R"(,"commandId":")" + command + R"(","params":)" +
                                                            w.inspect_params()),
                  "inspectionId");
  }
  // The domain plan id, and the plan document's own id.
  std::pair<std::string, std::string> plan(const std::string& id, const std::string& command,
                                           const std::string& inspection,
                                           const std::string& mode = "direct_unity_package") {
    const std::string planned = ask(id, "production.requestPlan", R"(,"commandId":")" + command +
                                                                      R"(","params":{"inspectionId":")" + inspection +
                                                                      R"(","mode":")" + mode + R"("})");
    // The answer carries `planId` more than once: the first is the document's own id, the last the
    // domain id, hence the search from the end. With no `planId` at all, rfind gives npos and
    // substr throws, so this helper is only for requests that are expected to succeed; expected
    // refusals go through ask().
    return {member(planned.substr(planned.rfind("\"planId\"")), "planId"), member(planned, "planId")};
  }
  // The default revision of 4 is the one a freshly made plan reads back with. `extra` lands inside
  // params after the risk choice, so a test can pass an empty string to leave the revision out, or
  // add further members to change the parameters.
  std::string confirm(const std::string& id, const std::string& command, const std::string& plan,
                      const std::string& risk, const std::string& extra = R"(,"observedRevision":4)") {
    return ask(id, "production.confirmPlan", R"(,"commandId":")" + command + R"(","params":{"planId":")" + plan +
                                                 R"(","riskChoice":")" + risk + "\"" + extra + "}");
  }
};

TEST(ProviderProduction, TheFaceDecidesBeforeTheMethod) {
  {
    // The inner scope ends the provider without an editor before the second one starts in a
    // workspace of its own.
    Workspace w;
    w.production = false;
    Session s(w);
    // Spelled out in full, where the other tests build the failure with a helper, so that one
    // literal line pins the frame's layout and its flags.
    EXPECT_EQ(s.ask("g1", "production.getPlan", R"(,"params":{"planId":"plan-1"})"),
              R"({"frameVersion":"0.1","frameId":"g1","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-g1","ok":false,"error":{"contractVersion":"0.1","code":"qor.production.unavailable","category":"unavailable","messageKey":"errors.production.unavailable","recoverable":true,"retryable":false,"correlationId":"c-g1"}}})");
    // A method that does not exist gets the same answer as one that does. The missing editor is
    // thus reported before the method name is looked up.
    EXPECT_EQ(s.ask("n1", "production.nope", ""),
              s.f.failure("n1", "qor.production.unavailable", "unavailable", "errors.production.unavailable"));
  }
  Workspace w;
  Session s(w);
  // With an editor configured the same call reaches the method lookup, and only then is the name
  // reported as unknown.
  EXPECT_EQ(s.ask("n1", "production.nope", ""),
            s.failure("n1", "qor.provider.unknown_method", "errors.provider.unknownMethod"));
}

TEST(ProviderProduction, InspectionIsAdmittedOncePerCommand) {
  Workspace w;
  w.avatar();
  // A plain file, to be named as the source folder in one of the refusals below.
  write(w.root() / "a-file", "x");
  Session s(w);
  const std::string src = w.source().string(), proj = w.project().string(), art = w.artifacts().string();
  // The command id is left out of the lambda so that a row can omit it and show which check comes
  // first.
  auto params = [&](const std::string& source, const std::string& project, const std::string& artifacts) {
    return R"(,"params":{"sourceFolder":")" + source + R"(","projectRoot":")" + project +
           R"(","artifactOutputRoot":")" + artifacts + R"(","projectId":"proj-1"})";
  };
  struct Refusal {
    std::string members;
    std::string code;
    std::string key;
  };
  const std::string bad = "qor.production.invalid_params", bad_key = "errors.production.invalidParams";
  // The first two rows fix the order of the checks. Sound parameters without a command id give
  // invalid_command, but an empty source folder without a command id gives invalid_params, so the
  // parameters are checked first. The other rows are an empty path, a relative path, a ".."
  // segment, a "." segment, a missing source folder and a source that is a file.
  const std::vector<Refusal> refusals = {
      {params(src, proj, art), "qor.production.invalid_command", "errors.production.invalidCommand"},
      {params("", proj, art), bad, bad_key},
      {R"(,"commandId":"abc")" + params("", proj, art), bad, bad_key},
      {R"(,"commandId":"abc")" + params("source", proj, art), bad, bad_key},
      {R"(,"commandId":"abc")" + params(src, proj + "/../Other", art), bad, bad_key},
      {R"(,"commandId":"abc")" + params(src, proj, art + "/./x"), bad, bad_key},
      {R"(,"commandId":"abc")" + params(src + "/missing", proj, art), bad, bad_key},
      {R"(,"commandId":"abc")" + params((w.root() / "a-file").string(), proj, art), bad, bad_key},
  };
  int n = 0;
  for (const auto& r : refusals) {
    const std::string id = "r" + std::to_string(n++);
    // Most of these refusals use the command id "abc", which the request after the loop then uses
    // successfully with other parameters. So a refused request must not claim its command id; if
    // it did, that request would end in a conflict.
    EXPECT_EQ(s.ask(id, "production.startInspection", r.members), s.failure(id, r.code, r.key)) << r.members;
  }
  // The project folder need not exist yet.
  const std::string first =
      s.ask("i1", "production.startInspection", R"(,"commandId":"abc")" + params(src, proj + "-new", art));
  const std::string inspection = member(first, "inspectionId");
  ASSERT_TRUE(std::regex_match(inspection, std::regex("insp-[0-9a-f]{16}"))) << first;
  // The task id is "prod-" and the first 12 hex digits of the SHA-256 of the command id, so "abc"
  // gives prod-ba7816bf8f01. The answer already shows revision 4 and succeeded: an inspection ends
  // before it is answered, unlike a material run. The inspection id stands both in the task's
  // result and beside the task; the repeat below has it only in the result and keeps the first
  // correlation id, c-i1.
  EXPECT_EQ(first, s.f.ok("i1", R"({"contractVersion":"0.1","task":)" +
                                    snapshot("prod-ba7816bf8f01", 4, "c-i1", "succeeded",
                                             R"(,"result":{"inspectionId":")" + inspection + "\"}") +
                                    R"(,"inspectionId":")" + inspection + "\"}"));
  // A repeat answers the earlier task and inspects nothing.
  EXPECT_EQ(s.ask("i2", "production.startInspection", R"(,"commandId":"abc")" + params(src, proj + "-new", art)),
            s.f.ok("i2", R"({"contractVersion":"0.1","task":)" +
                             snapshot("prod-ba7816bf8f01", 4, "c-i1", "succeeded",
                                      R"(,"result":{"inspectionId":")" + inspection + "\"}") +
                             "}"));
  // Only the project folder differs from the admitted request, and that is enough for a conflict:
  // a command id stands for one exact set of parameters. The frame helper is called directly
  // because the category is not "validation".
  EXPECT_EQ(s.ask("i3", "production.startInspection", R"(,"commandId":"abc")" + params(src, proj, art)),
            s.f.failure("i3", "qor.command.id_conflict", "conflict", "errors.provider.persistence"));
  // The same command id under another method: the task id is taken.
  EXPECT_EQ(s.ask("p1", "production.requestPlan",
                  R"(,"commandId":"abc","params":{"inspectionId":")" + inspection + R"(","mode":"local_reusable_vpm"})"),
            s.f.failure("p1", "qor.provider.persistence_failed", "internal", "errors.provider.persistence"));
  // Another command gets another inspection id, however fast it comes.
  EXPECT_NE(s.inspect(w, "i4", "second"), inspection);
}

// Inspection refuses every package the staging import would refuse (by the
// one pathname rule, and by the expansion bound): the inspection stage
// fails, no inspection exists to plan from, and nothing of the project is
// touched.
TEST(ProviderProduction, InspectionRefusesWhatExtractionWouldRefuse) {
  Workspace w;
  Session s(w);
  // The literals need care. The NUL path is given its length of 13, since a plain C string would
  // stop at "Assets/a". The byte-order mark is a literal of its own because "A" is a hex digit and
  // would be read as part of the last escape. The last row holds one byte more than 64 MiB of
  // zeros, which gzip packs into a small archive, so only its expanded size is large.
  const struct {
    const char* what;
    Assets assets;
    bool refused;
  } rows[] = {
      {"plain", {{"Assets/A.txt", "a"}}, false},
      {"dot segments", {{"Assets/./B.txt", "b"}}, false},
      {"NUL", {{std::string("Assets/a\0b.cs", 13), "c"}}, true},
      {"TAB inside", {{"Assets/a\tb.cs", "c"}}, true},
      {"Packages behind a dot", {{"./Packages/y.cs", "c"}}, true},
      {"5,000-byte path", {{"Assets/" + std::string(5000, 'a'), "c"}}, true},
      {"byte-order mark", {{"\xEF\xBB\xBF" "Assets/A.txt", "a"}}, true},
      {"a bomb", {{"Assets/big.bin", std::string((std::size_t{64} << 20) + 1, '\0')}}, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "p" + std::to_string(n);
    // package() writes into the shared source folder.
    w.package(name, row.assets);
    const fs::path source = w.root() / ("source-" + name);
    // Moving the folder aside leaves each row with its one package. Otherwise the first refused
    // package would still be there for later rows and decide their results too.
    fs::rename(w.source(), source);
    const std::string id = "i" + std::to_string(n++);
    const std::string answer = s.ask(id, "production.startInspection",
                                     R"(,"commandId":")" + name + R"(","params":{"sourceFolder":")" + source.string() +
                                         R"(","projectRoot":")" + w.project().string() + R"(","artifactOutputRoot":")" +
                                         w.artifacts().string() + R"(","projectId":"proj-1"})");
    // The whole answer is compared for a refusal, so the category external_failure is checked as
    // well: the stage failed on its input, while the request's own parameters were valid.
    if (row.refused) {
      EXPECT_EQ(answer, s.failure(id, "qor.production.stage_failed", "errors.production.stageFailed", "external_failure"));
    } else {
      EXPECT_FALSE(member(answer, "inspectionId").empty()) << answer;
    }
  }
  // Checked after all rows, so it covers the accepted inspections too: inspecting does not create
  // the provider's folder in the project.
  EXPECT_FALSE(fs::exists(w.project() / ".qor"));
}

TEST(ProviderProduction, PlanReadBackConfirmedAndBuilt) {
  Workspace w;
  w.avatar();
  Session s(w);
  const std::string inspection = s.inspect(w, "i1", "insp-1");
  // The mode is matched with its case. The refused request carries the command id "plan-1", which
  // the next one uses again with success, so the refusal left no claim on it.
  EXPECT_EQ(s.ask("p0", "production.requestPlan",
                  R"(,"commandId":"plan-1","params":{"inspectionId":")" + inspection + R"(","mode":"DIRECT_UNITY_PACKAGE"})"),
            s.failure("p0", "qor.production.invalid_params", "errors.production.invalidParams"));
  // Two ids name one plan: the domain id ("plan-" and 16 hex digits) and the id of the document
  // (starting "material-"). Confirmation below takes the domain id, while events, build records
  // and snapshots are named after the document.
  const auto [plan, material_plan] = s.plan("p1", "plan-1", inspection);
  ASSERT_TRUE(std::regex_match(plan, std::regex("plan-[0-9a-f]{16}"))) << plan;
  ASSERT_TRUE(material_plan.starts_with("material-")) << material_plan;

  // Either id reads the same plan document; the inspection reads back too.
  const std::string by_domain = s.ask("g1", "production.getPlan", R"(,"params":{"planId":")" + plan + "\"}");
  const std::string by_plan = s.ask("g2", "production.getPlan", R"(,"params":{"planId":")" + material_plan + "\"}");
  EXPECT_NE(by_domain.find(R"("ok":true,"value":{"contractVersion":"0.1","taskId":"prod-)"), std::string::npos);
  EXPECT_NE(by_domain.find(R"("state":"succeeded","plan":{"planId":")" + material_plan +
                           R"(","revision":4,"inspectionId":")" + inspection + R"(","mode":"direct_unity_package")"),
            std::string::npos)
      << by_domain;
  // Compared from "value" on, because the frame ids g1 and g2 differ in what comes before it.
  EXPECT_EQ(by_domain.substr(by_domain.find("\"value\"")), by_plan.substr(by_plan.find("\"value\"")));
  const std::string read = s.ask("g3", "production.getInspection", R"(,"params":{"inspectionId":")" + inspection + "\"}");
  EXPECT_NE(read.find(R"("state":"succeeded","inspection":{"inspectionId":")" + inspection +
                      R"(","inspectedAt":"T","displayName":"source")"),
            std::string::npos)
      << read;
  // An inspection id that exists is still not found as a plan, so the lookup does not mix the two
  // kinds of record.
  EXPECT_EQ(s.ask("g4", "production.getPlan", R"(,"params":{"planId":")" + inspection + "\"}"),
            s.failure("g4", "qor.production.record_not_found", "errors.production.recordNotFound"));

  // Confirmation: the checks in their order, then one run.
  EXPECT_EQ(s.confirm("c1", "go-1", "plan-ffffffffffffffff", "maybe"),
            s.failure("c1", "qor.production.record_not_found", "errors.production.recordNotFound"));
  // The request before this one had both an unknown plan and an invalid risk word and was answered
  // record_not_found, so the plan is looked up before the word is judged. Here the observed
  // revision is missing, and that counts as a mismatch, not as revision 0 or "any".
  EXPECT_EQ(s.confirm("c2", "go-1", plan, "continue", ""),
            s.failure("c2", "qor.production.plan_mismatch", "errors.production.planMismatch"));
  EXPECT_EQ(s.confirm("c3", "go-1", plan, "maybe"),
            s.failure("c3", "qor.production.invalid_params", "errors.production.invalidParams"));
  // Everything but the command id is valid here, so the refusal can only come from its absence.
  EXPECT_EQ(s.ask("c4", "production.confirmPlan",
                  R"(,"params":{"planId":")" + plan + R"(","riskChoice":"continue","observedRevision":4})"),
            s.failure("c4", "qor.production.invalid_command", "errors.production.invalidCommand"));
  const std::string task = "prod-7f384e933eac";  // the task of command "go-1"
  // The command id "go-1" was used in the refusals c1 to c3 and is still free, so this is its
  // first admission.
  const std::string started = s.confirm("c5", "go-1", plan, "continue");
  // The answer arrives while the run is still going, at revision 3; the result comes later as an
  // event.
  EXPECT_EQ(started, s.f.ok("c5", R"({"contractVersion":"0.1","task":)" + snapshot(task, 3, "c-c5", "running") + "}"));
  const std::string again = s.confirm("c6", "go-1", plan, "continue");
  // Only the task id is compared. By the time of the repeat the run may be running or finished, so
  // its state and revision are not fixed.
  EXPECT_NE(again.find(R"("taskId":")" + task + "\""), std::string::npos) << again;
  // One added member makes the parameters differ from the admitted ones, and the same command id
  // then conflicts.
  EXPECT_EQ(s.confirm("c7", "go-1", plan, "continue", R"(,"observedRevision":4,"rememberForSession":true)"),
            s.f.failure("c7", "qor.command.id_conflict", "conflict", "errors.provider.persistence"));

  // The document's id already starts with "material-", so the record's id has that prefix twice.
  const std::string record = "material-" + material_plan;
  // The event has the correlation id of c5, the request that admitted the run, although c6 and c7
  // came after it. That the run is "not replayed" shows the repeat did not stand in for the
  // execution.
  EXPECT_EQ(s.completion(task),
            wire_lines::event_line(task, 4, "T", "c-c5", "task.completed", "succeeded",
                                   R"({"planId":")" + material_plan +
                                       R"(","status":"succeeded","errorCode":null,"rollback":"not_needed","buildRecordId":")" +
                                       record + R"(","replayed":false})"));
  EXPECT_TRUE(fs::exists(w.project() / "Assets" / "Kitsune" / "body.fbx"));
  EXPECT_EQ(s.ask("b1", "production.getBuildRecord", R"(,"params":{"buildRecordId":")" + record + "\"}"),
            s.f.ok("b1", R"({"contractVersion":"0.1","buildRecord":{"recordId":")" + record +
                             R"(","taskId":"c-c5","planId":")" + material_plan +
                             R"(","mode":"direct_unity_package","status":"succeeded","stages":["inspect","snapshot","execute","validate","completed"],)"
                             R"("evidenceSummary":{"snapshot":{"attempted":true,"succeeded":true},"bridge":{"jobsRun":3,"allSucceeded":true,"lastOperation":"ValidateAssetPaths"},)"
                             R"("localVpm":{"attempted":false,"published":null,"packageId":null},"validation":{"status":"passed"}},)"
                             R"("restoreAttempted":false,"restoreSucceeded":null,"startedAt":"T","finishedAt":"T"}})"));
  // An id with a path in it is answered just like an unknown one, although "../" is followed by
  // the id of a record that exists. The id must not be usable to walk through the file system.
  for (const std::string& bad : std::vector<std::string>{"../" + record, "material-none"}) {
    EXPECT_EQ(s.ask("b2", "production.getBuildRecord", R"(,"params":{"buildRecordId":")" + bad + "\"}"),
              s.failure("b2", "qor.production.record_not_found", "errors.production.recordNotFound"));
  }
}

// The production face's VPM backend keeps its home below the data folder, a
// tree of ours: a link put at `vpm-env`, or at its settings file, is never
// followed. A run in the local reusable VPM mode fails there, and the user's
// settings file the link leads to keeps its bytes; with no link the same run
// succeeds and its package is registered in the home of ours.
TEST(ProviderProduction, ALinkAtTheVpmHomeIsNeverWrittenThrough) {
  struct Case {
    std::string name;
    std::string link;    // below the data folder, made a link to the user's `target`; none when empty
    std::string target;
  };
  // The link is tried at both levels, since a check of the folder alone would miss a settings file
  // that is itself a link inside a real folder.
  const std::vector<Case> cases = {
      {"a home of ours", "", ""},
      {"linked home", "vpm-env", "users-home"},
      {"linked settings", "vpm-env/settings.json", "users-home/settings.json"},
  };
  // The spacing is uneven on purpose of the comparison below: it is by bytes, so a rewrite with
  // the same settings in another layout would show.
  const std::string users = R"({ "userRepos": [], "hideOfficialRepo" : true, "hideCuratedRepo":true })";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.avatar();
    write(w.root() / "users-home" / "settings.json", users);
    write(w.project() / "Packages" / "manifest.json", R"({"dependencies":{}})");
    if (c.link.empty()) {
      // The home of ours, offline as the user's is: no repository of the package service listed.
      write(w.root() / "data" / "vpm-env" / "settings.json", users);
    } else {
      // Only the parent is created, because the link itself has to take the last name. For
      // "vpm-env" that is the data folder, for "vpm-env/settings.json" a real vpm-env folder. All
      // this happens before the provider starts, so it finds the link already in place.
      fs::create_directories((w.root() / "data" / c.link).parent_path());
      fs::create_symlink(w.root() / c.target, w.root() / "data" / c.link);
    }
    Session s(w);
    const auto [plan, material_plan] = s.plan("p1", "plan", s.inspect(w, "i1", "insp"), "local_reusable_vpm");
    ASSERT_FALSE(plan.empty());
    const std::string started = s.confirm("c1", "go", plan, "continue");
    const std::string task = member(started, "taskId");
    ASSERT_FALSE(task.empty()) << started;
    const std::string done = s.completion(task);
    if (c.link.empty()) {
      EXPECT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
      // The registration shows as a `userPackageFolders` member that was not in the settings
      // written above.
      EXPECT_NE(test_support::read_file(w.root() / "data" / "vpm-env" / "settings.json").find("userPackageFolders"),
                std::string::npos);
      // The package must also have reached the project, not just the settings.
      EXPECT_TRUE(fs::is_regular_file(w.project() / "Packages" / "vpm-manifest.json"));
    } else {
      EXPECT_NE(done.find(R"("state":"failed")"), std::string::npos) << done;
      // The code pins where the run failed, at the registration. A failure in some earlier step
      // would leave the user's file unchanged as well and prove nothing about the link.
      EXPECT_NE(done.find("qor.vpm.local_package_register_failed"), std::string::npos) << done;
    }
    EXPECT_EQ(test_support::read_file(w.root() / "users-home" / "settings.json"), users);
    // Exactly one entry means that nothing was created beside the settings file either, such as a
    // temporary or lock file. This and the byte comparison also run for the case without a link.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.root() / "users-home"), fs::directory_iterator()), 1);
  }
}

TEST(ProviderProduction, RiskyPlansRunOnlyOnAnAffirmativeChoice) {
  struct Case {
    bool risky;
    std::string word;
    bool starts;
  };
  // With risky content only the two affirmative words start a run. Without it there is nothing to
  // decide, so even "cancel" and "not_required" start one.
  const std::vector<Case> cases = {
      {true, "snapshot_and_continue", true}, {true, "continue", true}, {true, "cancel", false},
      {true, "not_required", false},         {false, "snapshot_and_continue", true}, {false, "continue", true},
      {false, "cancel", true},               {false, "not_required", true},
  };
  // Each half of the table runs in one workspace on one plan, which is confirmed again and again
  // under new command ids. In the harmless half the same plan therefore runs four times.
  for (const bool risky : {true, false}) {
    Workspace w;
    w.avatar();
    if (risky) w.editor_tool();
    Session s(w);
    const auto [plan, material_plan] = s.plan("p1", "plan", s.inspect(w, "i1", "insp"));
    // Counts only the rows used, so the ids run from c0 to c3 in both workspaces.
    int n = 0;
    for (const auto& c : cases) {
      if (c.risky != risky) continue;
      const std::string id = "c" + std::to_string(n++);
      const std::string answer = s.confirm(id, "go-" + id, plan, c.word);
      const std::string task = member(answer, "taskId");
      if (!c.starts) {
        EXPECT_EQ(answer, s.failure(id, "qor.production.invalid_params", "errors.production.invalidParams")) << c.word;
        // The refusal names no task, so the id it would have had is worked out from the command
        // id: "prod-" and 12 hex digits of its SHA-256. That this task is not found shows the
        // refusal wrote nothing to the journal.
        const std::string never = "prod-" + support::sha256_hex("go-" + id).substr(0, 12);
        EXPECT_NE(s.ask("t" + id, "task.get", R"(,"params":{"taskId":")" + never + "\"}").find("qor.task.not_found"),
                  std::string::npos);
        continue;
      }
      ASSERT_EQ(answer, s.f.ok(id, R"({"contractVersion":"0.1","task":)" + snapshot(task, 3, "c-" + id, "running") + "}"))
          << risky << " " << c.word;
      // Waiting for the end here also keeps the runs apart, as the next row starts another one in
      // the same project.
      EXPECT_NE(s.completion(task).find(R"("kind":"task.completed","state":"succeeded")"), std::string::npos)
          << risky << " " << c.word;
    }
    // The script is expected only where its package was put in the source folder. In the risky
    // workspace its presence shows that the affirmative runs really imported the editor code.
    EXPECT_EQ(fs::exists(w.project() / "Assets" / "Tool" / "Editor" / "Tool.cs"), risky);
  }
}

TEST(ProviderProduction, RecoveryRollsAFailedRunBack) {
  Workspace w;
  w.avatar();
  Session s(w);
  const auto [plan, material_plan] = s.plan("p1", "plan", s.inspect(w, "i1", "insp"));
  // The editor refuses the validation: the run fails and restores its snapshot.
  write(w.project() / ".qor" / "standin" / (material_plan + "-validate.json"), R"({"result": {"status": "failed"}})");
  const std::string failed_task = member(s.confirm("c1", "go", plan, "continue"), "taskId");
  const std::string failed = s.completion(failed_task);
  ASSERT_NE(failed.find(R"("state":"failed")"), std::string::npos) << failed;

  auto recover = [&](const std::string& id, const std::string& command, const std::string& decision,
                     const std::string& decision_id, const std::string& task) {
    return s.ask(id, "production.recover", R"(,"commandId":")" + command + R"(","params":{"decision":")" + decision +
                                               R"(","decisionId":")" + decision_id + R"(","taskId":")" + task + "\"}");
  };
  // The decision word is matched with its case, like the plan mode. The four refusals r1 to r4 all
  // carry the command id "back", which r5 then uses successfully.
  EXPECT_EQ(recover("r1", "back", "Continue", "d1", failed_task),
            s.failure("r1", "qor.production.invalid_params", "errors.production.invalidParams"));
  // Three spaces count as no decision id, so presence alone is not enough.
  EXPECT_EQ(recover("r2", "back", "rollback", "   ", failed_task),
            s.failure("r2", "qor.production.decision_id_required", "errors.production.decisionIdRequired"));
  // The plan's own task serves as a task that exists but succeeded, which tells "not recoverable"
  // apart from "not found" in the next request.
  const std::string plan_task = member(s.ask("g1", "production.getPlan", R"(,"params":{"planId":")" + plan + "\"}"), "taskId");
  EXPECT_EQ(recover("r3", "back", "rollback", "d1", plan_task),
            s.failure("r3", "qor.production.not_recoverable", "errors.production.notRecoverable"));
  EXPECT_EQ(recover("r4", "back", "rollback", "d1", "prod-000000000000"),
            s.failure("r4", "qor.task.not_found", "errors.task.notFound"));

  const std::string started = recover("r5", "back", "rollback", "d1", failed_task);
  const std::string task = member(started, "taskId");
  ASSERT_EQ(started, s.f.ok("r5", R"({"contractVersion":"0.1","task":)" + snapshot(task, 3, "c-r5", "running") + "}"));
  const std::string done = s.completion(task);
  // The snapshot is named after the plan document, so the test can work out its id and later its
  // folder.
  const std::string snapshot_id = "material-" + material_plan + "-recovery";
  // The end of the recovery's record id is not predictable here, so only its start is matched and
  // the full id is then taken from the event. It differs from the record id of the failed run, so
  // both records can exist.
  EXPECT_NE(done.find(R"("kind":"task.completed","state":"succeeded","payload":{"recovered":"rollback","restored":true,"snapshotId":")" +
                      snapshot_id + R"(","buildRecordId":"material-)" + material_plan + "-recover-"),
            std::string::npos)
      << done;
  const std::string record = member(done, "buildRecordId");
  const std::string read = s.ask("b1", "production.getBuildRecord", R"(,"params":{"buildRecordId":")" + record + "\"}");
  EXPECT_NE(read.find(R"("taskId":")" + task + R"(","planId":")" + material_plan +
                      R"(","mode":"direct_unity_package","status":"recovered")"),
            std::string::npos)
      << read;
  // The folder itself must be gone, not just its files, since the project had none before the run.
  EXPECT_FALSE(fs::exists(w.project() / "Assets" / "Kitsune"));

  // A succeeded run is not recoverable; a snapshot that has gone starts nothing.
  EXPECT_EQ(recover("r6", "again", "rollback", "d2", task),
            s.failure("r6", "qor.production.not_recoverable", "errors.production.notRecoverable"));
  // Deleting the folder leaves the failed task as it was; only what it could go back to has
  // disappeared. The refusal below therefore has to come from looking for the snapshot, not from
  // the task's state.
  fs::remove_all(w.project() / ".qor" / "snapshots" / snapshot_id);
  EXPECT_EQ(recover("r7", "again", "rollback", "d2", failed_task),
            s.failure("r7", "qor.production.not_recoverable", "errors.production.notRecoverable"));
}

TEST(ProviderProduction, AProjectChangedSinceItsPlanIsNotTouchedUntilContinued) {
  Workspace w;
  w.avatar();
  Session s(w);
  const auto [plan, material_plan] = s.plan("p1", "plan", s.inspect(w, "i1", "insp"));
  // The project is changed after planning and before the confirmation. The confirmation is still
  // admitted and gives a task; the difference is found by the run.
  write(w.project() / "Assets" / "added.txt", "changed after the review");
  const std::string failed_task = member(s.confirm("c1", "go", plan, "continue"), "taskId");
  const std::string failed = s.completion(failed_task);
  EXPECT_NE(failed.find(R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.project_drift")"),
            std::string::npos)
      << failed;
  // The run stopped before importing anything, so there is nothing to undo.
  EXPECT_FALSE(fs::exists(w.project() / "Assets" / "Kitsune"));

  // Put back as reviewed, the plan runs again on "continue".
  fs::remove(w.project() / "Assets" / "added.txt");
  // No plan is named: it is found through the failed task. The observed revision 4 is the one at
  // which that task ended.
  const std::string again = s.ask("r1", "production.recover",
                                  R"(,"commandId":"on","params":{"decision":"continue","decisionId":"d1","taskId":")" +
                                      failed_task + R"(","observedRevision":4})");
  const std::string task = member(again, "taskId");
  ASSERT_EQ(again, s.f.ok("r1", R"({"contractVersion":"0.1","task":)" + snapshot(task, 3, "c-r1", "running") + "}"));
  const std::string done = s.completion(task);
  // A "continue" ends with the payload of a plan's execution, with `planId` and `status`, where a
  // rollback reports `recovered` and `restored`.
  EXPECT_NE(done.find(R"("state":"succeeded","payload":{"planId":")" + material_plan + R"(","status":"succeeded")"),
            std::string::npos)
      << done;
  EXPECT_TRUE(fs::exists(w.project() / "Assets" / "Kitsune" / "body.fbx"));
}

// Every file and folder of the project with its bytes, but the provider's
// own .qor/ and the editor's own Temp/ (its lock file) and Library/ (its
// cache), which no snapshot holds.
std::map<std::string, std::string> project_tree(const fs::path& project) {
  std::map<std::string, std::string> tree;
  // The iterator is written out because the loop needs its depth and has to stop it from entering
  // a folder, which a range-based loop does not offer.
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), project).string();
    // Only entries at the top are left out; a folder called Temp somewhere below Assets is still
    // compared.
    if (it.depth() == 0 && (relative == ".qor" || relative == "Temp" || relative == "Library")) {
      it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_directory() follows them, and a link to a folder would
    // otherwise pass for a real one.
    if (it->is_symlink()) tree[relative] = "<link>";
    else if (it->is_directory()) tree[relative] = "<folder>";
    else tree[relative] = test_support::read_file(it->path());
  }
  return tree;
}

// A provider killed in a material run, at each point from before the run's
// marker to after its build record, settles the run at its next start: the
// task has failed as interrupted, and a rollback is admitted exactly when the
// run had a snapshot to go back to, which puts the project back as it was
// before the run with nothing of it left in .qor/imports. Each kill falls at
// its point because something the test controls holds the run there: the
// stand-in editor (in the guard's inspection of a continued run, before the
// marker; in the run's first look at the project, once the snapshot is
// taken; in the package's import, once extracted; in the validation, once
// imported), or the task journal, locked, so that the run writes its record
// and cannot end. A snapshot cut off before its manifest cannot be held; the
// provider's settling of one is proved beside it, in process.
TEST(ProviderProduction, AProviderKilledInARunLeavesItSettledAtTheNextStart) {
  enum class Point { before_marker, snapshotted, extracted, imported, recorded };
  struct Case {
    std::string name;
    Point point;
    std::string held;  // the editor command the run is held in, after the plan id
  };
  // The last two cases are held in the same editor command. "The package imported" is killed
  // there, while "the record written" is released once the journal is locked, so that the run goes
  // on to its record.
  const std::vector<Case> cases = {
      {"before the marker", Point::before_marker, ""},
      {"the snapshot taken", Point::snapshotted, "-inspect"},
      {"the package extracted", Point::extracted, "-import-1"},
      {"the package imported", Point::imported, "-validate"},
      {"the record written", Point::recorded, "-validate"},
  };
  for (const auto& [name, point, held] : cases) {
    SCOPED_TRACE(name);
    Workspace w;
    w.avatar();
    write(w.project() / "Assets" / "mine.txt", "the user's own file");
    const fs::path standin = w.project() / ".qor" / "standin";
    const fs::path records = w.root() / "data" / "records";
    const test_support::StandinHold hold(w.root() / "held");
    // Declared outside the block because the provider started after the kill is questioned about
    // the same task, plan and project state.
    std::string task, material_plan;
    std::map<std::string, std::string> before;
    {
      Session s(w);
      std::string plan;
      // std::tie assigns to the variables that outlive the block; a structured binding would
      // declare new ones that end with it.
      std::tie(plan, material_plan) = s.plan("p1", "plan", s.inspect(w, "i1", "insp"));
      if (point == Point::before_marker) {
        // A run the editor failed, then its continuation, held in the
        // editor's inspection that its guard asks for.
        const fs::path refusal = standin / (material_plan + "-validate.json");
        write(refusal, R"({"result": {"status": "failed"}})");
        const std::string failed = member(s.confirm("c1", "go", plan, "continue"), "taskId");
        // The end of the first run is awaited before its refusal file is removed. Removed earlier,
        // the validation could pass and leave nothing to continue.
        ASSERT_NE(s.completion(failed).find(R"("state":"failed")"), std::string::npos);
        fs::remove(refusal);
        // Taken after the failed run restored its snapshot, so it is the state the continuation
        // starts from.
        before = project_tree(w.project());
        // Written only now that the first run has ended, so that the hold catches the continuation
        // and not that run.
        write(standin / "scenario.json", R"({"holds": [)" + hold.entry("start") + "]}");
        task = member(s.ask("r0", "production.recover",
                            R"(,"commandId":"on","params":{"decision":"continue","decisionId":"d0","taskId":")" +
                                failed + "\"}"),
                      "taskId");
      } else {
        // The hold and the failed result share one file. Where the provider is killed during the
        // hold, the result plays no part. In the "record written" case it makes the released
        // validation fail, so the run restores its snapshot and writes a record that says so.
        write(standin / (material_plan + held + ".json"),
              R"({"holds": [)" + hold.entry("start") + R"(], "result": {"status": "failed"}})");
        before = project_tree(w.project());
        task = member(s.confirm("c1", "go", plan, "continue"), "taskId");
      }
      ASSERT_FALSE(task.empty());
      // Nothing below may run before the editor has reported the hold. Until then the run could be
      // at any earlier point, and the kill would not fall where the case says.
      ASSERT_NE(hold.wait_reached(), 0) << "the run never reached the editor";
      std::optional<support::sqlite::Database> journal;
      if (point == Point::recorded) {
        auto journal_folder = support::BeneathDir::open_root(support::RootName::named(w.root() / "journal"));
        ASSERT_TRUE(journal_folder);
        // Opened without creating, so that a wrong path fails here and does not lock a new, empty
        // database that the provider never uses.
        auto opened = support::sqlite::Database::open(*journal_folder, "tasks.db", {.create = false});
        ASSERT_TRUE(opened);
        journal = std::move(*opened);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, and other connections can then not
        // write to the journal. It has to come before the release: otherwise the run might record
        // its end first, and the task would not be found interrupted.
        ASSERT_TRUE(journal->exec("BEGIN IMMEDIATE"));
        hold.release();
        // The record is a file outside the journal, so it can appear while the lock is held. Its
        // appearance is the sign that the run has come as far as this case needs.
        ASSERT_TRUE(eventually([&] { return fs::exists(records / ("material-" + material_plan + ".json")); },
                               std::chrono::seconds(120)));
      }
      // What the kill finds.
      const fs::path marker = records / "in-flight" / (task + ".json");
      EXPECT_EQ(fs::exists(marker), point != Point::before_marker);
      // The continued run would be the plan's second attempt.
      const std::string attempt = point == Point::before_marker ? "-attempt2" : "";
      // The manifest marks a complete snapshot, so this tells whether a rollback should be
      // possible later. For the continued run the name has "-attempt2" in it, which is the
      // snapshot that run has not yet taken.
      EXPECT_EQ(fs::exists(w.project() / ".qor" / "snapshots" / ("material-" + material_plan + attempt + "-recovery") /
                           "manifest.json"),
                point != Point::before_marker);
      const fs::path imports = w.project() / ".qor" / "imports";
      // Extracted files lie here only between the extraction and the import. At "imported" they
      // are already cleared away, and at "recorded" the run has restored the project as well.
      EXPECT_EQ(fs::exists(imports) && !fs::is_empty(imports), point == Point::extracted);
      // At "recorded" the asset is gone again because the failed validation made the run restore
      // its snapshot, so "imported" is the one point that leaves it in the project.
      EXPECT_EQ(fs::exists(w.project() / "Assets" / "Kitsune" / "body.fbx"), point == Point::imported);
      // SIGKILL cannot be caught, so the provider gets no chance to tidy up or to write a last
      // state.
      ASSERT_EQ(::kill(s.run.pid(), SIGKILL), 0);
      // The process must be gone before its successor opens the same journal and data folder.
      s.run.wait();
      // Killing the provider does not end the editors it started; one left running could still
      // change the project while the next provider settles the run.
      kill_standin_runs(w.project());
      if (journal) {
        // The lock is given up only after the kill. Sooner, the run could have ended normally; not
        // at all, and the next provider could not write to the journal to settle the task.
        EXPECT_TRUE(journal->exec("ROLLBACK"));
      }
    }

    Session s(w);
    const std::string got = s.ask("t1", "task.get", R"(,"params":{"taskId":")" + task + "\"}");
    // Matched by hand because snapshot() fixes the recovery disposition as "none", while an
    // interrupted task asks for an inspection.
    EXPECT_NE(got.find(R"("state":"failed","cancellationRequested":false,"recoveryDisposition":"inspect_required")"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(R"("code":"qor.task.interrupted")"), std::string::npos) << got;
    // The marker is used up by the settling.
    EXPECT_FALSE(fs::exists(records / "in-flight" / (task + ".json")));
    const std::string back =
        R"(,"commandId":"back","params":{"decision":"rollback","decisionId":"d1","taskId":")" + task + "\"}";
    if (point == Point::before_marker) {
      // With no marker there was no record to rebuild, so the failed task has no result. The
      // rollback is refused, and the project has to be as it was already, since the run had not
      // touched it.
      EXPECT_EQ(got.find(R"("result")"), std::string::npos) << got;
      EXPECT_EQ(s.ask("r1", "production.recover", back),
                s.failure("r1", "qor.production.not_recoverable", "errors.production.notRecoverable"));
      EXPECT_EQ(project_tree(w.project()), before);
      continue;
    }
    // The run's own record, when it wrote one, is the one kept; else the
    // record its marker left, of a run that restored nothing.
    const std::string record = s.ask("b1", "production.getBuildRecord",
                                     R"(,"params":{"buildRecordId":"material-)" + material_plan + "\"}");
    EXPECT_NE(record.find(R"("status":"failed")"), std::string::npos) << record;
    // Only in the last case did the run get to restore before it was killed, and its own record
    // says true and true. If the settling replaced that record with one built from the marker, it
    // would say false and null.
    EXPECT_NE(record.find(point == Point::recorded ? R"("restoreAttempted":true,"restoreSucceeded":true)"
                                                   : R"("restoreAttempted":false,"restoreSucceeded":null)"),
              std::string::npos)
        << record;
    const std::string started = s.ask("r1", "production.recover", back);
    const std::string recovery = member(started, "taskId");
    ASSERT_EQ(started, s.f.ok("r1", R"({"contractVersion":"0.1","task":)" + snapshot(recovery, 3, "c-r1", "running") + "}"));
    const std::string done = s.completion(recovery);
    EXPECT_NE(done.find(R"("state":"succeeded","payload":{"recovered":"rollback","restored":true)"), std::string::npos)
        << done;
    // This holds for "recorded" too, where the project was already restored and the rollback goes
    // over it a second time.
    EXPECT_EQ(project_tree(w.project()), before);
    // The names are gathered into a list, not just counted, so a failing comparison prints what
    // was left behind.
    std::vector<std::string> left;
    if (fs::exists(w.project() / ".qor" / "imports"))
      for (const auto& entry : fs::directory_iterator(w.project() / ".qor" / "imports"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Every entry of the project, .qor/ included, with the bytes of its files.
std::map<std::string, std::string> whole_tree(const fs::path& project) {
  // Unlike project_tree this leaves out nothing, so a snapshot, a staged import or an editor log
  // written by a refused request shows as a difference.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    tree[fs::relative(entry.path(), project).string()] =
        entry.is_regular_file() ? test_support::read_file(entry.path()) : "<folder>";
  }
  return tree;
}

// A recovery "continue" runs a plan that needs a risk decision only as an
// execution of that plan which its confirmation admitted with an affirmative
// choice, and then with that choice. Naming a failed task of no execution
// (an inspection of an empty folder) with a plan never confirmed starts
// nothing: no editor run, nothing written to the project.
TEST(ProviderProduction, ARecoveryRunsARiskyPlanOnlyAsItsConfirmationChose) {
  Workspace w;
  w.avatar();
  w.editor_tool();
  fs::create_directories(w.root() / "empty");
  Session s(w);
  // The plan is only made here, not confirmed, so at this point no execution has been admitted for
  // it.
  const auto [risky, material_plan] = s.plan("p1", "plan", s.inspect(w, "i1", "insp"));
  // A task that failed without a build record.
  const std::string empty_params = R"({"sourceFolder":")" + (w.root() / "empty").string() + R"(","projectRoot":")" +
                                   w.project().string() + R"(","artifactOutputRoot":")" + w.artifacts().string() +
                                   R"(","projectId":"proj-1"})";
  // An empty source folder passes the parameter checks and fails in the stage itself. That is why
  // a failed task remains, where a request with invalid parameters leaves none.
  EXPECT_EQ(s.ask("i2", "production.startInspection", R"(,"commandId":"empty","params":)" + empty_params),
            s.failure("i2", "qor.production.stage_failed", "errors.production.stageFailed", "external_failure"));
  // The failure answer names no task, so the id is worked out from the command id "empty".
  const std::string failed_inspection = "prod-" + support::sha256_hex("empty").substr(0, 12);
  ASSERT_NE(s.ask("g1", "task.get", R"(,"params":{"taskId":")" + failed_inspection + "\"}").find(R"("state":"failed")"),
            std::string::npos);
  // A run of the risky plan confirmed with "snapshot_and_continue" that the
  // editor failed; the editor's runs so far are set aside.
  const fs::path refusal = w.project() / ".qor" / "standin" / (material_plan + "-validate.json");
  write(refusal, R"({"result": {"status": "failed"}})");
  const std::string failed_run = member(s.confirm("c1", "go", risky, "snapshot_and_continue"), "taskId");
  ASSERT_NE(s.completion(failed_run).find(R"("state":"failed")"), std::string::npos);
  // Removed after the run has ended, so that the recovery below is not refused by the editor in
  // its turn.
  fs::remove(refusal);
  const fs::path runs = w.project() / ".qor" / "standin" / "runs.jsonl";
  // With the log deleted, its mere existence later means that the editor has run again.
  fs::remove(runs);

  struct Case {
    std::string name;
    std::string task;  // the failed task named
    bool runs;
  };
  // The refused case has to come first: the second one starts the editor and brings the log back,
  // and the check that no log exists would then fail.
  const std::vector<Case> cases = {
      {"an inspection that failed", failed_inspection, false},
      {"an execution of the plan confirmed with snapshot_and_continue", failed_run, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves as frame id, command id and part of the decision id. It is built from the task's id,
    // so the two cases do not share a command.
    const std::string id = "r-" + c.task;
    const auto before = whole_tree(w.project());
    // Both requests name the risky plan outright, so the failed task they point to is what makes
    // the difference between them.
    const std::string answer =
        s.ask(id, "production.recover", R"(,"commandId":")" + id + R"(","params":{"decision":"continue","decisionId":"d-)" +
                                            id + R"(","taskId":")" + c.task + R"(","planId":")" + risky + "\"}");
    if (!c.runs) {
      EXPECT_EQ(answer, s.failure(id, "qor.production.not_recoverable", "errors.production.notRecoverable"));
      // Comparing the whole tree, .qor/ included, shows that the refusal comes before any snapshot
      // or staging is made.
      EXPECT_EQ(whole_tree(w.project()), before);
      EXPECT_FALSE(fs::exists(runs));
      const std::string never = "prod-" + support::sha256_hex(id).substr(0, 12);
      // No task was admitted for the refused recovery, so the same command id has left no trace in
      // the journal.
      EXPECT_NE(s.ask("t-" + id, "task.get", R"(,"params":{"taskId":")" + never + "\"}").find("qor.task.not_found"),
                std::string::npos);
      continue;
    }
    const std::string task = member(answer, "taskId");
    ASSERT_EQ(answer, s.f.ok(id, R"({"contractVersion":"0.1","task":)" + snapshot(task, 3, "c-" + id, "running") + "}"));
    const std::string done = s.completion(task);
    EXPECT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    EXPECT_TRUE(fs::exists(runs));
    // The plan's editor code came in: the run had the affirmative choice.
    EXPECT_TRUE(fs::exists(w.project() / "Assets" / "Tool" / "Editor" / "Tool.cs"));
  }
}

}  // namespace
}  // namespace qor::e2e::provider_production_test
