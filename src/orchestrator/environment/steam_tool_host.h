#pragma once
// The ToolHost of one external tool on this computer: its installation from
// Steam's files, its processes from the process list, hand-offs to the Steam
// program and polite closes through the window system.

#include <functional>
#include <memory>

#include "orchestrator/environment/steam_app.h"
#include "orchestrator/environment/tool_sessions.h"
#include "orchestrator/process/program_start.h"
#include "platform/window_system.h"

namespace qor::orchestrator {

using ProgramStarter = std::function<std::optional<std::string>(const ProgramStart&)>;

class SteamToolHost final : public ToolHost {
 public:
  // `start` starts the Steam program of a hand-off (tests record instead).
  SteamToolHost(SteamToolEnvironment environment, std::shared_ptr<const platform::WindowSystem> windows,
                ProgramStarter start = start_program);

  // The Steam app observation: its executable and build id, its state word
  // as the presence, and whether Steam's program was found.
  std::expected<ToolInstallObservation, std::string> observe_tool_install() const override;
  // The processes named like the tool's program, or "unavailable".
  std::expected<std::vector<ProcessIdentity>, std::string> list_tool_processes() const override;
  // Starts the Steam program with "-url" and "steam://install/<appid>"
  // (install) or "steam://run/<appid>" (start), detached so that Steam
  // outlives the provider, in Steam's folder. "steam_missing" without a
  // Steam program, "unavailable" for another action, "handoff_failed" when
  // the start fails.
  std::optional<std::string> hand_off_tool(ToolAction action) const override;
  std::optional<std::string> close_tool_process(const ProcessIdentity& process) const override;

 private:
  const SteamToolEnvironment environment_;
  const std::shared_ptr<const platform::WindowSystem> windows_;  // never null
  const ProgramStarter start_;
};

// One service per catalogue row over `locations`, each with its own
// SteamToolHost.
ExternalToolServices new_external_tool_services(const EnvironmentLocations& locations,
                                                std::shared_ptr<const platform::WindowSystem> windows,
                                                support::ClockHandle clock);

}  // namespace qor::orchestrator
