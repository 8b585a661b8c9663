/*
 * Spawns a program with its streams on null and returns at once, leaving its exit to a background
 * thread.
 */
#include "orchestrator/process/program_start.h"

#include <thread>

#include "platform/child_process.h"

namespace qor::orchestrator {

std::optional<std::string> start_program(const ProgramStart& start) {
  platform::SpawnRequest request;
  request.program = start.program;
  request.args = start.arguments;
  request.cwd = start.working_folder;
  request.stdin_mode = platform::StdioMode::null;
  request.stdout_mode = platform::StdioMode::null;
  request.stderr_mode = platform::StdioMode::null;
  request.detached = start.detached;
  auto child = platform::spawn_child(request);
  if (!child) return child.error();
  const pid_t pid = child->pid;
  // An exited child stays a zombie until waited for. The thread outlives this call, so it holds
  // its own copy of the pid.
  std::thread([pid] { platform::wait_child(pid); }).detach();
  return std::nullopt;
}

}  // namespace qor::orchestrator
