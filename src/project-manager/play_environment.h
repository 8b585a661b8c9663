#pragma once
// The play environment of this computer: the route's software from the
// core-software observation, its processes from the process list, programs
// started among the provider's children, and closes through the window
// system. Holds copies; stateless between calls; safe on any thread.

#include <memory>

#include "orchestrator/environment/locations.h"
#include "platform/window_system.h"
#include "project-manager/play_session.h"

namespace qor::pm {

class HostPlayEnvironment final : public PlayEnvironment {
 public:
  HostPlayEnvironment(orchestrator::EnvironmentLocations locations,
                      std::shared_ptr<const platform::WindowSystem> windows);

  // One fact per route component from the five core-software items (never
  // fails): verified / unusable / missing / unknown, with the executable the
  // item's location gives.
  std::expected<std::vector<ComponentFact>, std::string> observe_software(PlayRoute route) const override;
  std::expected<std::vector<ProcessIdentity>, std::string> route_processes(PlayRoute route) const override;
  // Starts the program in its own folder; it ends with the provider.
  std::optional<std::string> launch_program(const LaunchRequest& request) const override;
  std::optional<std::string> close_windows(const ProcessIdentity& process) const override;

 private:
  const orchestrator::EnvironmentLocations locations_;
  const std::shared_ptr<const platform::WindowSystem> windows_;  // never null
};

// The provider's controller over a copy of `locations` and this host's
// window system, stamped by `clock`.
std::shared_ptr<PlaySessionController> new_play_session_controller(const orchestrator::EnvironmentLocations& locations,
                                                                   support::ClockHandle clock);

}  // namespace qor::pm
