/*
 * Runs play sessions: brings a route's programs up one after another, reports on them and closes
 * the ones the session itself started. The controller's start and stop check the command id,
 * change the shared state under its lock and hand the slow work to a worker thread; both then
 * answer through status. The workers poll the process list and look the session up again after
 * each pause, because a stop may have changed it meanwhile. Status also moves a running session on
 * to finished and drops it once its own programs are gone. Results that outlast a session are kept
 * per route as outcomes.
 */
#include "project-manager/play_session.h"

#include <algorithm>
#include <thread>

#include "orchestrator/environment/steam_libraries.h"
#include "support/text.h"

namespace qor::codec {

using pm::PlaySnapshot;
using pm::SoftwareFact;

const Members<SoftwareFact>& Record<SoftwareFact>::members() {
  static const auto m = codec::members<SoftwareFact>(
      required("component", &SoftwareFact::component), required("presence", &SoftwareFact::presence),
      required("running", &SoftwareFact::running), required("owned", &SoftwareFact::owned));
  return m;
}

const Members<PlaySnapshot>& Record<PlaySnapshot>::members() {
  static const auto m = codec::members<PlaySnapshot>(
      required("schemaVersion", &PlaySnapshot::schema_version), required("capturedAt", &PlaySnapshot::captured_at),
      required("route", &PlaySnapshot::route), required("state", &PlaySnapshot::state),
      required("canStop", &PlaySnapshot::can_stop), optional("issue", &PlaySnapshot::issue),
      required("software", &PlaySnapshot::software));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

namespace {

using orchestrator::process_list_contains;
using Clock = std::chrono::steady_clock;

// Pause between two looks at the process list, in both the start and the close thread.
constexpr auto kPause = std::chrono::milliseconds(200);

class SystemPlayTiming final : public PlayTiming {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds pause) const override { std::this_thread::sleep_for(pause); }
};

// Accepts 1 to 128 characters from ASCII letters, digits and the four marks below; tested by
// range, so the locale has no influence.
bool command_id_charset_ok(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool matches_some(const ComponentFact& fact, const std::vector<ProcessIdentity>& processes) {
  return std::any_of(processes.begin(), processes.end(),
                     [&](const ProcessIdentity& p) { return fact_runs_as(fact, p.executable_path); });
}

// The pointer leads into `facts` and is valid only while that vector is neither changed nor moved;
// null when the component is not listed.
const ComponentFact* fact_of(const std::vector<ComponentFact>& facts, std::string_view component) {
  const auto it = std::find_if(facts.begin(), facts.end(), [&](const auto& f) { return f.component == component; });
  return it == facts.end() ? nullptr : &*it;
}

// Identifies a session by route and by the id of the command that started it, plus the expected
// state. The worker threads use it after every locking to notice that the session was stopped,
// dropped or replaced, and then leave it alone.
bool session_of(const PlayState& state, PlayRoute route, const std::string& command_id, std::string_view word) {
  return state.session && state.session->route == route && state.session->command_id == command_id &&
         state.session->state == word;
}

// The session stays in place with its adopted processes, so it can still be stopped and blocks a
// new start until then.
void attention(PlaySession& session, std::string issue) {
  session.state = "attention";
  session.issue = std::move(issue);
}

// The program and arguments that bring `component` up.
std::optional<LaunchRequest> launch_of(const PlaySession& session, std::string_view component) {
  const ComponentFact* own = fact_of(session.facts, component);
  const ComponentFact* steam = fact_of(session.facts, "steam");
  if (component == "steam" || component == "pico_runtime") {
    if (!own || !own->executable) return std::nullopt;
    return LaunchRequest{*own->executable, {}};
  }
  // What follows is started through Steam's own executable, so without that path there is no
  // launch, even if the component's own path is known.
  if (!steam || !steam->executable) return std::nullopt;
  if (component == "steamvr") return LaunchRequest{*steam->executable, {"-applaunch", "250820"}};
  if (component == "vrchat") {
    if (session.route == PlayRoute::desktop_play) {
      return LaunchRequest{*steam->executable, {"-applaunch", "438100", "--no-vr"}};
    }
    return LaunchRequest{*steam->executable, {"-applaunch", "438100"}};
  }
  return std::nullopt;
}

// The route's facts and processes, or the first error word.
std::expected<std::pair<std::vector<ComponentFact>, std::vector<ProcessIdentity>>, std::string> observe_route(
    const PlayEnvironment& environment, PlayRoute route) {
  auto facts = environment.observe_software(route);
  if (!facts) return std::unexpected(facts.error());
  auto processes = environment.route_processes(route);
  if (!processes) return std::unexpected(processes.error());
  return std::pair{std::move(*facts), std::move(*processes)};
}

// One attempt of the start thread for `component`, under the lock: the
// component runs, or the thread pauses and tries again, or it ends (the
// session then says why).
enum class PlayAttempt { runs, wait, end };

// Looks for the component first and launches it only if it is not running and was not launched
// before. A successful launch still returns wait: only a later process listing proves that the
// program runs. Each path returning end has set the session to attention first, which is why the
// caller can simply return.
PlayAttempt start_attempt(PlayShared& shared, PlaySession& session, std::string_view component, bool attempted) {
  const auto processes = shared.environment->route_processes(session.route);
  if (!processes) {
    attention(session, "start_failed");
    return PlayAttempt::end;
  }
  // Adoption comes before the check below, so a program found running is already recorded as the
  // session's own when the thread moves on to the next component.
  adopt_new_processes(session, *processes);
  const ComponentFact* fact = fact_of(session.facts, component);
  if (fact && matches_some(*fact, *processes)) return PlayAttempt::runs;
  // At most one launch per component; later rounds only watch for the process.
  if (attempted) return PlayAttempt::wait;
  const auto facts = shared.environment->observe_software(session.route);
  if (!facts) {
    attention(session, "start_failed");
    return PlayAttempt::end;
  }
  // The program must still be where the session found it.
  const ComponentFact* current = fact_of(*facts, component);
  // Compares a fresh observation with the facts stored at the start. A program that vanished, is
  // no longer verified or now lies at another path is not launched.
  if (!fact || !fact->executable || !current || current->presence != "verified" || !current->executable ||
      !program_paths_match(*current->executable, *fact->executable)) {
    attention(session, "start_failed");
    return PlayAttempt::end;
  }
  // Only components in this set can have processes adopted, so the entry is made before the
  // launch.
  session.launched.insert(std::string(component));
  const auto request = launch_of(session, component);
  if (!request || shared.environment->launch_program(*request)) {
    attention(session, "start_failed");
    return PlayAttempt::end;
  }
  return PlayAttempt::wait;
}

}  // namespace

// The order is the start order: the start thread waits for each component to run before it
// launches the next, so Steam comes first and the game last.
const std::vector<std::string>& route_components(PlayRoute route) {
  static const std::vector<std::string> desktop = {"steam", "vrchat"};
  static const std::vector<std::string> pico = {"steam", "pico_runtime", "steamvr", "vrchat"};
  return route == PlayRoute::desktop_play ? desktop : pico;
}

// These names decide which processes the session logic sees at all; each component of the route
// needs its process name here or it would never count as running.
const std::vector<std::string>& route_process_names(PlayRoute route) {
  // The game and PICO Connect are Windows programs under either layout;
  // Steam's client and SteamVR's monitor are named as the host runs them.
  constexpr auto layout = orchestrator::HOST_LOCATION_LAYOUT;
  static const std::string steam(orchestrator::steam_process_name(layout));
  static const std::vector<std::string> desktop = {steam, "vrchat.exe"};
  static const std::vector<std::string> pico = {steam, "vrchat.exe", "pico connect.exe",
                                                std::string(orchestrator::steamvr_process_name(layout))};
  return route == PlayRoute::desktop_play ? desktop : pico;
}

std::shared_ptr<const PlayTiming> system_play_timing() {
  static const auto timing = std::make_shared<const SystemPlayTiming>();
  return timing;
}

// Nothing joins the thread, so `work` must own all it uses; the controller's workers capture the
// shared state by shared pointer. If the thread cannot be created, std::thread throws and the
// controller turns that into a session issue or outcome.
void start_detached_worker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

codec::Value serialize_play_snapshot(const PlaySnapshot& snapshot) { return codec::encode(snapshot); }

// Gives paths one form for comparison: "\\?\C:/Games/A.exe" loses its prefix, gets backslashes and
// lower case, and becomes "c:\games\a.exe". The text alone is changed; the disk is not consulted,
// so links and ".." stay as they are.
std::string normalised_program_path(std::string_view path) {
  while (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return support::to_lowercase(text);
}

bool program_paths_match(std::string_view a, std::string_view b) {
  return normalised_program_path(a) == normalised_program_path(b);
}

// Normally a process belongs to a fact when the paths match. Steam gets a second chance, because
// the installed program and the long-running client can be different files: the client then counts
// when it lies anywhere below the program's folder.
bool fact_runs_as(const ComponentFact& fact, std::string_view process_path) {
  if (!fact.executable) return false;
  if (program_paths_match(*fact.executable, process_path)) return true;
  constexpr auto layout = orchestrator::HOST_LOCATION_LAYOUT;
  const std::string launcher = "\\" + std::string(orchestrator::steam_program_name(layout));
  const std::string client = "\\" + std::string(orchestrator::steam_process_name(layout));
  // Where both names are the same, the path comparison above has already decided.
  if (fact.component != "steam" || launcher == client) return false;
  const std::string program = normalised_program_path(*fact.executable);
  if (!program.ends_with(launcher)) return false;
  // Adding 1 keeps the backslash that `launcher` begins with. With launcher "\abc.exe" (8) and
  // program "c:\s\abc.exe" (12), 12 - 8 + 1 = 5 leaves "c:\s\". The separator keeps a sibling such
  // as "c:\s2\" from matching.
  const std::string folder = program.substr(0, program.size() - launcher.size() + 1);  // with its separator
  const std::string process = normalised_program_path(process_path);
  // `client` starts with a backslash, so the whole file name has to match, not just its end.
  return process.size() > folder.size() && process.starts_with(folder) && process.ends_with(client);
}

// Makes commands idempotent. An id seen before is a repeat only with the same route and the same
// direction; reusing a start's id for a stop is invalid. Known ids are looked up before the limit,
// so repeats are still recognised when the map is full, while new ids are refused.
CommandCheck check_play_command(std::map<std::string, std::pair<PlayRoute, bool>>& commands,
                                const std::string& command_id, PlayRoute route, bool start) {
  if (const auto it = commands.find(command_id); it != commands.end()) {
    return it->second == std::pair{route, start} ? CommandCheck::repeat : CommandCheck::invalid;
  }
  if (!command_id_charset_ok(command_id) || commands.size() >= PLAY_COMMAND_LIMIT) return CommandCheck::invalid;
  commands.emplace(command_id, std::pair{route, start});
  return CommandCheck::fresh;
}

// Takes ownership of at most one process per component: one the session launched, that was not in
// the listing taken before the start. A program the user already had running is therefore never
// adopted, and so never closed by a stop. Calling it again with a later listing only fills the
// gaps.
void adopt_new_processes(PlaySession& session, const std::vector<ProcessIdentity>& processes) {
  for (const auto& fact : session.facts) {
    if (!session.launched.contains(fact.component) || session.adopted_components.contains(fact.component) ||
        !fact.executable) {
      continue;
    }
    const auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessIdentity& p) {
      return !process_list_contains(p, session.baseline) && fact_runs_as(fact, p.executable_path);
    });
    if (it == processes.end()) continue;
    session.adopted.push_back(*it);
    session.adopted_components.insert(fact.component);
  }
}

// Works through the components in order, looking at each until it runs, fails or times out. The
// lock is taken anew for every look and is free during the pause, so stop and status can get in
// between.
void play_session_start_thread(const std::shared_ptr<PlayShared>& shared, PlayRoute route,
                               const std::string& command_id, std::chrono::seconds limit) {
  for (const auto& component : route_components(route)) {
    // Each component gets the full limit: with 60 s and two components the thread may take up to
    // about 120 s.
    const auto deadline = shared->timing->now() + limit;
    bool attempted = false;
    for (;;) {
      {
        auto state = shared->state.lock();
        // A stop sets the state to "stopping", which ends this thread here at its next look
        // without touching the session.
        if (!state || !session_of(**state, route, command_id, "starting")) return;
        PlaySession& session = *(*state)->session;
        const PlayAttempt attempt = start_attempt(*shared, session, component, attempted);
        if (attempt == PlayAttempt::end) return;
        if (attempt == PlayAttempt::runs) break;
        // Tested after the attempt, so a component that is seen running in the last look still
        // counts.
        if (shared->timing->now() >= deadline) {
          attention(session, "start_timeout");
          return;
        }
      }
      shared->timing->sleep_for(kPause);
      attempted = true;
    }
  }
  auto state = shared->state.lock();
  if (state && session_of(**state, route, command_id, "starting")) {
    (*state)->session->state = "running";
    // Tells a status call that is observing right now that its listing may predate this moment.
    ++(*state)->running_turns;
  }
}

// Asks the adopted programs to close and waits until they are gone, with one deadline for all of
// them. `command_id` is the id of the start command, not of the stop. Whatever the result, the
// session is removed at the end; a problem survives only as the route's outcome.
void play_session_close_thread(const std::shared_ptr<PlayShared>& shared, PlayRoute route,
                               const std::string& command_id, std::chrono::seconds limit) {
  const auto deadline = shared->timing->now() + limit;
  // Processes already asked to close, so that each gets one request and not one every 200 ms.
  std::vector<ProcessIdentity> asked;
  bool some_request_failed = false;
  std::optional<std::string> outcome;
  for (;;) {
    // Listed without the lock, so a slow listing does not hold up status calls.
    const auto processes = shared->environment->route_processes(route);
    if (!processes) {
      outcome = "close_failed";
      break;
    }
    {
      auto state = shared->state.lock();
      if (!state || !session_of(**state, route, command_id, "stopping")) return;
      PlaySession& session = *(*state)->session;
      // Programs that started late are adopted now and closed too.
      adopt_new_processes(session, *processes);
      // Last adopted is asked first, so the game is asked before the Steam client it was started
      // through.
      for (auto it = session.adopted.rbegin(); it != session.adopted.rend(); ++it) {
        if (!process_list_contains(*it, *processes) || process_list_contains(*it, asked)) continue;
        if (shared->environment->close_windows(*it)) some_request_failed = true;
        asked.push_back(*it);
      }
      const bool adopted_running = std::any_of(session.adopted.begin(), session.adopted.end(),
                                               [&](const auto& p) { return process_list_contains(p, *processes); });
      // A launched component without a process may still be on its way up. Ending now would leave
      // it running with no owner, so the loop waits for it until the deadline.
      const bool never_adopted = std::any_of(session.launched.begin(), session.launched.end(),
                                             [&](const auto& c) { return !session.adopted_components.contains(c); });
      if (!adopted_running && !never_adopted) break;
      if (shared->timing->now() >= deadline) {
        // Programs still running give a failure or a timeout, depending on whether a request
        // failed; otherwise the only thing left is a launched program that never showed up.
        if (adopted_running) {
          outcome = some_request_failed ? "close_failed" : "close_timeout";
        } else {
          outcome = "close_pending";
        }
        break;
      }
    }
    shared->timing->sleep_for(kPause);
  }
  // The lock was given up when the loop was left, so the session has to be checked once more
  // before it is removed.
  auto state = shared->state.lock();
  if (!state || !session_of(**state, route, command_id, "stopping")) return;
  (*state)->session.reset();
  if (outcome) {
    (*state)->outcomes[route] = *outcome;
  } else {
    (*state)->outcomes.erase(route);
  }
}

PlaySessionController::PlaySessionController(std::shared_ptr<const PlayEnvironment> environment,
                                             support::ClockHandle clock, std::shared_ptr<const PlayTiming> timing,
                                             WorkerStarter workers)
    : shared_(std::make_shared<PlayShared>(std::move(environment), std::move(timing))),
      clock_(std::move(clock)),
      workers_(std::move(workers)) {}

// Observes first, without the lock, then decides under it. A fresh command with no session creates
// one; a repeat creates nothing and just gets the current status, so a client may resend it.
// Errors are returned only for a failed observation, an unavailable state or an invalid id; an
// uninstalled program shows up in the snapshot instead.
std::expected<PlaySnapshot, std::string> PlaySessionController::start(PlayRoute route,
                                                                      const std::string& command_id) {
  auto observed = observe_route(*shared_->environment, route);
  if (!observed) return std::unexpected(observed.error());
  auto& [facts, processes] = *observed;
  {
    auto state = shared_->state.lock();
    if (!state) return std::unexpected(std::string("unavailable"));
    PlayState& s = **state;
    const auto check = check_play_command(s.commands, command_id, route, true);
    if (check == CommandCheck::invalid) return std::unexpected(std::string("invalid_command"));
    if (check == CommandCheck::fresh && !s.session) {
      // Every component must be verified and have a path before anything is launched, so a route
      // with a missing program does not come up halfway.
      const bool ready = std::all_of(route_components(route).begin(), route_components(route).end(),
                                     [&](const std::string& c) {
                                       const ComponentFact* f = fact_of(facts, c);
                                       return f && f->presence == "verified" && f->executable;
                                     });
      if (!ready) {
        s.outcomes[route] = "not_installed";
      } else {
        s.outcomes.erase(route);
        // The processes observed above become the baseline: what was running before this point is
        // not the session's to close.
        s.session = PlaySession{command_id, std::move(processes), {}, std::move(facts), "starting", {}, {},
                                std::nullopt, route};
        try {
          workers_([shared = shared_, route, command_id] {
            play_session_start_thread(shared, route, command_id, START_LIMIT);
          });
        } catch (const std::exception&) {
          // With no worker to advance it, the session would stay in "starting" for good; attention
          // shows the failure and still lets it be stopped.
          attention(*s.session, "start_failed");
        }
      }
    } else if (s.session && s.session->route != route) {
      s.outcomes[route] = "other_route_active";
    }
  }
  // The block above has ended because status takes the state lock itself.
  return status(route);
}

// Works on a session in any state except "stopping", including attention and finished. Without a
// matching session the command is only recorded and the status returned.
std::expected<PlaySnapshot, std::string> PlaySessionController::stop(PlayRoute route, const std::string& command_id) {
  {
    auto state = shared_->state.lock();
    if (!state) return std::unexpected(std::string("unavailable"));
    PlayState& s = **state;
    const auto check = check_play_command(s.commands, command_id, route, false);
    if (check == CommandCheck::invalid) return std::unexpected(std::string("invalid_command"));
    if (check == CommandCheck::fresh && s.session && s.session->route == route && s.session->state != "stopping") {
      s.session->state = "stopping";
      s.session->issue.reset();
      // The close thread recognises the session by the id it was started with; the stop's own id
      // would match nothing.
      const std::string started_by = s.session->command_id;
      try {
        workers_([shared = shared_, route, started_by] {
          play_session_close_thread(shared, route, started_by, CLOSE_LIMIT);
        });
      } catch (const std::exception&) {
        // No worker will remove the session, so it is dropped here; otherwise it would block every
        // later start.
        s.session.reset();
        s.outcomes[route] = "close_failed";
      }
    }
  }
  return status(route);
}

// Reads the turn counter, observes without the lock, then locks again to update the session and
// build the snapshot from that observation. It is not a pure read: it can end a session.
std::expected<PlaySnapshot, std::string> PlaySessionController::status(PlayRoute route) {
  std::uint64_t turns_before_observing = 0;
  {
    auto state = shared_->state.lock();
    if (!state) return std::unexpected(std::string("unavailable"));
    turns_before_observing = (*state)->running_turns;
  }
  const auto observed = observe_route(*shared_->environment, route);
  if (!observed) return std::unexpected(observed.error());
  const auto* facts = &observed->first;
  const auto* processes = &observed->second;
  auto state = shared_->state.lock();
  if (!state) return std::unexpected(std::string("unavailable"));
  PlayState& s = **state;
  const auto still_running = [&](const ProcessIdentity& p) { return process_list_contains(p, *processes); };
  if (s.session && s.session->route == route) {
    PlaySession& session = *s.session;
    // The start thread may have seen the programs run after this listing was
    // taken: such a listing says nothing about whether they have ended.
    if (session.state == "running" && s.running_turns == turns_before_observing) {
      const bool all_verified =
          std::all_of(facts->begin(), facts->end(), [](const auto& f) { return f.presence == "verified"; });
      if (!all_verified) {
        attention(session, "not_installed");
      } else if (processes->empty() || std::any_of(session.facts.begin(), session.facts.end(), [&](const auto& f) {
                   // One component that no longer runs is enough to finish the session, even if
                   // the others go on.
                   return !matches_some(f, *processes);
                 })) {
        session.state = "finished";
        session.issue.reset();
      }
    }
    // A finished session stays while any program it adopted still runs, so that can still be
    // stopped. If none is left it goes in this same call, and the snapshot below already says
    // idle.
    if (session.state == "finished" && std::none_of(session.adopted.begin(), session.adopted.end(), still_running)) {
      s.session.reset();
      s.outcomes.erase(route);
    }
  }
  const bool has_session = s.session && s.session->route == route;
  PlaySnapshot snapshot;
  snapshot.route = route;
  for (const auto& fact : *facts) {
    SoftwareFact entry{fact.component, fact.presence, matches_some(fact, *processes), false};
    // `running` covers every matching process, `owned` only those this session adopted; a Steam
    // client opened earlier by the user is running but not owned.
    entry.owned = has_session &&
                  std::any_of(s.session->adopted.begin(), s.session->adopted.end(), [&](const ProcessIdentity& p) {
                    return still_running(p) && fact_runs_as(fact, p.executable_path);
                  });
    snapshot.software.push_back(std::move(entry));
  }
  if (has_session) {
    snapshot.state = s.session->state;
    snapshot.issue = s.session->issue;
  } else if (const auto outcome = s.outcomes.find(route); outcome == s.outcomes.end()) {
    snapshot.state = "idle";
  } else if (outcome->second == "not_installed") {
    // The stored outcome may be out of date: once all programs are verified, the route reads idle
    // without a new command.
    const bool all_verified = std::all_of(snapshot.software.begin(), snapshot.software.end(),
                                          [](const auto& f) { return f.presence == "verified"; });
    snapshot.state = all_verified ? "idle" : "attention";
    if (!all_verified) snapshot.issue = outcome->second;
  } else if (outcome->second == "other_route_active") {
    // There is no session of this route here, so any existing one belongs to the other route; when
    // that one is gone, the message lapses.
    snapshot.state = s.session ? "attention" : "idle";
    if (s.session) snapshot.issue = outcome->second;
  } else {
    // Problems from closing remain visible until a later start creates a session or a close ends
    // cleanly.
    snapshot.state = "attention";
    snapshot.issue = outcome->second;
  }
  // Also true while the session is already stopping; a further stop then changes nothing in it.
  snapshot.can_stop = has_session;
  snapshot.captured_at = clock_->now_text();
  return snapshot;
}

}  // namespace qor::pm
