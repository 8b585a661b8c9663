/*
 * Turns the growth of one log file into a stage and an import count. A poll reads the bytes past
 * the stored offset, advances the offset, cuts the bytes into lines and matches each completed
 * line against a marker table; afterwards it looks for the previews folder and the result file,
 * which can lift the stage without a log line. State between polls lives in the UnityLogWatch the
 * caller passes in, so a watch must first come from new_unity_log_watch, which sets the paths and
 * the clock that polling uses.
 */
#include "unity-bridge/log_watch.h"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "support/fs/beneath_root.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"
#include "unity-bridge/bridge_result.h"

namespace qor::bridge {
namespace {

namespace fs = std::filesystem;
using orchestrator::UnityProgress;

constexpr std::string_view STAGE_MARKER = "[QOR] stage=";
// Shared by the marker table and the import counter. The trailing space matters: the text after
// the marker then starts right at the asset path, which is compared with "Assets/".
constexpr std::string_view IMPORT_MARKER = "Start importing ";

struct MarkerGroup {
  // An empty view is found at position 0 of any text, so the search must skip these slots;
  // otherwise the first group, with three markers, would turn unrelated lines into finishing.
  std::array<std::string_view, 4> markers;  // unused slots are empty
  UnityLogStage stage;
};

// Groups 2 to 7 of the marker table, in the order they are tried.
constexpr std::array<MarkerGroup, 6> MARKER_GROUPS = {{
    {{"Batchmode quit successfully invoked", "Exiting batchmode", "Application will terminate with return code"},
     UnityLogStage::finishing},
    {{"Loaded scene 'Assets/QOR/Production.unity'"}, UnityLogStage::bridge},
    {{IMPORT_MARKER, "Rebuilding Library because the asset database could not be found"}, UnityLogStage::importing},
    {{"[ScriptCompilation]", "Requested script compilation", "Begin MonoManager ReloadAssembly",
      "Reloading assemblies"},
     UnityLogStage::compiling},
    {{"[Package Manager]", "Resolving packages", "Packages were changed"}, UnityLogStage::packages},
    {{"[Licensing::", "LICENSE SYSTEM"}, UnityLogStage::license},
}};

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

// The text after the first `marker` in `line`, up to its next occurrence.
std::string_view segment_after(std::string_view line, std::string_view marker) {
  // Needs `marker` to be present, which callers check with contains() first: npos plus the
  // marker's size would wrap round to a meaningless offset.
  const auto at = line.find(marker);
  auto rest = line.substr(at + marker.size());
  // Without a second marker find() gives npos and the whole rest is kept. "[QOR] stage=bridge
  // [QOR] stage=finishing" yields "bridge ".
  return rest.substr(0, rest.find(marker));
}

// The first word of `text`, words separated by Unicode white space.
std::string_view first_word(std::string_view text) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // A byte sequence that does not decode counts as part of a word, not as a separator.
    const auto d = support::decode_utf8_at(text, i);
    const bool space = d.valid && support::is_white_space(d.code_point);
    if (start == std::string_view::npos) {
      if (!space) start = i;
    } else if (space) {
      return text.substr(start, i - start);
    }
    // Steps by whole code points, so a three-byte space such as U+3000 is tested once and the word
    // is never cut inside a character.
    i += d.length;
  }
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::optional<UnityLogStage> stage_of_word(std::string_view word) {
  if (word == "bridge") return UnityLogStage::bridge;
  if (word == "previews") return UnityLogStage::previews;
  if (word == "finishing") return UnityLogStage::finishing;
  return std::nullopt;
}

// Classifies one completed line held in `bytes` (raw log bytes, line feed
// removed): invalid UTF-8 replaced, trailing carriage returns removed.
void classify_raw_line(UnityLogWatch& watch, std::string_view bytes) {
  // Declared outside the branch because `line` may point into it until the classifier returns.
  std::string repaired;
  std::string_view line = bytes;
  if (!support::is_valid_utf8(bytes)) {
    // Repair waits for the whole line, so a character whose bytes arrive in two polls is joined
    // before it is judged.
    repaired = support::to_utf8_lossy(bytes);
    line = repaired;
  }
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  classify_unity_log_line(watch.stage, watch.import_count, line);
}

// The new log bytes since the last poll, at most UNITY_LOG_POLL_BYTES;
// empty when there are none or the log cannot be read. Only a regular file
// counts as the log: a link, a FIFO or a device in its place reads as no
// log, so a poll never blocks. Resets the watch when the log shrank.
// `path` below the watched project, as "/"-separated text.
std::optional<std::string> below_project(const UnityLogWatch& watch, const fs::path& path) {
  return support::relative_below(watch.project_root, path);
}

std::string read_new_bytes(UnityLogWatch& watch, const support::BeneathDir& project) {
  const auto relative = below_project(watch, watch.log_path);
  if (!relative) return {};
  const auto log = support::UntrustedFile::open_beneath(project, *relative);
  if (!log) return {};
  // The size comes from the opened file itself, so the shrink test and the read below concern the
  // same file.
  const std::uint64_t size = log->size();
  if (size < watch.read_offset) {
    watch.read_offset = 0;
    // The kept fragment belongs to the old content and would otherwise be glued to the first new
    // line.
    watch.partial_line.clear();
  }
  if (watch.read_offset >= size) return {};
  // The offset is not moved here; the poll adds the number of bytes really returned, so a short
  // read is continued next time.
  return log->read_at(watch.read_offset, UNITY_LOG_POLL_BYTES);
}

void consume(UnityLogWatch& watch, std::string_view bytes) {
  std::size_t start = 0;
  for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', start)) {
    const auto piece = bytes.substr(start, lf - start);
    if (watch.partial_line.empty()) {
      classify_raw_line(watch, piece);
    } else {
      watch.partial_line.append(piece);
      // Passes a view into partial_line, so the buffer may be cleared only after the call.
      classify_raw_line(watch, watch.partial_line);
      watch.partial_line.clear();
    }
    start = lf + 1;
  }
  const auto tail = bytes.substr(start);
  // The min() keeps the unsigned subtraction from wrapping. With 65,530 bytes kept and a tail of
  // 100, room is 6 and the other 94 bytes are dropped, though the offset has already passed them.
  const auto room = UNITY_LOG_PARTIAL_LINE_BYTES - std::min(UNITY_LOG_PARTIAL_LINE_BYTES, watch.partial_line.size());
  watch.partial_line.append(tail.substr(0, room));
}

// Whether `path` below the project is itself a folder (is_folder) or a
// regular file; a link, at the name or on the way, is neither.
bool is_real_entry(const UnityLogWatch& watch, const support::BeneathDir& project, const fs::path& path,
                   bool is_folder) {
  const auto relative = below_project(watch, path);
  if (!relative) return false;
  auto st = project.status(*relative);
  if (!st || !st->has_value()) return false;
  return is_folder ? S_ISDIR((*st)->st_mode) : S_ISREG((*st)->st_mode);
}

}  // namespace

int unity_log_stage_level(UnityLogStage stage) {
  switch (stage) {
    case UnityLogStage::starting: return 0;
    case UnityLogStage::license: return 1;
    case UnityLogStage::packages: return 2;
    case UnityLogStage::importing: return 3;
    case UnityLogStage::compiling: return 3;
    case UnityLogStage::bridge: return 4;
    case UnityLogStage::previews: return 5;
    case UnityLogStage::finishing: return 6;
    case UnityLogStage::fingerprint: return 7;
  }
  return 0;
}

fs::path unity_log_folder(const fs::path& project_root) { return project_root / ".qor" / "logs"; }

fs::path unity_log_path(const fs::path& project_root, std::string_view command_id) {
  return unity_log_folder(project_root) / (std::string(command_id) + ".log");
}

UnityLogWatch new_unity_log_watch(const support::BeneathDir& project, std::string_view command_id,
                                  std::optional<std::uint32_t> expected_import_count, support::ClockHandle clock) {
  UnityLogWatch watch;
  if (auto own = project.reopen()) watch.project = std::move(*own);
  const fs::path& project_root = project.path();
  watch.project_root = project_root;
  watch.log_path = unity_log_path(project_root, command_id);
  watch.previews_path = project_root / ".qor" / "previews" / std::string(command_id);
  watch.result_path = bridge_result_path(project_root, command_id);
  // Must run before the clock is moved into the watch below.
  watch.last_activity_at = clock->now_text();
  watch.expected_import_count = expected_import_count;
  watch.clock = std::move(clock);
  return watch;
}

void classify_unity_log_line(UnityLogStage& stage, std::uint32_t& import_count, std::string_view line) {
  std::optional<UnityLogStage> next;
  if (contains(line, STAGE_MARKER)) {
    next = stage_of_word(first_word(segment_after(line, STAGE_MARKER)));
    // Returning here keeps an unknown stage word from falling through to the table, even when the
    // line also holds an import marker.
    if (!next) return;
  } else {
    for (const auto& group : MARKER_GROUPS) {
      for (const auto marker : group.markers) {
        if (!marker.empty() && contains(line, marker)) {
          next = group.stage;
          break;
        }
      }
      if (next) break;
    }
    if (!next) return;
  }
  // Equal levels pass, which lets importing and compiling alternate and repeated import lines
  // count. An import line seen at bridge or later stops here, uncounted.
  if (unity_log_stage_level(*next) < unity_log_stage_level(stage)) return;
  // The importing group also has a marker without a path, so IMPORT_MARKER is checked again before
  // segment_after() relies on it.
  if (*next == UnityLogStage::importing && contains(line, IMPORT_MARKER) &&
      segment_after(line, IMPORT_MARKER).starts_with("Assets/") &&
      import_count < std::numeric_limits<std::uint32_t>::max())
    ++import_count;
  stage = *next;
}

UnityProgress poll_unity_log(UnityLogWatch& watch) {
  const std::optional<support::BeneathDir>& project = watch.project;
  const std::string bytes = project ? read_new_bytes(watch, *project) : std::string();
  if (!bytes.empty()) {
    watch.read_offset += bytes.size();
    watch.last_activity_at = watch.clock->now_text();
    consume(watch, bytes);
  }
  // The level test keeps a later stage from being pulled back to previews.
  if (unity_log_stage_level(watch.stage) <= unity_log_stage_level(UnityLogStage::bridge) &&
      project && is_real_entry(watch, *project, watch.previews_path, true))
    watch.stage = UnityLogStage::previews;
  // A separate test rather than an else, so one poll can go from starting through previews to
  // finishing.
  if (unity_log_stage_level(watch.stage) <= unity_log_stage_level(UnityLogStage::previews) &&
      project && is_real_entry(watch, *project, watch.result_path, false))
    watch.stage = UnityLogStage::finishing;

  UnityProgress progress;
  progress.stage = watch.stage;
  // Decided after the file checks: a poll that read import lines but found the previews folder
  // reports no counts.
  if (watch.stage == UnityLogStage::importing) {
    progress.current = watch.import_count;
    progress.total = watch.expected_import_count;
  }
  progress.last_activity_at = watch.last_activity_at;
  return progress;
}

}  // namespace qor::bridge
