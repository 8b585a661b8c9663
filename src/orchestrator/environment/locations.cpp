/*
 * Turns a map of environment variables into the record of default locations by string work alone.
 * `install_locations_for` lets the layout's builder fill the paths that differ, then `fill_common`
 * adds the registry keys, command, web target, VR folders and registry source. A missing variable
 * falls back to another variable, a fixed text or an empty base, so building the record has no
 * failure result. `default_install_locations` runs the same path over the real process
 * environment.
 */
#include "orchestrator/environment/locations.h"

#include <optional>

#include "support/path_rules.h"
#include "support/utf8.h"

extern char** environ;

namespace qor::orchestrator {

namespace {

// A variable as Unicode text; unset when missing or not valid UTF-8.
std::optional<std::string> text_variable(const EnvironmentVariables& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end() || !support::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

// An XDG base folder: used only when set to an absolute path.
std::optional<std::string> xdg_variable(const EnvironmentVariables& env, std::string_view name) {
  auto v = text_variable(env, name);
  // The test for empty has to come before `front()`, which needs at least one character. A
  // relative value such as "rel" counts as unset.
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return v;
}

// Joins from left to right: "/home/a" with ".local" and "share" gives "/home/a/.local/share". The
// base is moved through each step and returned.
std::string join_all(LocationLayout layout, std::string base, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) base = join_location(layout, std::move(base), part);
  return base;
}

const std::string kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub";
const std::string kUninstallKeyWow =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub";

void fill_common(EnvironmentLocations& l, const EnvironmentVariables& env, LocationLayout layout,
                 std::shared_ptr<const RegistrySource> registry) {
  // The order is the order of lookup: the current user's key, then the machine's, then its
  // WOW6432Node twin.
  l.unity_hub_uninstall_keys = {{RegistryHive::CurrentUser, kUninstallKey},
                                {RegistryHive::LocalMachine, kUninstallKey},
                                {RegistryHive::LocalMachine, kUninstallKeyWow}};
  l.vpm_cli_command = std::string(VPM_CLI_COMMAND);
  l.reachability_targets = {std::string(VRCHAT_WEB_HOST) + ":443"};
  l.vr_runtime_folders = vr_runtime_folders_for(env, layout);
  // A null source is replaced by the empty one, so users of the record can call it without a
  // check.
  l.registry = registry ? std::move(registry) : empty_registry_source();
}

EnvironmentLocations windows_locations(const EnvironmentVariables& env) {
  constexpr auto W = LocationLayout::windows;
  // HOME steps in when USERPROFILE is missing or not valid UTF-8. A USERPROFILE that is set but
  // empty is kept as it is, since `or_else` runs on an absent value only.
  const std::string home = text_variable(env, "USERPROFILE").or_else([&] { return text_variable(env, "HOME"); })
                               .value_or("");
  // Plain concatenation, unlike `join_location`: an empty home gives "\AppData\Local", where a
  // join would give "AppData\Local".
  const std::string local = text_variable(env, "LOCALAPPDATA").value_or(home + "\\AppData\\Local");
  const std::string roaming = text_variable(env, "APPDATA").value_or(home + "\\AppData\\Roaming");
  EnvironmentLocations l;
  l.home_folder = home;
  l.local_low_folder = home + "\\AppData\\LocalLow";
  l.steam_install_defaults = {"C:\\Program Files (x86)\\Steam"};
  l.steam_common_defaults = {"C:\\Program Files (x86)\\Steam\\steamapps\\common"};
  l.unity_hub_executables = {local + "\\Programs\\Unity Hub\\Unity Hub.exe",
                             "C:\\Program Files\\Unity Hub\\Unity Hub.exe"};
  l.hub_editors_folder = "C:\\Program Files\\Unity\\Hub\\Editor";
  l.openvr_paths_files = {join_all(W, local, {"openvr", "openvrpaths.vrpath"})};
  l.vcc_settings_files = {join_all(W, local, {"VRChatCreatorCompanion", "settings.json"}),
                          join_all(W, roaming, {"VRChatCreatorCompanion", "settings.json"})};
  return l;
}

EnvironmentLocations linux_locations(const EnvironmentVariables& env) {
  constexpr auto L = LocationLayout::linux_host;
  const std::string home = text_variable(env, "HOME").value_or("");
  const std::string data = xdg_data_home(env);
  const std::string config = xdg_config_home(env);
  // Built from the home folder and not from `data`, so XDG_DATA_HOME moves the Creator Companion's
  // settings file but leaves Steam in place.
  const std::string steam = join_all(L, home, {".local", "share", "Steam"});
  EnvironmentLocations l;
  l.home_folder = home;
  l.local_low_folder = join_all(L, home, {"AppData", "LocalLow"});
  l.steam_install_defaults = {steam};
  l.steam_common_defaults = {join_all(L, steam, {"steamapps", "common"})};
  l.unity_hub_executables = {"/opt/unityhub/unityhub"};
  l.hub_editors_folder = join_all(L, home, {"Unity", "Hub", "Editor"});
  l.openvr_paths_files = {join_all(L, config, {"openvr", "openvrpaths.vrpath"})};
  l.vcc_settings_files = {join_all(L, data, {"VRChatCreatorCompanion", "settings.json"})};
  return l;
}

}  // namespace

std::string xdg_data_home(const EnvironmentVariables& env) {
  const std::string home = text_variable(env, "HOME").value_or("");
  return xdg_variable(env, "XDG_DATA_HOME").value_or(join_all(LocationLayout::linux_host, home, {".local", "share"}));
}

std::string xdg_config_home(const EnvironmentVariables& env) {
  const std::string home = text_variable(env, "HOME").value_or("");
  return xdg_variable(env, "XDG_CONFIG_HOME").value_or(join_location(LocationLayout::linux_host, home, ".config"));
}

std::string join_location(LocationLayout layout, std::string base, std::string_view component) {
  const bool windows = layout == LocationLayout::windows;
  // An empty base gets no separator, so a relative path does not turn into one at the root. In the
  // Windows layout both "C:\" and "C:/x/" already end in a separator. In the host layout a
  // backslash is an ordinary character: "/x\" joined with "a" gives "/x\/a".
  if (!base.empty() && base.back() != '/' && !(windows && base.back() == '\\')) base += windows ? '\\' : '/';
  base += component;
  return base;
}

EnvironmentVariables process_environment_variables() {
  EnvironmentVariables env;
  // `environ` itself can be null, for instance after `clearenv`, so it is tested before the first
  // entry.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first equals sign, so a value may hold more of them: "A=b=c" gives
    // "b=c". For a repeated name `emplace` keeps the first entry.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

VrRuntimeFolders vr_runtime_folders_for(const EnvironmentVariables& env, LocationLayout layout) {
  const std::string local =
      text_variable(env, "LOCALAPPDATA").or_else([&] { return text_variable(env, "HOME"); }).value_or("");
  const std::string programs = text_variable(env, "ProgramFiles").value_or("C:\\Program Files");
  // On this host a folder given in Windows form (the default programs
  // folder) keeps Windows joins; every other folder is a path of this host.
  const auto in = [&](const std::string& base, std::initializer_list<std::string_view> parts) {
    // Decided for each base, so one list can mix forms: in the host layout with HOME as "/home/a",
    // the Oculus candidates are "/home/a/Oculus" and "C:\Program Files\Oculus".
    const bool windows = layout == LocationLayout::windows || support::has_drive_root(base);
    return join_all(windows ? LocationLayout::windows : layout, base, parts);
  };
  VrRuntimeFolders f;
  // The order of candidates differs by runtime: here the local folder comes first, while for PICO
  // Connect the programs folder does.
  f.oculus = {in(local, {"Oculus"}), in(programs, {"Oculus"})};
  f.pico_connect = {in(programs, {"PICO Connect"}), in(local, {"Programs", "PICO Connect"})};
  f.vive = {in(programs, {"VIVE"})};
  f.virtual_desktop = {in(programs, {"Virtual Desktop Streamer"}), in(local, {"VirtualDesktop"})};
  f.alvr = {in(local, {"alvr"})};
  f.pimax = {in(programs, {"Pimax"})};
  f.varjo = {in(programs, {"Varjo"}), "C:\\Varjo"};
  f.hp_omnicept = {in(programs, {"HP", "HP Omnicept Runtime"}), in(programs, {"HP", "HP Omnicept SDK"})};
  return f;
}

EnvironmentLocations install_locations_for(const EnvironmentVariables& env, LocationLayout layout,
                                           std::shared_ptr<const RegistrySource> registry) {
  EnvironmentLocations l = layout == LocationLayout::windows ? windows_locations(env) : linux_locations(env);
  fill_common(l, env, layout, std::move(registry));
  return l;
}

EnvironmentLocations default_install_locations() {
  return install_locations_for(process_environment_variables(), HOST_LOCATION_LAYOUT, registry_source_for_host());
}

}  // namespace qor::orchestrator
