#pragma once
// Drives a built program over its standard streams, as the desktop shell does:
// write lines to its standard input, read its standard output line by line
// with a deadline, collect its standard error, and wait for its exit status.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/temp_dir.h"

namespace qor::e2e {

// The folder holding the built programs (QOR_BIN_DIR, set by ctest).
std::filesystem::path bin_dir();

// A private temporary folder, removed with its contents.
using TempDir = test_support::TempDir;

struct RunOptions {
  std::vector<std::string> args;
  // The child's whole environment is PATH, HOME, TMPDIR (the temporary
  // folder in the build tree that make test names), the build tree's
  // folder for named mutexes (QOR_TEST_NAMED_MUTEX_FOLDER) and the folder
  // whose programs alone its process list shows (QOR_TEST_PROCESS_ROOT,
  // unless named here: one no program is started from) plus these; nothing
  // else of ours leaks in.
  std::map<std::string, std::string> env;
  bool close_stdin = false;  // start with standard input closed (fd 0 absent)
};

class ProgramRun {
 public:
  // Starts bin_dir()/program. Fails the current test when it cannot start.
  ProgramRun(const std::string& program, RunOptions options);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `line` and a line feed. Returns false when the pipe is closed.
  bool write_line(const std::string& line);
  bool write_raw(const std::string& bytes);
  void close_stdin();
  // Closes our reading end of its standard output: from then on no one reads
  // what it writes. Nothing more is read; wait() only waits for the exit.
  void close_stdout();
  // Our writing end of its standard input (-1 once closed).
  int stdin_fd() const { return stdin_fd_; }
  // The next line of standard output without its line feed, or none when the
  // output ended or the deadline passed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes standard input (if still open), waits for the exit and returns the
  // status (128 + signal when killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything written to standard error so far (complete after wait()).
  std::string stderr_text();
  // Whatever standard output holds that was not read as lines (after wait()).
  std::string remaining_stdout();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffer_;
  bool stdout_eof_ = false;
  std::thread stderr_reader_;
  std::mutex stderr_mutex_;
  std::string stderr_;
  std::optional<int> status_;
};

// The output lines of a provider run, read up to a request's response; the
// lines read on the way are kept, so that a later wait still finds them.
class ResponseLines {
 public:
  explicit ResponseLines(ProgramRun& run) : run_(run) {}
  // Writes `request_line`, then returns the response frame of `frame_id`
  // ("" when the output ends first).
  std::string answer(const std::string& frame_id, const std::string& request_line);
  // The first line holding `needle`, among those kept or read next ("" when
  // the output ends first, or stays silent for `quiet`).
  std::string wait_for(const std::string& needle, std::chrono::milliseconds quiet = std::chrono::seconds(10));

  std::vector<std::string> seen;  // lines read while looking for others

 private:
  ProgramRun& run_;
};

// The `task.completed` event line of `task` among `seen` or, read from `run`
// next (each line read is added to `seen`), within `bound`; "" when none came
// (or `task` is empty).
std::string await_task_completion(ProgramRun& run, std::vector<std::string>& seen, const std::string& task,
                                  std::chrono::seconds bound);

// Starts the program, writes `input` (lines already joined with "\n"), closes
// standard input and waits for the end.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};
Outcome run_program(const std::string& program, RunOptions options, const std::string& input = "");

// Ends with SIGKILL every stand-in editor run that <project>/.qor/standin/
// runs.jsonl lists, and waits until each has gone (a zombie counts as gone):
// a held editor outlives a provider that was killed.
void kill_standin_runs(const std::filesystem::path& project);

// Whether `pred` holds within `limit`, asking every 100 ms (and once more at
// the end).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

}  // namespace qor::e2e
