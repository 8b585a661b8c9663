#pragma once
// The guided environment scenario: the fixed procedure (the guided steps) for
// one purpose and headset connection, and the scenario check, which reports
// which components the purposes need are in place and whether the user should
// follow the procedure or plan an installation first. Both documents are
// built in memory; nothing is installed, started or written. Pure apart from
// the backend's observation, which runs on the calling thread.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "orchestrator/deployment/intent.h"
#include "orchestrator/deployment/plan.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

inline constexpr std::string_view SCENARIO_SCHEMA = "qor.scenario-environment/v0.1";
inline constexpr std::string_view SCENARIO_INVALID_PARAMS = "qor.scenario.invalid_params";

// One guided step.
struct ScenarioSopStep {
  std::string id;
  std::string title;
  std::string explanation;
  std::string expected_result;
  bool automatic = false;
  friend bool operator==(const ScenarioSopStep&, const ScenarioSopStep&) = default;
};

// The procedure document of environment.getScenarioSop.
struct ScenarioSopDocument {
  std::string schema_version{SCENARIO_SCHEMA};
  DeploymentPurpose scenario = DeploymentPurpose::desktop_play;
  std::optional<ScenarioConnection> connection;  // written as null when none
  std::vector<std::string> requirements;          // ascending byte order
  std::vector<ScenarioSopStep> steps;
  std::string performed = "sop_only";
  std::string next_action = "check_environment";
  std::string license_required_for;  // "none" or "editor_execution"
};

// The report of environment.checkScenarioEnvironment.
struct ScenarioCheckReport {
  std::string schema_version{SCENARIO_SCHEMA};
  DeploymentIntent intent;
  std::vector<DeploymentObservation> observations;  // one per required component, in word order
  bool software_ready = false;
  std::string license_state = "not_checked";
  std::string performed = "software_check_only";
  std::string next_action;  // "follow_sop" or "plan_installation"
  bool installation_started = false;
};

ScenarioSopStep new_scenario_sop_step(std::string id, std::string title, std::string explanation,
                                      std::string expected_result, bool automatic);

// The union of the purposes' required component words, ascending in byte
// order, each once.
std::vector<std::string> scenario_requirements(const std::vector<DeploymentPurpose>& purposes);

// The procedure of the purpose, or "qor.scenario.invalid_params" when a
// connection is given for a purpose other than pico_pcvr.
std::expected<ScenarioSopDocument, std::string> environment_scenario_sop(const ScenarioSopParams& params);

// Validates the intent (its code is returned unchanged), observes through
// `backend` and reports the required components: the first observation of
// each word, or detection_failed without location and version when the
// backend reported none.
std::expected<ScenarioCheckReport, std::string> start_environment_scenario(DeploymentBackend& backend,
                                                                           const DeploymentIntent& intent);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Record<orchestrator::ScenarioSopStep> {
  static constexpr std::string_view name = "ScenarioSopStep";
  static const Members<orchestrator::ScenarioSopStep>& members();
};
template <>
struct Record<orchestrator::ScenarioSopDocument> {
  static constexpr std::string_view name = "ScenarioSopDocument";
  static const Members<orchestrator::ScenarioSopDocument>& members();
};
template <>
struct Record<orchestrator::ScenarioCheckReport> {
  static constexpr std::string_view name = "ScenarioCheckReport";
  static const Members<orchestrator::ScenarioCheckReport>& members();
};

}  // namespace qor::codec
