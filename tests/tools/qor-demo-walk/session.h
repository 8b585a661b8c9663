#pragma once
// One qor_wyk_provider over its standard streams, as the desktop shell drives
// it, for the demo walk: every frame written and read goes to a transcript
// ("> " before a frame sent, "< " before one received), and each step of the
// walk prints one line on standard output with its key facts and its time.
//
//   Session s(bin, env, args, run / "transcript.txt");
//   Step step(s, "library.list");
//   const Value v = step.ask("library.list", R"(,"kind":"query","params":{...})");
//   step.done(std::to_string(v["total"].get<int>()) + " products");
//
// A step that fails throws StepFailed with the provider's answer; the walk
// catches it once, prints it and ends the provider.

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/json/json.h"
#include "tests/e2e/wire_lines.h"

namespace qor::demo {

using support::json::Value;

// A step that did not get the answer it needs: `what` says which step and
// why, `answer` is the provider's line ("" when none came).
struct StepFailed : std::runtime_error {
  StepFailed(const std::string& what, std::string answer_line)
      : std::runtime_error(what), answer(std::move(answer_line)) {}
  std::string answer;
};

class Session {
 public:
  // Starts `program` with exactly `env` (nothing of ours leaks in) and `args`.
  // Throws StepFailed when it cannot start or the transcript cannot be written.
  Session(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& args, const std::filesystem::path& transcript);
  // Ends the provider (see finish) if the walk did not.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes `line` as one frame.
  void send(const std::string& line);
  // The next frame read (kept ones first), or none once the output ended or
  // `limit` passed. The limit only bounds a provider that went silent; no
  // answer depends on it.
  std::optional<std::string> next(std::chrono::seconds limit);
  // Writes request `id` calling `method` (`members` follow the method, each
  // with its leading comma) and answers its response frame, parsed. Frames
  // read on the way are kept for later. Throws when no response comes.
  Value request(const std::string& id, const std::string& method, const std::string& members);
  // The event frames of `task_id` up to its terminal one (succeeded, failed
  // or cancelled), kept ones first. Throws when the output ends first.
  std::vector<Value> task_events(const std::string& task_id);
  // Closes standard input, waits for the provider to end (killing its group
  // when it has not within `limit`) and answers its exit status. Idempotent.
  int finish(std::chrono::seconds limit = std::chrono::seconds(30));

  e2e::wire_lines::Frames frames{.request_prefix = "demo-"};

 private:
  std::optional<std::string> read_frame(std::chrono::steady_clock::time_point deadline);

  platform::Child child_;                 // the provider; pid -1 once finished
  std::ofstream transcript_;              // every frame in both directions, in order
  std::string buffer_;                    // bytes of standard output not yet a whole line
  bool eof_ = false;                      // standard output ended
  std::deque<std::string> kept_;          // frames read but not yet taken
  std::optional<int> status_;             // the provider's exit status once finished
};

// One step of the walk: its number and name, its start time, and the line it
// prints when done.
class Step {
 public:
  Step(Session& session, std::string name);
  // The request of this step (frame id "s<n>" plus `suffix`); throws
  // StepFailed with the answer unless it is ok, and answers its value.
  Value ask(const std::string& method, const std::string& members, const std::string& suffix = "");
  // Waits for `task_id` to end; throws StepFailed with its last event unless
  // it succeeded. Answers its events.
  std::vector<Value> succeeded(const std::string& task_id);
  // Prints "<n> <name> <facts> <time>" on standard output.
  void done(const std::string& facts);

 private:
  Session& session_;
  int number_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  int requests_ = 0;  // requests sent by this step, for their frame ids
};

// The text member `key` of `v`, or "" when it is absent or not text.
std::string text(const Value& v, const char* key);
// The members of a query or command request whose params are
// {"schemaVersion":`schema`} followed by `params` (members without braces).
std::string query(const std::string& params = "", const std::string& schema = "0.1");
std::string command(const std::string& params = "", const std::string& schema = "0.1");
// `s` as a JSON string literal.
std::string json_text(const std::string& s);
// The bytes of the file `p` ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& p);
// Writes `bytes` to the file `p`, making its folders.
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

}  // namespace qor::demo
