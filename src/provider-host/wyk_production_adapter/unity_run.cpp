/*
 * Drives the wait for a batch Unity run and explains its failure afterwards. While the editor
 * runs, the hook passes log progress to the relay at a limited rate and carries the relay's cancel
 * answer back to the runner. Once a run has failed, the classifier takes the failure kind first
 * and then searches the two ends of the same command's log, from the most specific cause to the
 * general one. The hook's state is shared and guarded by locks; the classifier keeps none.
 */
#include "provider-host/wyk_production_adapter/unity_run.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::host {

// Members initialise in declaration order, so `next_poll` reads the time before `clock_in` is
// moved into `clock`, the last member. Starting at the current time makes the very first tick due.
UnityProgressHookState::UnityProgressHookState(bridge::UnityLogWatch watch, orchestrator::UnityProgressRelay& relay_in,
                                               support::ClockHandle clock_in)
    : next_poll("Unity poll", clock_in->now()), log("Unity log", std::move(watch)), relay(relay_in),
      clock(std::move(clock_in)) {}

bool unity_progress_tick(UnityProgressHookState& state) {
  // This guard lives until the function returns, so a second thread ticking at the same moment
  // waits and then finds the poll no longer due.
  auto next = state.next_poll.lock();
  const support::SystemTime now = state.clock->now();
  if (now < *next) return false;
  *next = now + UNITY_LOG_POLL_INTERVAL;
  {
    // The inner block ends the log lock before the cancel question below; the report itself still
    // runs under it.
    auto watch = state.log.lock();
    state.relay.report(bridge::poll_unity_log(*watch));
  }
  return state.relay.is_cancel_requested();
}

bridge::BridgeRunHook unity_progress_hook(std::shared_ptr<UnityProgressHookState> state) {
  // The closure owns a share of the state, which therefore lives as long as any copy of the hook.
  return [state = std::move(state)] { return unity_progress_tick(*state); };
}

namespace {

constexpr std::array<std::string_view, 3> kLicenceMarkers = {
    "No ULF license found", "License is not active", "No valid Unity Editor license found"};
constexpr std::array<std::string_view, 2> kPackageManagerMarkers = {
    "Failed to start the Unity Package Manager local server", "UpmClient::Connect -- Could not connect to IPC stream"};
constexpr std::string_view kCompileMarker = ": error CS";

struct LogEnds {
  std::string head;
  std::string tail;
};

// The first 64 KiB and the last 512 KiB of the log, decoded; none when the
// log cannot be opened as a regular file (links, FIFOs and devices refused).
std::optional<LogEnds> read_log_ends(const support::BeneathDir& project, const std::filesystem::path& log) {
  const auto relative = project.below(log);
  if (!relative) return std::nullopt;
  const auto file = support::UntrustedFile::open_beneath(project, *relative);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size();
  // A log of 600,000 bytes gives start 75,712, so bytes 65,536 to 75,711 are in neither part. Up
  // to 524,288 bytes start is 0 and the tail is the whole log, overlapping the head.
  const std::uint64_t start = size > UNITY_LOG_TAIL_BYTES ? size - UNITY_LOG_TAIL_BYTES : 0;
  return LogEnds{support::to_utf8_lossy(file->read_at(0, std::min(size, UNITY_LOG_HEAD_BYTES))),
                 support::to_utf8_lossy(file->read_at(start, size - start))};
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// At most `chars` code points of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  // Counts lead bytes and steps over continuation bytes (10xxxxxx), so the cut falls between
  // characters. For "Ä.c" and 2 characters it stops at byte 3 and returns "Ä.", which is three
  // bytes long.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) break;
  }
  return text.substr(0, i);
}

std::vector<std::string> compile_error_lines(std::string_view tail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < tail.size() && lines.size() < UNITY_COMPILE_LINES) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string_view::npos) end = tail.size();
    std::string_view line = tail.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Advanced before the `continue` below, or a line without the marker would be scanned forever.
    // After a last line with no newline, start passes the size and the loop ends.
    start = end + 1;
    if (line.find(kCompileMarker) == std::string_view::npos) continue;
    // Trimmed first, cut second, compared last: lines that differ only in indentation, or only
    // beyond the 1,200th character, count as one and use one of the eight places.
    const std::string kept(first_chars(support::trim_white_space(line), UNITY_COMPILE_LINE_CHARS));
    if (std::find(lines.begin(), lines.end(), kept) == lines.end()) lines.push_back(kept);
  }
  return lines;
}

}  // namespace

orchestrator::AppErrorV1 classify_unity_run_failure(const orchestrator::UnityRunFailure& failure,
                                                    const support::BeneathDir& project,
                                                    std::string_view command_id) {
  using Kind = orchestrator::UnityRunFailureKind;
  // These two kinds are settled before the log is opened, so a marker in the log cannot hide a
  // cancellation or an unverified cleanup.
  if (failure.kind == Kind::cancelled) return orchestrator::production_cancelled_error();
  if (failure.kind == Kind::cleanup_unverified)
    return host_wyk_production_error_text("process_cleanup_unverified", wyk_detail::PROCESS_CLEANUP_UNVERIFIED);
  if (const auto log = read_log_ends(project, bridge::unity_log_path(project.path(), command_id))) {
    // The order of the checks is the priority: a log with both a licence marker and compile errors
    // is reported as a licence problem.
    if (holds_any(log->head, kLicenceMarkers) || holds_any(log->tail, kLicenceMarkers))
      return host_wyk_production_error_text("unity_license_unavailable", wyk_detail::UNITY_LICENSE_UNAVAILABLE);
    if (holds_any(log->tail, kPackageManagerMarkers))
      return host_wyk_production_error_text("unity_package_manager_unavailable",
                                            wyk_detail::UNITY_PACKAGE_MANAGER_UNAVAILABLE);
    const std::vector<std::string> lines = compile_error_lines(log->tail);
    if (!lines.empty()) {
      std::string detail(wyk_detail::UNITY_COMPILE_FAILED);
      for (const std::string& line : lines) detail += "\n" + line;
      return host_wyk_production_error("unity_compile_failed", std::move(detail));
    }
  }
  // Reached for an unreadable log as well as for one in which nothing was recognised.
  return host_wyk_production_error("bridge_failed", orchestrator::display_unity_run_failure(failure));
}

}  // namespace qor::host
