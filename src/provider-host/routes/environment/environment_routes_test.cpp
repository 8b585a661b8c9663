// The scenario, play and game-window families past their checks: what each
// answers for what its service or source gives. The checks themselves and the
// refusal rows are proved through the real programs (tests/e2e).
#include <gtest/gtest.h>

#include "provider-host/routes/environment/game_window_routes.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/routes/environment/play_session_routes.h"
#include "provider-host/routes/environment/scenario_routes.h"
#include "support/json/json.h"

namespace qor::host::environment_routes_test {
namespace {

using testing::envelope;

const RequestIds kIds{"r", "c"};

std::string text(const Value& v) { return support::json::write_compact(v); }

// Joins code, category and messageKey with single spaces, so one comparison pins all three parts
// of a refusal. It needs an error reply, because it reads the "error" object without checking that
// it is there.
std::string error_of(const Value& reply) {
  const Value& e = reply["error"];
  return e["code"].get<std::string>() + " " + e["category"].get<std::string>() + " " +
         e["messageKey"].get<std::string>();
}

// Reports one component only, a verified unity_editor. Anything else the intent calls for gets no
// observation from here, which lets the test see how the report fills such a gap.
struct ObservedBackend final : orchestrator::DeploymentBackend {
  orchestrator::DetectedRegion detect_download_region() override { return orchestrator::DetectedRegion::unknown; }
  std::vector<orchestrator::DeploymentObservation> observe_global(const orchestrator::DeploymentIntent&) override {
    return {{"unity_editor", orchestrator::ComponentPresence::verified, "D:/Unity/2022.3.22f1", "2022.3.22f1"}};
  }
  std::optional<orchestrator::DeploymentInstaller> observe_targets(const orchestrator::DeploymentIntent&) override {
    return std::nullopt;
  }
  std::optional<std::string> execute_intent(const orchestrator::DeploymentIntent&, orchestrator::DeploymentTarget,
                                            const std::optional<orchestrator::DeploymentInstaller>&,
                                            orchestrator::ActivitySink&) override {
    // A text that occurs in no expected reply: the check under test should finish without
    // executing an intent.
    return "unexpected";
  }
};

TEST(ScenarioRoutes, CheckAnswersTheReportItselfOnceABackendExists) {
  // The intent leaves out useMirrors, yet the expected report below carries "useMirrors":true, so
  // the default is filled in while the request is read.
  const Value request = envelope("query", {{"schemaVersion", "0.1"},
                                           {"intent", {{"purposes", {"quest_avatar"}}, {"editorRoot", "D:/Unity"}}}});
  // The request is valid, so the missing backend is the sole reason for this refusal; the same
  // request succeeds below once a backend is passed.
  EXPECT_EQ(error_of(handle_scenario_routes("environment.checkScenarioEnvironment", request, kIds, nullptr)),
            "qor.scenario.unavailable unavailable errors.scenario.failed");
  ObservedBackend backend;
  const Value reply = handle_scenario_routes("environment.checkScenarioEnvironment", request, kIds, &backend);
  // Compares the whole text, so key order and the order of observations count too. The backend
  // said nothing about android_modules, which therefore appears as detection_failed with null
  // location and version. That one gap is enough for softwareReady to be false and nextAction to
  // be plan_installation, although the editor is verified.
  EXPECT_EQ(text(reply["value"]),
            R"({"schemaVersion":"qor.scenario-environment/v0.1",)"
            R"("intent":{"purposes":["quest_avatar"],"editorRoot":"D:/Unity","useMirrors":true},"observations":[)"
            R"({"component":"android_modules","presence":"detection_failed","location":null,"version":null},)"
            R"({"component":"unity_editor","presence":"verified","location":"D:/Unity/2022.3.22f1",)"
            R"("version":"2022.3.22f1"}],"softwareReady":false,"licenseState":"not_checked",)"
            R"("performed":"software_check_only","nextAction":"plan_installation","installationStarted":false})");
}

// Observing software succeeds with an empty list while listing processes fails, so an unavailable
// reply below comes from the process listing and not from the software check.
struct FailingPlay final : pm::PlayEnvironment {
  std::expected<std::vector<pm::ComponentFact>, std::string> observe_software(pm::PlayRoute) const override {
    return std::vector<pm::ComponentFact>{};
  }
  std::expected<std::vector<pm::ProcessIdentity>, std::string> route_processes(pm::PlayRoute) const override {
    return std::unexpected(std::string("unavailable"));
  }
  std::optional<std::string> launch_program(const pm::LaunchRequest&) const override { return "start_failed"; }
  std::optional<std::string> close_windows(const pm::ProcessIdentity&) const override { return "close_failed"; }
};

TEST(PlayRoutes, ControllerFailuresAreUnavailable) {
  Value observe = envelope("query", {{"route", "desktop_play"}});
  EXPECT_EQ(error_of(play_session_routes_handle(nullptr, "environment.observePlay", observe, kIds)),
            "qor.play_session.unavailable unavailable errors.playSession.unavailable");
  // A controller that exists but cannot list processes must give the same three error parts as the
  // null controller above.
  pm::PlaySessionController controller(std::make_shared<FailingPlay>(), std::make_shared<support::ManualClock>());
  EXPECT_EQ(error_of(play_session_routes_handle(&controller, "environment.observePlay", observe, kIds)),
            "qor.play_session.unavailable unavailable errors.playSession.unavailable");
  // A stop changes nothing here and answers through the status, whose
  // listing fails.
  Value stop = envelope("command", {{"route", "desktop_play"}});
  stop["commandId"] = "k";
  EXPECT_EQ(error_of(play_session_routes_handle(&controller, "environment.stopPlay", stop, kIds)),
            "qor.play_session.unavailable unavailable errors.playSession.unavailable");
}

// One game process, 12, owns one window, 77, placed left of the origin at x = -1920. The `fail`
// flag breaks only the process listing; the other two methods keep answering.
struct Source final : pm::GameWindowSource {
  bool fail = false;
  std::expected<std::vector<std::uint32_t>, std::string> game_process_ids() const override {
    if (fail) return std::unexpected(std::string("no snapshot"));
    return std::vector<std::uint32_t>{12};
  }
  std::expected<std::vector<platform::TopLevelWindow>, std::string> top_level_windows() const override {
    return std::vector<platform::TopLevelWindow>{{-1920, 0, 1920, 1080, 77, 12, true, false, false}};
  }
  std::optional<std::uint32_t> foreground_process() const override { return 12; }
};

TEST(GameWindowRoutes, ObservationOrUnavailable) {
  // Never advanced, so the expected capturedAt is the clock's starting time,
  // 1970-01-01T00:00:00.000Z.
  const support::ManualClock clock;
  Source source;
  const Value request = envelope("query", Value::object());
  // The sessionId "12:77" is the owning process id followed by the window's number. The foreground
  // value is true because the foreground process, 12, is also the window's owner.
  EXPECT_EQ(text(game_window_routes_handle(request, kIds, source, clock)["value"]),
            R"({"gameWindow":{"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"1970-01-01T00:00:00.000Z",)"
            R"("state":"ready","window":{"sessionId":"12:77","rectPhysical":{"x":-1920,"y":0,"width":1920,)"
            R"("height":1080},"minimized":false,"foreground":true}}})");
  // The request stays the same and still valid, so only the failed process listing can cause this
  // refusal.
  source.fail = true;
  EXPECT_EQ(error_of(game_window_routes_handle(request, kIds, source, clock)),
            "qor.game_window.unavailable unavailable errors.gameWindow.unavailable");
}

}  // namespace
}  // namespace qor::host::environment_routes_test
