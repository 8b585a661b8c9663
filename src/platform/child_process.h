#pragma once
// Starting child processes so that none outlives the provider.
//
// Every child gets its own process group. Once the process has entered the
// kill-on-close job (enter_kill_on_close_job, called at start), a watchdog
// process, started with the first child, learns each child's group and kills
// every process of every such group when the provider ends in any way,
// SIGKILL included; grandchildren that stay in their parent's group end with
// it, and a child lives on after the thread that started it has ended. The
// provider is also a child subreaper, so orphaned grandchildren stay below it.
// A process that never entered the job falls back to the kernel's
// parent-death signal, which reaches direct children only and follows the
// thread that started them.
//
// A contained start (SpawnRequest::contained) runs the program below a small
// keeper process of its own, which is a child subreaper: whatever the
// program starts stays below the keeper, however it detaches (a new session,
// a new group, a parent that exits at once), so "every process of the run"
// is exactly the keeper's descendants. The keeper reports the program's end,
// and when asked, or when this process goes away in any way, it kills every
// descendant again and again until none is left, then exits. This is what
// stands for a job object that ends a whole process tree.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform {

// Makes the current process a child subreaper and arranges the watchdog that
// kills every process group started through spawn_child when this process
// ends (however it ends); they are also killed at an orderly exit. The
// watchdog itself starts with the first child that is not detached, before
// that child exists; when it cannot be started, that spawn_child fails with
// its error and no child runs unwatched. Idempotent. Fails when the kernel
// refuses the subreaper role; the error is the operating system's text with
// " (os error N)".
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
  // A start below a keeper of its own (see the top of this file); then the
  // program's end and its tree are followed through the contained_* calls
  // below, never with wait_child. Not together with `detached`.
  bool contained = false;
};

struct Child {
  pid_t pid = -1;          // also the child's process group id
  int stdin_fd = -1;       // our end of each pipe asked for, else -1; the caller closes them
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Contained starts only; the contained_* calls own these.
  pid_t keeper = -1;          // our child; the program is the keeper's
  int keeper_control = -1;    // closed to have the keeper end the tree
  int keeper_report = -1;     // the keeper's notes (non-blocking)
  std::optional<int> program_status;  // the program's wait status, once reported
  bool keeper_reaped = false;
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

// A contained program's wait status, once its keeper has reported its end;
// none while it runs. A keeper gone without a report counts as a program
// killed by SIGKILL. Never blocks.
std::optional<int> contained_program_status(Child& child);

// Has the keeper kill every process of the run and then exit. Idempotent.
void end_contained_run(Child& child);

// Waits until `until` for the keeper to exit, which it does only once every
// process of the run has ended after end_contained_run; whether it did.
bool wait_contained_run(Child& child, std::chrono::steady_clock::time_point until);

// Closes our ends of the keeper's pipes (which also ends the run) and reaps
// the keeper, at once when it has exited, else on a thread of its own.
void release_contained_run(Child& child);

}  // namespace qor::platform
