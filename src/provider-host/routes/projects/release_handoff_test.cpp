/*
 * Drives the release.openForHandoff and release.openForInspection requests through
 * handle_release_handoff and compares whole reply texts, then tests the real launcher against a
 * scripted editor. The fixture publishes build records into a temporary folder and sets which
 * editor is known and how the fake launcher answers. A refused request is answered at once with an
 * error, while an accepted one only names a task. Tests therefore pass the accepted reply to the
 * fixture's waiting helper before they look at the task's result or at what the launcher received.
 */
#include "provider-host/routes/projects/release_handoff.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "orchestrator/process/process_identity.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/host/replies.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/source_texts.h"

namespace qor::host::release_handoff_test {
namespace {

using namespace testing;
namespace oc = orchestrator;
using support::json::write_compact;

const RequestIds kIds{"r-1", "c-1"};

// Answers each launch with the preset outcome and keeps the input for the test to check. The lock
// covers the launch call only, so a test touches calls or outcome after finished() has returned
// for the task before.
class FakeLauncher final : public ReleaseHandoffLauncher {
 public:
  Outcome outcome = Launched{};
  std::vector<ReleaseHandoffInput> calls;
  Outcome launch_release_handoff(const ReleaseHandoffInput& input) override {
    std::lock_guard lock(mutex_);
    calls.push_back(input);
    return outcome;
  }

 private:
  std::mutex mutex_;
};

// Accepts whatever folder it is given and reports the preset version for it, so a test decides
// between acceptance and refusal by setting or clearing one field.
struct FixedVerifier : EditorVerifier {
  std::optional<std::string> version;  // none: the folder is refused
  std::variant<VerifiedEditor, EditorRefusal> verify(const std::string& folder) const override {
    if (!version) return EditorRefusal{std::nullopt, "qor.editor_verify.target_missing", folder + " does not exist"};
    return VerifiedEditor{folder, folder + "/Editor/Unity", *version, UnityClassification::production_target,
                          "qor.editor.ready", false};
  }
};

// The library is built on the same task store that f.state holds, which is why finished() can wait
// on the runtime and then read the row from the store. The test keeps its own pointers to library
// and launcher, so it can still reach them after a case clears the ones in the state.
struct Handoff : ::testing::Test {
  HostFixture f;
  std::shared_ptr<RuntimeLibrary> library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::filesystem::path records = f.dir / "production" / "records";

  // Sets an identified editor but no editor_folder, so by default the choice of editor rests on
  // comparing the record's version with 2022.3.22f1. EditorChoice changes these fields one at a
  // time.
  void SetUp() override {
    auto jobs = std::make_shared<JobExecutionService>();
    jobs->records = orchestrator::store_folder_at(records);
    jobs->project_root = support::testing::SourceTexts::configured((f.dir / "work").string());
    jobs->editor_identified = std::make_pair(std::string("/editors/2022.3.22f1/Editor/Unity"), std::string("2022.3.22f1"));
    jobs->handoff_launcher = launcher;
    f.state.job_execution = jobs;
    f.state.library = library;
  }
  // Some cases get a request accepted and never wait for its task, such as the inspections in
  // RequestAndRecordChecks, so the library is settled here before the fixture's members go away.
  void TearDown() override { library->settle(); }

  // The members text is spliced in right after the build id, so it must be empty or begin with a
  // comma. With id b-1 and kOk the document becomes
  // {"schemaVersion":"0.3","buildId":"b-1","status":"succeeded",...}. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void record(const std::string& id, const std::string& members) {
    auto document = support::json::parse(R"({"schemaVersion":"0.3","buildId":")" + id + "\"" + members + "}");
    ASSERT_TRUE(document);
    ASSERT_TRUE(oc::publish_build_record(orchestrator::store_folder_at(records), id, *document));
  }
  std::string answer(std::string_view method, const std::string& payload) {
    auto v = support::json::parse(payload);
    EXPECT_TRUE(v) << payload;
    return outcome_text(handle_release_handoff(f.state, method, kIds, *v));
  }
  // The build id goes into the JSON unescaped, so it must not hold quotes or backslashes.
  std::string open(std::string_view method, const std::string& build) {
    return answer(method, R"({"params":{"buildId":")" + build + "\"}}");
  }
  // The finished task of an accepted reply: its result or error, times as <t>.
  std::string finished(const std::string& reply) {
    std::smatch m;
    // A refusal carries no taskId, so its text is returned whole and shows up in the failed
    // comparison of the caller.
    if (!std::regex_search(reply, m, std::regex(R"("taskId":"([^"]+)\")"))) return "no task in " + reply;
    const std::string id = m[1];
    EXPECT_TRUE(wait_until([&] {
      auto task = oc::get_task(*library->runtime, id);
      return task && oc::task_state_is_terminal(task->state);
    }));
    library->settle();
    // Reads the row back from the store instead of using the runtime's copy, so the comparison
    // covers what was persisted.
    auto stored = oc::task_store_get_task(*f.state.task_store, id).value();
    if (!stored) return "unknown task";
    std::string text = std::string(codec::word(stored->state)) + " ";
    if (stored->result) text += write_compact(*stored->result);
    if (stored->error) text += write_compact(codec::encode(*stored->error));
    // Only UTC times with three decimals match, for example 2024-01-02T03:04:05.678Z. A time
    // written in another form stays in the text and makes the comparison fail.
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "<t>");
  }
};

// Builds the complete text of a refusal, so member order counts as well as values. The ids r-1 and
// c-1 have to agree with kIds. Extra params go in after the correlation id and, as in record(),
// must begin with a comma.
std::string failure(const std::string& reason, const std::string& category, const std::string& key,
                    const std::string& params = "") {
  return R"(R:{"contractVersion":"0.1","requestId":"r-1","ok":false,"error":{"contractVersion":"0.1","code":"qor.release_handoff.)" +
         reason + R"(","category":")" + category + R"(","messageKey":"errors.releaseHandoff.)" + key +
         R"(","recoverable":true,"retryable":false,"correlationId":"c-1")" + params + "}}";
}

// The version equals the one SetUp identifies, so a record with these members passes both the
// state check and the choice of editor.
const std::string kOk = R"(,"status":"succeeded","projectId":"p-1","unityEditorVersion":"2022.3.22f1")";

TEST_F(Handoff, RequestAndRecordChecks) {
  const auto invalid = failure("invalid_params", "validation", "invalidParams");
  const auto unavailable = failure("unavailable", "unavailable", "unavailable");
  // Absent params, null params, a missing id, an empty id and an unexpected extra member must all
  // give the same answer.
  for (const char* payload : {R"({})", R"({"params":{}})", R"({"params":{"buildId":""}})",
                              R"({"params":{"buildId":"b","other":1}})", R"({"params":null})"}) {
    EXPECT_EQ(answer("release.openForHandoff", payload), invalid) << payload;
  }
  // Ids the record store refuses are "unavailable", not unknown builds.
  for (const std::string& id : {std::string(129, 'b'), std::string("b.1"), std::string("a/b")}) {
    EXPECT_EQ(open("release.openForHandoff", id), unavailable) << id;
  }
  // 128 characters is the longest id the store takes: this one gets as far as the lookup and is
  // reported as an unknown build, while 129 characters above is refused before that.
  EXPECT_EQ(open("release.openForHandoff", std::string(128, 'b')), failure("build_unknown", "validation", "buildUnknown"));
  // Written straight to disk because publish_build_record takes an already parsed document and
  // could not leave half a file. A record that exists but cannot be parsed is unavailable, not
  // unknown.
  test_support::write_file(records / "torn.json", "{\"schemaVersion\":");
  EXPECT_EQ(open("release.openForHandoff", "torn"), unavailable);

  // The status is raw JSON, quotes included, which lets the last case put the number 1 where a
  // word belongs.
  struct Case {
    const char* status;
    std::string handoff;  // release.openForInspection goes on for all of them
  };
  // A recognised state other than succeeded is blocked and named in the params. An unrecognised
  // word or a value that is not text gives stateUnknown without params.
  const Case cases[] = {
      {R"("failed")", failure("record_state_blocked", "permission", "stateBlocked", R"(,"params":{"state":"failed"})")},
      {R"("cancelled")", failure("record_state_blocked", "permission", "stateBlocked", R"(,"params":{"state":"cancelled"})")},
      {R"("recovered")", failure("record_state_blocked", "permission", "stateBlocked", R"(,"params":{"state":"recovered"})")},
      {R"("rolled_back")",
       failure("record_state_blocked", "permission", "stateBlocked", R"(,"params":{"state":"rolled_back"})")},
      {R"("running")", failure("record_state_unknown", "validation", "stateUnknown")},
      {R"(1)", failure("record_state_unknown", "validation", "stateUnknown")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s-" + std::to_string(n++);
    record(id, std::string(R"(,"status":)") + c.status + R"(,"projectId":"p-1","unityEditorVersion":"2022.3.22f1")");
    EXPECT_EQ(open("release.openForHandoff", id), c.handoff) << c.status;
    EXPECT_NE(open("release.openForInspection", id).find(R"("ok":true)"), std::string::npos) << c.status;
  }
  record("no-status", R"(,"projectId":"p-1")");
  EXPECT_EQ(open("release.openForHandoff", "no-status"), failure("record_state_unknown", "validation", "stateUnknown"));
  // The status is good here, so the state check passes. With an empty project id and no editor
  // version the request ends as editor_unresolved.
  record("no-project", R"(,"status":"succeeded","projectId":"")");
  EXPECT_EQ(open("release.openForHandoff", "no-project"), failure("editor_unresolved", "dependency", "editorUnresolved"));
}

// Without a selected folder the record's version must equal the identified one once surrounding
// spaces are dropped, and case matters: " 2022.3.22f1 " is accepted, "2022.3.22F1" is not.
TEST_F(Handoff, EditorChoice) {
  const auto unresolved = failure("editor_unresolved", "dependency", "editorUnresolved");
  record("spaced", R"(,"status":"succeeded","projectId":"p","unityEditorVersion":" 2022.3.22f1 ")");
  record("cased", R"(,"status":"succeeded","projectId":"p","unityEditorVersion":"2022.3.22F1")");
  record("other", R"(,"status":"succeeded","projectId":"p","unityEditorVersion":"2021.3.1f1")");
  EXPECT_NE(open("release.openForHandoff", "spaced").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(open("release.openForHandoff", "cased"), unresolved);
  EXPECT_EQ(open("release.openForHandoff", "other"), unresolved);

  // A folder verified now wins whatever its version; one refused is unresolved.
  auto verifier = std::make_shared<FixedVerifier>();
  verifier->version = "2019.4.31f1";
  f.state.editor_verifier = verifier;
  f.state.job_execution->editor_folder = "/editors/sel";
  EXPECT_NE(open("release.openForHandoff", "other").find(R"("ok":true)"), std::string::npos);
  // The state holds the same verifier object, so clearing its version turns the next verification
  // into a refusal. The identified editor is not used as a fallback for a refused folder in this
  // case.
  verifier->version.reset();
  EXPECT_EQ(open("release.openForHandoff", "other"), unresolved);

  // With neither a folder nor an identified editor left, even the record accepted at the start of
  // this test is refused.
  f.state.job_execution->editor_folder.reset();
  f.state.job_execution->editor_identified.reset();
  EXPECT_EQ(open("release.openForHandoff", "spaced"), unresolved);

  const std::vector<EditorCandidate> stored{{"/a", "1", false}, {"/b", "2", false}};
  EXPECT_EQ(pick_editor_for_version(stored, "2")->exe_path, "/b");
  // A candidate whose last member is true wins over an exact match: /v has version 9 and is still
  // picked for a request for version 1.
  EXPECT_EQ(pick_editor_for_version({{"/a", "1", false}, {"/v", "9", true}}, "1")->exe_path, "/v");
  EXPECT_EQ(pick_editor_for_version({}, "1"), std::nullopt);
}

// The record is a good one, so each refusal comes from the dependency just removed. The library is
// put back before the launcher is cleared, so that the second case tests the launcher alone.
TEST_F(Handoff, WithoutLauncherOrRuntimeUnavailable) {
  record("b-1", kOk);
  const auto unavailable = failure("unavailable", "unavailable", "unavailable");
  f.state.library = nullptr;
  EXPECT_EQ(open("release.openForHandoff", "b-1"), unavailable);
  f.state.library = library;
  f.state.job_execution->handoff_launcher = nullptr;
  EXPECT_EQ(open("release.openForHandoff", "b-1"), unavailable);
  f.state.job_execution = nullptr;
  EXPECT_EQ(open("release.openForHandoff", "b-1"), unavailable);
}

TEST_F(Handoff, TaskValuesAndFailures) {
  record("b-1", kOk);
  const std::string accepted = open("release.openForHandoff", "b-1");
  // The whole reply must match, with only the task id left open.
  EXPECT_TRUE(std::regex_match(
      accepted, std::regex(R"(R:\{"contractVersion":"0.1","requestId":"r-1","ok":true,"value":\{"schemaVersion":"0.2",)"
                           R"("operation":"release.openForHandoff","taskId":"[^"]+","correlationId":"c-1"\}\})")))
      << accepted;
  EXPECT_EQ(finished(accepted),
            R"(succeeded {"schemaVersion":"0.2","buildId":"b-1","projectId":"p-1","editor":{"exePath":)"
            R"("/editors/2022.3.22f1/Editor/Unity","version":"2022.3.22f1"},"occurredAt":"<t>"})");
  ASSERT_EQ(launcher->calls.size(), 1u);
  // The folder handed to the launcher is the project_root set in SetUp; the build record does not
  // contain one.
  EXPECT_EQ(launcher->calls[0].project_folder.text(), (f.dir / "work").string());
  EXPECT_EQ(launcher->calls[0].correlation_id, "c-1");

  // The inspection result repeats its operation name, while the hand-off result above has no such
  // member.
  EXPECT_EQ(finished(open("release.openForInspection", "b-1")),
            R"(succeeded {"schemaVersion":"0.2","operation":"release.openForInspection","buildId":"b-1","projectId":"p-1",)"
            R"("editor":{"exePath":"/editors/2022.3.22f1/Editor/Unity","version":"2022.3.22f1"},"occurredAt":"<t>"})");

  // Each finished() call completes before the next outcome is set, so no earlier task can pick up
  // the changed value. A timeout gets its own task code, whereas a failed launch below passes the
  // launcher's text on as the detail param.
  launcher->outcome = ReleaseHandoffLauncher::TimedOut{};
  EXPECT_EQ(finished(open("release.openForHandoff", "b-1")),
            R"(failed {"schemaVersion":1,"code":"qor.task.timeout","category":"external_failure",)"
            R"("messageKey":"errors.releaseHandoff.handshakeTimeout","recoverable":true,"retryable":false,)"
            R"("correlationId":"c-1"})");
  launcher->outcome = ReleaseHandoffLauncher::Failed{"no Unity at /x"};
  EXPECT_EQ(finished(open("release.openForHandoff", "b-1")),
            R"(failed {"schemaVersion":1,"code":"qor.job.handoff_launch_failed","category":"external_failure",)"
            R"("messageKey":"errors.releaseHandoff.launchFailed","params":{"detail":"no Unity at /x"},"recoverable":true,)"
            R"("retryable":false,"correlationId":"c-1"})");
}

}  // namespace
}  // namespace qor::host::release_handoff_test

namespace qor::host::release_handoff_test {
namespace {

// The editor hand-off as the launcher sees it: a handshake that is live or
// not, an editor that starts or not, a wait that ends one of three ways.
class FakeEditors final : public bridge::EditorHandoff {
 public:
  // Empty by default, which means no editor is running, so the launcher has to start one.
  std::optional<bridge::EditorHandshake> live;
  std::optional<bridge::EditorHandoffError> open_error;
  // Carries process id 77, the same id open_editor returns, so the handshake agrees with the
  // process that was started.
  std::expected<bridge::EditorHandshake, bridge::EditorHandoffError> waited = bridge::EditorHandshake{"1.0", 77, "v", "t"};
  // The interface's methods are const, so the logs they write to have to be mutable.
  mutable std::vector<std::string> calls;

  mutable std::vector<bridge::EditorProcessCheck> checks;  // of each poll and wait

  std::expected<std::optional<bridge::EditorHandshake>, bridge::EditorHandoffError> poll_editor_handshake(
      const support::BeneathDir& project, const bridge::EditorProcessCheck& check) const override {
    calls.push_back("poll " + project.path().string());
    checks.push_back(check);
    return live;
  }
  std::expected<std::uint32_t, bridge::EditorHandoffError> open_editor(const std::string& editor,
                                                                      const std::filesystem::path& root) const override {
    calls.push_back("open " + editor + " " + root.string());
    if (open_error) return std::unexpected(*open_error);
    return 77u;
  }
  std::expected<bridge::EditorHandshake, bridge::EditorHandoffError> wait_for_editor_handshake(
      const support::BeneathDir&, const orchestrator::RunDuration& limit,
      const bridge::EditorProcessCheck& check) const override {
    calls.push_back("wait " + std::to_string(limit.seconds));
    checks.push_back(check);
    return waited;
  }
  std::optional<std::string> focus_editor(std::uint32_t pid) const override {
    calls.push_back("focus " + std::to_string(pid));
    // Reports that no window was found, yet the tests still expect Launched: failing to bring the
    // editor to the front does not fail the hand-off.
    return "editor_window_not_found";
  }
};

TEST(EditorHandoffLauncher, LiveEditorIsReusedOtherwiseOneIsStartedAndAwaited) {
  test_support::TempDir dir;
  const std::string work = dir.path().string();
  const ReleaseHandoffInput input{"b", "p", support::testing::SourceTexts::configured(work), "/ed/Unity", "v", "c", "release.openForHandoff"};
  using L = ReleaseHandoffLauncher;

  auto editors = std::make_shared<FakeEditors>();
  editors->live = bridge::EditorHandshake{"1.0", 42, "v", "t"};
  EXPECT_TRUE(std::holds_alternative<L::Launched>(new_editor_handoff_launcher(editors)->launch_release_handoff(input)));
  // Process 42 from the live handshake is only focused; a second editor must not be opened, nor
  // anything waited for.
  EXPECT_EQ(editors->calls, (std::vector<std::string>{"poll " + work, "focus 42"}));

  editors = std::make_shared<FakeEditors>();
  // Taken before the launch so that the start limit given to the wait can be bracketed between
  // this reading and one taken afterwards.
  const std::uint64_t before = orchestrator::process_clock_now();
  EXPECT_TRUE(std::holds_alternative<L::Launched>(new_editor_handoff_launcher(editors)->launch_release_handoff(input)));
  EXPECT_EQ(editors->calls, (std::vector<std::string>{"poll " + work, "open /ed/Unity " + work, "wait 900", "focus 77"}));
  // An open editor must be of the editor program; the one started here must
  // also have started after the request.
  ASSERT_EQ(editors->checks.size(), 2u);
  EXPECT_EQ(editors->checks[0].editor, "/ed/Unity");
  EXPECT_EQ(editors->checks[0].started_since, std::nullopt);
  EXPECT_EQ(editors->checks[1].editor, "/ed/Unity");
  ASSERT_TRUE(editors->checks[1].started_since);
  EXPECT_GE(*editors->checks[1].started_since, before);
  EXPECT_LE(*editors->checks[1].started_since, orchestrator::process_clock_now());

  editors = std::make_shared<FakeEditors>();
  // An expired wait must come back as TimedOut and not as Failed, since the request's task reports
  // the two with different codes.
  editors->waited = std::unexpected(bridge::EditorHandoffError{bridge::EditorHandoffError::Kind::handshake_timeout, {}, {}, {900, 0}});
  EXPECT_TRUE(std::holds_alternative<L::TimedOut>(new_editor_handoff_launcher(editors)->launch_release_handoff(input)));

  editors = std::make_shared<FakeEditors>();
  bridge::EditorHandoffError launch{bridge::EditorHandoffError::Kind::launch_failed, {}, "/ed/Unity", {}};
  editors->open_error = launch;
  const auto failed = new_editor_handoff_launcher(editors)->launch_release_handoff(input);
  ASSERT_TRUE(std::holds_alternative<L::Failed>(failed));
  EXPECT_EQ(std::get<L::Failed>(failed).text, launch.display());
  // After a failed start the calls end at open: there is no wait and no focus.
  EXPECT_EQ(editors->calls, (std::vector<std::string>{"poll " + work, "open /ed/Unity " + work}));
}

}  // namespace
}  // namespace qor::host::release_handoff_test
