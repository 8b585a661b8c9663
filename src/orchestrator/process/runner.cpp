#include "orchestrator/process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "installers/installer_build_settings.h"
#include "orchestrator/environment/locations.h"
#include "platform/file_lock.h"
#include "support/fs/beneath_root.h"
#include "support/path_rules.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kTreeCheckLimit = std::chrono::seconds(5);
// How long the pipes are still read once the tree is gone.
constexpr auto kReaderGrace = std::chrono::milliseconds(500);
constexpr std::size_t kReadPiece = 8192;
constexpr std::uint64_t kElevatedLimitSeconds = 7200;

ProcessError os_error(int code) { return ProcessError{ProcessError::Kind::os, code, platform::os_error_text(code)}; }
ProcessError own_error(ProcessError::Kind kind, std::string message) { return ProcessError{kind, 0, std::move(message)}; }

// Code points below 32, and 127 to 159.
bool has_control_or_quote(std::string_view text) {
  for (const auto& c : support::Utf8View(text)) {
    if (c.code_point == U'"' || c.code_point < 32 || (c.code_point >= 127 && c.code_point <= 159)) return true;
  }
  return false;
}

// What one reader thread hands back.
struct StreamCapture {
  std::string text;
  bool cut = false;
  bool failed = false;   // the reader ended abnormally
  bool stopped = false;  // told to stop before the pipe ended: someone still holds its other end
};

// Tells the readers of a run when they have waited long enough, and lets the
// run wait for them with a bound.
class ReaderBound {
 public:
  ReaderBound() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ReaderBound(const ReaderBound&) = delete;
  ReaderBound& operator=(const ReaderBound&) = delete;

  int stop_fd() const { return stop_fd_.get(); }
  void stop() const {
    const std::uint64_t one = 1;
    if (stop_fd_.get() >= 0) (void)!::write(stop_fd_.get(), &one, sizeof one);
  }
  void finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  // Waits until `count` readers have finished or `until` has passed.
  void wait(int count, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, until, [&] { return finished_ >= count; });
  }

 private:
  support::OwnedFd stop_fd_;  // readable once stop() was called; -1 when it could not be made
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;  // readers done, guarded by mutex_
};

// Reads `fd` to its end in pieces, keeping the first `limit` bytes and
// dropping the rest, so the child never blocks on a full pipe, until the
// bound's stop. Closes `fd`.
void read_capped_output(int fd, std::size_t limit, ReaderBound& bound, StreamCapture& out) {
  try {
    std::string kept;
    std::uint64_t total = 0;
    char piece[kReadPiece];
    pollfd watch[2] = {{fd, POLLIN, 0}, {bound.stop_fd(), POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(watch, bound.stop_fd() >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (watch[1].revents != 0) {
        out.stopped = true;
        break;
      }
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the end, or a read error: keep what was read
      total += static_cast<std::uint64_t>(n);
      if (kept.size() < limit) kept.append(piece, std::min(static_cast<std::size_t>(n), limit - kept.size()));
    }
    ::close(fd);
    out.text = support::to_utf8_lossy(kept);
    if (total > limit) {
      out.text += TRUNCATION_MARKER;
      out.cut = true;
    }
  } catch (...) {
    ::close(fd);
    out.failed = true;
  }
  bound.finished();
}

// Whether the child has ended, without reaping it: the ended child stays a
// zombie, which keeps its process group id from being reused until the final
// termination. None while it runs; once ended, its exit code, itself none
// when a signal ended it; or the query's errno.
std::expected<std::optional<std::optional<int>>, int> peek_exit(pid_t pid) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | WNOHANG;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (info.si_pid == 0) return std::optional<std::optional<int>>();
  if (info.si_code == CLD_EXITED) return std::optional<std::optional<int>>(info.si_status);
  return std::optional<std::optional<int>>(std::optional<int>());
}

Clock::time_point deadline_after(const RunDuration& limit) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count() - 1;
  if (limit.seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(limit.seconds) + std::chrono::nanoseconds(limit.nanos);
}

class SpawnStarter final : public ChildStarter {
 public:
  std::expected<platform::Child, ProcessError> start(const platform::SpawnRequest& request) const override {
    auto child = platform::spawn_child(request);
    if (child) return *child;
    // spawn_child reports the system's text ending in "(os error N)".
    const auto& text = child.error();
    int code = 0;
    if (const auto at = text.rfind("(os error "); at != std::string::npos) code = std::atoi(text.c_str() + at + 10);
    return std::unexpected(ProcessError{ProcessError::Kind::os, code, text});
  }
};

std::map<std::string, std::string> inherited_environment() {
  const auto vars = process_environment_variables();
  return {vars.begin(), vars.end()};
}

// An installer host run that outlived its wait; reaped by the first wait(),
// or by a thread of its own when nobody waited.
class HostRunningInstaller final : public RunningInstaller {
 public:
  explicit HostRunningInstaller(pid_t pid) : pid_(pid) {}
  ~HostRunningInstaller() override {
    if (!waited_.load()) std::thread([pid = pid_] { platform::wait_child(pid); }).detach();
  }
  void wait() const override {
    std::call_once(once_, [this] {
      platform::wait_child(pid_);
      waited_.store(true);
    });
  }

 private:
  pid_t pid_;                              // the host's process, ours to reap
  mutable std::once_flag once_;            // the one wait_child call
  mutable std::atomic<bool> waited_{false};  // the host has been reaped
};

class HostElevatedLauncher final : public ElevatedLauncher {
 public:
  explicit HostElevatedLauncher(std::string host) : host_(std::move(host)) {}

  std::expected<std::optional<std::int32_t>, ProcessError> launch(const ElevatedLaunch& launch) const override {
    auto ended = launch_followed(launch);
    if (!ended) return std::unexpected(ended.error());
    return ended->exit_code;
  }

  std::expected<ElevatedEnd, ProcessError> launch_followed(const ElevatedLaunch& launch) const override {
    if (host_.empty()) {
      return std::unexpected(own_error(ProcessError::Kind::other, "elevated launch is not available on this host"));
    }
    // Only the program that was checked runs: its open descriptor is handed
    // on, never whatever its name reaches by now.
    if (launch.program_fd < 0) {
      return std::unexpected(own_error(ProcessError::Kind::other, "elevated launch needs the checked program open"));
    }
    platform::SpawnRequest request;
    request.program = host_;
    // The parameter text is "/S", or "/S /D=<folder>" with a folder that may hold spaces.
    const std::string_view folder_mark = " /D=";
    if (const auto at = launch.parameters.find(folder_mark); at != std::string::npos) {
      request.args = {launch.parameters.substr(0, at), launch.parameters.substr(at + 1)};
    } else {
      request.args = {launch.parameters};
    }
    request.env = child_environment(inherited_environment(), default_child_process_options().remove_env, {});
    request.stdin_mode = platform::StdioMode::null;
    request.stdout_mode = platform::StdioMode::null;
    request.stderr_mode = platform::StdioMode::null;
    request.pass_fd3 = launch.program_fd;
    auto child = platform::spawn_child(request);
    if (!child) return std::unexpected(own_error(ProcessError::Kind::other, child.error()));

    const auto deadline = Clock::now() + std::chrono::milliseconds(launch.wait_ms);
    for (;;) {
      const auto exited = peek_exit(child->pid);
      if (!exited) return std::unexpected(os_error(exited.error()));
      if (*exited) return ElevatedEnd{platform::wait_child(child->pid), nullptr};
      if (Clock::now() >= deadline) {
        return ElevatedEnd{std::nullopt, std::make_shared<HostRunningInstaller>(child->pid)};
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

 private:
  std::string host_;  // absolute path of the installer host; empty: no elevation here
};

// The installer host this build names. Test builds may name a bare program,
// found beside the test programs (QOR_BIN_DIR).
std::string configured_installer_host() {
  std::string host = QOR_INSTALLER_HOST;
#if QOR_INSTALLER_TESTING
  if (!host.empty() && host.find('/') == std::string::npos) {
    const char* bin = std::getenv("QOR_BIN_DIR");
    host = bin != nullptr && *bin != '\0' ? std::string(bin) + "/" + host : std::string();
  }
#endif
  return host;
}

void erase_folded(std::map<std::string, std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const auto& kv) { return support::equals_ignore_ascii_case(kv.first, name); });
}

}  // namespace

ChildProcessOptions default_child_process_options() {
  ChildProcessOptions o;
  o.remove_env = {"GITHUB_TOKEN",          "GH_TOKEN",          "GH_ENTERPRISE_TOKEN",
                  "GIT_TOKEN",             "NPM_TOKEN",         "NODE_AUTH_TOKEN",
                  "CARGO_REGISTRY_TOKEN",  "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                  "AWS_SESSION_TOKEN",     "AZURE_CLIENT_SECRET", "GOOGLE_APPLICATION_CREDENTIALS",
                  "OPENAI_API_KEY",        "ANTHROPIC_API_KEY"};
  return o;
}

std::map<std::string, std::string> child_environment(const std::map<std::string, std::string>& inherited,
                                                     const std::vector<std::string>& remove,
                                                     const std::map<std::string, std::string>& set) {
  auto env = inherited;
  for (const auto& name : remove) erase_folded(env, name);
  for (const auto& [name, value] : set) {
    erase_folded(env, name);
    env.emplace(name, value);
  }
  return env;
}

bool is_valid_nsis_directory(std::string_view folder) {
  const std::string text = support::to_utf8_lossy(folder);
  std::vector<char32_t> cps;
  for (const auto& c : support::Utf8View(text)) cps.push_back(c.code_point);
  if (cps.size() < 3) return false;
  const bool letter = (cps[0] >= U'a' && cps[0] <= U'z') || (cps[0] >= U'A' && cps[0] <= U'Z');
  if (!letter || cps[1] != U':' || (cps[2] != U'\\' && cps[2] != U'/')) return false;
  return !has_control_or_quote(text);
}

std::shared_ptr<const ChildStarter> system_child_starter() { return std::make_shared<SpawnStarter>(); }
std::shared_ptr<const ElevatedLauncher> host_elevated_launcher() {
  return installer_host_launcher(configured_installer_host());
}
std::shared_ptr<const ElevatedLauncher> installer_host_launcher(std::string host) {
  return std::make_shared<HostElevatedLauncher>(std::move(host));
}
ThreadStarter system_thread_starter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

SystemProcessRunner::SystemProcessRunner()
    : SystemProcessRunner(system_child_starter(), host_elevated_launcher(), system_thread_starter()) {}

SystemProcessRunner::SystemProcessRunner(std::shared_ptr<const ChildStarter> starter,
                                         std::shared_ptr<const ElevatedLauncher> launcher, ThreadStarter threads)
    : starter_(starter ? std::move(starter) : system_child_starter()),
      launcher_(launcher ? std::move(launcher) : host_elevated_launcher()),
      threads_(threads ? std::move(threads) : system_thread_starter()) {}

ProcessResult SystemProcessRunner::run(const ChildProcessOptions& options) const {
  return run_with(options, [] { return false; });
}

ProcessResult SystemProcessRunner::run_with(const ChildProcessOptions& options,
                                            const std::function<bool()>& should_cancel) const {
  if (options.elevated) return run_elevated_installer(options);

  platform::SpawnRequest request;
  request.program = options.program;
  request.args = options.args;
  if (options.nsis_install_dir) {
    if (!is_valid_nsis_directory(*options.nsis_install_dir)) {
      return std::unexpected(own_error(ProcessError::Kind::invalid_input, "invalid NSIS directory"));
    }
    request.args.push_back("/D=" + support::to_utf8_lossy(*options.nsis_install_dir));
  }
  request.env = child_environment(inherited_environment(), options.remove_env, options.env);
  request.cwd = options.current_dir;
  request.program_fd = options.program_fd;
  request.stdin_mode = platform::StdioMode::null;
  request.stdout_mode = platform::StdioMode::pipe;
  request.stderr_mode = platform::StdioMode::pipe;
  request.contained = true;

  auto child = starter_->start(request);
  if (!child) {
    if (child.error().kind == ProcessError::Kind::os && child.error().os_code == ERROR_ELEVATION_REQUIRED &&
        options.nsis_install_dir) {
      return run_elevated_installer(options);
    }
    return std::unexpected(child.error());
  }
  if (child->keeper < 0) {
    // Without a keeper nothing would tell where the tree ends.
    platform::kill_child_group(child->pid);
    platform::wait_child(child->pid);
    for (int fd : {child->stdin_fd, child->stdout_fd, child->stderr_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(own_error(ProcessError::Kind::other, "child started without a run keeper"));
  }

  // Ends the tree and lets the keeper go: every path that leaves after the start.
  auto end_tree = [&] {
    platform::end_contained_run(*child);
    const bool ended = platform::wait_contained_run(*child, Clock::now() + kTreeCheckLimit);
    platform::release_contained_run(*child);
    return ended;
  };

  ReaderBound bound;
  StreamCapture out_capture, err_capture;
  std::thread out_reader, err_reader;
  try {
    out_reader = threads_([fd = child->stdout_fd, limit = options.max_output_bytes, &bound, &out_capture] {
      read_capped_output(fd, limit, bound, out_capture);
    });
    child->stdout_fd = -1;
    err_reader = threads_([fd = child->stderr_fd, limit = options.max_output_bytes, &bound, &err_capture] {
      read_capped_output(fd, limit, bound, err_capture);
    });
    child->stderr_fd = -1;
  } catch (const std::system_error& e) {
    end_tree();
    bound.stop();
    if (child->stdout_fd >= 0) ::close(child->stdout_fd);
    if (child->stderr_fd >= 0) ::close(child->stderr_fd);
    if (out_reader.joinable()) out_reader.join();
    return std::unexpected(os_error(e.code().value()));
  }

  ChildProcessOutput output;
  const auto deadline = deadline_after(options.time_limit);
  for (;;) {
    if (const auto status = platform::contained_program_status(*child)) {
      if (WIFEXITED(*status)) output.exit_code = WEXITSTATUS(*status);
      break;
    }
    if (should_cancel()) {
      output.cancelled = true;
      break;
    }
    if (Clock::now() >= deadline) {
      output.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  // Every process of the run ends here, also descendants that outlived a
  // child that exited by itself, however they detached from it.
  output.process_tree_ended = end_tree();

  // With the tree gone the pipes end at once. A writer that is not of the
  // tree (or could not be ended) must not hold the run: the readers stop
  // after a short wait, and the tree then counts as not confirmed ended.
  bound.wait(2, Clock::now() + kReaderGrace);
  bound.stop();
  out_reader.join();
  err_reader.join();
  if (out_capture.stopped || err_capture.stopped) output.process_tree_ended = false;
  if (out_capture.failed) return std::unexpected(own_error(ProcessError::Kind::other, "stdout reader panicked"));
  if (err_capture.failed) return std::unexpected(own_error(ProcessError::Kind::other, "stderr reader panicked"));
  output.stdout_text = std::move(out_capture.text);
  output.stderr_text = std::move(err_capture.text);
  output.output_truncated = out_capture.cut || err_capture.cut;
  return output;
}

ProcessResult SystemProcessRunner::run_elevated_installer(const ChildProcessOptions& options) const {
  const auto& limit = options.time_limit;
  const bool limit_ok = (limit.seconds != 0 || limit.nanos != 0) &&
                        (limit.seconds < kElevatedLimitSeconds || (limit.seconds == kElevatedLimitSeconds && limit.nanos == 0));
  const auto plain_absolute = [](std::string_view path) {
    return support::is_absolute_path(path) && !has_control_or_quote(support::to_utf8_lossy(path));
  };
  if (options.args != std::vector<std::string>{"/S"} || !limit_ok || !plain_absolute(options.program) ||
      (options.nsis_install_dir && !plain_absolute(*options.nsis_install_dir))) {
    return std::unexpected(own_error(ProcessError::Kind::other, "unsupported elevated installer command"));
  }
  ElevatedLaunch launch{options.program, "/S", limit.seconds * 1000 + limit.nanos / 1000000, options.program_fd};
  if (options.nsis_install_dir) launch.parameters += " /D=" + *options.nsis_install_dir;
  auto ended = launcher_->launch_followed(launch);
  if (!ended) return std::unexpected(ended.error());
  ChildProcessOutput output;
  output.exit_code = ended->exit_code;
  output.timed_out = !ended->exit_code.has_value();
  if (output.timed_out) output.still_running = std::move(ended->still_running);
  return output;
}

}  // namespace qor::orchestrator
