#pragma once
// The one way the provider runs another program to its end: a cleaned
// environment, a process group of its own for the whole tree, standard output
// and standard error captured up to a limit each, a wall-clock limit and a
// caller's cancellation check, and the whole tree ended before the run
// returns. Silent NSIS installers that need administrator rights go through
// the elevated launch instead.
//
// Built on platform/child_process: the child is started contained, below a
// keeper process that is a child subreaper, so every process the child starts
// stays among the keeper's descendants however it detaches (a new session, a
// parent that exits at once). The keeper stands for the job object: at the
// end of every run it kills all of them, and it does the same when the
// provider ends in any way. The tree check waits for the keeper to report
// that none is left; the pipes are read on for a short while after that and
// then abandoned, so a writer outside the tree cannot hold the run.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace qor::orchestrator {

// The wall-clock limit of a run: whole seconds and nanoseconds.
struct RunDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const RunDuration&, const RunDuration&) = default;
};

struct ChildProcessOptions {
  std::string program;                                    // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::vector<std::string> remove_env;                    // removed from the inherited environment
  std::optional<std::string> nsis_install_dir;            // passed last as "/D=<folder>", unquoted
  std::optional<std::string> current_dir;                 // none: the provider's own
  RunDuration time_limit;                                 // zero ends the run at the first poll
  std::size_t max_output_bytes = 0;                       // kept of each stream
  std::map<std::string, std::string> env;                 // set for the child, in name order
  bool elevated = false;                                  // start through the elevated launch
  // When >= 0, an open descriptor of the program (the one that was checked):
  // that file runs, whatever `program` names by the time of the start. The
  // caller keeps it open for the run. An elevated run needs one: the launcher
  // refuses a program it would have to open by its name.
  int program_fd = -1;
};

// The defaults: every field empty or zero, and `remove_env` the 14 names of
// secrets the provider's own environment may carry.
ChildProcessOptions default_child_process_options();

class RunningInstaller;

struct ChildProcessOutput {
  std::string stdout_text;  // kept bytes as UTF-8 (bad sequences U+FFFD), plus the marker when cut
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none after a time-out or a cancellation, or when a signal ended the child
  bool timed_out = false;
  bool cancelled = false;
  bool process_tree_ended = false;  // no live member of the tree within 5 s of the final termination,
                                    // and nothing else held its output pipes
  bool output_truncated = false;
  // After an elevated launch whose wait ran out: the installer, which keeps
  // running, to wait for. None otherwise, or when the launcher cannot follow it.
  std::shared_ptr<const RunningInstaller> still_running;
};

// The marker appended to a stream cut at its limit.
inline constexpr std::string_view TRUNCATION_MARKER = "\n...[truncated]";

// An error of a run: the operating system's (code and text) or one of the
// runner's own messages with its category.
struct ProcessError {
  enum class Kind { os, invalid_input, other };
  Kind kind = Kind::other;
  int os_code = 0;      // for `os`
  std::string message;  // the runner's message, or the system's text
  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

// The code a start reports when the program needs administrator rights; such
// a start of an NSIS installer falls back to the elevated launch.
inline constexpr int ERROR_ELEVATION_REQUIRED = 740;

using ProcessResult = std::expected<ChildProcessOutput, ProcessError>;

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // run_with and a cancellation check that always answers no.
  virtual ProcessResult run(const ChildProcessOptions& options) const = 0;
  // Runs the child to its end. `should_cancel` is called on the calling
  // thread about every 5 ms while the child runs. Blocks the calling thread
  // for the whole run (plus up to 5 s for the tree check).
  virtual ProcessResult run_with(const ChildProcessOptions& options,
                                 const std::function<bool()>& should_cancel) const = 0;
};

// Starts a child as the runner asks (stdin null, stdout and stderr piped,
// contained below a keeper). Replaced in tests to reach start failures; a
// starter must honour `contained`.
class ChildStarter {
 public:
  virtual ~ChildStarter() = default;
  virtual std::expected<platform::Child, ProcessError> start(const platform::SpawnRequest& request) const = 0;
};

// What the elevated launch hands to the system: the program, the parameter
// text ("/S" or "/S /D=<folder>") and how long to wait.
struct ElevatedLaunch {
  std::string program;
  std::string parameters;
  std::uint64_t wait_ms = 0;
  int program_fd = -1;  // the checked program, open; -1: none, and the launcher refuses the launch
  friend bool operator==(const ElevatedLaunch&, const ElevatedLaunch&) = default;
};

// An installer that outlived the elevated launch's wait and keeps running.
// wait() blocks until it has ended; any thread may call it, any number of
// times. Dropping the last handle leaves the installer running.
class RunningInstaller {
 public:
  virtual ~RunningInstaller() = default;
  virtual void wait() const = 0;
};

// How an elevated launch ended: the exit code, or none when the wait ran out;
// then, when the launcher can follow it, the installer still running.
struct ElevatedEnd {
  std::optional<std::int32_t> exit_code;
  std::shared_ptr<const RunningInstaller> still_running;
};

// Starts a program with administrator rights and waits for it: its exit code,
// none when the wait ran out (the program keeps running), or an error.
class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  virtual std::expected<std::optional<std::int32_t>, ProcessError> launch(const ElevatedLaunch& launch) const = 0;
  // As launch, and hands back the installer when the wait ran out. The
  // default follows nothing.
  virtual std::expected<ElevatedEnd, ProcessError> launch_followed(const ElevatedLaunch& launch) const {
    auto ended = this->launch(launch);
    if (!ended) return std::unexpected(ended.error());
    return ElevatedEnd{*ended, nullptr};
  }
};

// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The system's starter (spawn_child), the host's launcher, and std::thread.
// This host has no elevation prompt of its own: the launcher hands installers
// to the installer host the build names (see installer_host_launcher), and
// without one answers "elevated launch is not available on this host" after
// the checks.
std::shared_ptr<const ChildStarter> system_child_starter();
std::shared_ptr<const ElevatedLauncher> host_elevated_launcher();
// The launcher over the installer host `host` (an absolute program path;
// empty: unavailable). The host is started without a shell, with argv
// ["/S"] or ["/S", "/D=<folder>"], standard streams on the null device, the
// provider's environment less the 14 secret names, and the installer's bytes
// as its descriptor 3 (the launch's descriptor; a launch without one is
// refused before any start). A run past the wait is handed back running.
std::shared_ptr<const ElevatedLauncher> installer_host_launcher(std::string host);
ThreadStarter system_thread_starter();

// The only runner. Stateless apart from its three collaborators; share it
// freely between threads.
class SystemProcessRunner final : public ProcessRunner {
 public:
  SystemProcessRunner();
  SystemProcessRunner(std::shared_ptr<const ChildStarter> starter, std::shared_ptr<const ElevatedLauncher> launcher,
                      ThreadStarter threads);

  ProcessResult run(const ChildProcessOptions& options) const override;
  ProcessResult run_with(const ChildProcessOptions& options,
                         const std::function<bool()>& should_cancel) const override;

 private:
  ProcessResult run_elevated_installer(const ChildProcessOptions& options) const;

  std::shared_ptr<const ChildStarter> starter_;      // never null
  std::shared_ptr<const ElevatedLauncher> launcher_;  // never null
  ThreadStarter threads_;                            // never empty
};

// The environment a child gets: `inherited`, then every name of `remove`
// removed, then every entry of `set` set in ascending name order; names match
// without regard to ASCII letter case, and a set entry keeps its own
// spelling. Pure.
std::map<std::string, std::string> child_environment(const std::map<std::string, std::string>& inherited,
                                                     const std::vector<std::string>& remove,
                                                     const std::map<std::string, std::string>& set);

// The check of an NSIS installation folder in a normal run: at least three
// characters, a letter, a colon, then a backslash or a slash; no double quote
// and no control character (below 32, and 127 to 159) anywhere.
bool is_valid_nsis_directory(std::string_view folder);

}  // namespace qor::orchestrator
