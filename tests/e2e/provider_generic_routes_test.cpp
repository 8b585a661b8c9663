// The generic methods over the wire: exact reply frames, the event frames that
// follow them, replays and conflicts of the idempotent commands, the
// capabilities list of this build, the overlay over production folders, and
// the start-up notices for several environments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_generic_routes_test {
namespace {

using support::json::Value;

// Holds the paths of one test's own provider: the database and the data folder both lie below a
// fresh temporary folder. Each test makes its own, so revisions start from zero and no task or
// document comes from another test.
struct Provider {
  TempDir dir;
  std::string db() const { return (dir.path() / "journal" / "tasks.db").string(); }
  std::string data() const { return (dir.path() / "data").string(); }
  // Extras are assigned after the defaults, so an extra named QOR_PROVIDER_DATA would replace the
  // data folder set here. The --database argument cannot be changed this way.
  RunOptions options(std::map<std::string, std::string> extra = {}) const {
    RunOptions o{.args = {"--database", db()}, .env = {{"QOR_PROVIDER_DATA", data()}}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  // The path is taken from the temporary folder, not from data(), so a document for the provider's
  // data folder needs the "data/" prefix. Missing parent folders are made first, since opening a
  // stream does not create them. Empty bytes still leave an empty file, which StartUpNotices
  // relies on.
  void write(const std::string& relative, const std::string& bytes) const {
    const auto p = dir.path() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

// Every request of these tests carries the correlation id "c-1".
const wire_lines::Frames wire{.correlation = "c-1"};

using wire_lines::lines_of;

// Time stamps written as <t>.
std::string untimed(const std::string& line) {
  // The pattern wants exactly three fraction digits and a closing Z. A stamp in another form stays
  // in the line and makes the exact comparison fail, so the format is tested too. A plain date
  // such as 2026-01-02 is left alone.
  return std::regex_replace(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "<t>");
}

// Talks to one running process line by line, because the demonstration task moves one step between
// requests and the order of lines matters. Its revisions run: 1 accepted, 2 and 3 state changes
// seen ahead of the answers to "bad" and "ca", 4 cancellation requested, 5 completed as cancelled.
TEST(ProviderGenericRoutes, DemoStartReplayAndConflict) {
  Provider p;
  ProgramRun run("qor_wyk_provider", p.options());
  auto next = [&] { return untimed(run.read_line().value_or("<none>")); };
  const std::string task =
      R"({"contractVersion":"0.1","taskId":"demo-ba7816bf8f01","revision":1,"correlationId":"c-1","state":"queued",)"
      R"("cancellationRequested":false,"recoveryDisposition":"none","updatedAt":"<t>"})";
  // The task id is expected in advance as demo-ba7816bf8f01, so it has to follow from the command
  // id "abc" and not from a counter or the clock.
  run.write_line(wire.request("d1", "task.startDemo", R"(,"commandId":"abc")"));
  EXPECT_EQ(next(), wire.ok("d1", R"({"contractVersion":"0.1","task":)" + task + "}"));
  // The frame id and the event id are the same text and end in the task's revision: "-1" here,
  // "-4" for the cancellation below.
  EXPECT_EQ(next(), R"({"frameVersion":"0.1","frameId":"sqlite-demo-ba7816bf8f01-1","kind":"event","payload":)"
                    R"({"contractVersion":"0.1","eventId":"sqlite-demo-ba7816bf8f01-1","taskId":"demo-ba7816bf8f01",)"
                    R"("revision":1,"occurredAt":"<t>","correlationId":"c-1","kind":"task.accepted","state":"queued",)"
                    R"("payload":null}})");
  // The command id is a number where a string is needed. The refusal creates no task, yet the
  // running task still takes its step.
  run.write_line(wire.request("bad", "task.startDemo", R"(,"commandId":5)"));
  // The demonstration step moves the task on before the line is handled.
  EXPECT_NE(next().find("task.stateChanged"), std::string::npos);
  EXPECT_EQ(next(), wire.failure("bad", "qor.demo.invalid_command", "validation", "errors.demo.invalidCommand"));
  run.write_line(
      wire.request("ca", "task.requestCancellation", R"(,"commandId":"k-1","params":{"taskId":"demo-ba7816bf8f01"})"));
  EXPECT_NE(next().find("task.stateChanged"), std::string::npos);
  // Kept in a variable because the replay below must return these same bytes. The state is still
  // "running" at revision 4: the request is recorded first and the task ends later.
  const std::string result = R"({"taskId":"demo-ba7816bf8f01","revision":4,"state":"running","outcome":"requested"})";
  EXPECT_EQ(next(), wire.ok("ca", result));
  EXPECT_EQ(next(), R"({"frameVersion":"0.1","frameId":"sqlite-demo-ba7816bf8f01-4","kind":"event","payload":)"
                    R"({"contractVersion":"0.1","eventId":"sqlite-demo-ba7816bf8f01-4","taskId":"demo-ba7816bf8f01",)"
                    R"("revision":4,"occurredAt":"<t>","correlationId":"c-1","kind":"task.cancellationRequested",)"
                    R"("state":"running","payload":{"commandId":"k-1"}}})");
  // Replayed: the stored result, no event (the next line is the task's own
  // completion, written before the following answer).
  run.write_line(
      wire.request("cb", "task.requestCancellation", R"(,"commandId":"k-1","params":{"taskId":"demo-ba7816bf8f01"})"));
  EXPECT_NE(next().find(R"("kind":"task.completed","state":"cancelled")"), std::string::npos);
  // By now the task is cancelled at revision 5, but the answer still says revision 4 and
  // "running". A result worked out afresh would differ, so this shows that the stored one is
  // returned.
  EXPECT_EQ(next(), wire.ok("cb", result));
  // The key k-1 is already bound to another task id. The conflict is reported even though demo-x
  // does not exist, so the key is checked before the task is looked up; the next request, with the
  // unused key k-2, gets the not-found answer instead.
  run.write_line(wire.request("cc", "task.requestCancellation", R"(,"commandId":"k-1","params":{"taskId":"demo-x"})"));
  EXPECT_EQ(next(), wire.failure("cc", "qor.command.id_conflict", "conflict", "errors.provider.persistence"));
  run.write_line(wire.request("cd", "task.requestCancellation", R"(,"commandId":"k-2","params":{"taskId":"demo-x"})"));
  EXPECT_EQ(next(), wire.failure("cd", "qor.task.not_found", "validation", "errors.provider.persistence"));
  // A task id of the wrong type is answered as a task not found, not as invalid params. The
  // message key also differs from the one a cancellation gives for the same code.
  run.write_line(wire.request("g", "task.get", R"(,"params":{"taskId":5})"));
  EXPECT_EQ(next(), wire.failure("g", "qor.task.not_found", "validation", "errors.task.notFound"));
  run.write_line(wire.request("l", "task.list"));
  const auto list = next();
  // The expected value is left open after "[{", and the frame closes right behind it, which no
  // real list would match. Comparing the first 120 characters leaves that false ending out; a
  // longer cut could take it in.
  EXPECT_TRUE(list.starts_with(wire.ok("l", R"({"contractVersion":"0.1","revision":5,"tasks":[{)").substr(0, 120)))
      << list;
  EXPECT_EQ(run.wait(), 0);
}

// Two keyless cancellations of different tasks are both carried out, and each
// event still names its (empty) command id.
TEST(ProviderGenericRoutes, KeylessCancellationsDoNotConflict) {
  Provider p;
  // The last two requests carry no command id. If the missing key were treated as an ordinary one,
  // the second would conflict with the first, as k-1 does above when it comes with another task
  // id.
  const std::string input =
      wire.request("a", "task.startDemo", R"(,"commandId":"one")") + "\n" +
      wire.request("b", "task.startDemo", R"(,"commandId":"two")") + "\n" +
      wire.request("x", "task.requestCancellation", R"(,"params":{"taskId":"demo-7692c3ad3540"})") + "\n" +
      wire.request("y", "task.requestCancellation", R"(,"params":{"taskId":"demo-3fc4ccfe7458"})") + "\n";
  auto o = run_program("qor_wyk_provider", p.options(), input);
  ASSERT_EQ(o.status, 0) << o.err;
  // Answers and events are counted instead of matched by position, since the state changes of two
  // tasks are mixed in between them.
  int requested = 0;
  int events = 0;
  for (const auto& line : lines_of(o.out)) {
    if (line.find(R"("outcome":"requested")") != std::string::npos) ++requested;
    EXPECT_EQ(line.find("id_conflict"), std::string::npos) << line;
    if (line.find(R"("kind":"task.cancellationRequested")") != std::string::npos) {
      ++events;
      // The three closing braces end the command payload, the event and the frame, so the check
      // also requires the payload to be the event's last member.
      EXPECT_TRUE(line.ends_with(R"(,"payload":{"commandId":""}}})")) << line;
    }
  }
  EXPECT_EQ(requested, 2) << o.out;
  EXPECT_EQ(events, 2) << o.out;
}

TEST(ProviderGenericRoutes, ApplicationSnapshotOfThisBuild) {
  Provider p;
  auto o = run_program("qor_wyk_provider", p.options(), wire.request("a", "application.getSnapshot") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  auto frame = support::json::parse(lines_of(o.out).at(0));
  ASSERT_TRUE(frame);
  const Value& value = (*frame)["payload"]["value"];
  EXPECT_EQ(value["revision"], 0);
  // Compared as written text, so the revision must appear as a bare 0, without quotes or a
  // fraction.
  EXPECT_EQ(support::json::write_compact(value["capabilities"]["revision"]), "0");
  const Value& ops = value["capabilities"]["operations"];
  // An assertion that stops the test, because ops[11] is read below. A new operation changes this
  // count even if it is unavailable.
  ASSERT_EQ(ops.size(), 70u);
  // This build holds the job execution (with its identity probe), download-intent, project command and
  // packages services (the Creator Companion folder under HOME); the library
  // and production services belong to subsystems not built yet; the Unity
  // licence context is always built.
  std::vector<std::string> available;
  // Collected apart from availability: 24 of the 70 operations are available and three others give
  // a reason, which leaves 43 that are neither available nor explained.
  std::vector<std::string> reasoned;
  for (const auto& e : ops) {
    if (e["availability"] == "available") available.push_back(e["operationId"].get<std::string>());
    if (e.contains("reason")) reasoned.push_back(e["operationId"].get<std::string>());
  }
  // Comparing whole vectors fixes the order of the operations as well as their names, so moving an
  // entry fails here.
  EXPECT_EQ(available, (std::vector<std::string>{"task.list", "environment.getSnapshot", "environment.observeGameWindow",
                                                 "environment.verifyEditor", "demo.task", "overlay.snapshot",
                                                 "inspection.queries", "production.recipes", "recipe.exportProjectDraft",
                                                 "project.import-copy",
                                                 "project.setNote", "packages.query",
                                                 "packages.listRepos", "packages.packageCatalog", "packages.removeOps",
                                                 "packages.installOps", "packages.registerOps", "packages.repoOps",
                                                 "packages.createOps", "packages.repoCatalogOps",
                                                 "packages.templatesOps", "packages.repoLifecycleOps",
                                                 "environment.getScenarioSop", "environment.unityLicense"}));
  EXPECT_EQ(reasoned, (std::vector<std::string>{"environment.planDeployment", "environment.executeDeployment",
                                                "environment.checkScenarioEnvironment"}));
  // Index 11 is the twelfth entry, which pins its position in the list. Its correlation id is a
  // fixed text of its own, not the "c-1" of the request.
  EXPECT_EQ(support::json::write_compact(ops[11]),
            R"({"operationId":"environment.planDeployment","availability":"unavailable","reason":{"contractVersion":"0.1",)"
            R"("code":"qor.deployment.unavailable","category":"unavailable","messageKey":"errors.deployment.failed",)"
            R"("recoverable":true,"retryable":false,"correlationId":"corr-capability-deployment"}})");
}

TEST(ProviderGenericRoutes, OverlayOverProductionFolders) {
  Provider p;
  p.write("data/production/plans/p-1.json", R"({"planId":"p-1","status":"approved","createdAt":"2026-01-02","recipeId":"r"})");
  // Differs from p-1 in its id and in being created a day earlier. Both are approved, and the card
  // is expected to show the later one, p-1.
  p.write("data/production/plans/p-2.json", R"({"planId":"p-2","status":"approved","createdAt":"2026-01-01","recipeId":"r"})");
  p.write("data/production/records/b-1.json", R"({"buildId":"b-1","planId":"p-1","status":"succeeded","finishedAt":"x"})");
  auto o = run_program("qor_wyk_provider", p.options(),
                       wire.request("o", "overlay.getSnapshot", R"(,"params":{})") + "\n" +
                           wire.request("v", "overlay.getSnapshot", R"(,"params":{"all":true})") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 2u);
  // The plan's "status" comes out as "planStatus", while the record keeps "status". The finishing
  // time "x" is passed on as stored, though it is no date. The task list is empty because no task
  // was started.
  EXPECT_EQ(lines[0],
            wire.ok("o", R"({"contractVersion":"0.1","tasks":[],"productionCard":{"currentPlan":)"
                         R"({"planId":"p-1","planStatus":"approved","createdAt":"2026-01-02","recipeId":"r"},)"
                         R"("latestRecord":{"buildId":"b-1","planId":"p-1","status":"succeeded","finishedAt":"x"}},)"
                         R"("downloadCard":{"activeDownloads":[]}})"));
  // An unknown member in params is refused, where the empty object of the first request is
  // accepted.
  EXPECT_EQ(lines[1], wire.failure("v", "qor.overlay.invalid_params", "validation", "errors.overlay.invalidParams"));
}

// A document name the store could never have written fails the listing, and
// with it the whole snapshot.
TEST(ProviderGenericRoutes, OverlayFailsOnADocumentNameOutsideTheIdRule) {
  Provider p;
  p.write("data/production/plans/p-1.json", R"({"planId":"p-1"})");
  // The build id inside agrees with the file name, so the space in the name is what breaks the
  // rule. The valid plan beside it shows that no partial snapshot is given.
  p.write("data/production/records/b 1.json", R"({"buildId":"b 1"})");
  auto o = run_program("qor_wyk_provider", p.options(), wire.request("o", "overlay.getSnapshot") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{wire.failure("o", "qor.overlay.store_failed", "internal",
                                                                    "errors.overlay.storeFailed")}));
}

TEST(ProviderGenericRoutes, EditorVerificationReleaseAndEnvironment) {
  Provider p;
  // An existing folder without an editor in it. Its path is put into the JSON text unescaped, so
  // it must hold no quote or backslash.
  const std::string folder = p.dir.path().string();
  auto o = run_program("qor_wyk_provider", p.options(),
                       wire.request("e", "environment.verifyEditor", R"(,"params":{"path":")" + folder + R"("})") +
                           "\n" + wire.request("i", "environment.verifyEditor", R"(,"params":{"path":"x","y":1})") +
                           "\n" + wire.request("h", "release.openForHandoff", R"(,"params":{"buildId":"b-1"})") + "\n" +
                           wire.request("n", "release.openForInspection", R"(,"params":{})") + "\n" +
                           wire.request("s", "environment.getSnapshot") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 5u);
  // A refused editor is a successful answer with a verdict, not a failure frame; the failure frame
  // is for malformed params, as in the next check. The raw string needs the delimiter x because
  // its text contains a parenthesis followed by a quote, which would end a plain one early.
  EXPECT_EQ(lines[0],
            wire.ok("e", R"({"verdict":"refused","exePath":null,"code":"qor.editor_verify.exe_missing",)"
                         R"("detail":"no Unity or Unity.exe under )" +
                             folder +
                             R"x( (tried Editor/Unity, Editor/Unity.exe, Unity, Unity.exe)","schemaVersion":"0.1"})x"));
  EXPECT_EQ(lines[1],
            wire.failure("i", "qor.environment.invalid_params", "validation", "errors.environment.invalidParams"));
  // Well-formed params get as far as "unavailable", while the inspection request without a build
  // id is refused for its params.
  EXPECT_EQ(lines[2],
            wire.failure("h", "qor.release_handoff.unavailable", "unavailable", "errors.releaseHandoff.unavailable"));
  EXPECT_EQ(lines[3], wire.failure("n", "qor.release_handoff.invalid_params", "validation",
                                   "errors.releaseHandoff.invalidParams"));
  EXPECT_EQ(untimed(lines[4]), wire.ok("s", R"({"contractVersion":"0.1","revision":0,"capturedAt":"<t>","items":[]})"));
}

TEST(ProviderGenericRoutes, StartUpNotices) {
  Provider p;
  // Empty files are enough, so the editor is detected by where the file lies and not by its
  // content. Of the two versions, the expected notice names 2022.3.22f1 and never mentions
  // 2019.4.31f1.
  p.write("editors/2022.3.22f1/Editor/Unity.exe", "");
  p.write("editors/2019.4.31f1/Editor/Unity.exe", "");
  const std::string editors = (p.dir.path() / "editors").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The first case sets a project root and gets no notice about it; the second leaves it out and
  // does. In the second, the notice names both the editor and the data variable, although the case
  // itself changes just the editor path and options() still supplies the data folder.
  const Case cases[] = {
      {{{"QOR_UNITY_EDITORS_ROOT", editors}, {"QOR_PROJECT_ROOT", "/p"}, {"QOR_WAREHOUSE_ROOT", "rel"}},
       "QOR provider: QOR_WAREHOUSE_ROOT must be an absolute path; warehouse stays unavailable\n"
       "QOR provider: production-target editor detected at " + editors + "/2022.3.22f1 (2022.3.22f1); job execution "
       "waits for the first-use confirmation in setup and stays unavailable\n"},
      // No absolute data folder: no VPM home is opened (never one relative to the working folder).
      {{{"QOR_UNITY_EDITOR", "Editor/Unity.exe"}, {"HOME", ""}, {"XDG_DATA_HOME", "relative"}},
       "QOR provider: QOR_UNITY_EDITOR/QOR_PROVIDER_DATA must be absolute paths; production stays unavailable\n"
       "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable\n"
       "QOR provider: no VCC settings candidate resolved; packages face stays unavailable\n"},
  };
  for (const auto& c : cases) {
    auto o = run_program("qor_wyk_provider", p.options(c.env));
    EXPECT_EQ(o.status, 0);
    // The whole error output is compared, so an extra notice, a missing one or a changed order
    // fails. The exit status stays 0: a bad setting turns a feature off but does not stop the
    // provider.
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace qor::e2e
