/*
 * Builds two in-memory documents, the guided procedure for one purpose and the readiness report
 * for a deployment intent, and gives the codec the member tables that write them as JSON. The
 * procedure is put together from small step builders: a shared start, a middle part chosen by
 * purpose and a shared end. The report goes from the intent's purposes to a sorted list of
 * component words and looks each word up in what the backend observed. Both take their words from
 * `scenario_requirements`, so they agree on what a purpose needs.
 */
#include "orchestrator/environment/scenario_environment.h"

#include <algorithm>
#include <set>

namespace qor::codec {

using orchestrator::ScenarioCheckReport;
using orchestrator::ScenarioSopDocument;
using orchestrator::ScenarioSopStep;

// The table is a function-local static: built on the first call, once even if threads race, and
// valid for the rest of the program. Entry order is the order of the JSON members, which the tests
// compare as exact text.
const Members<ScenarioSopStep>& Record<ScenarioSopStep>::members() {
  static const auto m = codec::members<ScenarioSopStep>(
      required("id", &ScenarioSopStep::id), required("title", &ScenarioSopStep::title),
      required("explanation", &ScenarioSopStep::explanation),
      required("expectedResult", &ScenarioSopStep::expected_result),
      required("automatic", &ScenarioSopStep::automatic));
  return m;
}

// `connection` is the one optional entry, yet an empty one still appears in the text, as null.
const Members<ScenarioSopDocument>& Record<ScenarioSopDocument>::members() {
  static const auto m = codec::members<ScenarioSopDocument>(
      required("schemaVersion", &ScenarioSopDocument::schema_version),
      required("scenario", &ScenarioSopDocument::scenario), optional("connection", &ScenarioSopDocument::connection),
      required("requirements", &ScenarioSopDocument::requirements), required("steps", &ScenarioSopDocument::steps),
      required("performed", &ScenarioSopDocument::performed),
      required("nextAction", &ScenarioSopDocument::next_action),
      required("licenseRequiredFor", &ScenarioSopDocument::license_required_for));
  return m;
}

// `licenseState`, `performed` and `installationStarted` are written from the struct's defaults,
// because `start_environment_scenario` sets none of them.
const Members<ScenarioCheckReport>& Record<ScenarioCheckReport>::members() {
  static const auto m = codec::members<ScenarioCheckReport>(
      required("schemaVersion", &ScenarioCheckReport::schema_version),
      required("intent", &ScenarioCheckReport::intent),
      required("observations", &ScenarioCheckReport::observations),
      required("softwareReady", &ScenarioCheckReport::software_ready),
      required("licenseState", &ScenarioCheckReport::license_state),
      required("performed", &ScenarioCheckReport::performed),
      required("nextAction", &ScenarioCheckReport::next_action),
      required("installationStarted", &ScenarioCheckReport::installation_started));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

namespace {

// The last argument here and in the builders below is the step's `automatic` flag.
ScenarioSopStep step_check() {
  return new_scenario_sop_step("check", "Check the required software",
                               "Look for reusable installations. This check does not install anything.",
                               "A list of installed, missing or uncertain software.", true);
}
ScenarioSopStep step_install() {
  return new_scenario_sop_step("install", "Prepare missing software",
                               "Review a separate installation plan; existing usable software is retained.",
                               "Required applications are detected after installation or official handoff.", true);
}
ScenarioSopStep step_steam_account() {
  return new_scenario_sop_step("steam-account", "Sign in to Steam",
                               "Use your own account in Steam. QOR does not receive the password.",
                               "Steam can install or launch VRChat.", false);
}
ScenarioSopStep step_launch_desktop() {
  return new_scenario_sop_step("launch", "Open VRChat on your computer",
                               "Use PC screen play. No headset or SteamVR is required.",
                               "The actual VRChat window opens.", true);
}
ScenarioSopStep step_vrchat_account() {
  return new_scenario_sop_step(
      "vrchat-account", "Finish VRChat sign-in",
      "Register or sign in in the official flow. A full VRChat account can also be linked later.",
      "You can enter a room and follow the in-game assistant.", false);
}
// The one builder whose text depends on the request; id, title and expected result stay the same
// for every connection.
ScenarioSopStep step_headset(const std::optional<ScenarioConnection>& connection) {
  std::string explanation = "Choose USB or Wi-Fi, then follow its headset connection steps.";
  // An empty optional compares unequal to every enumerator, so a request without a connection
  // passes both tests and keeps the general text above.
  if (connection == ScenarioConnection::usb) {
    explanation = "Connect a suitable USB data cable and allow the headset connection.";
  } else if (connection == ScenarioConnection::wifi) {
    explanation = "Connect the PC by Ethernet if possible and put the headset on the same local network.";
  }
  return new_scenario_sop_step("headset", "Prepare the headset", std::move(explanation),
                               "PICO Connect can see the actual headset.", false);
}
ScenarioSopStep step_stream() {
  return new_scenario_sop_step("stream", "Start PICO streaming",
                               "Confirm the connection in PICO Connect, then start SteamVR.",
                               "The headset displays the PC VR environment.", false);
}
ScenarioSopStep step_openxr() {
  return new_scenario_sop_step("openxr", "Use SteamVR as the OpenXR runtime",
                               "If the selected game needs OpenXR, follow the SteamVR runtime guide.",
                               "The intended runtime is selected in SteamVR.", false);
}
// Shares the id "launch" with `step_launch_desktop`. Ids stay unique within a document because
// `steps_of` takes at most one of the two.
ScenarioSopStep step_launch_vr() {
  return new_scenario_sop_step("launch", "Launch VRChat in VR",
                               "Sign in through Steam/VRChat and start the selected VR play route.",
                               "The actual game renders in the headset.", true);
}
ScenarioSopStep step_unity_license() {
  return new_scenario_sop_step(
      "unity-license", "Activate Unity before editing",
      "Installation and file detection need no Editor launch. Running the Editor requires an active license. Sign "
      "in to Unity Hub and activate an eligible Personal or assigned paid license.",
      "The Editor can start with its actual licensed identity.", false);
}
ScenarioSopStep step_materials() {
  return new_scenario_sop_step(
      "materials", "Select your materials",
      "Enable WYK and select locally available inputs; the basic path prepares a separate managed project.",
      "Actual Avatar and material candidates are observed in Unity.", true);
}
ScenarioSopStep step_assembly() {
  return new_scenario_sop_step("assembly", "Review and assemble",
                               "Resolve ambiguity, configure switches and confirm the concrete plan.",
                               "A retained result reports real target checks and any warnings.", true);
}
ScenarioSopStep step_sdk() {
  return new_scenario_sop_step(
      "sdk", "Review the result in the official SDK",
      "Check appearance and switches, then perform SDK build/upload checks. Upload remains your action.",
      "Actual SDK results, rather than installation readiness alone.", false);
}
ScenarioSopStep step_recovery() {
  return new_scenario_sop_step("recovery", "Continue after an interruption",
                               "Read the current state again. Recheck installation or reinspect retained WYK work "
                               "before confirming a new plan.",
                               "Continue from observed facts without blindly repeating completed work.", false);
}

// List order is the order the user follows. Two opening steps, the purpose's own steps and the
// recovery step make 2 + 3 + 1 = 6 for desktop_play and 2 + 4 + 1 = 7 for the others.
std::vector<ScenarioSopStep> steps_of(const ScenarioSopParams& params) {
  std::vector<ScenarioSopStep> steps{step_check(), step_install()};
  // There is no default, so a purpose without a case would get just the three shared steps. A new
  // purpose needs a case here and in `required_components`.
  switch (params.scenario) {
    case DeploymentPurpose::desktop_play:
      steps.insert(steps.end(), {step_steam_account(), step_launch_desktop(), step_vrchat_account()});
      break;
    case DeploymentPurpose::pico_pcvr:
      steps.insert(steps.end(), {step_headset(params.connection), step_stream(), step_openxr(), step_launch_vr()});
      break;
    // Both avatar purposes follow the same steps; they differ in their required components alone.
    case DeploymentPurpose::pc_avatar:
    case DeploymentPurpose::quest_avatar:
      steps.insert(steps.end(), {step_unity_license(), step_materials(), step_assembly(), step_sdk()});
      break;
  }
  steps.push_back(step_recovery());
  return steps;
}

// The views point at string literals, which outlive the returned vector. Order within a list does
// not matter, since `scenario_requirements` sorts the words.
std::vector<std::string_view> required_components(DeploymentPurpose purpose) {
  switch (purpose) {
    case DeploymentPurpose::desktop_play: return {"steam", "vrchat"};
    case DeploymentPurpose::pico_pcvr: return {"steam", "vrchat", "steamvr", "pico_runtime"};
    case DeploymentPurpose::pc_avatar: return {"unity_editor"};
    case DeploymentPurpose::quest_avatar: return {"unity_editor", "android_modules"};
  }
  return {};
}

}  // namespace

// Fills the aggregate by position. Four of the arguments are strings, so swapping two of them
// would still compile and put text in the wrong field.
ScenarioSopStep new_scenario_sop_step(std::string id, std::string title, std::string explanation,
                                      std::string expected_result, bool automatic) {
  return ScenarioSopStep{std::move(id), std::move(title), std::move(explanation), std::move(expected_result),
                         automatic};
}

std::vector<std::string> scenario_requirements(const std::vector<DeploymentPurpose>& purposes) {
  // The set both sorts and removes duplicates. For pico_pcvr with desktop_play, 4 + 2 = 6 words go
  // in and four remain: pico_runtime, steam, steamvr, vrchat. "steam" precedes "steamvr" because a
  // prefix sorts first.
  std::set<std::string, std::less<>> words;  // byte order
  for (const auto purpose : purposes) {
    for (const auto word : required_components(purpose)) words.emplace(word);
  }
  return {words.begin(), words.end()};
}

// Refuses before building anything. The schema version, `performed` and `next_action` keep the
// struct's defaults.
std::expected<ScenarioSopDocument, std::string> environment_scenario_sop(const ScenarioSopParams& params) {
  // The connection only means something for streaming to a headset.
  if (params.connection && params.scenario != DeploymentPurpose::pico_pcvr) {
    return std::unexpected(std::string(SCENARIO_INVALID_PARAMS));
  }
  ScenarioSopDocument doc;
  doc.scenario = params.scenario;
  doc.connection = params.connection;
  doc.requirements = scenario_requirements({params.scenario});
  doc.steps = steps_of(params);
  // Both avatar purposes include the Unity license step, and this flag gives the document the
  // matching license value.
  const bool editing =
      params.scenario == DeploymentPurpose::pc_avatar || params.scenario == DeploymentPurpose::quest_avatar;
  doc.license_required_for = editing ? "editor_execution" : "none";
  return doc;
}

// Validation comes first, so a refused intent never reaches the backend. After that the function
// cannot fail: gaps in the observations become entries in the report.
std::expected<ScenarioCheckReport, std::string> start_environment_scenario(DeploymentBackend& backend,
                                                                           const DeploymentIntent& intent) {
  // An engaged result is the refusal code, which is moved out as the error.
  if (auto refused = validate_deployment_intent(intent)) return std::unexpected(std::move(*refused));
  const auto observed = backend.observe_global(intent);
  ScenarioCheckReport report;
  report.intent = intent;
  // Walks the required words, not the observed list, so the report has one entry per word in
  // sorted order, and observations of other components are dropped.
  for (const auto& word : scenario_requirements(intent.purposes)) {
    // Stops at the first match, so a later duplicate of the same component has no effect.
    const auto it = std::find_if(observed.begin(), observed.end(),
                                 [&](const DeploymentObservation& o) { return o.component == word; });
    report.observations.push_back(it != observed.end()
                                      ? *it
                                      : DeploymentObservation{word, ComponentPresence::detection_failed, {}, {}});
  }
  // Only `verified` counts as ready. A single missing or detection_failed component turns the next
  // action into "plan_installation".
  report.software_ready = std::all_of(report.observations.begin(), report.observations.end(),
                                      [](const auto& o) { return o.presence == ComponentPresence::verified; });
  report.next_action = report.software_ready ? "follow_sop" : "plan_installation";
  return report;
}

}  // namespace qor::orchestrator
