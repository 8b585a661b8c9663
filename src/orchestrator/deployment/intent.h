#pragma once
// What the user wants the computer prepared for, and the one gate every
// intent passes before it is planned, confirmed or installed.
//
// The intent is read from request parameters with the record codec (unknown
// keys refused, `useMirrors` true when absent, `picoRegion` none when absent
// and refused when null) and written back the same way, `picoRegion` left out
// when none. Validation is pure: it reads no file and holds no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// Value order is also the order of a normalised intent's purposes.
enum class DeploymentPurpose : std::uint8_t { desktop_play, pico_pcvr, pc_avatar, quest_avatar };

// Selects the PICO Connect installer and its official page.
enum class PicoInstallRegion : std::uint8_t { china_mainland, other };

struct DeploymentIntent {
  std::vector<DeploymentPurpose> purposes;
  std::string editor_root;  // absolute drive path (or host path), 4 to 240 bytes once validated
  bool use_mirrors = true;
  std::optional<PicoInstallRegion> pico_region;
  friend bool operator==(const DeploymentIntent&, const DeploymentIntent&) = default;
};

// The parameters of environment.planDeployment.
struct PlanParams {
  DeploymentIntent intent;
};

// The parameters of environment.executeDeployment; `commandId` stays in the
// request envelope, so inside the parameters it is an unknown key.
struct ExecuteParams {
  DeploymentIntent intent;
  std::string confirmed_digest;  // any text here; checked against the re-plan
};

enum class ScenarioConnection : std::uint8_t { usb, wifi };

// The parameters of environment.getScenarioSop.
struct ScenarioSopParams {
  DeploymentPurpose scenario = DeploymentPurpose::desktop_play;
  std::optional<ScenarioConnection> connection;
};

inline constexpr std::string_view DEPLOYMENT_INVALID_INTENT = "qor.deployment.invalid_intent";
inline constexpr std::string_view DEPLOYMENT_INVALID_LOCATION = "qor.deployment.invalid_location";

// None when the intent is acceptable, else "qor.deployment.invalid_intent"
// (purpose count) or "qor.deployment.invalid_location" (repeated purpose or
// an unusable editor root). The editor root is a Windows drive path or, on
// this host, an absolute path of its own without backslash or colon; either
// is 4 to 240 bytes and its folder names pass the same checks (no empty name,
// none ending in a space or ".", so no "." or "..", no reserved device name,
// no control or reserved character). Checks stop at the first failure.
std::optional<std::string> validate_deployment_intent(const DeploymentIntent& intent);

// A copy whose purposes are sorted ascending; plans, digests and request
// fingerprints always use this form, so the user's order never matters.
DeploymentIntent normalise_deployment_intent(const DeploymentIntent& intent);

// The JSON value of the intent (keys purposes, editorRoot, useMirrors,
// picoRegion; the last left out when none).
codec::Value deployment_intent_into_value(const DeploymentIntent& intent);

// Appends the compact text of the intent to `out` as one element of an
// enclosing array: preceded by a comma unless `first`.
void write_deployment_intent_compact(const DeploymentIntent& intent, bool first, std::string& out);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::DeploymentPurpose> {
  static constexpr std::string_view names[] = {"desktop_play", "pico_pcvr", "pc_avatar", "quest_avatar"};
};
template <>
struct Words<orchestrator::PicoInstallRegion> {
  static constexpr std::string_view names[] = {"china_mainland", "other"};
};
template <>
struct Words<orchestrator::ScenarioConnection> {
  static constexpr std::string_view names[] = {"usb", "wifi"};
};

template <>
struct Record<orchestrator::DeploymentIntent> {
  static constexpr std::string_view name = "DeploymentIntent";
  static const Members<orchestrator::DeploymentIntent>& members();
  static constexpr auto enum_text = EnumText::as_value;
};
template <>
struct Record<orchestrator::PlanParams> {
  static constexpr std::string_view name = "PlanParams";
  static const Members<orchestrator::PlanParams>& members();
  static constexpr auto enum_text = EnumText::as_value;
};
template <>
struct Record<orchestrator::ExecuteParams> {
  static constexpr std::string_view name = "ExecuteParams";
  static const Members<orchestrator::ExecuteParams>& members();
  static constexpr auto enum_text = EnumText::as_value;
};
template <>
struct Record<orchestrator::ScenarioSopParams> {
  static constexpr std::string_view name = "ScenarioSopParams";
  static const Members<orchestrator::ScenarioSopParams>& members();
  static constexpr auto enum_text = EnumText::as_value;
};

}  // namespace qor::codec
