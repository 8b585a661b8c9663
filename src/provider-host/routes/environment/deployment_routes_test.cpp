/*
 * Runs the real host loop on a thread of the test process, joined to the test by two pipes, and
 * compares its output with expected lines as exact text. One test follows a deployment from plan
 * to completion, holding the fake install open to look at the running state; the other sends
 * requests that must be refused. Replies and events share one output stream, so every line has to
 * be read in the order the host writes it. The helpers spell out members in wire order, which
 * makes a reordered member fail too.
 */
#include "provider-host/routes/environment/deployment_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "provider-host/host/host_loop.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "tests/support/source_texts.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::host::deployment_routes_test {
namespace {

namespace oc = orchestrator;
using oc::ComponentPresence;

// Steam is missing and everything else a play purpose needs is in place;
// an install of Steam waits until the test lets it finish, then leaves Steam
// verified.
class WaitingComputer final : public oc::DeploymentBackend {
 public:
  // A shared future can be waited on repeatedly, so an install begun after the release returns at
  // once.
  WaitingComputer() : release_future_(release_.get_future().share()) {}
  // Call it once: setting a promise a second time throws.
  void release() { release_.set_value(); }

  oc::DetectedRegion detect_download_region() override { return oc::DetectedRegion::other; }
  // The same four components are reported whatever the intent; a plan picks out the ones it needs,
  // so a desktop_play plan lists only steam and vrchat. The lock is needed because planning runs
  // on the host loop's thread while an install can change the state elsewhere.
  std::vector<oc::DeploymentObservation> observe_global(const oc::DeploymentIntent&) override {
    std::lock_guard lock(mutex_);
    return {{"steam", steam_, std::nullopt, std::nullopt},
            {"vrchat", ComponentPresence::verified, std::nullopt, std::nullopt},
            {"steamvr", ComponentPresence::verified, std::nullopt, std::nullopt},
            {"pico_runtime", ComponentPresence::verified, std::nullopt, std::nullopt}};
  }
  std::optional<oc::DeploymentInstaller> observe_targets(const oc::DeploymentIntent&) override { return std::nullopt; }
  std::optional<std::string> execute_intent(const oc::DeploymentIntent&, oc::DeploymentTarget,
                                            const std::optional<oc::DeploymentInstaller>&,
                                            oc::ActivitySink&) override {
    // Waits before taking the lock. Waiting with it held would block observe_global, and with it
    // any plan request, until the release.
    release_future_.wait();
    std::lock_guard lock(mutex_);
    steam_ = ComponentPresence::verified;
    return std::nullopt;
  }

 private:
  // Must stay declared before release_future_, which is initialised from it.
  std::promise<void> release_;
  std::shared_future<void> release_future_;
  std::mutex mutex_;
  ComponentPresence steam_ = ComponentPresence::missing;
};

// The provider host loop in this process over a fresh journal, with the
// environment service and a deployment backend; lines in, lines out.
class LiveHost {
 public:
  // The host reads in[0] and writes out[1]; the test keeps the opposite ends. The thread starts
  // last, when the members it relies on are set.
  explicit LiveHost(std::shared_ptr<oc::DeploymentBackend> backend) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    input_ = in[1];
    output_ = out[0];
    out_file_ = ::fdopen(out[1], "w");
    ProviderHostConfig config;
    config.stdin_fd = in[0];
    config.stdout_file = out_file_;
    config.database_path = support::testing::SourceTexts::configured((dir_ / "journal" / "tasks.db").string());
    config.environment = EnvironmentSettings{};
    config.deployment_backend = std::move(backend);
    // Keeps the runtime so the destructor can settle it once the loop has ended.
    config.environment_built = [this](const std::shared_ptr<EnvironmentService>& e) { runtime_ = e->task_runtime(); };
    thread_ = std::thread([this, config = std::move(config)]() mutable { result_ = run_provider_host(std::move(config)); });
  }
  // The order matters. Closing the input gives the loop its end of file, which lets the join
  // return; result_ may be read only after the join, and the output file is closed only when the
  // loop can no longer write to it.
  ~LiveHost() {
    ::close(input_);
    thread_.join();
    EXPECT_TRUE(result_) << (result_ ? "" : result_.error().text());
    // Also closes the pipe's write end, which the FILE took over through fdopen.
    std::fclose(out_file_);
    ::close(output_);
    // Null when the environment service was never built, in which case there is nothing to settle.
    if (runtime_) testing::settle_runtime(runtime_);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    // One write must take the whole line; a short write fails the test, as nothing sends the rest.
    EXPECT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next line, its event times written as "T".
  std::string next() {
    // Only event times are masked. Other values that vary between runs, such as the task id, must
    // be read from a reply and put into the expected text.
    static const std::regex time(R"("occurredAt":"[^"]*")");
    return std::regex_replace(testing::next_line(output_), time, R"("occurredAt":"T")");
  }

 private:
  // Declared first and so destroyed last: the folder with the journal outlives the runtime handle
  // and the thread object.
  testing::TempFolder dir_;
  int input_ = -1;
  int output_ = -1;
  std::FILE* out_file_ = nullptr;
  oc::TaskRuntimeHandle runtime_;
  std::expected<void, HostError> result_;
  std::thread thread_;
};

// `rest` is pasted directly after the method, so it must begin with a comma. The id "p1" gives
// frameId "p1" and requestId "r-p1".
std::string request(const std::string& id, const std::string& method, const std::string& correlation,
                    const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"request","payload":{"contractVersion":"0.1",)"
         R"("requestId":"r-)" + id + R"(","correlationId":")" + correlation + R"(","method":")" + method + "\"" +
         rest + "}}";
}

std::string plan_request(const std::string& id, const std::string& intent) {
  return request(id, "environment.planDeployment", "c-plan", R"(,"kind":"query","params":{"intent":)" + intent + "}");
}

// The command id is pasted in unescaped, so a caller writes JSON escapes itself: "cmd\\tx" in the
// source arrives as a tab between "cmd" and "x".
std::string execute_request(const std::string& id, const std::string& correlation, const std::string& command_id,
                            const std::string& intent, const std::string& digest) {
  return request(id, "environment.executeDeployment", correlation,
                 R"(,"kind":"command","commandId":")" + command_id + R"(","params":{"intent":)" + intent +
                     R"(,"confirmedDigest":")" + digest + R"("})");
}

// `body` is the list of members after requestId, without a leading or trailing comma.
std::string response(const std::string& id, const std::string& body) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"response","payload":{"contractVersion":"0.1",)"
         R"("requestId":"r-)" + id + "\"," + body + "}}";
}

// The shape made by the route itself: the error holds a contractVersion. Its category is fixed
// because the cases here are all validation failures.
std::string route_error(const std::string& id, const std::string& code, const std::string& correlation) {
  return response(id, R"("ok":false,"error":{"contractVersion":"0.1","code":")" + code +
                          R"(","category":"validation","messageKey":"errors.deployment.failed","recoverable":true,)"
                          R"("retryable":false,"correlationId":")" + correlation + "\"}");
}

// The application error's shape: schemaVersion 1 in place of contractVersion. Comparing against
// one shape or the other shows whether the route or the confirmation and runtime refused the
// request.
std::string app_error(const std::string& id, const std::string& code, const std::string& category,
                      const std::string& key, bool recoverable, const std::string& correlation) {
  return response(id, R"("ok":false,"error":{"schemaVersion":1,"code":")" + code + R"(","category":")" + category +
                          R"(","messageKey":")" + key + R"(","recoverable":)" + (recoverable ? "true" : "false") +
                          R"(,"retryable":false,"correlationId":")" + correlation + "\"}");
}

// The correlation id is fixed to "c-exec", the one sent with the first execute request. Events
// must keep it even after a repeat arrives with another id.
std::string event(const std::string& task, int revision, const std::string& kind, const std::string& state,
                  const std::string& payload) {
  const std::string id = "sqlite-" + task + "-" + std::to_string(revision);
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"event","payload":{"contractVersion":"0.1",)"
         R"("eventId":")" + id + R"(","taskId":")" + task + R"(","revision":)" + std::to_string(revision) +
         R"(,"occurredAt":"T","correlationId":"c-exec","kind":")" + kind + R"(","state":")" + state +
         R"(","payload":)" + payload + "}}";
}

// `completed` counts finished steps, so the first step shows 0 when started and 1 when verified.
// The total of 4 fits the plan for PICO_INTENT only.
std::string step_progress(int completed, const std::string& component, const std::string& action,
                          const std::string& phase) {
  return R"({"completed":)" + std::to_string(completed) + R"(,"total":4,"messageKey":"deployment.actions.)" + action +
         R"(","params":{"operation":"environment.executeDeployment","component":")" + component +
         R"(","action":")" + action + R"(","phase":")" + phase + "\"}}";
}

const std::string PLAY_INTENT = R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity"})";
// The purposes are not in normalised order, and useMirrors is left out so that its default of true
// applies. The repeated command below relies on both.
const std::string PICO_INTENT = R"({"purposes":["pico_pcvr","desktop_play"],"editorRoot":"D:/Unity","picoRegion":"other"})";
// Well formed but not taken from any plan, so it suits only requests that are refused before a
// plan is compared.
const std::string DIGEST(64, 'a');

TEST(DeploymentRoutes, PlansExecutesRepeatsAndBlocksShutdownWhileRunning) {
  auto computer = std::make_shared<WaitingComputer>();
  LiveHost host(computer);

  // The plan reply: one key, the plan with the digest of its own text.
  const std::string steps =
      R"([{"component":"steam","action":"install_steam","reason":"missing","location":null,"version":null,)"
      R"("officialUrl":"https://store.steampowered.com/about/"},)"
      R"({"component":"vrchat","action":"retain","reason":"verified","location":null,"version":null,)"
      R"("officialUrl":"https://store.steampowered.com/app/438100/"}])";
  // The reply writes the intent with useMirrors filled in, although PLAY_INTENT leaves it out.
  const std::string intent_written = R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":true})";
  // Recomputed from the expected text instead of copied from the reply, so a change in what the
  // digest covers, or in its white space, fails the comparison.
  const std::string digest = support::sha256_hex("[" + intent_written + "," + steps + ",null,null]");
  host.send(plan_request("p1", PLAY_INTENT));
  EXPECT_EQ(host.next(), response("p1", R"("ok":true,"value":{"deploymentPlan":{)"
                                        R"("schemaVersion":"qor.environment-deployment/v0.1","intent":)" +
                                            intent_written + R"(,"steps":)" + steps + R"(,"digest":")" + digest +
                                            R"(","prerequisitesReady":false,"installer":null}})"));

  // The shell reviews the plan of the intent it will execute.
  host.send(plan_request("p2", PICO_INTENT));
  auto reviewed = support::json::parse(host.next());
  ASSERT_TRUE(reviewed);
  // Taken from the reply because the task compares it with a fresh plan when it runs. Steam is
  // still missing then, so the fresh plan gives the same digest.
  const std::string pico_digest = (*reviewed)["payload"]["value"]["deploymentPlan"]["digest"].get<std::string>();

  host.send(execute_request("x1", "c-exec", "cmd-1", PICO_INTENT, pico_digest));
  const std::string accepted_line = host.next();
  auto accepted = support::json::parse(accepted_line);
  ASSERT_TRUE(accepted) << accepted_line;
  // The runtime chooses the task id, so it is read from the reply first; the whole line is then
  // compared with that id put back.
  const std::string task = (*accepted)["payload"]["value"].value("taskId", "");
  EXPECT_EQ(accepted_line,
            response("x1", R"("ok":true,"value":{"schemaVersion":"qor.environment-deployment/v0.1",)"
                           R"("operation":"environment.executeDeployment","correlationId":"c-exec","taskId":")" +
                               task + "\"}"));
  // The accepted reply comes before the task's first event, and from there each event raises the
  // revision by one.
  EXPECT_EQ(host.next(), event(task, 1, "task.accepted", "queued", "null"));
  EXPECT_EQ(host.next(), event(task, 2, "task.stateChanged", "preparing", "null"));
  EXPECT_EQ(host.next(), event(task, 3, "task.stateChanged", "running", "null"));
  // Once this line is read, the only step under way is the install that waits for release(), so
  // the state stays at revision 4 for the checks that follow.
  EXPECT_EQ(host.next(), event(task, 4, "task.progressed", "running",
                               step_progress(0, "steam", "install_steam", "started")));

  // Steam is installing: the provider may not stop yet.
  host.send(R"({"frameVersion":"0.1","frameId":"s1","kind":"prepare_shutdown","payload":{"timeoutMs":50}})");
  EXPECT_EQ(host.next(), R"({"frameVersion":"0.1","frameId":"s1","kind":"response","payload":{"contractVersion":"0.1",)"
                         R"("outcome":"needs_user_choice","blockingTasks":[{"taskId":")" +
                             task + R"(","revision":4,"state":"running"}]}})");

  // The same command with the purposes reordered is the same task; another
  // mirror choice under the same command id is a different request.
  const std::string reordered =
      R"({"purposes":["desktop_play","pico_pcvr"],"editorRoot":"D:/Unity","picoRegion":"other","useMirrors":true})";
  // Sent with correlation id "c-again", but the reply must show "c-exec" and the first task's id.
  // Writing useMirrors as true matches the default that the first command left unsaid.
  host.send(execute_request("x2", "c-again", "cmd-1", reordered, pico_digest));
  EXPECT_EQ(host.next(), response("x2", R"("ok":true,"value":{"schemaVersion":"qor.environment-deployment/v0.1",)"
                                        R"("operation":"environment.executeDeployment","correlationId":"c-exec",)"
                                        R"("taskId":")" + task + "\"}"));
  const std::string no_mirrors =
      R"({"purposes":["desktop_play","pico_pcvr"],"editorRoot":"D:/Unity","picoRegion":"other","useMirrors":false})";
  // Differs from the previous request only in useMirrors, so that member alone causes the
  // conflict. The error carries this request's own correlation id, not the first task's.
  host.send(execute_request("x3", "c-other", "cmd-1", no_mirrors, pico_digest));
  EXPECT_EQ(host.next(), app_error("x3", "qor.task.idempotency_conflict", "conflict", "errors.task.idempotencyConflict",
                                   false, "c-other"));

  // Released only after the running-state checks. The next line read is revision 5, which also
  // shows that neither repeated command produced an event of its own.
  computer->release();
  EXPECT_EQ(host.next(), event(task, 5, "task.progressed", "running",
                               step_progress(1, "steam", "install_steam", "verified")));
  // Three components with two events each take revisions 6 to 11, which leaves 12 for completion.
  // The count goes 1 to 2 for vrchat, 2 to 3 for steamvr and 3 to 4 for pico_runtime: "started"
  // shows the steps done before it, "verified" includes its own.
  int revision = 6;
  int index = 1;
  for (const std::string component : {"vrchat", "steamvr", "pico_runtime"}) {
    EXPECT_EQ(host.next(), event(task, revision++, "task.progressed", "running",
                                 step_progress(index, component, "retain", "started")));
    EXPECT_EQ(host.next(), event(task, revision++, "task.progressed", "running",
                                 step_progress(++index, component, "retain", "verified")));
  }
  EXPECT_EQ(host.next(), event(task, 12, "task.completed", "succeeded",
                               R"({"schemaVersion":"qor.environment-deployment/v0.1",)"
                               R"("operation":"environment.executeDeployment","outcome":"prerequisites_verified",)"
                               R"("editor":null,"prerequisitesReady":true,"functionalVerification":"not_run"})"));

  // The same request as before, now that the task has completed: nothing blocks, so the host may
  // stop.
  host.send(R"({"frameVersion":"0.1","frameId":"s2","kind":"prepare_shutdown","payload":{"timeoutMs":50}})");
  EXPECT_EQ(host.next(), R"({"frameVersion":"0.1","frameId":"s2","kind":"response","payload":{"contractVersion":"0.1",)"
                         R"("outcome":"safe_to_stop","blockingTasks":[]}})");
}

// What the family refuses before any task exists: the command id and the
// planning code as route errors, the intent and digest form of a command as
// the application error itself.
TEST(DeploymentRoutes, RefusesBadCommandsDigestsAndIntents) {
  // release() is never called in this test, as none of the requests may get as far as an install.
  auto computer = std::make_shared<WaitingComputer>();
  LiveHost host(computer);
  struct Case {
    std::string line;
    std::string reply;
  };
  // One byte over the limit of 128.
  const std::string long_id(129, 'k');
  // Cases a and b fail the route's own command id check and get route errors. Cases c to e pass it
  // and are refused by confirm_deployment, so they get application errors. Case f decodes but
  // repeats a purpose, which planning refuses, while g and h already fail to decode, one for an
  // unknown member and one for a null picoRegion.
  const std::vector<Case> cases = {
      {execute_request("a", "c-1", long_id, PLAY_INTENT, DIGEST),
       route_error("a", "qor.deployment.invalid_confirmation", "c-1")},
      {execute_request("b", "c-1", "cmd\\tx", PLAY_INTENT, DIGEST),
       route_error("b", "qor.deployment.invalid_confirmation", "c-1")},
      {execute_request("c", "c-1", "cmd-2", PLAY_INTENT, std::string(63, 'a')),
       app_error("c", "qor.deployment.invalid_confirmation", "validation", "errors.deployment.failed", true, "c-1")},
      {execute_request("d", "c-1", "cmd-2", PLAY_INTENT, "A" + std::string(63, 'a')),
       app_error("d", "qor.deployment.invalid_confirmation", "validation", "errors.deployment.failed", true, "c-1")},
      {execute_request("e", "c-1", "cmd-2", R"({"purposes":["desktop_play"],"editorRoot":"C:\\con"})", DIGEST),
       app_error("e", "qor.deployment.invalid_location", "validation", "errors.deployment.failed", true, "c-1")},
      {plan_request("f", R"({"purposes":["pc_avatar","pc_avatar"],"editorRoot":"D:/Unity"})"),
       route_error("f", "qor.deployment.invalid_location", "c-plan")},
      {request("g", "environment.planDeployment", "c-plan",
               R"(,"kind":"query","params":{"intent":)" + PLAY_INTENT + R"(,"extra":1})"),
       route_error("g", "qor.deployment.invalid_intent", "c-plan")},
      {plan_request("h", R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity","picoRegion":null})"),
       route_error("h", "qor.deployment.invalid_intent", "c-plan")},
  };
  // One host serves every case, and each reply is read before the next request goes out. A stray
  // task event would therefore turn up in place of a later reply and fail that case.
  for (const auto& c : cases) {
    host.send(c.line);
    EXPECT_EQ(host.next(), c.reply) << c.line;
  }
}

}  // namespace
}  // namespace qor::host
