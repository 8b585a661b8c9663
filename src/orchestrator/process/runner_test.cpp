/*
 * Runs real shell children through the process runner and checks the result fields, the captured
 * text and, by way of /proc, that the processes of a run are gone. A script and its test meet
 * through files in a temporary folder: the script writes a pid, the test polls until it can read
 * it, and so neither depends on timing. Where a start must be observed, refused or elevated,
 * recording doubles take the place of the starter or the launcher; a null collaborator leaves the
 * system's own in use. The last two tests check the process list: names, the test's own entry and
 * the matching of identities.
 */
#include "orchestrator/process/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "orchestrator/process/process_list.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::runner_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Running, and not a zombie.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // A pid that no longer exists has no stat file, so the read fails and the process counts as
  // gone.
  if (!std::getline(stat, text)) return false;
  // The state letter comes after the command name, which stands in parentheses and may itself
  // contain spaces or a closing parenthesis. Searching from the end skips it: in "12 (a) b) S 1"
  // the last ')' is followed by a space and then the S at close + 2.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits up to 10 s for `file` to hold a pid, and returns it (0 when it never does).
pid_t wait_for_pid(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    // The shell creates the file before echo fills it, so an open file may still be empty; the
    // extraction then fails and the loop tries again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Polls `pred` every 5 ms for up to 10 s. The condition is asked before the clock, so one that
// already holds returns without a sleep.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ChildProcessOptions shell(const std::string& script, std::uint64_t seconds = 30, std::size_t max_output = 65536) {
  auto o = default_child_process_options();
  o.program = "sh";
  // The last "sh" becomes $0 of the script. Arguments a test appends therefore start at $1, and
  // "$@" holds just those.
  o.args = {"-c", script, "sh"};
  o.time_limit = {seconds, 0};
  o.max_output_bytes = max_output;
  return o;
}

// What a run should report, in the order the tests fill it: {3} is an exit with code 3, {nullopt,
// true} a time-out, {nullopt, false, true} a cancellation. The end of the tree is expected unless
// the fourth value says otherwise.
struct Expect {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false, cancelled = false, tree_ended = true;
};

void expect_flags(const ProcessResult& r, const Expect& e) {
  // A failed run leaves this function here, before r-> would read a value that does not exist.
  // Fatal assertions need a function returning void, which is why the flags are not returned.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, e.exit_code);
  EXPECT_EQ(r->timed_out, e.timed_out);
  EXPECT_EQ(r->cancelled, e.cancelled);
  EXPECT_EQ(r->process_tree_ended, e.tree_ended);
}

TEST(ProcessRunner, HowRunsEnd) {
  const SystemProcessRunner runner;
  TempDir dir;
  const std::string grandchild = (dir / "grandchild").string();

  // A child that exits before the first poll.
  expect_flags(runner.run(shell("exit 3")), {3});
  // A child ended by a signal has no exit code (not the shell's 128 + n).
  expect_flags(runner.run(shell("kill -KILL $$")), {std::nullopt});

  // The default zero limit ends a child that does not exit at once.
  auto zero = shell("sleep 30");
  // Replaces the 30 s that shell() sets. The sleep cannot be over by the first poll, so the run
  // has to report a time-out.
  zero.time_limit = {};
  expect_flags(runner.run(zero), {std::nullopt, true});

  // A real limit.
  auto short_limit = shell("sleep 30");
  // 50,000,000 ns are 50 ms: a limit below one second is carried by the nanoseconds alone.
  short_limit.time_limit = {0, 50'000'000};
  expect_flags(runner.run(short_limit), {std::nullopt, true});

  // A grandchild that outlives a normal exit (and holds the output pipes) is
  // ended by the final termination.
  fs::remove(grandchild);
  // $! is the pid of the background sleep. The shell exits with 0 while that sleep still has the
  // output pipes open, so the run must keep the exit code and yet end the process that remains.
  expect_flags(runner.run(shell("sleep 30 & echo $! > '" + grandchild + "'; exit 0")), {0});
  const pid_t outlived = wait_for_pid(grandchild);
  ASSERT_GT(outlived, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(outlived); }));
}

TEST(ProcessRunner, CancelOnTheFirstCallEndsTheTree) {
  const SystemProcessRunner runner;
  TempDir dir;
  const fs::path grandchild = dir / "grandchild";
  int calls = 0;
  pid_t descendant = 0;
  // The check runs on the calling thread, so `calls` and `descendant` need no lock. The closing
  // `wait` in the script keeps the shell alive until the answer comes.
  const auto r = runner.run_with(shell("sleep 30 & echo $! > '" + grandchild.string() + "'; wait"), [&] {
    ++calls;
    // This may block for up to 10 s, still below the run's limit of 30 s, so the limit cannot win
    // over the cancellation.
    descendant = wait_for_pid(grandchild);  // the tree is complete before the answer
    return true;
  });
  expect_flags(r, {std::nullopt, false, true});
  // Once the check has said yes it is not asked again.
  EXPECT_EQ(calls, 1);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(descendant); }));
}

// Descendants that detach from the child (a session of their own, below a
// parent that exits at once) and keep its output open neither hold the run
// past its end nor outlive it, whether the child exits, runs out of time or
// is cancelled.
TEST(ProcessRunner, DetachedDescendantsEndWithTheRun) {
  const SystemProcessRunner runner;
  TempDir dir;
  // One pid per line, appended by two detached processes. The first line is the pid of setsid,
  // which becomes sleep 600 in place; the second comes from an inner sh that then turns into sleep
  // 601 by exec. Both numbers thus name the sleeping processes themselves.
  const fs::path pids = dir / "pids";
  // Both have announced themselves before the child goes on.
  const std::string leave = "setsid sleep 600 & echo $! >> '" + pids.string() + "'; (setsid sh -c 'echo $$ >> \"" +
                            pids.string() + "\"; exec sleep 601' &); until [ \"$(wc -l < '" + pids.string() +
                            "')\" -ge 2 ]; do sleep 0.01; done; ";
  // The limit also covers the time the script spends waiting for both pids. The 2 s of the second
  // case leave room for that and stay below the 5 s allowed for the whole run.
  const struct {
    const char* name;
    std::string rest;
    RunDuration limit;
    bool cancel;
    Expect want;
  } cases[] = {
      {"the child exits", "printf done; exit 0", {30, 0}, false, {0}},
      {"the time limit", "exec sleep 30", {2, 0}, false, {std::nullopt, true}},
      {"a cancel", "exec sleep 30", {30, 0}, true, {std::nullopt, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends, so lines left by the case before would satisfy its wait for two pids too
    // early.
    fs::remove(pids);
    auto o = shell(leave + c.rest);
    o.time_limit = c.limit;
    const auto started = std::chrono::steady_clock::now();
    const auto r = runner.run_with(o, [&] {
      if (!c.cancel) return false;
      std::ifstream in(pids);
      // Says yes once both lines are there, so neither descendant can be missed. A file that does
      // not exist yet counts as zero lines.
      return std::count(std::istreambuf_iterator<char>(in), {}, '\n') == 2;
    });
    // The descendants would sleep for about 600 s with the output open; a run that waited for the
    // pipes to close would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    expect_flags(r, c.want);
    std::ifstream in(pids);
    std::vector<pid_t> left;
    for (pid_t pid; in >> pid;) left.push_back(pid);
    // Without both pids the loop below could pass having checked nothing.
    EXPECT_EQ(left.size(), 2u);
    // Asked once, without polling: the processes must be gone by the time the run returns.
    for (const pid_t pid : left) EXPECT_FALSE(process_alive(pid)) << pid << " outlived its run";
  }
}

// A writer the run cannot end (outside its tree) may hold the output pipe:
// the run still returns soon after the child, and says the tree's end is not
// confirmed.
TEST(ProcessRunner, AnOutsideWriterCannotHoldTheRun) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path go = dir / "go";
  int held = -1;
  const auto started = std::chrono::steady_clock::now();
  // The child waits until the test holds its output (the file "go"), so
  // the test never races the child's end however loaded the machine is.
  const auto r = SystemProcessRunner().run_with(
      shell("echo $$ > '" + pid_file.string() + "'; i=0; while [ ! -e '" + go.string() +
            "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; printf out"),
      [&] {
        // Tried again on each poll until the pid can be read and the open succeeds. Opening fd/1
        // of the child through /proc gives this process a write end of the same pipe, outside the
        // tree the run can end, so the pipe does not close with the child.
        if (held < 0) {
          std::ifstream in(pid_file);
          pid_t pid = 0;
          if (in >> pid && pid > 0) held = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
          // Creating the file releases the child, and this happens after the descriptor is held.
          // The script gives up by itself after 3000 rounds of 0.01 s, about 30 s.
          if (held >= 0) std::ofstream{go};
        }
        return false;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_GE(held, 0);
  ::close(held);
  // The child exited normally with 0; the fourth value is false because the pipe was still held
  // when the run returned. The text written before that is kept all the same.
  expect_flags(r, {0, false, false, false});
  EXPECT_EQ(r->stdout_text, "out");
}

// A child started from a thread that then ends lives on until it ends or is
// stopped. The provider enters the kill-on-close job at start, so the check
// runs in a forked process that does the same.
TEST(ProcessRunner, AChildOfAThreadThatThenEndsKeepsRunning) {
  // The forked process reports through this pipe, since a failed assertion there would not reach
  // the test program.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(report[0]);
    // Leaves without writing. The parent closes its own write end before it reads, so the read
    // then meets the end of the pipe and the test fails instead of hanging. _exit skips the exit
    // handlers and buffers copied by the fork.
    if (!platform::enter_kill_on_close_job()) ::_exit(1);
    pid_t pid = -1;
    // The join makes sure the starting thread is gone before the child is looked at. On Linux a
    // parent-death signal is tied to the thread that created the child, not to its whole process,
    // which is the case tested here.
    std::thread([&] {
      platform::SpawnRequest r;
      r.program = "sleep";
      r.args = {"30"};
      if (auto child = platform::spawn_child(r)) pid = child->pid;
    }).join();
    // Time for a signal set off by the thread's end to take effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Signal 0 delivers nothing and just tests that the pid exists. The guard matters because pid
    // stays -1 after a failed start, and kill with -1 addresses every process it may signal.
    const int alive = pid > 0 && ::kill(pid, 0) == 0 ? 1 : 0;
    (void)!::write(report[1], &alive, sizeof alive);
    if (pid > 0) {
      platform::kill_child_group(pid);
      platform::wait_child(pid);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int alive = 0;
  ASSERT_EQ(::read(report[0], &alive, sizeof alive), static_cast<ssize_t>(sizeof alive));
  ::close(report[0]);
  ::waitpid(starter, nullptr, 0);
  EXPECT_EQ(alive, 1) << "the child of an ended thread was killed with the thread";
}

TEST(ProcessRunner, OutputCaps) {
  const SystemProcessRunner runner;
  const std::string marker(TRUNCATION_MARKER);
  // The limit counts bytes, per stream, before decoding. With a limit of 5, five bytes are whole,
  // while a sixth is dropped and adds the marker. The bytes a, b, 0xC3, 0xA9 cut at 3 end in a
  // lone lead byte, which becomes U+FFFD ahead of the marker.
  const struct {
    const char* name;
    std::string script;
    std::size_t cap;
    std::string out, err;
    bool truncated;
  } cases[] = {
      {"cap 0, one byte", "printf x", 0, marker, "", true},
      {"cap 0, nothing", "true", 0, "", "", false},
      {"exactly N", "printf 12345; printf abc >&2", 5, "12345", "abc", false},
      {"N + 1", "printf 123456", 5, "12345" + marker, "", true},
      {"N + 1 on stderr only", "printf 12345; printf abcdef >&2", 5, "12345", "abcde" + marker, true},
      {"a character cut at the limit", "printf 'ab\\303\\251'", 3, "ab\uFFFD" + marker, "", true},
      {"invalid bytes", "printf 'a\\377b'", 10, "a\uFFFDb", "", false},
      {"far past the cap", "head -c 1000000 /dev/zero | tr '\\0' y", 4, "yyyy" + marker, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runner.run(shell(c.script, 30, c.cap));
    ASSERT_TRUE(r) << r.error().message;
    // In the last case this shows that the pipe is read on past the limit: with 4 of 1,000,000
    // bytes kept, a writer that was no longer read would block or be ended by a signal.
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(r->output_truncated, c.truncated);
  }
}

// Records what reaches the system, and can fail a start with a chosen code.
struct RecordingStarter : ChildStarter {
  mutable std::vector<platform::SpawnRequest> requests;
  std::optional<int> fail_with;
  std::expected<platform::Child, ProcessError> start(const platform::SpawnRequest& request) const override {
    // Recorded before the refusal, so a start that fails is listed too.
    requests.push_back(request);
    if (fail_with) return std::unexpected(ProcessError{ProcessError::Kind::os, *fail_with, "start refused"});
    return system_child_starter()->start(request);
  }
};

struct RecordingLauncher : ElevatedLauncher {
  mutable std::vector<ElevatedLaunch> launches;
  // Three answers are possible: an exit code, an empty optional for a wait that ran out, and an
  // error. The default is a program that ended with 0.
  std::expected<std::optional<std::int32_t>, ProcessError> answer = std::optional<std::int32_t>(0);
  std::expected<std::optional<std::int32_t>, ProcessError> launch(const ElevatedLaunch& l) const override {
    launches.push_back(l);
    return answer;
  }
};

TEST(ProcessRunner, NsisFolders) {
  auto starter = std::make_shared<RecordingStarter>();
  const SystemProcessRunner runner(starter, nullptr, nullptr);
  const struct {
    std::string folder;
    bool accepted;
  } cases[] = {
      {"C:\\Program Files\\QOR Tool", true},
      {"d:/tools", true},
      {"C:\\", true},
      {"Program Files\\QOR", false},
      {"C:", false},
      {"C:x", false},
      {"\\\\server\\share\\dir", false},
      {"C:\\a\"b", false},
      {"C:\\a\tb", false},
      {"C:\\a\u0085b", false},
      {"1:\\a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    starter->requests.clear();
    // Prints each argument followed by a bar, which shows where one ends. "C:\Program Files\QOR
    // Tool" must arrive as "/S|/D=C:\Program Files\QOR Tool|", one argument in spite of its
    // spaces.
    auto o = shell("printf '%s|' \"$@\"");
    o.args.push_back("/S");
    o.nsis_install_dir = c.folder;
    const auto r = runner.run(o);
    if (!c.accepted) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ProcessError{ProcessError::Kind::invalid_input, 0, "invalid NSIS directory"}));
      // The folder is checked before the start, so the starter has seen nothing.
      EXPECT_TRUE(starter->requests.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_text, "/S|/D=" + c.folder + "|");
  }
}

TEST(ProcessRunner, ElevatedLaunch) {
  auto launcher = std::make_shared<RecordingLauncher>();
  const SystemProcessRunner runner(nullptr, launcher, nullptr);
  // A command the elevated path accepts; the cases below change one thing at a time. The folder is
  // an absolute path of this host, not the drive form that a normal run asks for.
  auto installer = [](RunDuration limit, std::vector<std::string> args = {"/S"}) {
    auto o = default_child_process_options();
    o.program = "/opt/setup/installer.exe";
    o.args = std::move(args);
    o.time_limit = limit;
    o.nsis_install_dir = "/opt/QOR Tool";
    o.elevated = true;
    return o;
  };
  // The limit becomes whole milliseconds, rounded down: 1,500,000 ns give 1. Exactly 7,200 s pass
  // and one nanosecond more is refused, as is zero. The arguments must be "/S" and nothing else.
  const struct {
    const char* name;
    ChildProcessOptions options;
    std::optional<ElevatedLaunch> launched;  // none: refused
  } cases[] = {
      {"1,800 s", installer({1800, 0}), ElevatedLaunch{"/opt/setup/installer.exe", "/S /D=/opt/QOR Tool", 1'800'000}},
      {"7,200 s", installer({7200, 0}), ElevatedLaunch{"/opt/setup/installer.exe", "/S /D=/opt/QOR Tool", 7'200'000}},
      {"7,200 s and 1 ns", installer({7200, 1}), std::nullopt},
      {"zero", installer({0, 0}), std::nullopt},
      {"1.5 ms", installer({0, 1'500'000}), ElevatedLaunch{"/opt/setup/installer.exe", "/S /D=/opt/QOR Tool", 1}},
      {"a second argument", installer({1800, 0}, {"/S", "/NCRC"}), std::nullopt},
      {"no argument", installer({1800, 0}, {}), std::nullopt},
      {"relative program",
       [&] { auto o = installer({60, 0}); o.program = "installer.exe"; return o; }(), std::nullopt},
      {"quote in the program",
       [&] { auto o = installer({60, 0}); o.program = "/opt/a\"b.exe"; return o; }(), std::nullopt},
      {"control character in the folder",
       [&] { auto o = installer({60, 0}); o.nsis_install_dir = "/opt/a\nb"; return o; }(), std::nullopt},
      {"relative folder",
       [&] { auto o = installer({60, 0}); o.nsis_install_dir = "QOR"; return o; }(), std::nullopt},
      {"no folder", [&] { auto o = installer({60, 0}); o.nsis_install_dir.reset(); return o; }(),
       ElevatedLaunch{"/opt/setup/installer.exe", "/S", 60'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher->launches.clear();
    const auto r = runner.run(c.options);
    if (!c.launched) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ProcessError{ProcessError::Kind::other, 0, "unsupported elevated installer command"}));
      EXPECT_TRUE(launcher->launches.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(launcher->launches, std::vector<ElevatedLaunch>{*c.launched});
    EXPECT_EQ(r->exit_code, 0);
    // The end of the tree stays unconfirmed even after a normal exit, because an elevated program
    // does not run below the keeper; its output is not captured either.
    EXPECT_FALSE(r->timed_out || r->cancelled || r->process_tree_ended || r->output_truncated);
    EXPECT_EQ(r->stdout_text + r->stderr_text, "");
  }

  // The wait ran out: the installer keeps running, the run reports the limit.
  launcher->answer = std::optional<std::int32_t>();
  auto r = runner.run(installer({60, 0}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);

  // Without an installer host there is no elevation: the checks run, then the
  // launch is unavailable.
  const SystemProcessRunner host(nullptr, installer_host_launcher(""), nullptr);
  // The command is valid, so the answer comes from the launcher. The zero limit below is refused
  // by the checks first and gives the other message.
  EXPECT_EQ(host.run(installer({60, 0})).error(),
            (ProcessError{ProcessError::Kind::other, 0, "elevated launch is not available on this host"}));
  EXPECT_EQ(host.run(installer({0, 0})).error().message, "unsupported elevated installer command");
}

TEST(ProcessRunner, ElevationRequiredFallsBackForNsisInstallers) {
  auto starter = std::make_shared<RecordingStarter>();
  starter->fail_with = ERROR_ELEVATION_REQUIRED;
  auto launcher = std::make_shared<RecordingLauncher>();
  const SystemProcessRunner runner(starter, launcher, nullptr);
  auto o = default_child_process_options();
  o.program = "/opt/setup.exe";
  o.args = {"/S"};
  o.time_limit = {1800, 0};
  o.nsis_install_dir = "C:\\Program Files\\QOR";
  // The options do not ask for elevation. The starter answers 740, and since a folder is set the
  // runner makes the launch from the same options: 1,800 s become 1,800,000 ms.
  auto r = runner.run(o);
  ASSERT_TRUE(r) << r.error().message;
  const ElevatedLaunch fallback{"/opt/setup.exe", "/S /D=C:\\Program Files\\QOR", 1'800'000};
  EXPECT_EQ(launcher->launches, std::vector<ElevatedLaunch>{fallback});

  // Without a folder the start's error stands; so does any other code.
  o.nsis_install_dir.reset();
  EXPECT_EQ(runner.run(o).error(), (ProcessError{ProcessError::Kind::os, ERROR_ELEVATION_REQUIRED, "start refused"}));
  starter->fail_with = 5;
  o.nsis_install_dir = "C:\\QOR";
  EXPECT_EQ(runner.run(o).error().os_code, 5);
  // Still the one launch of the first run; neither of the two failures after it reached the
  // launcher.
  EXPECT_EQ(launcher->launches.size(), 1u);
}

TEST(ProcessRunner, StartFailures) {
  const SystemProcessRunner runner;
  auto o = shell("true");
  o.program = "/nonexistent/qor-program";
  const auto r = runner.run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::os);
  // 2 is ENOENT. A program that cannot be executed is an error of the start, not a child that
  // exits with a code; a missing working folder below reports the same number.
  EXPECT_EQ(r.error().os_code, 2);

  TempDir dir;
  o = shell("true");
  o.current_dir = (dir / "missing").string();
  EXPECT_EQ(runner.run(o).error().os_code, 2);
}

TEST(ProcessRunner, AReaderThatCannotStartEndsTheChild) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  std::atomic<int> started{0};
  ThreadStarter failing_second = [&](std::function<void()> body) {
    if (++started == 2) {
      // Holds the failure back until the shell has written its pid. Thrown earlier, it could end
      // the child before that, and there would be no pid to check below.
      wait_for_pid(pid_file);
      throw std::system_error(EAGAIN, std::generic_category());
    }
    return std::thread(std::move(body));
  };
  const SystemProcessRunner runner(nullptr, nullptr, failing_second);
  const auto r = runner.run(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::os);
  // The code of the std::system_error is handed on as the run's error.
  EXPECT_EQ(r.error().os_code, EAGAIN);
  const pid_t child = wait_for_pid(pid_file);
  ASSERT_GT(child, 0);
  // By now the child must already be dead. Its pid is still the one written, because exec replaces
  // the shell in place.
  EXPECT_FALSE(process_alive(child));
}

TEST(ProcessRunner, Environment) {
  using Env = std::map<std::string, std::string>;
  // Names match without regard to case, but a map orders "A" before "a". Setting A=1 and then a=2
  // thus replaces the first entry, and one variable spelled "a" is left.
  const struct {
    const char* name;
    Env inherited;
    std::vector<std::string> remove;
    Env set;
    Env want;
  } cases[] = {
      {"removed in other case", {{"Secret_Token", "s"}, {"KEEP", "k"}}, {"SECRET_TOKEN"}, {}, {{"KEEP", "k"}}},
      {"set in other case replaces", {{"Path", "/a"}}, {}, {{"PATH", "/b"}}, {{"PATH", "/b"}}},
      {"removed and set: set wins", {{"X", "1"}}, {"x"}, {{"x", "2"}}, {{"x", "2"}}},
      {"set in name order, the later spelling stays", {}, {}, {{"A", "1"}, {"a", "2"}}, {{"a", "2"}}},
      {"nothing matches", {{"A", "1"}}, {"B"}, {{"C", "3"}}, {{"A", "1"}, {"C", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_environment(c.inherited, c.remove, c.set), c.want);
  }

  // Through a real child, from the provider's own environment.
  ::setenv("GITHUB_TOKEN", "leak", 1);
  ::setenv("qor_runner_removed", "leak", 1);
  ::setenv("Qor_Runner_Set", "old", 1);
  // The first two variables are removed, the second through a name in other case. The third
  // disappears because the entry set for the child replaces it under its own spelling, which
  // leaves three empty fields and "new".
  auto o = shell("printf '%s|%s|%s|%s' \"$GITHUB_TOKEN\" \"$qor_runner_removed\" \"$Qor_Runner_Set\" "
                 "\"$QOR_RUNNER_SET\"");
  o.remove_env.push_back("QOR_RUNNER_REMOVED");
  o.env = {{"QOR_RUNNER_SET", "new"}};
  const auto r = SystemProcessRunner().run(o);
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("qor_runner_removed");
  ::unsetenv("Qor_Runner_Set");
  // Checked after the variables are unset, so a failure here does not leave them to later tests.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, "|||new");

  EXPECT_EQ(default_child_process_options().remove_env,
            (std::vector<std::string>{"GITHUB_TOKEN", "GH_TOKEN", "GH_ENTERPRISE_TOKEN", "GIT_TOKEN", "NPM_TOKEN",
                                      "NODE_AUTH_TOKEN", "CARGO_REGISTRY_TOKEN", "AWS_ACCESS_KEY_ID",
                                      "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AZURE_CLIENT_SECRET",
                                      "GOOGLE_APPLICATION_CREDENTIALS", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}));
}

TEST(ProcessRunner, WorkingFolder) {
  TempDir dir;
  auto o = shell("pwd");
  o.current_dir = dir.path().string();
  const auto r = SystemProcessRunner().run(o);
  ASSERT_TRUE(r);
  // The inherited PWD names another folder, so pwd prints the resolved path. A temporary folder
  // reached through a symbolic link would differ without canonical.
  EXPECT_EQ(r->stdout_text, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessList, NamesAndIdentities) {
  // The name is what follows the last slash or backslash of the first string, so
  // "C:/Tools\a/b.exe" gives "b.exe". When nothing follows, as with "/opt/dir/" or an empty
  // string, the second string is used.
  const std::pair<std::pair<std::string, std::string>, std::string> names[] = {
      {{"/usr/bin/sleep", "sleep"}, "sleep"},
      {{"C:\\Tools\\VRChat.exe", "wine"}, "VRChat.exe"},
      {{"C:/Tools\\a/b.exe", "x"}, "b.exe"},
      {{"-bash", "bash"}, "-bash"},
      {{"", "kworker/0:1"}, "kworker/0:1"},
      {{"/opt/dir/", "comm"}, "comm"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(process_name_from(in.first, in.second), want) << in.first;

  const auto list = list_running_processes();
  ASSERT_TRUE(list);
  const auto self = std::ranges::find(*list, static_cast<std::uint32_t>(::getpid()), &RunningProcess::process_id);
  ASSERT_NE(self, list->end());
  // These 22 characters exceed the 15 that Linux keeps as a process's short name, so the full name
  // shows that the entry was not taken from there.
  EXPECT_EQ(self->executable_name, "qor_orchestrator_tests");
  EXPECT_EQ(self->executable_path, std::nullopt);
  EXPECT_TRUE(std::ranges::is_sorted(*list, {}, &RunningProcess::process_id));

  const auto me = process_identity(::getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(fs::path(me->executable_path).filename(), "qor_orchestrator_tests");
  EXPECT_GT(me->start_time, 0u);
}

TEST(ProcessList, Contains) {
  const ProcessIdentity id{"C:\\Program Files\\Tool\\tool.exe", 42, 7};
  // Both numbers must be equal, and the paths are compared after tidying: either kind of slash,
  // doubled separators, "." and a trailing separator make no difference. Letter case does, and so
  // does a missing drive.
  const struct {
    ProcessIdentity entry;
    bool found;
  } cases[] = {
      {{"C:\\Program Files\\Tool\\tool.exe", 42, 7}, true},
      {{"C:/Program Files//Tool/./tool.exe", 42, 7}, true},
      {{"C:\\Program Files\\Tool\\tool.exe\\", 42, 7}, true},
      {{"C:\\program files\\Tool\\tool.exe", 42, 7}, false},
      {{"C:\\Program Files\\Tool\\tool.exe", 43, 7}, false},
      {{"C:\\Program Files\\Tool\\tool.exe", 42, 8}, false},
      {{"Program Files\\Tool\\tool.exe", 42, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.executable_path);
    // An unrelated entry stands first, so the search has to go past it.
    EXPECT_EQ(process_list_contains(id, {ProcessIdentity{"x", 1, 1}, c.entry}), c.found);
  }
  EXPECT_FALSE(process_list_contains(id, {}));
  EXPECT_TRUE(process_list_contains({"/usr/bin/x", 1, 1}, {{"//usr/bin/x", 1, 1}}));
  EXPECT_FALSE(process_list_contains({"/usr/bin/x", 1, 1}, {{"usr/bin/x", 1, 1}}));
}

}  // namespace
}  // namespace qor::orchestrator
