#pragma once
// Starting child processes so that none outlives the provider.
//
// Every child gets its own process group. Once the process has entered the
// kill-on-close job (enter_kill_on_close_job, called at start while it still
// has one thread), a watchdog process learns each child's group and kills
// every process of every such group when the provider ends in any way,
// SIGKILL included; grandchildren that stay in their parent's group end with
// it, and a child lives on after the thread that started it has ended. The
// provider is also a child subreaper, so orphaned grandchildren stay below it.
// A process that never entered the job falls back to the kernel's
// parent-death signal, which reaches direct children only and follows the
// thread that started them.

#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform {

// Makes the current process a child subreaper, starts the watchdog that kills
// every process group started through spawn_child when this process ends
// (however it ends), and also kills them at an orderly exit. Call it before
// any thread starts. Idempotent. Fails when the kernel refuses the subreaper
// role or the watchdog cannot be started; the error is the operating system's
// text with " (os error N)".
std::expected<void, std::string> enter_kill_on_close_job();

enum class StdioMode { inherit, null, pipe };

struct SpawnRequest {
  std::string program;                        // path, or a name looked up in PATH
  std::vector<std::string> args;              // argv[1..]
  std::optional<std::string> arg0;            // argv[0] when it is not `program`
  std::optional<std::map<std::string, std::string>> env;  // none: inherit ours
  std::vector<std::string> env_remove;        // removed from the inherited or given env
  std::optional<std::string> cwd;
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::inherit;
  StdioMode stderr_mode = StdioMode::inherit;
  // When >= 0, the program started is this open descriptor (execveat with an
  // empty path), never whatever `program` names by then; `program` is only
  // argv[0]. The caller keeps the descriptor open until spawn_child returns.
  int program_fd = -1;
  // When >= 0, this descriptor becomes the child's descriptor 3 (open across
  // the exec); the caller keeps its own copy.
  int pass_fd3 = -1;
  // A detached start: the program gets a session of its own, no death signal
  // and no place among the groups killed when this process ends, so it
  // outlives the provider (a hand-off to a program the user keeps running).
  bool detached = false;
};

struct Child {
  pid_t pid = -1;          // also the child's process group id
  int stdin_fd = -1;       // our end of each pipe asked for, else -1; the caller closes them
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program, from any thread. The exec failure of a program that
// cannot be run is reported here (not as an exit status). The child's group is
// killed when this process dies, whatever the cause (see the top of this
// file for a process outside the job).
std::expected<Child, std::string> spawn_child(const SpawnRequest& request);

// Waits for the child to end and returns its exit status, or 128 + signal
// number when a signal ended it.
int wait_child(pid_t pid);

// Kills the child's whole process group.
void kill_child_group(pid_t pid);

}  // namespace qor::platform
