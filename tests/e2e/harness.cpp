/*
 * Runs a program as a child process with its standard streams on pipes and lets a test talk to it
 * line by line. The constructor spawns it and starts a thread that collects standard error, while
 * standard output is read on the caller's thread into one buffer that read_line and wait both
 * fill. wait closes the input, drains the output and reaps the child, after which the leftover
 * output and the error text can be taken. The searches further down build on read_line and keep
 * the lines they pass over, so that a later search can find them.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <random>

#include "platform/child_process.h"
#include "support/json/json.h"

namespace qor::e2e {

std::filesystem::path bin_dir() {
  const char* dir = std::getenv("QOR_BIN_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "bin";
}

// Ignoring SIGPIPE makes a write to a program that has already ended fail in write_raw; by default
// the signal would end the whole test process.
ProgramRun::ProgramRun(const std::string& program, RunOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  platform::SpawnRequest r;
  r.program = (bin_dir() / program).string();
  r.args = options.args;
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "QOR_TEST_NAMED_MUTEX_FOLDER"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // The processes the program lists are those its test started from the
  // folder the test names; with none named, a folder no program is started
  // from, so that nothing else running on the machine (another test's
  // stand-ins, another suite, a real licensing client) reaches its answers.
  env["QOR_TEST_PROCESS_ROOT"] = (bin_dir() / "no-process-is-started-here").string();
  // Applied last, so a test can replace the defaults above, the process root included.
  for (const auto& [k, v] : options.env) env[k] = v;
  r.env = env;
  r.stdin_mode = options.close_stdin ? platform::StdioMode::null : platform::StdioMode::pipe;
  r.stdout_mode = platform::StdioMode::pipe;
  r.stderr_mode = platform::StdioMode::pipe;
  // The program becomes $0 and its arguments $@, so no value needs shell quoting, and exec keeps
  // the shell's pid, so pid_ is the program's own.
  if (options.close_stdin) {
    // Start it through a shell that closes fd 0 before exec.
    r.args.insert(r.args.begin(), {"-c", "exec \"$0\" \"$@\" <&-", r.program});
    r.program = "/bin/sh";
  }
  auto child = platform::spawn_child(r);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error();
    return;
  }
  pid_ = child->pid;
  stdin_fd_ = child->stdin_fd;
  stdout_fd_ = child->stdout_fd;
  const int err_fd = child->stderr_fd;
  // Standard error needs its own reader: a child blocked on a full error pipe would never reach
  // the output a test waits for. The thread owns err_fd and closes it once the pipe ends.
  stderr_reader_ = std::thread([this, err_fd] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(stderr_mutex_);
      stderr_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err_fd);
  });
}

ProgramRun::~ProgramRun() {
  // A set status_ means the child was reaped, and its pid may by now belong to another process.
  // The kill comes before the join below, since the reader ends only when the error pipe does.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    platform::wait_child(pid_);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

bool ProgramRun::write_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ProgramRun::write_line(const std::string& line) { return write_raw(line + "\n"); }

void ProgramRun::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ProgramRun::close_stdout() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  stdout_eof_ = true;
}

std::optional<std::string> ProgramRun::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines, so the buffer is searched before the pipe. From "a\nb\nc"
    // two calls return "a" and "b"; "c" stays until its line feed comes, or for remaining_stdout.
    const auto nl = stdout_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, nl);
      stdout_buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_eof_ || stdout_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      stdout_eof_ = true;
    } else {
      stdout_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

int ProgramRun::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return *status_;
  close_stdin();
  // Drain standard output so the program never blocks on a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stdout_eof_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    // Polling in slices of 50 ms lets the loop check the deadline while the program is silent.
    if (::poll(&p, 1, 50) > 0) {
      char buf[65536];
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) stdout_eof_ = true;
      else stdout_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The end of the output is taken as the sign of the exit. Without it the program is killed, so
  // that wait_child is not left with one that still runs.
  if (!stdout_eof_) {
    ADD_FAILURE() << "program did not end in time";
    ::kill(pid_, SIGKILL);
  }
  status_ = platform::wait_child(pid_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return *status_;
}

std::string ProgramRun::stderr_text() {
  std::lock_guard<std::mutex> lock(stderr_mutex_);
  return stderr_;
}

std::string ProgramRun::remaining_stdout() { return stdout_buffer_; }

Outcome run_program(const std::string& program, RunOptions options, const std::string& input) {
  ProgramRun run(program, std::move(options));
  if (!input.empty()) run.write_raw(input);
  Outcome o;
  o.status = run.wait();
  o.out = run.remaining_stdout();
  o.err = run.stderr_text();
  return o;
}

std::string ResponseLines::answer(const std::string& frame_id, const std::string& request_line) {
  run_.write_line(request_line);
  // The match is byte for byte, with kind directly after frameId; a line with this frame id but
  // another kind goes to seen.
  const std::string marker = R"("frameId":")" + frame_id + R"(","kind":"response")";
  while (auto line = run_.read_line()) {
    if (line->find(marker) != std::string::npos) return *line;
    seen.push_back(*line);
  }
  return "";
}

std::string ResponseLines::wait_for(const std::string& needle, std::chrono::milliseconds quiet) {
  for (const auto& line : seen) {
    if (line.find(needle) != std::string::npos) return line;
  }
  // The quiet time bounds a single read, not the whole search: a line every 9 s keeps a 10 s wait
  // going.
  while (auto line = run_.read_line(quiet)) {
    seen.push_back(*line);
    if (line->find(needle) != std::string::npos) return *line;
  }
  return "";
}

namespace {

// Whether process `pid` has ended, or only waits to be reaped.
// What /proc/<pid>/<name> holds; empty once the process has ended. A read of
// the file of a process that ended after the open fails with ESRCH: read
// through the stream's own calls, that only ends the text (an
// istreambuf_iterator would throw it from the buffer's underflow).
std::string proc_text(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = proc_text(pid, "stat");
  // The command name stands in parentheses and may hold ")" itself, so the last one counts: in "7
  // (a) b) Z 1" the state is two characters after it.
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace

void kill_standin_runs(const std::filesystem::path& project) {
  std::ifstream runs(project / ".qor" / "standin" / "runs.jsonl");
  for (std::string line; std::getline(runs, line);) {
    const auto run = support::json::parse(line);
    if (!run || !run->is_object() || !run->contains("pid") || !(*run)["pid"].is_number_integer()) continue;
    const auto pid = static_cast<pid_t>((*run)["pid"].get<std::int64_t>());
    // Only a process that still works on this project: its id may have been
    // given to another program since the run ended.
    const std::string args = proc_text(pid, "cmdline");
    // kill takes 0 and negative ids as process groups, so a listed pid of that kind must not reach
    // it.
    if (pid <= 1 || args.find(project.string()) == std::string::npos) continue;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "stand-in " << pid << " did not end";
  }
}

std::string await_task_completion(ProgramRun& run, std::vector<std::string>& seen, const std::string& task,
                                  std::chrono::seconds bound) {
  const auto done = [&](const std::string& line) {
    // The closing quote keeps task "t-1" from matching "t-10".
    return !task.empty() && line.find(R"("taskId":")" + task + "\"") != std::string::npos &&
           line.find(R"("kind":"task.completed")") != std::string::npos;
  };
  for (const auto& line : seen) {
    if (done(line)) return line;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto line = run.read_line(std::chrono::seconds(5));
    if (!line) continue;
    seen.push_back(*line);
    if (done(*line)) return *line;
  }
  return "";
}

}  // namespace qor::e2e
