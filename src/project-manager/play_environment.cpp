/*
 * Connects the play session logic to this computer by forwarding each question or action to the
 * orchestrator's functions. Observations come back as facts and process lists, while starting and
 * closing programs come back as a short error word, or none on success. The factory at the end
 * binds such an environment to a controller.
 */
#include "project-manager/play_environment.h"

#include <filesystem>

#include "orchestrator/environment/steam_observation.h"
#include "orchestrator/process/named_processes.h"
#include "orchestrator/process/program_start.h"
#include "orchestrator/process/window_close.h"
#include "project-manager/component_executables.h"

namespace qor::pm {

HostPlayEnvironment::HostPlayEnvironment(orchestrator::EnvironmentLocations locations,
                                         std::shared_ptr<const platform::WindowSystem> windows)
    : locations_(std::move(locations)), windows_(std::move(windows)) {}

std::expected<std::vector<ComponentFact>, std::string> HostPlayEnvironment::observe_software(PlayRoute route) const {
  const auto observed =
      observe_component_executables(orchestrator::observe_core_software(locations_), route_components(route));
  std::vector<ComponentFact> facts;
  // Copies just the three fields the session logic compares, in the order observed.
  for (const auto& o : observed) facts.push_back(ComponentFact{o.component, o.state, o.executable});
  return facts;
}

std::expected<std::vector<ProcessIdentity>, std::string> HostPlayEnvironment::route_processes(PlayRoute route) const {
  return orchestrator::list_named_processes(route_process_names(route));
}

std::optional<std::string> HostPlayEnvironment::launch_program(const LaunchRequest& request) const {
  const auto parent = std::filesystem::path(request.program).parent_path();
  orchestrator::ProgramStart start{request.program, request.arguments, std::nullopt, false};
  // A bare program name has an empty parent; the working folder then stays unset instead of
  // becoming an empty path.
  if (!parent.empty()) start.working_folder = parent.string();
  // A value from the orchestrator means failure; its detail is replaced by one fixed word that
  // callers can compare.
  if (orchestrator::start_program(start)) return std::string("start_failed");
  return std::nullopt;
}

std::optional<std::string> HostPlayEnvironment::close_windows(const ProcessIdentity& process) const {
  if (orchestrator::close_windows(process, *windows_)) return std::string("close_failed");
  return std::nullopt;
}

std::shared_ptr<PlaySessionController> new_play_session_controller(const orchestrator::EnvironmentLocations& locations,
                                                                   support::ClockHandle clock) {
  return std::make_shared<PlaySessionController>(
      std::make_shared<const HostPlayEnvironment>(locations, platform::host_window_system()), std::move(clock));
}

}  // namespace qor::pm
