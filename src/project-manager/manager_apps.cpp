/*
 * Finds out which project manager apps are present. Apps in the table get candidate paths from
 * environment variables and registry values, and the first candidate that is a regular file
 * decides. Unity Hub's state comes from the core software observation instead, with a reported
 * detection checked again on disk. observe_manager_apps gathers both into one report, which the
 * serializers turn into JSON.
 */
#include "project-manager/manager_apps.h"

#include <sys/stat.h>

#include <cerrno>

#include "orchestrator/environment/steam_observation.h"
#include "project-manager/manager_files.h"
#include "support/utf8.h"
#include "support/concat_warnings.h"
#include "support/fs/foreign_files.h"

namespace qor::codec {

using pm::ManagerApp;

// The quoted names become keys in the encoded JSON, so renaming one changes the output format. The
// list is built once, on first use.
const Members<ManagerApp>& Record<ManagerApp>::members() {
  static const auto m =
      codec::members<ManagerApp>(required("component", &ManagerApp::component),
                                 required("presence", &ManagerApp::presence), optional("path", &ManagerApp::path));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

namespace {

using orchestrator::HOST_LOCATION_LAYOUT;
using orchestrator::join_location;
using orchestrator::RegistryHive;

constexpr std::string_view kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Strips every quote at either end and keeps those inside; text made of quotes alone becomes
// empty.
std::string unquoted(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Null means unset, while a variable set to empty text still counts. The pointer is into env and
// lives no longer than that entry.
const std::string* variable(const orchestrator::EnvironmentVariables& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The path itself (a link not followed): 0 for a regular file, the errno of
// a failed look, -1 for anything else.
int file_state(const std::string& path) {
  const auto st = support::foreign_link_status(path);
  // A failure without an error number becomes EIO, because returning 0 would read as a regular
  // file.
  if (!st) return st.error().error_number != 0 ? st.error().error_number : EIO;
  if (!*st) return ENOENT;
  // A directory or a link gives -1: not found, but not a failed look either.
  return S_ISREG((*st)->st_mode) ? 0 : -1;
}

}  // namespace

// The folder serves both as directory name and as uninstall key name. Executables are tried in the
// order listed.
const std::vector<ManagerAppRow>& manager_app_table() {
  static const std::vector<ManagerAppRow> table = {
      {"vcc", "VRChat Creator Companion", {"CreatorCompanion.exe"}},
      {"alcom", "ALCOM", {"ALCOM.exe", "vrc-get-gui.exe"}},
  };
  return table;
}

// Only lists paths, without looking at the disk; order is preference, since decide_manager_app
// stops at the first hit. With both variables set and every registry value present, one executable
// yields 8 candidates: 2 from the folders and 3 from each hive.
std::vector<std::string> manager_app_candidates(const ManagerAppRow& row, const orchestrator::EnvironmentVariables& env,
                                                const orchestrator::RegistrySource& registry) {
  std::vector<std::string> candidates;
  if (const auto* local = variable(env, "LOCALAPPDATA"))
    for (const auto exe : row.executables)
      candidates.push_back(join_location(
          HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, *local, "Programs"), row.folder),
          exe));
  if (const auto* program_files = variable(env, "ProgramFiles"))
    for (const auto exe : row.executables)
      candidates.push_back(
          join_location(HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, *program_files, row.folder), exe));
  const std::string uninstall = std::string(kUninstallKey) + "\\" + std::string(row.folder);
  for (const auto exe : row.executables) {
    for (const auto hive : {RegistryHive::CurrentUser, RegistryHive::LocalMachine}) {
      // The App Paths value is used as the executable's full path, while InstallLocation is taken
      // as a folder and gets the executable's name appended.
      QOR_CONCAT_WARNINGS_OFF
      if (auto value = registry.read_string(hive, std::string(kAppPathsKey) + "\\" + std::string(exe), ""))
        candidates.push_back(unquoted(*value));
      QOR_CONCAT_WARNINGS_ON
      for (const auto& key : {uninstall, uninstall + "_is1"})
        if (auto value = registry.read_string(hive, key, "InstallLocation"))
          candidates.push_back(join_location(HOST_LOCATION_LAYOUT, unquoted(*value), exe));
    }
  }
  return candidates;
}

// A hit wins even after earlier failed looks. Without a hit, one failed look makes the answer
// unknown, because the app might be there. An empty candidate list gives not_found.
ManagerApp decide_manager_app(std::string_view component, const std::vector<std::string>& candidates) {
  ManagerApp app{std::string(component), ManagerAppPresence::not_found, std::nullopt};
  bool read_failed = false;
  for (const auto& candidate : candidates) {
    const int state = file_state(candidate);
    if (state == 0) {
      app.presence = ManagerAppPresence::found;
      // The disk check used the original bytes; only the reported path is converted to UTF-8.
      app.path = support::to_utf8_lossy(candidate);
      return app;
    }
    // A state of -1 is a definite answer about that path, so only positive error numbers count
    // here.
    if (state > 0 && !is_not_found_error(state)) read_failed = true;
  }
  if (read_failed) app.presence = ManagerAppPresence::unknown;
  return app;
}

// Starts from unknown, which remains when the item is missing, its detection failed, or the
// detected path is absent or no regular file.
ManagerApp unity_hub_manager_app(const std::vector<orchestrator::EnvironmentCheckItemV1>& core_software) {
  ManagerApp app{"unity_hub", ManagerAppPresence::unknown, std::nullopt};
  const auto item = std::find_if(core_software.begin(), core_software.end(),
                                 [](const auto& i) { return i.check_id == "unity_hub"; });
  if (item == core_software.end()) return app;
  // The path is kept whatever the presence turns out to be, so a report can carry a path without
  // found.
  if (const auto exe = item->facts.find("exe"); exe != item->facts.end() && exe->is_string())
    app.path = exe->get<std::string>();
  switch (item->presence) {
    case orchestrator::Presence::detected:
      if (app.path && file_state(*app.path) == 0) app.presence = ManagerAppPresence::found;
      break;
    case orchestrator::Presence::not_detected:
      app.presence = ManagerAppPresence::not_found;
      break;
    case orchestrator::Presence::detection_failed:
      break;
  }
  return app;
}

// Dereferences locations.registry, so it must be set. Unity Hub comes first, then the apps in
// table order, and the time is taken after all looks are done.
ManagerApps observe_manager_apps(const orchestrator::EnvironmentLocations& locations,
                                 const orchestrator::EnvironmentVariables& env, const support::Clock& clock) {
  ManagerApps report;
  report.apps.push_back(unity_hub_manager_app(orchestrator::observe_core_software(locations)));
  for (const auto& row : manager_app_table())
    report.apps.push_back(decide_manager_app(row.component, manager_app_candidates(row, env, *locations.registry)));
  report.captured_at = clock.now_text();
  return report;
}

// Supplies the process's own environment and the system clock; the other overload lets a caller
// choose both.
ManagerApps observe_manager_apps(const orchestrator::EnvironmentLocations& locations) {
  return observe_manager_apps(locations, orchestrator::process_environment_variables(), support::SystemClock());
}

support::json::Value serialize_manager_app(const ManagerApp& app) { return codec::encode(app); }

support::json::Value serialize_manager_apps(const ManagerApps& apps) {
  auto out = support::json::Value::object();
  out["schemaVersion"] = MANAGER_APPS_SCHEMA;
  out["capturedAt"] = apps.captured_at;
  out["apps"] = codec::encode(apps.apps);
  return out;
}

}  // namespace qor::pm
