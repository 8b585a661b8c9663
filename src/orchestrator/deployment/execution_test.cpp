/*
 * Drives deployment runs against a scripted computer and compares their progress and final
 * payloads as exact text. FakeComputer keeps one presence per component and serves both the
 * observations and the installs, so an install changes what the closing check sees. In the usual
 * path the fixture plans the computer's present state for a digest, wraps it in a job, submits
 * that to the runtime and gathers the events into an Outcome. The computer must therefore be set
 * up before run is called. The tests for a second concurrent run and for a throwing backend go
 * around run and use the lower helpers.
 */
#include "orchestrator/deployment/execution.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestrator/task_runtime/task_runtime_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::execution_test {
namespace {

using P = DeploymentPurpose;
using CP = ComponentPresence;
using support::json::Value;
using testing::RuntimeHarness;

// The names must match the component texts of the observations, because execute_intent hands them
// to set. A name that matches none would add a new entry and leave the missing component missing.
std::string_view target_component(DeploymentTarget t) {
  switch (t) {
    case DeploymentTarget::unity_editor: return "unity_editor";
    case DeploymentTarget::android_modules: return "android_modules";
    case DeploymentTarget::unity_cli: return "unity_cli";
    case DeploymentTarget::steam: return "steam";
    case DeploymentTarget::pico_runtime: return "pico_runtime";
  }
  return "";
}

// A computer as the backend sees it: one observation per component. An
// install that the script lets through leaves its component verified, as a
// real install followed by its check would.
class FakeComputer final : public DeploymentBackend {
 public:
  using Script = std::function<std::optional<std::string>(DeploymentTarget, ActivitySink&)>;

  // Changes a known component in place and appends an unknown one, so each component has one
  // observation and the order of first mention is kept.
  void set(std::string component, CP presence) {
    // The test's thread and the task's worker both use this object, hence the lock around the
    // shared members.
    std::lock_guard lock(mutex_);
    for (auto& o : observed_) {
      if (o.component == component) {
        o.presence = presence;
        return;
      }
    }
    observed_.push_back({std::move(component), presence, std::nullopt, std::nullopt});
  }
  void set_installer(std::optional<DeploymentInstaller> installer) {
    std::lock_guard lock(mutex_);
    installer_ = std::move(installer);
  }
  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  void throw_on_observe() { throw_ = true; }
  // From now on a successful install changes nothing the observation sees.
  void keep_state_after_installs() { verify_installs_ = false; }
  std::vector<std::string> executed() {
    std::lock_guard lock(mutex_);
    return executed_;
  }
  std::vector<std::optional<DeploymentInstaller>> installers_passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

  DetectedRegion detect_download_region() override { return DetectedRegion::other; }
  std::vector<DeploymentObservation> observe_global(const DeploymentIntent&) override {
    // Breaks the first plan of a run, at a point where the busy flag is already held.
    if (throw_) throw std::runtime_error("observation broke");
    std::lock_guard lock(mutex_);
    return observed_;
  }
  // The installer returned here becomes the plan's installer, and run_steps passes it on to each
  // install.
  std::optional<DeploymentInstaller> observe_targets(const DeploymentIntent&) override {
    std::lock_guard lock(mutex_);
    return installer_;
  }
  std::optional<std::string> execute_intent(const DeploymentIntent&, DeploymentTarget target,
                                            const std::optional<DeploymentInstaller>& installer,
                                            ActivitySink& sink) override {
    // The script is copied under the lock but called outside it. It may block on a gate or call
    // into the runtime, and set below takes the same mutex, which must not be locked twice by one
    // thread.
    Script script;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script answers, so an install that fails still appears in executed().
      executed_.emplace_back(target_component(target));
      passed_.push_back(installer);
      script = script_;
    }
    auto code = script ? script(target, sink) : std::nullopt;
    // Only an install without a code changes the observation. With verify_installs_ off, the
    // install reports success and has no effect, which is the case the final check exists for.
    if (!code && verify_installs_) set(std::string(target_component(target)), CP::verified);
    return code;
  }

 private:
  std::mutex mutex_;
  std::vector<DeploymentObservation> observed_;
  std::optional<DeploymentInstaller> installer_;
  Script script_;
  std::vector<std::string> executed_;
  std::vector<std::optional<DeploymentInstaller>> passed_;
  // This flag and the next are read without the mutex, possibly on the worker thread, so they are
  // atomic.
  std::atomic<bool> throw_{false};
  std::atomic<bool> verify_installs_{true};
};

// The run in the throwing test ends before the digests are compared, so any text does there as the
// confirmed digest.
const std::string SHA(64, 'c');

DeploymentInstaller installer_of(InstallerKind kind) {
  return DeploymentInstaller{kind, "C:/Tools/unity", "1.2.0", SHA, "D:/Unity"};
}

DeploymentIntent intent_of(std::vector<P> purposes, std::optional<PicoInstallRegion> region = std::nullopt) {
  return DeploymentIntent{std::move(purposes), "D:/Unity", true, region};
}

// The last argument is raw JSON that follows the "phase" key, quotes included. A plain step event
// passes just "started" in quotes; an installer activity appends its further keys after the phase.
// Nothing is escaped.
std::string progress(std::uint64_t completed, std::uint64_t total, std::string_view component,
                     std::string_view action, std::string_view phase_and_more) {
  return R"({"completed":)" + std::to_string(completed) + R"(,"total":)" + std::to_string(total) +
         R"(,"messageKey":"deployment.actions.)" + std::string(action) +
         R"(","params":{"operation":"environment.executeDeployment","component":")" + std::string(component) +
         R"(","action":")" + std::string(action) + R"(","phase":)" + std::string(phase_and_more) + "}}";
}

struct Outcome {
  std::vector<std::string> progress;  // compact payloads, in order
  // Stays queued if no completed event is seen, so a check for a final state fails instead of
  // passing by chance.
  TaskState state = TaskState::queued;
  std::string completed;  // compact payload of the completed event
};

class DeploymentTask : public ::testing::Test {
 protected:
  // Tests that loop over cases put a new computer here. Each job holds its own share, so a run
  // keeps the computer it was submitted with.
  std::shared_ptr<FakeComputer> computer = std::make_shared<FakeComputer>();
  // All jobs of one test share this flag, as the jobs of one deployment service do; that is what
  // makes a second run collide with the first.
  DeploymentBusyFlag busy = std::make_shared<std::atomic<bool>>(false);
  RuntimeHarness h;

  // The digest the user reviewed: the plan of the computer as it is now.
  std::string reviewed_digest(const DeploymentIntent& intent) {
    // The intent is planned as the test wrote it, while job normalises its own copy. A run gets
    // past the digest check only if both forms give the same digest.
    auto plan = plan_with_backend(*computer, intent);
    // The macro evaluates the streamed message only when the check fails, so error() is not called
    // on a plan that holds a value.
    EXPECT_TRUE(plan) << plan.error();
    return plan ? plan->digest : "";
  }

  DeploymentJob job(const DeploymentIntent& intent, std::string digest) {
    return DeploymentJob{"corr-deploy", normalise_deployment_intent(intent), std::move(digest), busy, computer};
  }

  std::string submit(DeploymentJob j) {
    // Items in braces are evaluated from left to right, so the correlation id is read before j is
    // moved into the lambda. The lambda is mutable because it moves the job on into the run, which
    // also means it can be called only once.
    auto receipt = submit_plain_task(h.runtime, {j.correlation_id, [j = std::move(j)](TaskContext& c) mutable {
                                                   return run_deployment_task(std::move(j), c);
                                                 }});
    EXPECT_TRUE(receipt);
    return receipt ? receipt->task_id : "";
  }

  Outcome run(const DeploymentIntent& intent, std::string digest) {
    // Subscribing comes before submitting, because the worker may start at once and early events
    // could otherwise be missed.
    auto events = subscribe_task_events(*h.runtime);
    const std::string id = submit(job(intent, std::move(digest)));
    Outcome r;
    for (const auto& e : testing::events_until_completed(events, id)) {
      if (e.kind == TaskEventKind::progress) r.progress.push_back(support::json::write_compact(e.payload));
      if (e.kind == TaskEventKind::completed) {
        r.state = e.state;
        r.completed = support::json::write_compact(e.payload);
      }
    }
    // The flag is cleared as run_deployment_task returns, which is before the runtime can announce
    // the result. It must therefore be down by the time the completed event is here.
    EXPECT_FALSE(busy->load()) << "the busy flag outlived the run";
    return r;
  }

  // Takes the digest from the computer as it is now, so the plan check passes. To present an
  // outdated digest, use the overload above.
  Outcome run(const DeploymentIntent& intent) { return run(intent, reviewed_digest(intent)); }
};

const std::string STEAM_PAGE = "https://store.steampowered.com/about/";
const std::string CLI_PAGE = "https://docs.unity.com/en-us/unity-cli/use-unity-cli";
// The first keys of every result document.
const std::string RESULT_HEAD =
    R"({"schemaVersion":"qor.environment-deployment/v0.1","operation":"environment.executeDeployment",)";
const std::string EDITOR_PAGE = "https://unity.com/releases/editor/whats-new/2022.3.22f1";

// The params text goes in as it stands between messageKey and recoverable, so it must be a whole
// member with its trailing comma, or empty.
std::string error_json(std::string_view code, std::string_view category, std::string_view params = "") {
  return R"({"schemaVersion":1,"code":")" + std::string(code) + R"(","category":")" + std::string(category) +
         R"(","messageKey":"errors.deployment.failed",)" + std::string(params) +
         R"("recoverable":true,"retryable":false,"correlationId":"corr-deploy"})";
}

TEST_F(DeploymentTask, AllRetainReportsEachStepAndNeverInstalls) {
  computer->set_installer(installer_of(InstallerKind::unity_cli));
  computer->set("unity_cli", CP::verified);
  computer->set("unity_editor", CP::verified);
  const Outcome r = run(intent_of({P::pc_avatar}));
  // Each step gives two events and the count moves on the second: 0 and 1 of 2 for the first step,
  // 1 and 2 of 2 for the next.
  EXPECT_EQ(r.progress, (std::vector<std::string>{
                            progress(0, 2, "unity_cli", "retain", R"("started")"),
                            progress(1, 2, "unity_cli", "retain", R"("verified")"),
                            progress(1, 2, "unity_editor", "retain", R"("started")"),
                            progress(2, 2, "unity_editor", "retain", R"("verified")"),
                        }));
  EXPECT_TRUE(computer->executed().empty());
  EXPECT_EQ(r.state, TaskState::succeeded);
  EXPECT_EQ(r.completed,
            RESULT_HEAD +
            R"("outcome":"prerequisites_verified","editor":{"component":"unity_editor","action":"retain",)"
            R"("reason":"verified","location":null,"version":null,"officialUrl":")" +
                EDITOR_PAGE + R"("},"prerequisitesReady":true,"functionalVerification":"not_run"})");
}

// No installer is set, yet Steam is installed, since install_steam is not an action that needs
// one. The fake then marks steam as verified, which lets the closing check succeed. The plan has
// no unity_editor step, hence the null editor in the result.
TEST_F(DeploymentTask, InstallsThenVerifiesWithoutAnEditorStep) {
  computer->set("steam", CP::missing);
  computer->set("vrchat", CP::verified);
  const Outcome r = run(intent_of({P::desktop_play}));
  EXPECT_EQ(r.progress, (std::vector<std::string>{
                            progress(0, 2, "steam", "install_steam", R"("started")"),
                            progress(1, 2, "steam", "install_steam", R"("verified")"),
                            progress(1, 2, "vrchat", "retain", R"("started")"),
                            progress(2, 2, "vrchat", "retain", R"("verified")"),
                        }));
  EXPECT_EQ(computer->executed(), std::vector<std::string>{"steam"});
  EXPECT_EQ(r.state, TaskState::succeeded);
  EXPECT_EQ(r.completed,
            RESULT_HEAD +
            R"("outcome":"prerequisites_verified","editor":null,"prerequisitesReady":true,)"
            R"("functionalVerification":"not_run"})");
}

// Refusals before anything is installed, and the final check after the
// installs: each fails with its code and nothing (more) runs.
TEST_F(DeploymentTask, RefusesAChangedPlanAnUninspectedComponentAndAnUnverifiedResult) {
  const auto intent = intent_of({P::desktop_play});
  computer->set("steam", CP::missing);
  computer->set("vrchat", CP::verified);
  const std::string digest = reviewed_digest(intent);

  computer->set("vrchat", CP::missing);  // the computer changed after review
  Outcome changed = run(intent, digest);
  EXPECT_EQ(changed.state, TaskState::failed);
  EXPECT_EQ(changed.completed, error_json("qor.deployment.plan_changed", "conflict"));
  // Not even a "started" event is sent, because the digests are compared before the step loop.
  EXPECT_TRUE(changed.progress.empty());

  computer->set("vrchat", CP::unsuitable);
  // This overload takes a new digest of the changed computer, so the run passes the digest check
  // and is stopped by the one after it, for steps that need inspection.
  Outcome inspect = run(intent);
  EXPECT_EQ(inspect.state, TaskState::failed);
  EXPECT_EQ(inspect.completed, error_json("qor.deployment.inspect_required", "conflict"));
  // Speaks for both runs so far: steam was missing in each and would have been the first install.
  EXPECT_TRUE(computer->executed().empty());

  // The install answers done, yet the final observation still sees no Steam.
  computer->set("vrchat", CP::verified);
  computer->keep_state_after_installs();
  Outcome unverified = run(intent);
  EXPECT_EQ(unverified.state, TaskState::failed);
  EXPECT_EQ(unverified.completed, error_json("qor.deployment.verification_failed", "external_failure"));
  // Two events for each of the two steps, so each step did report "verified". Only the plan made
  // after the loop found Steam still missing.
  EXPECT_EQ(unverified.progress.size(), 4u);
  EXPECT_EQ(computer->executed(), std::vector<std::string>{"steam"});
}

TEST_F(DeploymentTask, ASecondRunWhileOneRunsFailsBusyAndLeavesTheFirstAlone) {
  const auto intent = intent_of({P::desktop_play});
  computer->set("steam", CP::missing);
  computer->set("vrchat", CP::verified);
  const std::string digest = reviewed_digest(intent);
  // The first gate tells the test that the first run is inside its install; the second holds it
  // there. Without them the first run could finish early, and the second would then fail on a
  // changed plan instead of on the busy flag.
  testing::Gate& inside = h.gate();
  testing::Gate& release = h.gate();
  computer->script([&](DeploymentTarget, ActivitySink&) -> std::optional<std::string> {
    inside.open();
    release.wait();
    return std::nullopt;
  });
  auto events = subscribe_task_events(*h.runtime);
  const std::string first = submit(job(intent, digest));
  ASSERT_TRUE(inside.wait());
  // This task has to end while the first one is still blocked, so the runtime must be able to run
  // two tasks at once.
  const std::string second = submit(job(intent, digest));
  auto seen = testing::events_until_completed(events, second);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, TaskState::failed);
  EXPECT_EQ(support::json::write_compact(seen.back().payload), error_json("qor.deployment.busy", "conflict"));
  // The refused run returns before it builds a BusyRelease, so the flag is still the first run's.
  EXPECT_TRUE(busy->load()) << "the running deployment lost its flag";

  release.open();
  seen = testing::events_until_completed(events, first);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, TaskState::succeeded);
  EXPECT_FALSE(busy->load());
  // A single entry, because the second run never reached the backend.
  EXPECT_EQ(computer->executed(), std::vector<std::string>{"steam"});
}

TEST_F(DeploymentTask, AFaultInsideTheRunStillClearsTheBusyFlag) {
  computer->throw_on_observe();
  // The body is called directly on the test's thread so that the exception reaches EXPECT_THROW.
  // The task id need not be known to the runtime: the run throws in its first plan, before it asks
  // about cancellation or reports progress.
  TaskContext context{"task-unknown", h.runtime};
  EXPECT_THROW((void)run_deployment_task(job(intent_of({P::desktop_play}), SHA), context), std::runtime_error);
  EXPECT_FALSE(busy->load());
}

TEST_F(DeploymentTask, StopsAtAManualStepAfterTwoInstalls) {
  // With this installer kind the missing editor is planned as manual_install. In the hand-off test
  // below, whose installer is of kind unity_cli, a missing editor is planned as install_editor.
  const auto installer = installer_of(InstallerKind::unity_cli_bootstrap);
  computer->set_installer(installer);
  computer->set("steam", CP::missing);
  computer->set("vrchat", CP::verified);
  computer->set("steamvr", CP::verified);
  computer->set("pico_runtime", CP::missing);
  computer->set("unity_cli", CP::verified);
  computer->set("unity_editor", CP::missing);
  computer->set("android_modules", CP::missing);
  const Outcome r = run(intent_of({P::quest_avatar, P::pico_pcvr}, PicoInstallRegion::china_mainland));
  // Five finished steps give two events each and the manual step only its "started", eleven in
  // all. The count stops at 5 of 7, and android_modules is never reached.
  EXPECT_EQ(r.progress, (std::vector<std::string>{
                            progress(0, 7, "steam", "install_steam", R"("started")"),
                            progress(1, 7, "steam", "install_steam", R"("verified")"),
                            progress(1, 7, "vrchat", "retain", R"("started")"),
                            progress(2, 7, "vrchat", "retain", R"("verified")"),
                            progress(2, 7, "steamvr", "retain", R"("started")"),
                            progress(3, 7, "steamvr", "retain", R"("verified")"),
                            progress(3, 7, "pico_runtime", "install_pico_runtime", R"("started")"),
                            progress(4, 7, "pico_runtime", "install_pico_runtime", R"("verified")"),
                            progress(4, 7, "unity_cli", "retain", R"("started")"),
                            progress(5, 7, "unity_cli", "retain", R"("verified")"),
                            progress(5, 7, "unity_editor", "manual_install", R"("started")"),
                        }));
  EXPECT_EQ(computer->executed(), (std::vector<std::string>{"steam", "pico_runtime"}));
  // Both installs receive the plan's installer unchanged, though neither action requires one.
  EXPECT_EQ(computer->installers_passed(), (std::vector<std::optional<DeploymentInstaller>>{installer, installer}));
  // The run itself did not fail, so a manual stop counts as success; mark_task_warning is what
  // sets it apart.
  EXPECT_EQ(r.state, TaskState::succeeded_with_warnings);
  EXPECT_EQ(r.completed,
            RESULT_HEAD +
            R"("outcome":"manual_required","nextStep":{"component":"unity_editor","action":"manual_install",)"
            R"("reason":"missing","location":null,"version":null,"officialUrl":")" +
                EDITOR_PAGE + R"("},"prerequisitesReady":false,"functionalVerification":"not_run"})");
}

// An editor that cannot be installed here is handed to Unity Hub with every
// failure its sources and attempts reported; each activity is reported at the
// step's index with its own phase.
TEST_F(DeploymentTask, HandsAFailedEditorInstallToUnityHub) {
  computer->set_installer(installer_of(InstallerKind::unity_cli));
  computer->set("unity_cli", CP::verified);
  computer->set("unity_editor", CP::missing);
  std::vector<std::optional<std::string>> answers;
  computer->script([&](DeploymentTarget target, ActivitySink& sink) -> std::optional<std::string> {
    EXPECT_EQ(target, DeploymentTarget::unity_editor);
    // Goes into both the progress and the sourceFailures list of the result. The downloading
    // activity after it is only progress and appears in neither failure list.
    answers.push_back(sink.report({DeploymentPhase::source_failed, std::nullopt, EditorSource::official, std::nullopt,
                                   std::nullopt, "qor.deployment.editor_http_failed"}));
    answers.push_back(
        sink.report({DeploymentPhase::downloading, std::nullopt, EditorSource::mirror, 0, 10, std::nullopt}));
    answers.push_back(sink.report({DeploymentPhase::installation_failed, "2022.3.22f1", std::nullopt, std::nullopt,
                                   std::nullopt, "qor.deployment.vendor_install_failed"}));
    return std::string("qor.deployment.hub_fallback_required");
  });
  const Outcome r = run(intent_of({P::pc_avatar}));
  // Three absent answers: with no cancellation requested, the sink lets the backend go on after
  // each report.
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>(3, std::nullopt)));
  // The activities keep the step's count of 1 of 2, while the bytes 0 and 10 sit inside params.
  // The editor has no "verified" event because the hand-off returns before it.
  EXPECT_EQ(r.progress,
            (std::vector<std::string>{
                progress(0, 2, "unity_cli", "retain", R"("started")"),
                progress(1, 2, "unity_cli", "retain", R"("verified")"),
                progress(1, 2, "unity_editor", "install_editor", R"("started")"),
                progress(1, 2, "unity_editor", "install_editor",
                         R"("source_failed","source":"official","cause":"qor.deployment.editor_http_failed")"),
                progress(1, 2, "unity_editor", "install_editor",
                         R"("downloading","source":"china_mirror","completedBytes":0,"totalBytes":10)"),
                progress(1, 2, "unity_editor", "install_editor",
                         R"("installation_failed","editorVersion":"2022.3.22f1","cause":"qor.deployment.vendor_install_failed")"),
            }));
  EXPECT_EQ(r.state, TaskState::succeeded_with_warnings);
  // nextStep names unity_hub, which is not a step of the plan but one that hub_result builds for
  // the document.
  EXPECT_EQ(r.completed,
            RESULT_HEAD +
            R"("outcome":"manual_required",)"
            R"("sourceFailures":[{"phase":"source_failed","source":"official","cause":"qor.deployment.editor_http_failed"}],)"
            R"("installationFailures":[{"phase":"installation_failed","editorVersion":"2022.3.22f1",)"
            R"("cause":"qor.deployment.vendor_install_failed"}],)"
            R"("handoff":"unity_hub","handoffUrl":"unityhub://2022.3.22f1/887be4894c44",)"
            R"("nextStep":{"component":"unity_hub","action":"manual_install","reason":"missing","location":null,)"
            R"("version":null,"officialUrl":"https://unity.com/download"},)"
            R"("prerequisitesReady":false,"functionalVerification":"not_run"})");
}

// A code from the backend fails the task with the step's component; the Hub
// hand-off is only for the editor itself.
TEST_F(DeploymentTask, ABackendCodeFailsTheTaskWithTheStepsComponent) {
  struct Case {
    std::vector<P> purposes;
    std::vector<std::pair<std::string, CP>> computer;
    std::string code, category, component, last_progress;
  };
  // The first row sends the Hub code from add_android_modules, where it is an ordinary failure and
  // falls to conflict. In the second, vrchat is missing too, but the run ends at steam, the first
  // step.
  const std::vector<Case> cases = {
      {{P::quest_avatar},
       {{"unity_cli", CP::verified}, {"unity_editor", CP::verified}, {"android_modules", CP::missing}},
       "qor.deployment.hub_fallback_required", "conflict", "android_modules",
       progress(2, 3, "android_modules", "add_android_modules", R"("started")")},
      {{P::desktop_play}, {{"steam", CP::missing}, {"vrchat", CP::missing}}, "qor.deployment.install_failed",
       "external_failure", "steam", progress(0, 2, "steam", "install_steam", R"("started")")},
  };
  for (const auto& c : cases) {
    // A new computer for each case, so that neither observations nor the executed list carry over
    // from the one before.
    computer = std::make_shared<FakeComputer>();
    computer->set_installer(installer_of(InstallerKind::unity_cli));
    for (const auto& [component, presence] : c.computer) computer->set(component, presence);
    computer->script([&](DeploymentTarget, ActivitySink&) -> std::optional<std::string> { return c.code; });
    const Outcome r = run(intent_of(c.purposes));
    EXPECT_EQ(r.state, TaskState::failed) << c.code;
    EXPECT_EQ(r.completed, error_json(c.code, c.category, R"("params":{"component":")" + c.component + R"("},)"));
    // One entry only, as a backend code ends the run and no later step is tried.
    EXPECT_EQ(computer->executed(), std::vector<std::string>{c.component});
    ASSERT_FALSE(r.progress.empty());
    // The failed step's last event is its "started"; "verified" is reported only after an install
    // without a code.
    EXPECT_EQ(r.progress.back(), c.last_progress);
  }
}

TEST_F(DeploymentTask, ACancellationDuringAnInstallEndsCancelled) {
  // The backend once passes the sink's answer on and once drops it and claims success. Both runs
  // must end cancelled, because run_steps asks about cancellation right after execute_intent,
  // before it looks at the code. In the second round the fake has already marked steam as
  // verified, and that install stays in place.
  for (const bool backend_passes_answer_on : {true, false}) {
    computer = std::make_shared<FakeComputer>();
    computer->set("steam", CP::missing);
    computer->set("vrchat", CP::verified);
    std::optional<std::string> answer;
    TaskRuntime& runtime = *h.runtime;
    computer->script([&](DeploymentTarget, ActivitySink& sink) -> std::optional<std::string> {
      // The script is not told its own task id, so it asks to cancel every task the runtime lists
      // and ignores the answers.
      for (const auto& t : list_tasks(runtime)) (void)request_task_cancellation(runtime, t.task_id);
      answer = sink.report({DeploymentPhase::installing, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt});
      return backend_passes_answer_on ? answer : std::nullopt;
    });
    const Outcome r = run(intent_of({P::desktop_play}));
    EXPECT_EQ(answer, "qor.deployment.cancelled");
    EXPECT_EQ(r.state, TaskState::cancelled) << backend_passes_answer_on;
    // The cancelled activity was not reported, nor was the step verified.
    EXPECT_EQ(r.progress, std::vector<std::string>{progress(0, 2, "steam", "install_steam", R"("started")")});
  }
}

}  // namespace
}  // namespace qor::orchestrator
