#pragma once
// The external VR tools: one service per tool of a fixed catalogue. A
// service observes the tool's installation and running processes through its
// ToolHost, hands install and start requests over to Steam, asks the process
// it saw start to close, and follows each request until its effect is
// observed or its time limit passes. Every answer is a ToolSnapshot.
//
// Nothing runs in the background: a request's state advances only when the
// service is asked (observe or act), so a time limit is noticed at the first
// call after it passed. Commands are idempotent per command identifier.
//
// Each service has its own guard. The host's observation and process listing
// run before the guard is taken; the hand-over and the close run while it is
// held. A failure that escapes while the guard is held poisons it, and the
// service answers "unavailable" from then on (the program goes on).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/steam_app.h"
#include "orchestrator/process/process_list.h"
#include "support/codec/codec.h"
#include "support/poisonable.h"
#include "support/time.h"

namespace qor::orchestrator {

inline constexpr std::string_view TOOL_SNAPSHOT_SCHEMA = "qor.external-tool/v0.2";

// The six tools, in catalogue order: vrcft, space, advanced, toolkit, oyasumi,
// translator.
const std::vector<SteamToolDescriptor>& tool_catalog();

// The catalogue row of `tool_id` (exact, case-sensitive), or none.
std::optional<SteamToolDescriptor> find_tool_catalog_entry(std::string_view tool_id);

enum class ToolAction : std::uint8_t { install, start, stop, cancel };

// What the host saw of the tool's installation.
struct ToolInstallObservation {
  std::optional<std::string> executable_path;
  std::optional<std::string> build_id;
  std::string presence;  // "installed", "incomplete", "missing" or "unknown"
  bool steam_ready = false;
};

// The computer as one tool's service sees it. Implementations may be called
// from any thread; each call observes afresh.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The tool's installation, or an error code text.
  virtual std::expected<ToolInstallObservation, std::string> observe_tool_install() const = 0;
  // The tool's running processes, or "unavailable".
  virtual std::expected<std::vector<ProcessIdentity>, std::string> list_tool_processes() const = 0;
  // Lets Steam install (install) or run (start) the tool; none on success,
  // else an issue text.
  virtual std::optional<std::string> hand_off_tool(ToolAction action) const = 0;
  // Asks the process to close its windows, never by force; none on success,
  // else an error text.
  virtual std::optional<std::string> close_tool_process(const ProcessIdentity& process) const = 0;
};

struct ToolSnapshot {
  std::string schema_version{TOOL_SNAPSHOT_SCHEMA};
  std::string tool_id;
  std::string captured_at;
  std::string presence;
  bool steam_ready = false;
  std::optional<std::string> build_id;
  bool running = false;
  bool can_stop = false;
  std::string activity;  // "install_requested", "starting", "stopping" or "idle"
  std::optional<std::string> issue;
  friend bool operator==(const ToolSnapshot&, const ToolSnapshot&) = default;
};

// The snapshot's JSON object: ten keys, buildId and issue null when none.
codec::Value serialize_tool_snapshot(const ToolSnapshot& snapshot);

// Equal when both texts (ill-formed parts as U+FFFD) have the same length and
// are equal once A-Z are folded onto a-z.
bool path_eq_ignore_ascii_case(std::string_view a, std::string_view b);

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

class ExternalToolService {
 public:
  static constexpr std::chrono::seconds START_LIMIT{60};
  static constexpr std::chrono::seconds CLOSE_LIMIT{8};
  static constexpr std::size_t COMMAND_LIMIT = 256;

  // `now` is the monotonic clock of the time limits.
  ExternalToolService(std::shared_ptr<const ToolHost> host, support::ClockHandle clock, std::string tool_id,
                      MonotonicNow now = [] { return std::chrono::steady_clock::now(); });

  // The snapshot, or the host's error code, or "unavailable" once poisoned.
  std::expected<ToolSnapshot, std::string> observe();
  // The snapshot after the action, or "invalid_command" (a known identifier
  // with another action), "command_limit" (a new identifier beyond 256), the
  // host's error code, or "unavailable" once poisoned. `command_id` is
  // already checked by the route.
  std::expected<ToolSnapshot, std::string> act(ToolAction action, const std::string& command_id);

  const std::string& tool_id() const { return tool_id_; }

  struct Session {
    std::vector<ProcessIdentity> baseline;
    std::optional<std::string> expected_executable;
    std::chrono::steady_clock::time_point started;
    std::string activity;  // "install_requested", "starting" or "stopping"
  };
  struct State {
    std::optional<Session> session;          // none: idle
    std::optional<ProcessIdentity> running;  // the process seen appear after a start
    std::map<std::string, ToolAction> commands;  // at most COMMAND_LIMIT; never emptied
    std::optional<std::string> issue;
  };

  // For tests: runs `fn` on the guarded state (a throw poisons it).
  template <class F>
  void with_state_for_test(F&& fn) {
    if (auto s = state_.lock()) fn(**s);
  }

 private:
  ToolSnapshot refresh(State& state, const ToolInstallObservation& install,
                       const std::vector<ProcessIdentity>& processes) const;

  const std::shared_ptr<const ToolHost> host_;  // never null
  const support::ClockHandle clock_;            // never null
  const std::string tool_id_;
  const MonotonicNow now_;
  support::Poisonable<State> state_;
};

// The two operations the tool routes call.
std::expected<ToolSnapshot, std::string> observe_tool_connection(ExternalToolService& service);
std::expected<ToolSnapshot, std::string> act_tool_connection(ExternalToolService& service, ToolAction action,
                                                             const std::string& command_id);

// One service per catalogue row.
struct ExternalToolServices {
  std::map<std::string, std::shared_ptr<ExternalToolService>, std::less<>> by_id;
  // The tool's service (exact id), or null.
  ExternalToolService* find(std::string_view tool_id) const {
    const auto it = by_id.find(tool_id);
    return it == by_id.end() ? nullptr : it->second.get();
  }
};

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::ToolAction> {
  static constexpr std::string_view names[] = {"install", "start", "stop", "cancel"};
};
template <>
struct Record<orchestrator::ToolSnapshot> {
  static constexpr std::string_view name = "ToolSnapshot";
  static const Members<orchestrator::ToolSnapshot>& members();
};

}  // namespace qor::codec
