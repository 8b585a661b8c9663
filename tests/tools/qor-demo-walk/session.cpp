/*
 * Drives a provider as a child process, one line per frame over its pipes, and copies the traffic
 * to a transcript. Steps send requests through the session, which matches each response by its
 * frame id and sets aside frames that arrive in between. Those kept frames are looked at first
 * when a task's events are collected, so an event that overtakes a response is not lost. Failures
 * surface as StepFailed, and finish closes input before it drains output and reaps the child.
 */
#include "session.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace qor::demo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one step waits for the provider at most: a bound on a provider
// that went silent, never a pace the walk relies on.
constexpr auto kSilence = std::chrono::seconds(120);

// Shared by the whole process, so numbering continues across sessions.
int g_steps = 0;  // steps begun so far, for their numbers

// The states that end the wait in task_events; any other state keeps it reading.
bool is_terminal(const std::string& state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

}  // namespace

std::string text(const Value& v, const char* key) {
  // The object test comes first, so a null or scalar value gives "" instead of a failed lookup.
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

std::string json_text(const std::string& s) { return support::json::write_compact(Value(s)); }

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string query(const std::string& params, const std::string& schema) {
  // With params `"limit":5` and schema 0.1 this gives
  // `,"kind":"query","params":{"schemaVersion":"0.1","limit":5}`; with empty params the second
  // comma is left out too, so the JSON stays valid.
  return R"(,"kind":"query","params":{"schemaVersion":)" + json_text(schema) + (params.empty() ? "" : "," + params) + "}";
}

std::string command(const std::string& params, const std::string& schema) {
  return R"(,"kind":"command","params":{"schemaVersion":)" + json_text(schema) + (params.empty() ? "" : "," + params) +
         "}";
}

Session::Session(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args, const std::filesystem::path& transcript)
    : transcript_(transcript, std::ios::binary | std::ios::trunc) {
  // Checked before the spawn: a constructor that throws runs no destructor, so a child started
  // earlier would be left unreaped.
  if (!transcript_) throw StepFailed("cannot write the transcript " + transcript.string(), "");
  ::signal(SIGPIPE, SIG_IGN);
  platform::SpawnRequest r;
  r.program = program.string();
  r.args = args;
  r.env = env;
  r.stdin_mode = platform::StdioMode::pipe;
  r.stdout_mode = platform::StdioMode::pipe;
  // The provider's own notes stay on the walk's standard error.
  r.stderr_mode = platform::StdioMode::inherit;
  auto child = platform::spawn_child(r);
  if (!child) throw StepFailed("cannot start " + program.string() + ": " + child.error(), "");
  child_ = *child;
}

Session::~Session() { finish(); }

void Session::send(const std::string& line) {
  transcript_ << "> " << line << "\n" << std::flush;
  const std::string bytes = line + "\n";
  std::size_t at = 0;
  // A pipe may take only part of a long frame, so the loop goes on from `at` until every byte is
  // written.
  while (child_.stdin_fd >= 0 && at < bytes.size()) {
    const ssize_t n = ::write(child_.stdin_fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a closed pipe shows up here as an error instead of ending the walk's
    // process.
    if (n <= 0) throw StepFailed("the provider stopped reading its input", "");
    at += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Session::read_frame(SteadyClock::time_point deadline) {
  for (;;) {
    // Looked up before the end-of-output test, so whole lines already buffered are still handed
    // out after the provider has closed its output.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      transcript_ << "< " << line << "\n" << std::flush;
      return line;
    }
    if (eof_ || child_.stdout_fd < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{child_.stdout_fd, POLLIN, 0};
    // Waits at most one second at a time, then goes round to check the deadline again; the cap
    // also keeps the value within an int.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Session::next(std::chrono::seconds limit) {
  if (!kept_.empty()) {
    std::string line = std::move(kept_.front());
    kept_.pop_front();
    return line;
  }
  return read_frame(SteadyClock::now() + limit);
}

Value Session::request(const std::string& id, const std::string& method, const std::string& members) {
  send(frames.request(id, method, members));
  // Matched as text, so it relies on the provider writing these two members side by side, in this
  // order and without blanks.
  const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
  const auto deadline = SteadyClock::now() + kSilence;
  while (auto line = read_frame(deadline)) {
    if (line->find(marker) == std::string::npos) {
      // Often an event of a task this request started; task_events or next will take it from here.
      kept_.push_back(*line);
      continue;
    }
    auto parsed = support::json::parse(*line);
    if (!parsed) throw StepFailed(method + ": the response is not JSON", *line);
    return *parsed;
  }
  throw StepFailed(method + ": no response came", "");
}

std::vector<Value> Session::task_events(const std::string& task_id) {
  std::vector<Value> events;
  // Held apart from kept_, because putting a foreign frame straight back would make this loop read
  // it again.
  std::deque<std::string> others;
  const auto deadline = SteadyClock::now() + kSilence;
  for (;;) {
    std::optional<std::string> line;
    if (!kept_.empty()) {
      line = std::move(kept_.front());
      kept_.pop_front();
    } else {
      line = read_frame(deadline);
    }
    if (!line) break;
    auto parsed = support::json::parse(*line);
    const bool mine = parsed && text(*parsed, "kind") == "event" && text((*parsed)["payload"], "taskId") == task_id;
    if (!mine) {
      others.push_back(*line);
      continue;
    }
    events.push_back(*parsed);
    if (is_terminal(text((*parsed)["payload"], "state"))) {
      // What was read past belongs to later steps, in its order.
      kept_.insert(kept_.begin(), others.begin(), others.end());
      return events;
    }
  }
  throw StepFailed("task " + task_id + " did not end", events.empty() ? "" : support::json::write_compact(events.back()));
}

int Session::finish(std::chrono::seconds limit) {
  if (status_) return *status_;
  if (child_.pid <= 0) return -1;
  if (child_.stdin_fd >= 0) {
    ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  // Whatever it still writes goes to the transcript; its end is its exit.
  const auto deadline = SteadyClock::now() + limit;
  // Draining keeps the provider from blocking on a full pipe while it tries to exit. The same
  // deadline covers this loop and the wait below.
  while (read_frame(deadline)) {
  }
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child_.pid, &status, WNOHANG)) == 0 && SteadyClock::now() < deadline) {
    // Polling no descriptors is just a 50 ms pause between the exit checks.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 50);
  }
  if (done == 0) {
    platform::kill_child_group(child_.pid);
    ::waitpid(child_.pid, &status, 0);
  }
  if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
  child_.stdout_fd = -1;
  // A normal exit gives its own code; death by a signal gives 128 plus its number, so SIGKILL (9)
  // becomes 137. Storing it makes later calls return at once, including the destructor's.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

Step::Step(Session& session, std::string name)
    : session_(session), number_(++g_steps), name_(std::move(name)), start_(SteadyClock::now()) {}

Value Step::ask(const std::string& method, const std::string& members, const std::string& suffix) {
  // The first request of step 3 is "s03" and the second "s03-2": the counter is raised by the test
  // before it is printed. This keeps ids distinct within a step, as request needs to find its
  // response.
  const std::string id = fmt::format("s{:02}{}{}", number_, suffix, requests_++ ? fmt::format("-{}", requests_) : "");
  Value response = session_.request(id, method, members);
  const Value& payload = response["payload"];
  if (!payload.is_object() || payload.value("ok", false) != true) {
    throw StepFailed(name_ + ": " + method + " was refused", support::json::write_compact(response));
  }
  // An ok answer without a value gives a default Value, not a failure.
  return payload.contains("value") ? payload["value"] : Value();
}

std::vector<Value> Step::succeeded(const std::string& task_id) {
  // text() yields "" for a missing id; failing here avoids waiting out the full silence limit for
  // a task that cannot match.
  if (task_id.empty()) throw StepFailed(name_ + ": the answer names no task", "");
  auto events = session_.task_events(task_id);
  // back() is valid because task_events returns only after adding the terminal event.
  const std::string state = text(events.back()["payload"], "state");
  if (state != "succeeded") {
    throw StepFailed(name_ + ": task " + task_id + " ended " + state, support::json::write_compact(events.back()));
  }
  return events;
}

void Step::done(const std::string& facts) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_).count();
  // Flushed below so that progress shows at once even when standard output is a pipe or a file.
  std::fputs(fmt::format("{:>2}. {:<31} {}  ({} ms)\n", number_, name_, facts, ms).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace qor::demo
