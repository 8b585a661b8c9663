/*
 * Checks the procedure, the requirement union and the scenario check through their public
 * functions. Step lists and word lists are flattened to short strings so that order, content and
 * flags are compared at once, and the encoded JSON is compared as exact text. The check runs
 * against a fake backend that returns a fixed list and counts how often it is asked.
 */
#include "orchestrator/environment/scenario_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::orchestrator::scenario_environment_test {
namespace {

using P = DeploymentPurpose;
using C = ScenarioConnection;

// Writes each step as its id plus "+" when automatic or "-" when not, joined by commas: the two
// opening steps give "check+,install+".
std::string steps_of(const ScenarioSopDocument& doc) {
  std::string ids;
  for (const auto& s : doc.steps) ids += (ids.empty() ? "" : ",") + s.id + (s.automatic ? "+" : "-");
  return ids;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

TEST(ScenarioSop, StepsRequirementsAndLicenceByPurpose) {
  struct Case {
    P purpose;
    std::optional<C> connection;
    std::string steps;  // id and automatic flag
    std::string requirements;
    std::string licence;
  };
  // pico_pcvr appears with and without a connection and expects the same row both times: the
  // connection changes the headset step's text, not the steps or requirements.
  const Case cases[] = {
      {P::desktop_play, {}, "check+,install+,steam-account-,launch+,vrchat-account-,recovery-", "steam,vrchat", "none"},
      {P::pico_pcvr, C::wifi, "check+,install+,headset-,stream-,openxr-,launch+,recovery-",
       "pico_runtime,steam,steamvr,vrchat", "none"},
      {P::pico_pcvr, {}, "check+,install+,headset-,stream-,openxr-,launch+,recovery-",
       "pico_runtime,steam,steamvr,vrchat", "none"},
      {P::pc_avatar, {}, "check+,install+,unity-license-,materials+,assembly+,sdk-,recovery-", "unity_editor",
       "editor_execution"},
      {P::quest_avatar, {}, "check+,install+,unity-license-,materials+,assembly+,sdk-,recovery-",
       "android_modules,unity_editor", "editor_execution"},
  };
  for (const auto& c : cases) {
    const auto doc = environment_scenario_sop({c.purpose, c.connection});
    // Stops the test before `*doc` is read when there is no document, and prints the purpose as a
    // number to show which row failed.
    ASSERT_TRUE(doc) << static_cast<int>(c.purpose);
    EXPECT_EQ(steps_of(*doc), c.steps);
    EXPECT_EQ(joined(doc->requirements), c.requirements);
    EXPECT_EQ(doc->license_required_for, c.licence);
  }
}

// Three purposes times two connections give six refusals. The second half shows that pico_pcvr
// accepts no connection, USB and Wi-Fi, each with its own text.
TEST(ScenarioSop, ConnectionOnlyForHeadsetStreaming) {
  for (const auto purpose : {P::desktop_play, P::pc_avatar, P::quest_avatar}) {
    for (const auto connection : {C::usb, C::wifi}) {
      EXPECT_EQ(environment_scenario_sop({purpose, connection}).error(), "qor.scenario.invalid_params");
    }
  }
  const std::pair<std::optional<C>, std::string> headset[] = {
      {std::nullopt, "Choose USB or Wi-Fi, then follow its headset connection steps."},
      {C::usb, "Connect a suitable USB data cable and allow the headset connection."},
      {C::wifi, "Connect the PC by Ethernet if possible and put the headset on the same local network."},
  };
  for (const auto& [connection, text] : headset) {
    const auto doc = environment_scenario_sop({P::pico_pcvr, connection});
    ASSERT_TRUE(doc);
    // Index 2 is the headset step, since the check and install steps come before it in every
    // procedure.
    EXPECT_EQ(doc->steps[2].explanation, text);
  }
}

// Compares the start and the end of the encoded text, leaving the steps between them out. The tail
// starts at the recovery step, which also fixes that step as the last one.
TEST(ScenarioSop, DocumentTextWithNullConnection) {
  const auto doc = environment_scenario_sop({P::desktop_play, std::nullopt});
  ASSERT_TRUE(doc);
  const std::string text = codec::encode_text(*doc);
  const std::string head =
      R"({"schemaVersion":"qor.scenario-environment/v0.1","scenario":"desktop_play","connection":null,)"
      R"("requirements":["steam","vrchat"],"steps":[{"id":"check","title":"Check the required software",)"
      R"("explanation":"Look for reusable installations. This check does not install anything.",)"
      R"("expectedResult":"A list of installed, missing or uncertain software.","automatic":true},)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  const std::string tail =
      R"({"id":"recovery","title":"Continue after an interruption","explanation":"Read the current state again. )"
      R"(Recheck installation or reinspect retained WYK work before confirming a new plan.",)"
      R"("expectedResult":"Continue from observed facts without blindly repeating completed work.",)"
      R"("automatic":false}],"performed":"sop_only","nextAction":"check_environment","licenseRequiredFor":"none"})";
  // Guards the subtraction below: with a text shorter than the tail, the unsigned difference would
  // wrap around and `substr` would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(codec::encode_text(environment_scenario_sop({P::pico_pcvr, C::usb})->connection), R"("usb")");
}

// The two avatar purposes share unity_editor, which appears once. The inputs are not in sorted
// order, and an empty purpose list gives an empty result.
TEST(ScenarioRequirements, UnionIsSortedAndUnique) {
  EXPECT_EQ(joined(scenario_requirements({P::quest_avatar, P::pc_avatar})), "android_modules,unity_editor");
  EXPECT_EQ(joined(scenario_requirements({P::pico_pcvr, P::desktop_play})), "pico_runtime,steam,steamvr,vrchat");
  EXPECT_EQ(joined(scenario_requirements({})), "");
}

// Returns the same observations whatever the intent asks for. The scenario check calls only
// `observe_global`; the other overrides are there because the class must be concrete.
class ListedObservations final : public DeploymentBackend {
 public:
  explicit ListedObservations(std::vector<DeploymentObservation> o) : observations(std::move(o)) {}
  DetectedRegion detect_download_region() override { return DetectedRegion::unknown; }
  std::vector<DeploymentObservation> observe_global(const DeploymentIntent&) override {
    ++calls;
    return observations;
  }
  std::optional<DeploymentInstaller> observe_targets(const DeploymentIntent&) override { return std::nullopt; }
  std::optional<std::string> execute_intent(const DeploymentIntent&, DeploymentTarget,
                                            const std::optional<DeploymentInstaller>&, ActivitySink&) override {
    return "unexpected";
  }
  std::vector<DeploymentObservation> observations;
  // Lets a test prove that a refused intent caused no observation.
  int calls = 0;
};

// The default root passes validation, so a test varies just the part it is about; the `true` is
// encoded as `useMirrors`.
DeploymentIntent intent(std::vector<P> purposes, std::string root = "D:/Unity") {
  return DeploymentIntent{std::move(purposes), std::move(root), true, std::nullopt};
}

TEST(ScenarioCheck, VerifiedMissingAndUnreportedComponents) {
  using CP = ComponentPresence;
  // The list is out of word order and holds a unity_editor entry that desktop_play does not need.
  // The report must still be steam, then vrchat, and the missing editor must not affect readiness.
  ListedObservations all({{"vrchat", CP::verified, "/g/VRChat.exe", std::nullopt},
                          {"unity_editor", CP::missing, std::nullopt, "2022.3.22f1"},
                          {"steam", CP::verified, "/s", std::nullopt}});
  const auto ready = start_environment_scenario(all, intent({P::desktop_play}));
  ASSERT_TRUE(ready);
  EXPECT_EQ(codec::encode_text(*ready),
            R"({"schemaVersion":"qor.scenario-environment/v0.1",)"
            R"("intent":{"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":true},)"
            R"("observations":[{"component":"steam","presence":"verified","location":"/s","version":null},)"
            R"({"component":"vrchat","presence":"verified","location":"/g/VRChat.exe","version":null}],)"
            R"("softwareReady":true,"licenseState":"not_checked","performed":"software_check_only",)"
            R"("nextAction":"follow_sop","installationStarted":false})");

  // Covers two ways of not being ready: steam is reported as missing, while vrchat is not reported
  // at all and must come back as detection_failed with no location or version.
  ListedObservations some({{"steam", CP::missing, std::nullopt, std::nullopt}});
  const auto partial = start_environment_scenario(some, intent({P::desktop_play}));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->software_ready);
  EXPECT_EQ(partial->next_action, "plan_installation");
  ASSERT_EQ(partial->observations.size(), 2u);
  EXPECT_EQ(partial->observations[0].presence, CP::missing);
  EXPECT_EQ(partial->observations[1],
            (DeploymentObservation{"vrchat", CP::detection_failed, std::nullopt, std::nullopt}));
  EXPECT_FALSE(partial->installation_started);
  EXPECT_EQ(partial->license_state, "not_checked");
}

// One intent has no purposes and the other a relative editor root. Each returns the validator's
// own code, and the call count stays 0.
TEST(ScenarioCheck, RefusedIntentIsNotObserved) {
  ListedObservations backend({});
  EXPECT_EQ(start_environment_scenario(backend, intent({})).error(), "qor.deployment.invalid_intent");
  EXPECT_EQ(start_environment_scenario(backend, intent({P::pc_avatar}, "relative")).error(),
            "qor.deployment.invalid_location");
  EXPECT_EQ(backend.calls, 0);
}

}  // namespace
}  // namespace qor::orchestrator::scenario_environment_test
