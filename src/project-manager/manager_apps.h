#pragma once
// Whether the three applications that manage Unity projects are installed:
// Unity Hub (from the core-software observation), the Creator Companion and
// ALCOM (from the usual install folders, then the registry's App Paths and
// uninstall entries). Only reads, on the caller's thread, and never fails: a
// read that fails is a missing candidate or an "unknown" verdict.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "support/time.h"

namespace qor::pm {

inline constexpr std::string_view MANAGER_APPS_SCHEMA = "qor.manager-apps/v0.1";

enum class ManagerAppPresence { found, not_found, unknown };

struct ManagerApp {
  std::string component;  // "unity_hub", "vcc" or "alcom"
  ManagerAppPresence presence = ManagerAppPresence::unknown;
  std::optional<std::string> path;  // display text of the executable
  friend bool operator==(const ManagerApp&, const ManagerApp&) = default;
};

struct ManagerApps {
  std::string captured_at;       // taken after every application was observed
  std::vector<ManagerApp> apps;  // "unity_hub", "vcc", "alcom"
};

// One searched application: its folder name (also its uninstall key's name)
// and executable names in the order tried.
struct ManagerAppRow {
  std::string_view component;
  std::string_view folder;
  std::vector<std::string_view> executables;
};

// "vcc" ("VRChat Creator Companion": "CreatorCompanion.exe") and "alcom"
// ("ALCOM": "ALCOM.exe", "vrc-get-gui.exe"), in this order.
const std::vector<ManagerAppRow>& manager_app_table();

// The row's candidate paths, in order: for each executable under
// LOCALAPPDATA/Programs/<folder>; for each executable under
// ProgramFiles/<folder>; then for each executable, HKCU before HKLM, the App
// Paths default value, the uninstall entry's InstallLocation joined with the
// executable, and the same for "<folder>_is1" (values without surrounding
// quotes). Unset variables and absent values add nothing; nothing is merged.
std::vector<std::string> manager_app_candidates(const ManagerAppRow& row, const orchestrator::EnvironmentVariables& env,
                                                const orchestrator::RegistrySource& registry);

// The first candidate that is a file (links not followed) is "found" with its
// path; otherwise "unknown" when a candidate's metadata read failed for
// another reason than absence, else "not_found"; no candidates: "not_found".
ManagerApp decide_manager_app(std::string_view component, const std::vector<std::string>& candidates);

// The Unity Hub entry from the first "unity_hub" item: path = its text fact
// "exe" (whatever the presence); detected gives "found" when that path is a
// file and "unknown" otherwise, not_detected "not_found", detection_failed and
// no item "unknown".
ManagerApp unity_hub_manager_app(const std::vector<orchestrator::EnvironmentCheckItemV1>& core_software);

// The whole report over `locations` (core software observed afresh) and the
// variables LOCALAPPDATA and ProgramFiles of `env`; `clock` stamps it last.
ManagerApps observe_manager_apps(const orchestrator::EnvironmentLocations& locations,
                                 const orchestrator::EnvironmentVariables& env, const support::Clock& clock);
// The same over the process environment and the system clock.
ManagerApps observe_manager_apps(const orchestrator::EnvironmentLocations& locations);

// The reply forms: the keys of the records in order, path null when none.
support::json::Value serialize_manager_apps(const ManagerApps& apps);
support::json::Value serialize_manager_app(const ManagerApp& app);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Words<pm::ManagerAppPresence> {
  static constexpr std::string_view names[] = {"found", "not_found", "unknown"};
};

template <>
struct Record<pm::ManagerApp> {
  static constexpr std::string_view name = "ManagerApp";
  static const Members<pm::ManagerApp>& members();
};

}  // namespace qor::codec
