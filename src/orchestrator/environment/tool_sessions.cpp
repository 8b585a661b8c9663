/*
 * Keeps one tool's state in step with what the host reports. Both service entry points query the
 * host first, then lock the state and call refresh, which forgets a vanished process, advances or
 * ends the open session and builds the snapshot. act refreshes before it decides, so the decision
 * rests on current facts, and again after a change so that the answer shows it. A service has at
 * most one session open at a time.
 */
#include "orchestrator/environment/tool_sessions.h"

#include <algorithm>

#include "support/utf8.h"

namespace qor::codec {

using orchestrator::ToolSnapshot;

// The order of the members is the order of the keys in the JSON text.
const Members<ToolSnapshot>& Record<ToolSnapshot>::members() {
  static const auto m = codec::members<ToolSnapshot>(
      required("schemaVersion", &ToolSnapshot::schema_version), required("toolId", &ToolSnapshot::tool_id),
      required("capturedAt", &ToolSnapshot::captured_at), required("presence", &ToolSnapshot::presence),
      required("steamReady", &ToolSnapshot::steam_ready), optional("buildId", &ToolSnapshot::build_id),
      required("running", &ToolSnapshot::running), required("canStop", &ToolSnapshot::can_stop),
      required("activity", &ToolSnapshot::activity), optional("issue", &ToolSnapshot::issue));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

namespace {

// These words are stored in Session::activity and copied unchanged into the snapshot, so changing
// one changes what readers of the JSON see.
constexpr std::string_view kInstallRequested = "install_requested";
constexpr std::string_view kStarting = "starting";
constexpr std::string_view kStopping = "stopping";

// "incomplete" and "unknown" count as not installed: a start is then refused, and an install
// session stays open.
bool installed(const ToolInstallObservation& install) { return install.presence == "installed"; }

}  // namespace

const std::vector<SteamToolDescriptor>& tool_catalog() {
  static const std::vector<SteamToolDescriptor> rows = {
      {"vrcft", "3329480", "VRCFaceTracking", "VRCFaceTracking.exe", "vrcfacetracking.exe"},
      {"space", "3368750", "01spacecalibrator", "SpaceCalibrator.exe", "spacecalibrator.exe"},
      {"advanced", "1009850", "OVR_AdvancedSettings", "AdvancedSettings.exe", "advancedsettings.exe"},
      {"toolkit", "1068820", "OVR Toolkit", "Launcher/OVR Toolkit Launcher.exe", "ovr toolkit launcher.exe"},
      {"oyasumi", "2538150", "OyasumiVR", "OyasumiVR.exe", "oyasumivr.exe"},
      {"translator", "4304620", "OVR Overlay Translator", "OVR-Overlay-Translator.exe",
       "ovr-overlay-translator.exe"},
  };
  return rows;
}

std::optional<SteamToolDescriptor> find_tool_catalog_entry(std::string_view tool_id) {
  for (const auto& row : tool_catalog()) {
    if (row.id == tool_id) return row;
  }
  return std::nullopt;
}

codec::Value serialize_tool_snapshot(const ToolSnapshot& snapshot) { return codec::encode(snapshot); }

bool path_eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  const std::string x = support::to_utf8_lossy(a);
  const std::string y = support::to_utf8_lossy(b);
  // Compared after the conversion, because U+FFFD takes three bytes and can change a length. Equal
  // sizes are also a precondition of std::equal below, which reads as many characters from y as x
  // has.
  if (x.size() != y.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(x.begin(), x.end(), y.begin(), [&](char p, char q) { return fold(p) == fold(q); });
}

ExternalToolService::ExternalToolService(std::shared_ptr<const ToolHost> host, support::ClockHandle clock,
                                         std::string tool_id, MonotonicNow now)
    : host_(std::move(host)), clock_(std::move(clock)), tool_id_(std::move(tool_id)), now_(std::move(now)) {}

// The caller holds the guard. The host is not asked here, so the result is as fresh as the two
// observations passed in.
ToolSnapshot ExternalToolService::refresh(State& state, const ToolInstallObservation& install,
                                          const std::vector<ProcessIdentity>& processes) const {
  // Must come before the session step: a stopping session ends precisely because this reset
  // emptied state.running. An issue about the vanished process, such as close_failed, goes with
  // it.
  if (state.running && !process_list_contains(*state.running, processes)) {
    state.running.reset();
    state.issue.reset();
  }
  if (state.session) {
    Session& session = *state.session;
    const ProcessIdentity* match = nullptr;
    // Without an executable path at the hand-over there is nothing to match, so a start can then
    // end only by its time limit or a cancel.
    if (session.expected_executable) {
      const auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessIdentity& p) {
        return path_eq_ignore_ascii_case(p.executable_path, *session.expected_executable);
      });
      if (it != processes.end()) match = &*it;
    }
    const auto elapsed = now_() - session.started;
    bool ended = false;
    std::optional<std::string> timed_out;
    // No time limit applies to an install; it stays open until the tool is installed or the
    // request is cancelled.
    if (session.activity == kInstallRequested) {
      ended = installed(install);
    } else if (session.activity == kStarting) {
      // Checked before the limit, so a tool first seen by a call 75 seconds after the start still
      // counts as started, not as start_timeout.
      if (match) {
        // A process that ran before the start is not ours to close.
        if (process_list_contains(*match, session.baseline)) {
          state.running.reset();
        } else {
          // Copied, since match points into the caller's list. This record is what makes can_stop
          // true.
          state.running = *match;
        }
        ended = true;
      } else if (elapsed >= START_LIMIT) {
        timed_out = "start_timeout";
      }
    } else if (!state.running) {
      ended = true;
    } else if (elapsed >= CLOSE_LIMIT) {
      // state.running is kept, so another stop with a new identifier can be tried.
      timed_out = "close_timeout";
    }
    if (ended || timed_out) {
      state.session.reset();
      // On a normal end timed_out is empty, so this also clears an older issue.
      state.issue = std::move(timed_out);
    }
  }
  ToolSnapshot snapshot;
  snapshot.tool_id = tool_id_;
  snapshot.presence = install.presence;
  snapshot.steam_ready = install.steam_ready;
  snapshot.build_id = install.build_id;
  // A copy of the tool that was not recorded after a start shows as running, but can_stop stays
  // false for it.
  const bool seen = install.executable_path &&
                    std::any_of(processes.begin(), processes.end(), [&](const ProcessIdentity& p) {
                      return path_eq_ignore_ascii_case(p.executable_path, *install.executable_path);
                    });
  snapshot.running = seen || state.running.has_value();
  snapshot.can_stop = state.running.has_value();
  snapshot.activity = state.session ? state.session->activity : "idle";
  snapshot.issue = state.issue;
  snapshot.captured_at = clock_->now_text();
  return snapshot;
}

std::expected<ToolSnapshot, std::string> ExternalToolService::observe() {
  auto install = host_->observe_tool_install();
  // A host failure returns before the state is touched, so that call neither advances nor times
  // out a session.
  if (!install) return std::unexpected(install.error());
  auto processes = host_->list_tool_processes();
  if (!processes) return std::unexpected(processes.error());
  auto state = state_.lock();
  if (!state) return std::unexpected(std::string("unavailable"));
  return refresh(**state, *install, *processes);
}

std::expected<ToolSnapshot, std::string> ExternalToolService::act(ToolAction action, const std::string& command_id) {
  auto install = host_->observe_tool_install();
  if (!install) return std::unexpected(install.error());
  auto processes = host_->list_tool_processes();
  if (!processes) return std::unexpected(processes.error());
  auto guard = state_.lock();
  if (!guard) return std::unexpected(std::string("unavailable"));
  State& state = **guard;
  const ToolSnapshot first = refresh(state, *install, *processes);

  // Looked up before the limit is checked, so known identifiers are still answered when the table
  // is full.
  if (const auto known = state.commands.find(command_id); known != state.commands.end()) {
    if (known->second == action) return first;
    return std::unexpected(std::string("invalid_command"));
  }
  if (state.commands.size() >= COMMAND_LIMIT) return std::unexpected(std::string("command_limit"));
  // Recorded before the action runs: an identifier is used up even when the action ends in an
  // issue, and a retry needs a new one.
  state.commands.emplace(command_id, action);

  switch (action) {
    case ToolAction::stop:
      if (state.session && state.session->activity == kStopping) return first;
      state.issue.reset();
      if (state.running) {
        // A returned text means failure; the snapshot carries the fixed word instead of that text.
        if (host_->close_tool_process(*state.running)) {
          state.issue = "close_failed";
        } else {
          // Baseline and path stay empty because the stopping branch of refresh reads neither.
          state.session = Session{{}, std::nullopt, now_(), std::string(kStopping)};
        }
      }
      break;
    case ToolAction::cancel:
      state.issue.reset();
      // Only the following stops; Steam is not told. A tool that appears after a cancelled start
      // is therefore running but not stoppable here.
      if (state.session && state.session->activity != kStopping) state.session.reset();
      break;
    case ToolAction::install:
    case ToolAction::start: {
      if (state.session) return first;
      state.issue.reset();
      const bool start = action == ToolAction::start;
      if (!install->steam_ready) {
        state.issue = "steam_missing";
      } else if (start && !installed(*install)) {
        state.issue = "not_installed";
      } else if (!start && installed(*install)) {
        // Already installed: nothing to hand over.
      } else if (host_->hand_off_tool(action)) {
        state.issue = "handoff_failed";
      } else if (!(start && first.running)) {
        // The baseline is the list taken before the hand-over, which lets refresh tell a new
        // process from an old one.
        state.session = Session{*processes, install->executable_path, now_(),
                                std::string(start ? kStarting : kInstallRequested)};
      }
      break;
    }
  }
  // Uses the same observations as the first refresh, so the effect of a hand-over or close shows
  // at a later call.
  return refresh(state, *install, *processes);
}

std::expected<ToolSnapshot, std::string> observe_tool_connection(ExternalToolService& service) {
  return service.observe();
}

std::expected<ToolSnapshot, std::string> act_tool_connection(ExternalToolService& service, ToolAction action,
                                                             const std::string& command_id) {
  return service.act(action, command_id);
}

}  // namespace qor::orchestrator
