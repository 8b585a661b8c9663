#include "orchestrator/environment/steam_tool_host.h"

#include "orchestrator/environment/foreign_paths.h"
#include "orchestrator/environment/steam_libraries.h"
#include "orchestrator/process/named_processes.h"
#include "orchestrator/process/window_close.h"

namespace qor::orchestrator {

namespace {

bool regular_file(const std::string& path) { return foreign_is_file(path); }

}  // namespace

SteamToolHost::SteamToolHost(SteamToolEnvironment environment, std::shared_ptr<const platform::WindowSystem> windows,
                             ProgramStarter start)
    : environment_(std::move(environment)), windows_(std::move(windows)), start_(std::move(start)) {}

std::expected<ToolInstallObservation, std::string> SteamToolHost::observe_tool_install() const {
  // Observed once, so all four fields describe the same moment.
  const auto app = environment_.observe_app();
  return ToolInstallObservation{app.executable, app.build_id, std::string(steam_app_state_text(app.state)),
                                app.steam_ready};
}

std::expected<std::vector<ProcessIdentity>, std::string> SteamToolHost::list_tool_processes() const {
  return list_named_processes({environment_.descriptor().process_name});
}

// An empty result means success; otherwise the text is a fixed reason word. Steam is looked up
// first, so a missing Steam is reported even for an action that is not supported.
std::optional<std::string> SteamToolHost::hand_off_tool(ToolAction action) const {
  const auto steam = find_steam_libraries(environment_.locations());
  if (!steam) return std::string("steam_missing");
  const std::string program =
      join_location(HOST_LOCATION_LAYOUT, steam->install_folder, steam_program_name(HOST_LOCATION_LAYOUT));
  // The installation folder may exist without the program in it, or with a folder of that name.
  if (!regular_file(program)) return std::string("steam_missing");
  std::string url;
  if (action == ToolAction::install) {
    url = "steam://install/" + environment_.descriptor().appid;
  } else if (action == ToolAction::start) {
    url = "steam://run/" + environment_.descriptor().appid;
  } else {
    return std::string("unavailable");
  }
  // The starter returns an error text on failure and nothing on success. That text is dropped and
  // callers see only the fixed word.
  if (start_(ProgramStart{program, {"-url", url}, steam->install_folder, true})) return std::string("handoff_failed");
  return std::nullopt;
}

std::optional<std::string> SteamToolHost::close_tool_process(const ProcessIdentity& process) const {
  return close_windows(process, *windows_);
}

ExternalToolServices new_external_tool_services(const EnvironmentLocations& locations,
                                                std::shared_ptr<const platform::WindowSystem> windows,
                                                support::ClockHandle clock) {
  ExternalToolServices services;
  for (const auto& row : tool_catalog()) {
    // The starter is left at its default, start_program, so these hosts really launch Steam. The
    // window system is shared by all of them.
    auto host = std::make_shared<const SteamToolHost>(new_steam_tool_environment(locations, row), windows);
    services.by_id.emplace(row.id, std::make_shared<ExternalToolService>(std::move(host), clock, row.id));
  }
  return services;
}

}  // namespace qor::orchestrator
