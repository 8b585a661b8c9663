#pragma once
// Follows the log of a batch-mode Unity editor running one production
// command and turns it into progress: each poll reads only what was appended
// since the last one, splits it into lines and moves a small stage machine
// forward from well-known lines of Unity and of the editor package.
//
// Stages and their levels (a stage never goes back to a lower level;
// importing and compiling share one, so they may alternate):
//   starting 0, license 1, packages 2, importing 3, compiling 3, bridge 4,
//   previews 5, finishing 6 (fingerprint 7 is never set here).
//
// Line markers, plain case-sensitive substrings, the first matching group
// decides:
//   1 "[QOR] stage=" and a word: bridge, previews or finishing; any other
//     word, or none, changes nothing and no other group is tried
//   2 "Batchmode quit successfully invoked", "Exiting batchmode",
//     "Application will terminate with return code"        -> finishing
//   3 "Loaded scene 'Assets/QOR/Production.unity'"           -> bridge
//   4 "Start importing ", "Rebuilding Library because the asset database
//     could not be found"                                    -> importing
//   5 "[ScriptCompilation]", "Requested script compilation",
//     "Begin MonoManager ReloadAssembly", "Reloading assemblies" -> compiling
//   6 "[Package Manager]", "Resolving packages", "Packages were changed" -> packages
//   7 "[Licensing::", "LICENSE SYSTEM"                        -> license
// Besides the log, a poll lifts the stage to previews when the command's
// previews folder exists and to finishing when its result file exists.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/unity_progress.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"

namespace qor::bridge {

// The stages of a Unity run; their words are those of UnityProgress.
using UnityLogStage = orchestrator::UnityStage;

// The level of `stage` (see the top of this file).
int unity_log_stage_level(UnityLogStage stage);

// The most one poll reads, and the most of an unfinished line kept between polls.
inline constexpr std::size_t UNITY_LOG_POLL_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t UNITY_LOG_PARTIAL_LINE_BYTES = 65536;

// The state of one command's watch. Owned by the caller, who guards it when
// threads share it; between polls it holds no lock and no open file, only
// the project's folder.
struct UnityLogWatch {
  std::optional<support::BeneathDir> project;  // <root>, open; none when it could not be opened again
  std::filesystem::path project_root;   // <root>: the three below are read below it, no link followed
  std::filesystem::path log_path;       // <root>/.qor/logs/<commandId>.log
  std::filesystem::path previews_path;  // <root>/.qor/previews/<commandId>
  std::filesystem::path result_path;    // <root>/.qor/bridge/<commandId>.result.json
  std::string partial_line;             // start of a line whose line feed is not read yet; <= 65,536 bytes between polls
  std::string last_activity_at;         // when log bytes were last read (millisecond UTC text)
  std::optional<std::uint32_t> expected_import_count;  // the import lines the run is expected to produce
  std::uint32_t import_count = 0;       // asset import lines seen while importing; never reset
  UnityLogStage stage = UnityLogStage::starting;
  std::uint64_t read_offset = 0;        // log bytes already consumed
  support::ClockHandle clock;           // never null: stamps last_activity_at
};

// `<root>/.qor/logs`, and the editor log of one command in it.
std::filesystem::path unity_log_folder(const std::filesystem::path& project_root);
std::filesystem::path unity_log_path(const std::filesystem::path& project_root, std::string_view command_id);

// A new watch for `command_id` in the open `project`: stage starting,
// nothing read, last_activity_at the clock's current time. Keeps a
// descriptor of its own for the project (a watch whose project cannot be
// opened again reads nothing); creates no folders and reads no files. The
// caller has checked `command_id` against the identifier rule.
UnityLogWatch new_unity_log_watch(const support::BeneathDir& project, std::string_view command_id,
                                  std::optional<std::uint32_t> expected_import_count, support::ClockHandle clock);

// Reads up to 4 MiB of what the log gained since the last poll, classifies
// every completed line, applies the previews-folder and result-file checks
// and returns the progress: `current` (the import count) and `total` (the
// expected count, when given) only while importing. A log that is missing or
// unreadable yields nothing new; one that shrank is read again from its
// start, keeping the stage. Never fails.
orchestrator::UnityProgress poll_unity_log(UnityLogWatch& watch);

// Moves `stage` and `import_count` on for one log line (without its line
// end). An import line counts only when the text after "Start importing "
// starts with "Assets/"; the count stops at 4294967295.
void classify_unity_log_line(UnityLogStage& stage, std::uint32_t& import_count, std::string_view line);

}  // namespace qor::bridge
