#pragma once
// What the adapter's Unity operations (the bridge exchange, the interactive
// hand-offs) reach outside themselves through: the editor gate, Unity Hub,
// the interactive launch, the process runner, the time and the process
// environment. The adapter fills it from its start-up; tests fill it with
// their own clock and sleeper so that minute-long waits pass in moments.

#include <chrono>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/process/runner.h"
#include "orchestrator/wyk_production/port.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"

namespace qor::host {

struct WykUnityHost {
  // verify_editor on an editor path; its error is returned unchanged.
  std::function<std::expected<orchestrator::ProductionEditor, orchestrator::AppErrorV1>(std::string_view)>
      verify_editor;
  // Makes sure Unity Hub runs; the answer is never needed.
  std::function<void()> ensure_hub;
  // Starts the line's editor interactively (nothing when the project is open).
  std::function<std::expected<void, orchestrator::AppErrorV1>(const orchestrator::ProductionRun&)> launch_editor;
  std::shared_ptr<const orchestrator::ProcessRunner> process_runner;  // never null
  support::ClockHandle clock;                                         // never null
  std::function<void(std::chrono::milliseconds)> sleep;              // never empty
  // The value of a variable of the process environment, none when unset.
  std::function<std::optional<std::string>(const char*)> environment;  // never empty
  // The line's work project, opened below the production data folder (a link
  // on the way refused); never empty.
  std::function<std::expected<support::BeneathDir, support::BeneathError>(std::string_view project_root)>
      open_project;
};

// The variable whose value "1" (exactly) says that the desktop shell opens
// Unity itself for the hand-offs.
inline constexpr const char* HANDOFF_FROM_DESKTOP_VARIABLE = "QOR_WYK_HANDOFF_FROM_DESKTOP";

// True when the hand-off is the desktop shell's: the variable is exactly "1".
bool handoff_from_desktop(const WykUnityHost& host);

// Writes `bytes` as `.qor/bridge/<name>` of the project at `project_root`
// through a fresh temporary file renamed over the name, so nothing another
// program placed there (a FIFO, a link) is opened, and with every folder
// below the root resolved without following links (a linked `.qor/bridge`
// is the system's error ELOOP). The system's error text on failure.
std::expected<void, std::string> write_bridge_file(const support::BeneathDir& project, std::string_view name,
                                                   std::string_view bytes);
// Removes `.qor/bridge/<name>` of the project (never through a link); a
// missing one is fine. The system's error text on failure.
std::expected<void, std::string> remove_bridge_file(const support::BeneathDir& project, std::string_view name);

// A thread sleep, and the process environment (getenv).
std::function<void(std::chrono::milliseconds)> thread_sleeper();
std::function<std::optional<std::string>(const char*)> process_environment();

}  // namespace qor::host
