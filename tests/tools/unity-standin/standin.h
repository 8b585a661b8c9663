#pragma once
// Pieces of the stand-in editor shared by its files: the command line, small
// file helpers, the editor log, and the two ways a run is answered (a
// scenario the test wrote, or the editor package's own rules).

#include <cstdio>
#include <istream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json.h"

namespace standin {

namespace fs = std::filesystem;
using Value = qor::support::json::Value;

inline constexpr const char* CORE_ENTRY = "Qor.Editor.Bridge.BridgeEntryPoint.Run";
inline constexpr const char* PRODUCTION_ENTRY = "Qor.Editor.Bridge.WykProductionEntryPoint.Run";
// The version a stand-in reports when nothing beside it says otherwise.
inline constexpr const char* DEFAULT_VERSION = "2022.3.22f1";

struct Args {
  std::vector<std::string> all;  // argv[1..]
  std::string self;              // argv[0]: the path the editor was started as
  std::string project, method, request, result, log;
  bool has_log = false;
  bool batch = false;
};

Args parse_args(int argc, char** argv);

// The value after the first argument equal to `name`, or none when it is
// missing or last (as the editor package reads its own switches).
std::optional<std::string> argument(const Args& args, const std::string& name);

// The rest of `in`, read in large blocks.
std::string read_all(std::istream& in);
std::string read_text(const fs::path& file);
inline bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }
// Writes `bytes` to `<file><suffix>`, then renames it over `file`.
void write_through(const fs::path& file, const std::string& bytes, const char* suffix = ".tmp");

// The editor's version: the ProductVersion of the version resource beside the
// executable it was started as (up to its first "_"), else the Hub folder
// name of <version>/Editor/Unity, else DEFAULT_VERSION.
std::string editor_version(const std::string& self);

// The editor log: the -logFile path (truncated when the editor starts, as
// Unity does), standard output when -logFile has no path, nothing otherwise.
class EditorLog {
 public:
  explicit EditorLog(const Args& args);
  ~EditorLog();
  EditorLog(const EditorLog&) = delete;
  EditorLog& operator=(const EditorLog&) = delete;
  void line(const std::string& text);

 private:
  std::FILE* out_ = nullptr;  // null: the run logs nothing
  bool owned_ = false;        // out_ is ours to close
};

// The command read as the package reads it (absent or mistyped members keep
// their initial values). Also used by scenarios for their templates.
struct Command {
  int schema_version = 1;
  std::string command_id, operation, project_id;
  bool dry_run = false;
  std::string expected_project_fingerprint;
  bool has_payload = true;
  Value payload = Value::object();  // every payload member, initial values filled in
};
Command read_command(const Value& doc);

// The scenario a test wrote for this run: `<root>/.qor/standin/<commandId>.json`
// or `scenario.json`, else `<exe>.scenario.json` beside the executable, with
// the members of its "operations" entry for the request's operation laid
// over it.
struct Scenario {
  Value doc = Value::object();
  std::optional<Command> command;  // the request, when it could be read
  bool unreadable = false;         // the file is not a JSON object
};
// None when no such file exists (the caller then answers as the package would).
std::optional<Scenario> load_scenario(const Args& args, const fs::path& root);
// Stops at `point` ("start", "open" or "exit") for each hold the scenario
// names there: writes `<until>.reached` (this process's id) and waits until
// the file `until` exists or the project folder is gone.
void hold_at(const Scenario& scenario, const std::string& point, const fs::path& root);
// Plays the scenario; the exit code.
int play_scenario(const Args& args, const fs::path& root, const Scenario& scenario);

// Answers as the editor package would: Unity's start-up lines, then the
// entry point named by -executeMethod. The exit code.
int package_answer(const Args& args, const fs::path& root);

// The interactive editor (interactive.cpp): the handshake, the upload
// observer, until a quit file or its time. The exit code.
int interactive_session(const Args& args, const fs::path& root);
// The face-tracking patch session after the production checks passed:
// finishing writes the marker and `result` as succeeded to `result_path`
// (exit 0); cancelling writes nothing (exit 1).
int hold_ft_patch(const fs::path& root, const Value& result, const fs::path& result_path);

// A C# exception of the package: the type name its runtime reports and the
// message.
struct Thrown {
  std::string type;
  std::string message;
};

void add_diagnostic(Value& result, const std::string& code, const std::string& severity, const std::string& message);
// The value of a bridge-file switch; throws when it is missing.
std::string required_argument(const Args& args, const std::string& name);
// The full path of `candidate` when it lies inside the project's bridge
// folder (compared without regard to case, links not followed); throws
// otherwise.
fs::path safe_bridge_path(const fs::path& root, const std::string& candidate);
std::string read_file_or_throw(const fs::path& file);
Value parse_or_throw(const std::string& text);
// The text member `key` of `doc`, or "" when it is absent or not text.
std::string text_of(const Value& doc, const char* key);
// Writes a small PNG image to `file`, creating its folder.
void write_png(const fs::path& file);

// The 60 turntable frames of one bake, `.qor/turntables/<commandId>/frame-NN.png`
// below `root`; the frame `drop` (when not negative) is left out and the frame
// `enlarge` is padded to one byte past the 640 KiB a frame may hold.
void write_turntable_frames(const fs::path& root, const std::string& command_id, int drop = -1, int enlarge = -1);

// The production entry point (production.cpp): its checks, the work scene,
// the operation as far as the stand-in plays it, previews and the result.
// The exit code.
int production_entry(const Args& args, const fs::path& root, EditorLog& log);

// True when the project's work scene holds a placed object of that scene
// identity (production.cpp).
bool work_scene_holds(const fs::path& root, const std::string& identity);

// A result of the core entry point for `command` (none: no command), in the
// package's full form, normalised for version 4; and its text.
Value core_result(const Command* command, const std::string& status);
std::string serialize_core_result(const Value& result);
// A result of the production entry point for `command`, and its text.
Value production_result(const Command* command, const std::string& status);
inline std::string serialize_production_result(const Value& result) {
  return qor::support::json::write_pretty(result);
}

}  // namespace standin
