/*
 * Sends generic requests through handle_generic_request and compares the whole reply text with a
 * literal. Each test builds its own HostFixture, so revisions start from an empty task store and
 * the numbers in the literals can be counted by hand. The path is the same throughout: answer
 * parses the payload, runs the method, turns the outcome into text and masks the time stamps. A
 * reply without an event reads "R:" plus its JSON; one with an event reads "E:", the event id, the
 * event JSON, " | " and the reply JSON. Where a test needs a journal state that requests do not
 * lead to, it edits tasks.db over a second connection.
 */
#include "provider-host/routes/common/generic_routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/host_test_util.h"
#include "support/sqlite/sqlite.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::host::generic_routes_test {
namespace {

using namespace testing;
namespace oc = orchestrator;
using S = oc::TaskState;

// "r-1" comes back as requestId in each reply. "c-1" is the correlationId of errors and of a demo
// task started by the request; a cancellation event carries the task's own correlation id instead.
const RequestIds kIds{"r-1", "c-1"};

// The fixture's task journal `<dir>/tasks.db`, opened beside the provider's.
support::sqlite::Result<support::sqlite::Database> open_journal(const std::filesystem::path& dir) {
  // The database is opened relative to a directory handle, so the folder has to open first. Its
  // failure is recast as SQLITE_CANTOPEN, which gives callers a single error type to test.
  auto folder = support::BeneathDir::open_root(support::RootName::named(dir));
  if (!folder) return std::unexpected(support::sqlite::SqliteError{SQLITE_CANTOPEN, folder.error().message});
  return support::sqlite::Database::open(*folder, "tasks.db");
}

// The outcome's text with every time stamp written as <t>.
std::string answer(const ProviderHostState& state, std::string_view method, const std::string& payload) {
  auto v = support::json::parse(payload);
  EXPECT_TRUE(v) << payload;
  const auto text = outcome_text(handle_generic_request(state, method, kIds, *v));
  // The pattern takes exactly three fractional digits and a closing Z. A stamp in another form
  // stays in the text and fails the comparison, so the tests hold the format while ignoring the
  // value.
  return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "<t>");
}

// Fixes recoverable to true, retryable to false and correlationId to the request's "c-1", so each
// refusal compared with it checks these members too.
std::string failure(const std::string& code, const std::string& category, const std::string& key) {
  return R"(R:{"contractVersion":"0.1","requestId":"r-1","ok":false,"error":{"contractVersion":"0.1","code":")" +
         code + R"(","category":")" + category + R"(","messageKey":")" + key +
         R"(","recoverable":true,"retryable":false,"correlationId":"c-1"}})";
}

// The leading "R:" belongs to a reply without an event. Tests that expect an event first cut it
// off with substr(2) and put the event text and " | " in front.
std::string ok(const std::string& value) {
  return R"(R:{"contractVersion":"0.1","requestId":"r-1","ok":true,"value":)" + value + "}";
}

// Near misses of real names: a longer name, another case, a bare family prefix, a trailing space
// and the empty text. Method names match exactly, so a prefix such as "release." gets the
// unknown-method reply, not one from its family.
TEST(GenericRoutes, UnknownMethods) {
  HostFixture f;
  for (const char* method : {"task.getx", "Task.get", "task.", "", "overlay.", "release.", "application.",
                             "environment.", "task.get "}) {
    EXPECT_EQ(answer(f.state, method, "{}"),
              failure("qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"))
        << method;
  }
}

// Covers the empty list, one stored task read both ways, and the ids that task.get does not find.
TEST(GenericRoutes, TaskGetAndList) {
  HostFixture f;
  EXPECT_EQ(answer(f.state, "task.list", "{}"), ok(R"({"contractVersion":"0.1","revision":0,"tasks":[]})"));
  // Creating a task is revision 1 and each state in the list adds one, so {preparing} leaves the
  // task at revision 2, which is also the list's revision below.
  add_task(*f.state.task_store, "t-1", "corr-1", {S::preparing});
  // Membership in this set, not the task's stored state, is what makes recoveryDisposition
  // "inspect_required"; the demo task further down is not in it and reports "none".
  f.state.inspect_required_tasks.insert("t-1");
  const std::string snapshot =
      R"({"contractVersion":"0.1","taskId":"t-1","revision":2,"correlationId":"corr-1","state":"preparing",)"
      R"("cancellationRequested":false,"recoveryDisposition":"inspect_required","updatedAt":"<t>"})";
  EXPECT_EQ(answer(f.state, "task.get", R"({"params":{"taskId":"t-1"}})"), ok(snapshot));
  EXPECT_EQ(answer(f.state, "task.list", "{}"),
            ok(R"({"contractVersion":"0.1","revision":2,"tasks":[)" + snapshot + "]}"));
  // An unknown id, params that are an array, a numeric id and an id outside params all get the
  // same not-found reply. task.get has no separate answer for malformed params.
  const auto not_found = failure("qor.task.not_found", "validation", "errors.task.notFound");
  for (const char* payload : {R"({"params":{"taskId":"t-2"}})", R"({"params":[1]})", R"({"params":{"taskId":1}})",
                              R"({"taskId":"t-1"})"}) {
    EXPECT_EQ(answer(f.state, "task.get", payload), not_found) << payload;
  }
}

// The task id follows from the command id alone: the SHA-256 of "abc" begins ba7816bf8f01. That is
// what lets a repeated command find the task it made before.
TEST(GenericRoutes, StartDemoCreatesReplaysAndRefuses) {
  HostFixture f;
  const std::string task =
      R"({"contractVersion":"0.1","taskId":"demo-ba7816bf8f01","revision":1,"correlationId":"c-1","state":"queued",)"
      R"("cancellationRequested":false,"recoveryDisposition":"none","updatedAt":"<t>"})";
  EXPECT_EQ(answer(f.state, "task.startDemo", R"({"commandId":"abc"})"),
            R"(E:sqlite-demo-ba7816bf8f01-1 {"contractVersion":"0.1","eventId":"sqlite-demo-ba7816bf8f01-1",)"
            R"("taskId":"demo-ba7816bf8f01","revision":1,"occurredAt":"<t>","correlationId":"c-1",)"
            R"("kind":"task.accepted","state":"queued","payload":null} | )" +
                ok(R"({"contractVersion":"0.1","task":)" + task + "}").substr(2));
  // The same command again: the stored task, no event.
  EXPECT_EQ(answer(f.state, "task.startDemo", R"({"commandId":"abc","other":1})"),
            ok(R"({"contractVersion":"0.1","task":)" + task + "}"));
  // Empty, numeric, absent and nested under params: the command id has to be a non-empty string at
  // the top level of the payload, unlike taskId, which is read from params.
  for (const char* payload : {R"({"commandId":""})", R"({"commandId":5})", R"({})", R"({"params":{"commandId":"x"}})"}) {
    EXPECT_EQ(answer(f.state, "task.startDemo", payload),
              failure("qor.demo.invalid_command", "validation", "errors.demo.invalidCommand"))
        << payload;
  }
  // A command id of 10,000 characters is accepted, since the task id takes only 12 digits of its
  // hash and stays 17 characters long.
  EXPECT_TRUE(answer(f.state, "task.startDemo", R"({"commandId":")" + std::string(10'000, 'x') + "\"}")
                  .starts_with("E:sqlite-demo-"));
}

// A receipt whose task is gone: the lookup misses, the store replays the
// stored receipt document; a receipt under the id with another fingerprint
// is a conflict.
TEST(GenericRoutes, StartDemoReceiptReplayAndConflict) {
  HostFixture f;
  ASSERT_TRUE(answer(f.state, "task.startDemo", R"({"commandId":"abc"})").starts_with("E:"));
  {
    // The inner block ends the second connection's lifetime before the next request goes to the
    // store.
    auto db = open_journal(f.dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF; DELETE FROM task_events; DELETE FROM tasks;"));
  }
  // The value is the receipt's own document, not the {"contractVersion","task"} wrapper, because
  // no task row is left to build the wrapper from.
  EXPECT_EQ(answer(f.state, "task.startDemo", R"({"commandId":"abc"})"), ok(R"({"demo":true})"));
  {
    auto db = open_journal(f.dir.path());
    ASSERT_TRUE(db);
    // No WHERE clause is needed: the one command sent so far left the only receipt.
    ASSERT_TRUE(db->exec("UPDATE command_idempotency SET request_fingerprint='sha256:other'"));
  }
  // The code and category come from the store's error, while the message key is the fixed one of
  // the store failure reply.
  EXPECT_EQ(answer(f.state, "task.startDemo", R"({"commandId":"abc"})"),
            failure("qor.command.id_conflict", "conflict", "errors.provider.persistence"));
}

// Walks one command id through its first use, its replay and its reuse for another task, then
// covers an unknown task and the optional observed revision.
TEST(GenericRoutes, RequestCancellation) {
  HostFixture f;
  // Creation and two states make revision 3, so the cancellation is recorded as revision 4. The
  // state stays "running": the request is noted and does not itself end the task.
  add_task(*f.state.task_store, "t-1", "corr-1", {S::preparing, S::running});
  const std::string result = R"({"taskId":"t-1","revision":4,"state":"running","outcome":"requested"})";
  const std::string request = R"({"method":"task.requestCancellation","commandId":"k-1","params":{"taskId":"t-1"}})";
  EXPECT_EQ(answer(f.state, "task.requestCancellation", request),
            R"(E:sqlite-t-1-4 {"contractVersion":"0.1","eventId":"sqlite-t-1-4","taskId":"t-1","revision":4,)"
            R"("occurredAt":"<t>","correlationId":"corr-1","kind":"task.cancellationRequested","state":"running",)"
            R"("payload":{"commandId":"k-1"}} | )" +
                ok(result).substr(2));
  // Replayed: the same result, no event.
  EXPECT_EQ(answer(f.state, "task.requestCancellation", request), ok(result));
  // The same command id for another task.
  add_task(*f.state.task_store, "t-2", "corr-2", {});
  // The receipt for k-1 was made for t-1. Asking with it for t-2 is a different request under a
  // used id, so it is refused rather than replayed.
  EXPECT_EQ(answer(f.state, "task.requestCancellation",
                   R"({"method":"task.requestCancellation","commandId":"k-1","params":{"taskId":"t-2"}})"),
            failure("qor.command.id_conflict", "conflict", "errors.provider.persistence"));
  // The code is the same as for a missing task in task.get, but the message key differs, because
  // here the miss is reported by the store and goes through the store failure reply.
  EXPECT_EQ(answer(f.state, "task.requestCancellation", R"({"commandId":"k-9","params":{"taskId":"nope"}})"),
            failure("qor.task.not_found", "validation", "errors.provider.persistence"));
  // The observed revision travels in the event when it is an unsigned
  // integer; -1, 2.5 and a text count as absent.
  int n = 0;
  for (const char* rev : {"7", "-1", "2.5", "\"1\""}) {
    // A new task and command id for each value, so that no round is answered from an earlier
    // receipt or refused as a conflict.
    const std::string id = "t-x" + std::to_string(++n);
    add_task(*f.state.task_store, id, "corr", {});
    const auto text = answer(f.state, "task.requestCancellation",
                             R"({"commandId":")" + id + R"(","params":{"taskId":")" + id +
                                 R"(","observedRevision":)" + rev + "}}");
    // Only "7" puts observedRevision into the event, and it is the first round, hence the literal
    // t-x1. The other values are dropped without refusing the request.
    const std::string payload = std::string(rev) == "7" ? R"("payload":{"commandId":"t-x1","observedRevision":7}})"
                                                        : R"("payload":{"commandId":")" + id + "\"}}";
    EXPECT_NE(text.find(payload), std::string::npos) << rev << " " << text;
  }
}

// Without a command id no receipt is kept, so a later keyless cancellation of
// another task is carried out too rather than refused as a conflict.
TEST(GenericRoutes, KeylessCancellationKeepsNoReceipt) {
  HostFixture f;
  add_task(*f.state.task_store, "t-1", "corr-1", {S::preparing});
  add_task(*f.state.task_store, "t-2", "corr-2", {S::preparing});
  // The payload has no commandId here and an empty one in the next request; both count as keyless.
  // Revision 3 is creation, preparing and the cancellation.
  EXPECT_TRUE(answer(f.state, "task.requestCancellation", R"({"params":{"taskId":"t-1"}})").starts_with("E:sqlite-t-1-3"));
  EXPECT_TRUE(answer(f.state, "task.requestCancellation", R"({"commandId":"","params":{"taskId":"t-2"}})")
                  .starts_with("E:sqlite-t-2-3"));
  // With no receipt to replay, the task's own record decides: it is already marked, so the outcome
  // is "already_requested", the revision stays at 3 and no event is sent.
  EXPECT_EQ(answer(f.state, "task.requestCancellation", R"({"params":{"taskId":"t-1"}})"),
            ok(R"({"taskId":"t-1","revision":3,"state":"preparing","outcome":"already_requested"})"));
}

// Running work is told even when the task is already terminal; a replay
// touches nothing.
TEST(GenericRoutes, CancellationReachesRunningWork) {
  HostFixture f;
  auto library = std::make_shared<FakeLibrary>();
  f.state.library = library;
  f.state.production = std::make_shared<ProductionService>();
  auto flag = new_cancel_flag();
  // The flag is filed under the task id, which is how the cancellation finds the work to stop.
  f.state.production->running.lock()->emplace("dl-1", flag);
  f.state.download_intents = std::make_shared<DownloadIntentService>();
  // Creation and three states make revision 4, with the task already failed. The correlation id
  // "download-7" matters: the intent below names the download by it, while the flag and the
  // library go by the task id.
  add_task(*f.state.task_store, "dl-1", "download-7", {S::preparing, S::running, S::failed});
  const std::string request = R"({"method":"task.requestCancellation","commandId":"k","params":{"taskId":"dl-1"}})";
  // No event is sent and the revision stays at 4, because a terminal task is not changed. The
  // three checks that follow show that the flag, the library and the intent queue were told all
  // the same.
  EXPECT_EQ(answer(f.state, "task.requestCancellation", request),
            ok(R"({"taskId":"dl-1","revision":4,"state":"failed","outcome":"already_terminal"})"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(library->cancelled, std::vector<std::string>{"dl-1"});
  std::vector<std::string> intents;
  // Returning true reports the intent as written, so a later write_pending does not offer it
  // again.
  auto write = [&](const DownloadIntent& i) {
    intents.push_back(i.frame_id() + " " + support::json::write_compact(i.payload()));
    return true;
  };
  f.state.download_intents->write_pending(write);
  EXPECT_EQ(intents, std::vector<std::string>{
                         R"(download-intent-download-7-1 {"kind":"download.intent","downloadId":"download-7","intent":"abandon","intentSeq":1})"});
  // The flag and the collected intents are reset so that a second effect would show. The library's
  // list is left as it is and has to keep its single entry.
  flag->store(false);
  intents.clear();
  EXPECT_EQ(answer(f.state, "task.requestCancellation", request),
            ok(R"({"taskId":"dl-1","revision":4,"state":"failed","outcome":"already_terminal"})"));
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(library->cancelled.size(), 1u);
  f.state.download_intents->write_pending(write);
  // Empty only if the first intent was taken as written and the replay queued no second one.
  EXPECT_TRUE(intents.empty());
}

// Without an environment service the snapshot has an empty item list rather than an error; with
// one, its items are passed on.
TEST(GenericRoutes, Snapshots) {
  HostFixture f;
  EXPECT_EQ(answer(f.state, "environment.getSnapshot", "{}"),
            ok(R"({"contractVersion":"0.1","revision":0,"capturedAt":"<t>","items":[]})"));
  f.state.environment = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(answer(f.state, "environment.getSnapshot", "{}"),
            ok(R"({"contractVersion":"0.1","revision":0,"capturedAt":"<t>","items":[{"id":"steam"}]})"));
  add_task(*f.state.task_store, "t-1", "corr-1", {S::preparing});
  // The unknown member in params is ignored. Revision 2 in the reply follows the task just added,
  // while the capabilities carry a revision of their own.
  const auto app = answer(f.state, "application.getSnapshot", R"({"params":{"x":1}})");
  // The cut at 150 characters falls inside the first operation's first key and drops the brace
  // that ok appends. What is compared is the reply envelope, revision 2 and capability revision 0.
  EXPECT_TRUE(app.starts_with(ok(R"({"contractVersion":"0.1","revision":2,"capabilities":{"revision":0,"operations":[{"operationId":"task.list","availability":"available"},)")
                                  .substr(0, 150)))
      << app;
}

// A journal whose tables are gone: every reading method answers the store
// failure reply.
TEST(GenericRoutes, StoreFailureReply) {
  HostFixture f;
  f.state.job_execution = std::make_shared<JobExecutionService>();
  {
    auto db = open_journal(f.dir.path());
    ASSERT_TRUE(db);
    // task_events is dropped along with tasks and enforcement is off on this connection, so the
    // order of references cannot stop the drop.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF; DROP TABLE task_events; DROP TABLE tasks;"));
  }
  const auto persistence = failure("qor.provider.persistence_failed", "internal", "errors.provider.persistence");
  for (const char* method : {"task.list", "task.get", "application.getSnapshot", "environment.getSnapshot",
                             "overlay.getSnapshot"}) {
    // With params empty, task.get would normally answer not found. The persistence failure here
    // shows that the store is asked even without a usable id, and that environment.getSnapshot
    // depends on it too.
    EXPECT_EQ(answer(f.state, method, R"({"params":{}})"), persistence) << method;
  }
}

// Goes from malformed params through three refusals, each getting one step further, to a verified
// editor.
TEST(GenericRoutes, VerifyEditor) {
  HostFixture f;
  const auto invalid = failure("qor.environment.invalid_params", "validation", "errors.environment.invalidParams");
  // params has to be an object holding exactly one member, "path", spelled in that case, with a
  // non-empty string. An extra member is refused, not ignored.
  for (const char* payload : {R"({})", R"({"params":[]})", R"({"params":{}})", R"({"params":{"path":""}})",
                              R"({"params":{"path":1}})", R"({"params":{"path":"/x","more":1}})",
                              R"({"params":{"Path":"/x"}})"}) {
    EXPECT_EQ(answer(f.state, "environment.verifyEditor", payload), invalid) << payload;
  }
  const auto missing = (f.dir / "missing").string();
  // A refusal is a result, not an error: the reply has ok true and the verdict "refused" with a
  // code and a detail.
  EXPECT_EQ(answer(f.state, "environment.verifyEditor", R"({"params":{"path":")" + missing + "\"}}"),
            ok(R"({"verdict":"refused","exePath":null,"code":"qor.editor_verify.target_missing","detail":")" +
               missing + R"( does not exist","schemaVersion":"0.1"})"));
  const auto root = f.dir.path().string();
  // The folder exists but holds no editor, so exePath is still null. The detail contains a
  // parenthesis followed by a quote, which would end a plain raw string; hence the x delimiter.
  EXPECT_EQ(answer(f.state, "environment.verifyEditor", R"({"params":{"path":")" + root + "\"}}"),
            ok(R"({"verdict":"refused","exePath":null,"code":"qor.editor_verify.exe_missing","detail":"no Unity or Unity.exe under )" +
               root + R"x( (tried Editor/Unity, Editor/Unity.exe, Unity, Unity.exe)","schemaVersion":"0.1"})x"));
  // Fills the second of the four places tried. The executable is now found and named in exePath,
  // but two bytes hold no version resource, so the check stops at the identity.
  const auto exe = f.dir.write("Editor/Unity.exe", "MZ").string();
  EXPECT_EQ(answer(f.state, "environment.verifyEditor", R"({"params":{"path":")" + root + "\"}}"),
            ok(R"({"verdict":"refused","exePath":")" + exe +
               R"(","code":"qor.editor_verify.identity_unreadable","detail":"no version resource on )" + exe +
               R"x( (GetLastError via size=0)","schemaVersion":"0.1"})x"));

  // Accepts whatever folder it is given, which lets the verified reply be tested without a Unity
  // installation.
  struct Verified : EditorVerifier {
    std::variant<VerifiedEditor, EditorRefusal> verify(const std::string& folder) const override {
      return VerifiedEditor{folder, folder + "/Editor/Unity.exe", "2022.3.22f1",
                            UnityClassification::production_target, "qor.editor.ready", false};
    }
  };
  f.state.editor_verifier = std::make_shared<Verified>();
  // D:/U need not exist, since the answer comes from the verifier set above.
  EXPECT_EQ(answer(f.state, "environment.verifyEditor", R"({"params":{"path":"D:/U"}})"),
            ok(R"({"verdict":"verified","editorRoot":"D:/U","exePath":"D:/U/Editor/Unity.exe","version":"2022.3.22f1",)"
               R"("classification":"production_target","guidanceCode":"qor.editor.ready","chinaDistribution":false,)"
               R"("schemaVersion":"0.1"})"));
}

// Both methods check params before availability: a missing, empty, numeric or accompanied buildId
// is invalid, and only a well-formed one gets as far as "unavailable".
TEST(GenericRoutes, ReleaseMethods) {
  HostFixture f;
  for (const char* method : {"release.openForHandoff", "release.openForInspection"}) {
    for (const char* payload : {R"({})", R"({"params":{"buildId":""}})", R"({"params":{"buildId":"b","x":1}})",
                                R"({"params":{"buildId":3}})"}) {
      EXPECT_EQ(answer(f.state, method, payload),
                failure("qor.release_handoff.invalid_params", "validation", "errors.releaseHandoff.invalidParams"))
          << method << payload;
    }
    EXPECT_EQ(answer(f.state, method, R"({"params":{"buildId":"b-1"}})"),
              failure("qor.release_handoff.unavailable", "unavailable", "errors.releaseHandoff.unavailable"));
  }
}

}  // namespace
}  // namespace qor::host
