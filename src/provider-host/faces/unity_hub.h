#pragma once
// Unity Hub start-up: before the system runs the Unity editor it makes sure
// the Unity licensing client runs, starting Unity Hub and waiting for the
// client to appear when it does not. Also the process-name listing the
// licence snapshot uses.
//
// A plain Hub is started by its executable; a packaged (MSIX) Hub through the
// Windows shell by its application user model id, which this host cannot do:
// that start fails, and the attempt ends false. A started Hub is never
// tracked, waited for or stopped.
//
// One process-wide lock ("Unity Hub startup") is held for the whole of an
// attempt, so at most one attempt runs at a time; a second caller waits (up
// to about 95 s) and then usually finds the client running.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.h"

namespace qor::host {

inline constexpr std::string_view LICENSING_CLIENT_PROCESS = "unity.licensing.client.exe";

// How Unity Hub is started.
struct UnityHubLaunchTarget {
  enum class Kind { executable, packaged_app };
  Kind kind = Kind::executable;
  std::string value;  // the executable's path, or the application user model id
  friend bool operator==(const UnityHubLaunchTarget&, const UnityHubLaunchTarget&) = default;
};

// The executable names of the running processes; none when they cannot be
// listed.
using ProcessNames = std::optional<std::vector<std::string>>;

// The names from list_running_processes; none when /proc cannot be read.
ProcessNames list_process_names();

// True when some name equals "unity.licensing.client.exe" as a whole,
// ignoring ASCII letter case; none counts as false.
bool is_licensing_client_running(const ProcessNames& names);

// The target from the Hub observation's facts: "exe" must be a text; with
// "via" "package", "package" must be a text holding "_" and the target is the
// packaged app "<name before the first _>_<publisher after the last _>!<id>",
// the id read from the AppxManifest.xml two folders above "exe" ("UnityHub"
// when that fails); otherwise the executable at "exe". None when unusable.
std::optional<UnityHubLaunchTarget> resolve_unity_hub_launch_target(const support::json::Value& facts);

// The Id of the first <Application element of <folder>/AppxManifest.xml;
// none when the file cannot be read or holds no non-empty id.
std::optional<std::string> read_appx_application_id(const std::filesystem::path& package_folder);

// The program and arguments that start `target`: the executable without
// arguments, or "explorer.exe" with "shell:AppsFolder\<id>".
struct HubLaunchCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const HubLaunchCommand&, const HubLaunchCommand&) = default;
};
HubLaunchCommand hub_launch_command(const UnityHubLaunchTarget& target);

// Starts `target` untracked: standard streams on the null device, the 14
// credential variables removed, nothing waited for. A packaged app fails on
// this host. The start's failure text.
std::expected<void, std::string> launch_unity_hub(const UnityHubLaunchTarget& target);

// What an attempt reads and does; replaced in tests.
struct HubStartEnvironment {
  std::function<std::expected<void, std::string>(const UnityHubLaunchTarget&)> launch;
  std::function<ProcessNames()> list_process_names;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// launch_unity_hub, list_process_names, the steady clock, a thread sleep.
HubStartEnvironment system_hub_start_environment();

// True when the licensing client runs at the end: at once when it already
// runs; false without a target or when the start fails; otherwise polls once
// a second for up to 90 s after the start and, once the client shows, waits
// 5 s more. Never fails.
bool ensure_unity_hub_started(const std::optional<UnityHubLaunchTarget>& target,
                              const HubStartEnvironment& env = system_hub_start_environment());

// The same, but false as soon as `cancelled` answers true (asked about once
// a second while waiting).
bool ensure_unity_hub_started_cancellable(const std::optional<UnityHubLaunchTarget>& target,
                                          const std::function<bool()>& cancelled,
                                          const HubStartEnvironment& env = system_hub_start_environment());

}  // namespace qor::host
