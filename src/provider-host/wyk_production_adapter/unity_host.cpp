/*
 * Thin wrappers that join the adapter to the bridge file helpers, the thread sleep and the process
 * environment. The two file functions put the name under `.qor/bridge/` and reduce a structured
 * error to its message. The two factories return capture-free callables that fit the `sleep` and
 * `environment` fields of WykUnityHost.
 */
#include "provider-host/wyk_production_adapter/unity_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "orchestrator/io_error.h"
#include "unity-bridge/io_error.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

bool handoff_from_desktop(const WykUnityHost& host) {
  // Asked through the host at each call and not cached, so a test's own environment decides the
  // answer.
  const std::optional<std::string> value = host.environment(HANDOFF_FROM_DESKTOP_VARIABLE);
  return value && *value == "1";
}

std::expected<void, std::string> write_bridge_file(const support::BeneathDir& project, std::string_view name,
                                                   std::string_view bytes) {
  if (auto written = bridge::write_project_file(project, ".qor/bridge/" + std::string(name), bytes); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

std::expected<void, std::string> remove_bridge_file(const support::BeneathDir& project, std::string_view name) {
  if (auto removed = bridge::remove_project_entry(project, ".qor/bridge/" + std::string(name)); !removed)
    return std::unexpected(std::move(removed.error().message));
  return {};
}

std::function<void(std::chrono::milliseconds)> thread_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::function<std::optional<std::string>(const char*)> process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An unset variable must stay apart from an empty one, because constructing a std::string from
    // null is undefined.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace qor::host
