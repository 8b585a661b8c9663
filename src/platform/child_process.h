#pragma once
// Starting child processes so that none outlives the provider.
//
// Every child gets its own process group and asks the kernel to kill it when
// the process that started it dies (PR_SET_PDEATHSIG), which covers a provider
// that is killed outright. The provider also registers as a child subreaper,
// so grandchildren orphaned by a child are re-parented to it and can be
// reaped, and on an orderly end it kills every process group it started.

#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform {

// Makes the current process a child subreaper and arranges for every process
// group started through spawn_child to be killed when the process exits
// normally. Idempotent. Fails only when the kernel refuses the subreaper role;
// the error is the operating system's text with " (os error N)".
std::expected<void, std::string> enter_kill_on_close_job();

enum class StdioMode { inherit, null, pipe };

struct SpawnRequest {
  std::string program;                        // path, or a name looked up in PATH
  std::vector<std::string> args;              // argv[1..]
  std::optional<std::map<std::string, std::string>> env;  // none: inherit ours
  std::vector<std::string> env_remove;        // removed from the inherited or given env
  std::optional<std::string> cwd;
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::inherit;
  StdioMode stderr_mode = StdioMode::inherit;
};

struct Child {
  pid_t pid = -1;          // also the child's process group id
  int stdin_fd = -1;       // our end of each pipe asked for, else -1; the caller closes them
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program. The exec failure of a program that cannot be run is
// reported here (not as an exit status). The child is killed when this process
// dies, whatever the cause.
std::expected<Child, std::string> spawn_child(const SpawnRequest& request);

// Waits for the child to end and returns its exit status, or 128 + signal
// number when a signal ended it.
int wait_child(pid_t pid);

// Kills the child's whole process group.
void kill_child_group(pid_t pid);

}  // namespace qor::platform
