#pragma once
// The play-session controller: starts, watches and stops one play session of
// the VR game, for one of two routes (desktop, or a PICO headset through PICO
// Connect and SteamVR), and reports the route's picture as a PlaySnapshot.
//
// One controller per provider process. The route operations (start, stop,
// status) run on the host loop's thread; the long work runs on two worker
// threads: the start thread brings the route's programs up one after another
// and waits for each, the close thread asks what the session launched to
// close and waits for it to go. Workers are detached and share the state and
// the environment by reference count, so they outlive the request that
// started them; each recognises its session by command id, route and state
// word and ends on its own when the session has moved on.
//
// One lock guards the state. A failure that escapes while it is held
// poisons it: every operation then answers "unavailable" and workers end
// without changes (the program goes on). The command map keeps at most 4,096
// identifiers and is never emptied.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/process/process_list.h"
#include "project-manager/network/network_records.h"  // PlayRoute
#include "support/codec/codec.h"
#include "support/poisonable.h"
#include "support/time.h"

namespace qor::pm {

using orchestrator::ProcessIdentity;

inline constexpr std::string_view PLAY_SNAPSHOT_SCHEMA = "qor.play-session/v0.2";

// The route's components in start and report order: desktop "steam",
// "vrchat"; PICO "steam", "pico_runtime", "steamvr", "vrchat".
const std::vector<std::string>& route_components(PlayRoute route);
// The lower-case program names that count as the route's processes: Steam's
// client as this host names it (steam_process_name), then the game and PICO
// Connect, which are Windows programs here too, and SteamVR's monitor as this
// host names it (steamvr_process_name).
const std::vector<std::string>& route_process_names(PlayRoute route);

// One component of a route as observed.
struct ComponentFact {
  std::string component;
  std::string presence;  // "verified", "unusable", "missing" or "unknown"
  std::optional<std::string> executable;
  friend bool operator==(const ComponentFact&, const ComponentFact&) = default;
};

// One program to start, with its arguments in order.
struct LaunchRequest {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// The computer as the controller and its workers reach it; callable from any
// thread.
class PlayEnvironment {
 public:
  virtual ~PlayEnvironment() = default;
  // The route's facts in route order, or an error word.
  virtual std::expected<std::vector<ComponentFact>, std::string> observe_software(PlayRoute route) const = 0;
  // The running route processes, or "unavailable".
  virtual std::expected<std::vector<ProcessIdentity>, std::string> route_processes(PlayRoute route) const = 0;
  // None once started, else "start_failed".
  virtual std::optional<std::string> launch_program(const LaunchRequest& request) const = 0;
  // None once the close was asked, else "close_failed".
  virtual std::optional<std::string> close_windows(const ProcessIdentity& process) const = 0;
};

// The monotonic clock and the pauses of the workers.
class PlayTiming {
 public:
  virtual ~PlayTiming() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds pause) const = 0;
};
std::shared_ptr<const PlayTiming> system_play_timing();

// Runs a worker; the default starts a detached thread. May throw when no
// thread can be started.
using WorkerStarter = std::function<void(std::function<void()>)>;
void start_detached_worker(std::function<void()> work);

struct SoftwareFact {
  std::string component;
  std::string presence;
  bool running = false;
  bool owned = false;
  friend bool operator==(const SoftwareFact&, const SoftwareFact&) = default;
};

struct PlaySnapshot {
  std::string schema_version{PLAY_SNAPSHOT_SCHEMA};
  std::string captured_at;
  PlayRoute route = PlayRoute::desktop_play;
  std::string state;  // "idle", "starting", "running", "attention", "finished" or "stopping"
  bool can_stop = false;
  std::optional<std::string> issue;  // written as null when none
  std::vector<SoftwareFact> software;
  friend bool operator==(const PlaySnapshot&, const PlaySnapshot&) = default;
};

// {schemaVersion, capturedAt, route, state, canStop, issue, software}.
codec::Value serialize_play_snapshot(const PlaySnapshot& snapshot);

struct PlaySession {
  std::string command_id;
  std::vector<ProcessIdentity> baseline;  // route processes running at the start
  std::vector<ProcessIdentity> adopted;   // launched by this session and recognised, in adoption order
  std::vector<ComponentFact> facts;       // taken at the start; every entry verified with an executable
  std::string state;                      // "starting", "running", "attention", "finished" or "stopping"
  std::set<std::string> launched;         // components the start thread launched
  std::set<std::string> adopted_components;
  std::optional<std::string> issue;
  PlayRoute route = PlayRoute::desktop_play;
};

struct PlayState {
  std::optional<PlaySession> session;
  std::map<PlayRoute, std::string> outcomes;  // last result of a route without a session
  std::map<std::string, std::pair<PlayRoute, bool>> commands;  // id -> (route, is a start)
  // Counts sessions turned "running": a status whose process listing was
  // taken before the latest such turn cannot judge that session finished.
  std::uint64_t running_turns = 0;
};

// What the controller and its workers share.
struct PlayShared {
  PlayShared(std::shared_ptr<const PlayEnvironment> e, std::shared_ptr<const PlayTiming> t)
      : environment(std::move(e)), timing(std::move(t)) {}
  std::shared_ptr<const PlayEnvironment> environment;  // never null
  std::shared_ptr<const PlayTiming> timing;            // never null
  support::Poisonable<PlayState> state;
};

inline constexpr std::size_t PLAY_COMMAND_LIMIT = 4096;

// The path text with every leading "\\?\" removed, "/" turned into "\" and
// lower-cased (full Unicode mapping).
std::string normalised_program_path(std::string_view path);
// Whether a program path and a process path name one program.
bool program_paths_match(std::string_view a, std::string_view b);

// Whether a process whose executable is `process_path` is `fact`'s program
// running: its executable itself (program_paths_match), or, for Steam whose
// program is the launcher script of this host, Steam's client
// (steam_process_name) anywhere below the launcher's folder, where the
// script brings it up. False without an executable.
bool fact_runs_as(const ComponentFact& fact, std::string_view process_path);

enum class CommandCheck { fresh, repeat, invalid };
// Stores a fresh identifier; a stored one is a repeat when route and kind
// agree, else invalid, as is a malformed identifier or one past the limit.
CommandCheck check_play_command(std::map<std::string, std::pair<PlayRoute, bool>>& commands,
                                const std::string& command_id, PlayRoute route, bool start);

// Adopts, for each session fact launched and not yet adopted, the first
// listed process outside the baseline whose path matches its executable.
void adopt_new_processes(PlaySession& session, const std::vector<ProcessIdentity>& processes);

// The workers, run to their end on the calling thread (the controller runs
// them through its WorkerStarter).
void play_session_start_thread(const std::shared_ptr<PlayShared>& shared, PlayRoute route,
                               const std::string& command_id, std::chrono::seconds limit);
void play_session_close_thread(const std::shared_ptr<PlayShared>& shared, PlayRoute route,
                               const std::string& command_id, std::chrono::seconds limit);

class PlaySessionController {
 public:
  static constexpr std::chrono::seconds START_LIMIT{60};  // per component
  static constexpr std::chrono::seconds CLOSE_LIMIT{8};

  PlaySessionController(std::shared_ptr<const PlayEnvironment> environment, support::ClockHandle clock,
                        std::shared_ptr<const PlayTiming> timing = system_play_timing(),
                        WorkerStarter workers = start_detached_worker);

  // Each returns the route's snapshot, or "unavailable" / "invalid_command".
  std::expected<PlaySnapshot, std::string> start(PlayRoute route, const std::string& command_id);
  std::expected<PlaySnapshot, std::string> stop(PlayRoute route, const std::string& command_id);
  std::expected<PlaySnapshot, std::string> status(PlayRoute route);

  // For tests: the shared state.
  const std::shared_ptr<PlayShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<PlayShared> shared_;  // never null
  const support::ClockHandle clock_;    // never null
  const WorkerStarter workers_;
};

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Record<pm::SoftwareFact> {
  static constexpr std::string_view name = "SoftwareFact";
  static const Members<pm::SoftwareFact>& members();
};
template <>
struct Record<pm::PlaySnapshot> {
  static constexpr std::string_view name = "PlaySnapshot";
  static const Members<pm::PlaySnapshot>& members();
};

}  // namespace qor::codec
