#pragma once
// The deployment plan: for every component an intent needs, what is in place,
// what an execution would do and the vendor page where the user can get it by
// hand, with a digest over everything that decides what execution would do.
//
// Planning only observes, through a DeploymentBackend (backend.h): it installs
// nothing, writes no file, holds no lock and keeps no state between calls.
// It is all or nothing: a failure is one deployment code and no plan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/deployment/intent.h"
#include "orchestrator/deployment/official_pages.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

enum class ComponentPresence : std::uint8_t { verified, missing, unsuitable, detection_failed };

enum class DeploymentAction : std::uint8_t {
  retain,
  manual_install,
  inspect,
  install_editor,
  add_android_modules,
  install_unity_cli,
  install_steam,
  install_pico_runtime,
};

enum class InstallerKind : std::uint8_t { unity_cli, hub_cli, unity_cli_bootstrap };

enum class DetectedRegion : std::uint8_t { china_mainland, other, unknown };

// `mirror`'s word is DEPLOYMENT_SITES.mirror_source_word (official_pages.h).
enum class EditorSource : std::uint8_t { official, mirror };

enum class EditorEdition : std::uint8_t { global, china };

// What the backend saw of one component (a component word of the plan).
struct DeploymentObservation {
  std::string component;
  ComponentPresence presence = ComponentPresence::missing;
  std::optional<std::string> location;
  std::optional<std::string> version;
  friend bool operator==(const DeploymentObservation&, const DeploymentObservation&) = default;
};

// The installer editor work would use, as the backend found it.
struct DeploymentInstaller {
  InstallerKind kind = InstallerKind::unity_cli;
  std::string location;
  std::string version;
  std::string file_sha256;  // 64 lowercase hexadecimal digits once planned
  std::string editor_root;
  friend bool operator==(const DeploymentInstaller&, const DeploymentInstaller&) = default;
};

// Where an editor download may come from.
struct EditorDownloadPolicy {
  DetectedRegion region = DetectedRegion::unknown;
  bool mirrors_enabled = false;
  std::vector<EditorSource> sources;
  std::vector<EditorEdition> editor_editions;
  std::string hub_fallback_url;
  friend bool operator==(const EditorDownloadPolicy&, const EditorDownloadPolicy&) = default;
};

// One line of a plan; `reason` is the presence the action was chosen from.
struct DeploymentStep {
  std::string component;
  DeploymentAction action = DeploymentAction::inspect;
  ComponentPresence reason = ComponentPresence::detection_failed;
  std::optional<std::string> location;
  std::optional<std::string> version;
  std::string official_url;
  friend bool operator==(const DeploymentStep&, const DeploymentStep&) = default;
};

inline constexpr std::string_view DEPLOYMENT_PLAN_SCHEMA = "qor.environment-deployment/v0.1";

struct DeploymentPlan {
  std::string schema_version{DEPLOYMENT_PLAN_SCHEMA};
  DeploymentIntent intent;  // normalised
  std::vector<DeploymentStep> steps;
  std::string digest;  // 64 lowercase hexadecimal digits
  bool prerequisites_ready = false;
  std::optional<DeploymentInstaller> installer;           // written as null when none
  std::optional<EditorDownloadPolicy> download_policy;   // left out when none
  friend bool operator==(const DeploymentPlan&, const DeploymentPlan&) = default;
};

inline constexpr std::string_view DEPLOYMENT_INVALID_INSTALLER = "qor.deployment.invalid_installer";
inline constexpr std::string_view DEPLOYMENT_AMBIGUOUS_OBSERVATION = "qor.deployment.ambiguous_observation";

// The Unity Hub link that opens the installation of the production editor.
inline constexpr std::string_view HUB_FALLBACK_URL = "unityhub://2022.3.22f1/887be4894c44";

// The policy for a region and mirror choice: sources [official, mirror] with
// mirrors, else [official]; editions always [global, china].
EditorDownloadPolicy editor_download_policy(DetectedRegion region, bool mirrors_enabled);

// The plan for an intent from what the backend observed. Validates the intent
// (its code is passed on), checks the installer when the editor is needed
// ("qor.deployment.invalid_installer") and refuses two observations of one
// planned component ("qor.deployment.ambiguous_observation").
std::expected<DeploymentPlan, std::string> build_deployment_plan(
    const DeploymentIntent& intent, const std::vector<DeploymentObservation>& observations,
    const std::optional<DeploymentInstaller>& installer, DetectedRegion region);

// SHA-256 of deployment_digest_text, as 64 lowercase hexadecimal digits.
std::string deployment_plan_digest(const DeploymentIntent& normalised, const std::vector<DeploymentStep>& steps,
                                   const std::optional<DeploymentInstaller>& installer,
                                   const std::optional<EditorDownloadPolicy>& policy);

// The compact text the digest is taken over: [intent, steps, installer or
// null, policy or null].
std::string deployment_digest_text(const DeploymentIntent& normalised, const std::vector<DeploymentStep>& steps,
                                   const std::optional<DeploymentInstaller>& installer,
                                   const std::optional<EditorDownloadPolicy>& policy);

// JSON values of the records (the plan reply, the scenario report, the task result).
codec::Value serialize_deployment_plan(const DeploymentPlan& plan);
codec::Value deployment_observation_into_value(const DeploymentObservation& observation);
codec::Value deployment_step_into_value(const DeploymentStep& step);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::ComponentPresence> {
  static constexpr std::string_view names[] = {"verified", "missing", "unsuitable", "detection_failed"};
};
template <>
struct Words<orchestrator::DeploymentAction> {
  static constexpr std::string_view names[] = {"retain",           "manual_install",     "inspect",
                                               "install_editor",   "add_android_modules", "install_unity_cli",
                                               "install_steam",    "install_pico_runtime"};
};
template <>
struct Words<orchestrator::InstallerKind> {
  static constexpr std::string_view names[] = {"unity_cli", "hub_cli", "unity_cli_bootstrap"};
};
template <>
struct Words<orchestrator::DetectedRegion> {
  static constexpr std::string_view names[] = {"china_mainland", "other", "unknown"};
};
template <>
struct Words<orchestrator::EditorSource> {
  static constexpr std::string_view names[] = {"official", orchestrator::DEPLOYMENT_SITES.mirror_source_word};
};
template <>
struct Words<orchestrator::EditorEdition> {
  static constexpr std::string_view names[] = {"global", "china"};
};

#define QOR_DEPLOYMENT_RECORD(T)                                 \
  template <>                                                    \
  struct Record<orchestrator::T> {                               \
    static constexpr std::string_view name = #T;                 \
    static const Members<orchestrator::T>& members();            \
    static constexpr auto enum_text = EnumText::as_value;        \
  };
QOR_DEPLOYMENT_RECORD(DeploymentObservation)
QOR_DEPLOYMENT_RECORD(DeploymentInstaller)
QOR_DEPLOYMENT_RECORD(EditorDownloadPolicy)
QOR_DEPLOYMENT_RECORD(DeploymentStep)
QOR_DEPLOYMENT_RECORD(DeploymentPlan)
#undef QOR_DEPLOYMENT_RECORD

}  // namespace qor::codec
