/*
 * Drives the play-session controller on one thread, with a simulated computer, a simulated clock
 * and a queue in place of worker threads. Starting or stopping a session only queues its worker;
 * nothing is launched or closed until the test drains the queue. Callbacks in the fakes then
 * change the process list on a launch, on a pause or just after a listing, which gives exact
 * interleavings of requests and workers. Results are compared mostly as one-line renderings of the
 * snapshot, next to the recorded launches and close requests. The remaining tests cover path
 * matching and the snapshot's JSON form.
 */
#include "project-manager/play_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <utility>

namespace qor::pm::play_session_test {
namespace {

using namespace std::chrono_literals;

const std::string kSteam = "C:\\Steam\\steam.exe";
const std::string kGame = "D:\\Lib\\VRChat\\VRChat.exe";
const std::string kPico = "C:\\PICO\\PICO Connect.exe";
const std::string kVrMonitor = "C:\\Steam\\steamapps\\common\\SteamVR\\bin\\win64\\vrmonitor.exe";

// The middle value tells apart two processes that had the same id: proc(20, p) gives 520, so an
// identity with id 20 and another value there is a different program start.
ProcessIdentity proc(std::uint32_t pid, const std::string& path) { return {path, 500 + pid, pid}; }

// The computer as the controller sees it. Launches are recorded and may
// make processes appear; every call happens under the test's control.
struct FakePlay final : PlayEnvironment {
  std::map<std::string, std::string> presence{
      {"steam", "verified"}, {"vrchat", "verified"}, {"pico_runtime", "verified"}, {"steamvr", "verified"}};
  std::map<std::string, std::string> exe{
      {"steam", kSteam}, {"vrchat", kGame}, {"pico_runtime", kPico}, {"steamvr", kVrMonitor}};
  // The recording members are mutable because the environment interface is const throughout, yet
  // launches and closes must leave traces and listings must be changeable from callbacks.
  mutable std::vector<ProcessIdentity> processes;
  mutable std::vector<LaunchRequest> launches;
  mutable std::vector<std::uint32_t> closes;
  std::function<void(const LaunchRequest&)> on_launch;
  mutable std::function<void()> after_listing;  // runs once, after the listing was taken
  bool listing_fails = false;
  bool launch_fails = false;
  bool close_fails = false;

  // Reads the maps anew on each call, so a test that edits presence or exe after a start changes
  // what later observations see, while the facts the session took at its start stay as they were.
  // A component without an entry in both maps makes at() throw.
  std::expected<std::vector<ComponentFact>, std::string> observe_software(PlayRoute route) const override {
    std::vector<ComponentFact> facts;
    for (const auto& c : route_components(route)) facts.push_back({c, presence.at(c), exe.at(c)});
    return facts;
  }
  std::expected<std::vector<ProcessIdentity>, std::string> route_processes(PlayRoute) const override {
    if (listing_fails) return std::unexpected(std::string("unavailable"));
    // The copy is taken before the callback runs, so the caller gets the list as it was even when
    // the callback changes the processes.
    auto listed = processes;
    // The callback is cleared before it is called. It may run workers that list processes
    // themselves, and those nested listings must not trigger it again.
    if (after_listing) std::exchange(after_listing, nullptr)();
    return listed;
  }
  std::optional<std::string> launch_program(const LaunchRequest& r) const override {
    // A failed launch returns before it is recorded, so launches holds successes only.
    if (launch_fails) return std::string("start_failed");
    // Recorded before the callback runs, so on_launch sees a size of 1 during the first launch;
    // tests derive process ids from that.
    launches.push_back(r);
    if (on_launch) on_launch(r);
    return std::nullopt;
  }
  std::optional<std::string> close_windows(const ProcessIdentity& p) const override {
    // Unlike a launch, a close is recorded even when it then fails, so closes shows what was asked
    // and not what succeeded.
    closes.push_back(p.process_id);
    if (close_fails) return std::string("close_failed");
    return std::nullopt;
  }
};

// Time stands still until a worker pauses; each pause moves it on and may
// let the test change the computer.
struct FakeTiming final : PlayTiming {
  mutable std::chrono::steady_clock::time_point t{};
  mutable int pauses = 0;
  std::function<void(int)> on_pause;
  std::chrono::steady_clock::time_point now() const override { return t; }
  // Pausing is the one thing that moves the time, so a wait of a minute costs no real time and a
  // time limit is reached after a fixed number of pauses. The count goes up before the callback,
  // which therefore sees 1 for the first pause, and it runs on across the start and close workers
  // of one rig.
  void sleep_for(std::chrono::milliseconds d) const override {
    t += d;
    ++pauses;
    if (on_pause) on_pause(pauses);
  }
};

// A controller over the fakes whose workers are queued and run by the test.
struct PlayRig {
  // Runs the workers the controller queued, in order, to their end.
  void run_workers() {
    while (!workers.empty()) {
      // The worker is taken off the queue before it runs, because it may cause another to be
      // queued, as when a pause callback calls stop. The loop then picks that one up after the
      // current worker ends.
      auto w = std::move(workers.front());
      workers.pop_front();
      w();
    }
  }
  // An error is reported as a test failure and replaced by an empty snapshot, so the test goes on
  // to its next check and does not read a missing value.
  PlaySnapshot ok(std::expected<PlaySnapshot, std::string> s) {
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s.value_or(PlaySnapshot{});
  }
  // Renders a snapshot as one line, for example "running can_stop issue=null
  // steam:verified+running vrchat:verified+running+owned". Flags that are false leave no text, so
  // comparing the whole line also proves that nothing is marked running or owned unexpectedly.
  static std::string view(const PlaySnapshot& s) {
    std::string out = s.state + (s.can_stop ? " can_stop" : "") + " issue=" + s.issue.value_or("null");
    for (const auto& f : s.software) {
      out += " " + f.component + ":" + f.presence + (f.running ? "+running" : "") + (f.owned ? "+owned" : "");
    }
    return out;
  }
  std::string status(PlayRoute route = PlayRoute::desktop_play) { return view(ok(controller.status(route))); }
  std::string start(const std::string& id, PlayRoute route = PlayRoute::desktop_play) {
    return view(ok(controller.start(route, id)));
  }
  std::string stop(const std::string& id, PlayRoute route = PlayRoute::desktop_play) {
    return view(ok(controller.stop(route, id)));
  }

  // Declaration order matters: the controller's initialiser uses env and timing, so both must come
  // before it. The worker starter captures this, so a rig must stay where it was built; a copy's
  // controller would still queue into the first rig.
  std::shared_ptr<FakePlay> env = std::make_shared<FakePlay>();
  std::shared_ptr<FakeTiming> timing = std::make_shared<FakeTiming>();
  std::deque<std::function<void()>> workers;
  PlaySessionController controller{env, std::make_shared<support::ManualClock>(), timing,
                                    [this](std::function<void()> w) { workers.push_back(std::move(w)); }};
};

class PlaySessions : public ::testing::Test, public PlayRig {};

TEST_F(PlaySessions, DesktopWithSteamRunningLaunchesOnlyTheGameThroughSteam) {
  env->processes = {proc(10, kSteam)};
  // The game appears with other separators and letter case than kGame, so it is recognised only if
  // paths are normalised before they are compared.
  env->on_launch = [&](const LaunchRequest&) { env->processes.push_back(proc(20, "d:/lib/vrchat/VRCHAT.EXE")); };
  EXPECT_EQ(start("s1"), "starting can_stop issue=null steam:verified+running vrchat:verified");
  run_workers();
  ASSERT_EQ(env->launches.size(), 1u);
  EXPECT_EQ(env->launches[0], (LaunchRequest{kSteam, {"-applaunch", "438100", "--no-vr"}}));
  // Steam was running already: not launched, not adopted, not closed.
  EXPECT_EQ(status(), "running can_stop issue=null steam:verified+running vrchat:verified+running+owned");
  // The adopted entry keeps the path as the process list spelled it. The lock is a temporary that
  // is released at the end of this statement, before the next call to the controller needs it.
  EXPECT_EQ(controller.shared()->state.lock().value()->session->adopted, std::vector{proc(20, "d:/lib/vrchat/VRCHAT.EXE")});
  env->on_launch = nullptr;
  timing->on_pause = [&](int) { env->processes = {proc(10, kSteam)}; };  // the game closes when asked
  stop("p1");
  run_workers();
  EXPECT_EQ(env->closes, std::vector<std::uint32_t>{20});
  EXPECT_EQ(status(), "idle issue=null steam:verified+running vrchat:verified");
}

TEST_F(PlaySessions, AListingTakenBeforeTheGameWasSeenLeavesTheSessionRunning) {
  env->processes = {proc(10, kSteam)};
  env->on_launch = [&](const LaunchRequest&) { env->processes.push_back(proc(20, kGame)); };
  EXPECT_EQ(start("s1").substr(0, 8), "starting");
  // The status call lists the processes; only then does the start worker
  // launch the game, see it run and turn the session running.
  env->after_listing = [&] { run_workers(); };
  // This call judges a list that holds only Steam, although the session has turned running by the
  // time the list is returned. Taken at face value, the missing game would look like a game that
  // has exited and the session would become finished. The second call, with a fresh list, shows
  // that it did not.
  status();
  EXPECT_EQ(status(), "running can_stop issue=null steam:verified+running vrchat:verified+running+owned");
}

TEST_F(PlaySessions, PicoStartsEachComponentInOrderAndWaitsForIt) {
  env->on_launch = [&](const LaunchRequest& r) {
    // The launch is already recorded here, so the four launches get ids 31 to 34: Steam, PICO
    // Connect, SteamVR and the game.
    const std::uint32_t pid = 30 + static_cast<std::uint32_t>(env->launches.size());
    // A launch without arguments brings up the program itself; one with arguments goes through
    // Steam, and the identifier after "-applaunch" decides which program appears.
    if (r.arguments.empty()) env->processes.push_back(proc(pid, r.program));
    else if (r.arguments[1] == "250820") env->processes.push_back(proc(pid, kVrMonitor));
    else env->processes.push_back(proc(pid, kGame));
  };
  start("s1", PlayRoute::pico_pcvr);
  run_workers();
  const std::vector<LaunchRequest> expected = {
      {kSteam, {}}, {kPico, {}}, {kSteam, {"-applaunch", "250820"}}, {kSteam, {"-applaunch", "438100"}}};
  EXPECT_EQ(env->launches, expected);
  EXPECT_EQ(status(PlayRoute::pico_pcvr),
            "running can_stop issue=null steam:verified+running+owned pico_runtime:verified+running+owned "
            "steamvr:verified+running+owned vrchat:verified+running+owned");
  // Closing goes from the most recently adopted to the first.
  timing->on_pause = [&](int) { env->processes.clear(); };
  stop("p1", PlayRoute::pico_pcvr);
  run_workers();
  // Adoption followed the start order 31, 32, 33, 34, so the requests to close come in reverse,
  // the game first and Steam last.
  EXPECT_EQ(env->closes, (std::vector<std::uint32_t>{34, 33, 32, 31}));
}

TEST_F(PlaySessions, SteamStartedThroughItsLauncherRunsAsItsClient) {
  // Steam as this host installs it: the launcher script brings the client
  // up from a folder below the installation under another name.
  const std::string launcher = "/home/u/.local/share/Steam/steam.sh";
  const std::string client = "/home/u/.local/share/Steam/ubuntu12_32/steam";
  // Must be set before the start, since the session keeps the facts observed then. The launcher is
  // what gets launched, also for the game, but the process that appears and is adopted is the
  // client.
  env->exe["steam"] = launcher;
  env->on_launch = [&](const LaunchRequest& r) {
    const std::uint32_t pid = 40 + static_cast<std::uint32_t>(env->launches.size());
    env->processes.push_back(proc(pid, r.arguments.empty() ? client : kGame));
  };
  EXPECT_EQ(start("s1"), "starting can_stop issue=null steam:verified vrchat:verified");
  run_workers();
  EXPECT_EQ(env->launches,
            (std::vector<LaunchRequest>{{launcher, {}}, {launcher, {"-applaunch", "438100", "--no-vr"}}}));
  EXPECT_EQ(status(), "running can_stop issue=null steam:verified+running+owned vrchat:verified+running+owned");
  timing->on_pause = [&](int) { env->processes.clear(); };
  stop("p1");
  run_workers();
  EXPECT_EQ(env->closes, (std::vector<std::uint32_t>{42, 41}));
}

TEST(ProgramPaths, SteamsClientBelowItsLauncher) {
  const ComponentFact steam{"steam", "verified", "/s/Steam/steam.sh"};
  // The exception for Steam needs three things at once: the component is "steam", its program is
  // the launcher script, and the process is named as the client and lies below the script's
  // folder. The false rows each break one of these or leave out the executable. "/s/SteamOther"
  // begins with the text "/s/Steam", so a comparison without the closing separator would wrongly
  // accept it.
  const struct {
    ComponentFact fact;
    std::string process;
    bool runs;
  } cases[] = {
      {steam, "/s/Steam/ubuntu12_32/steam", true},
      {steam, "/s/Steam/steam", true},
      {steam, "/s/Steam/steam.sh", true},             // the program itself
      {steam, "/s/Steam/ubuntu12_32/steamwebhelper", false},
      {steam, "/s/SteamOther/ubuntu12_32/steam", false},  // beside the folder, not below it
      {steam, "/elsewhere/steam", false},
      {{"vrchat", "verified", "/s/Steam/steam.sh"}, "/s/Steam/ubuntu12_32/steam", false},
      {{"steam", "verified", "/s/Steam/steam.exe"}, "/s/Steam/ubuntu12_32/steam", false},
      {{"steam", "verified", std::nullopt}, "/s/Steam/ubuntu12_32/steam", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fact_runs_as(c.fact, c.process), c.runs) << c.process;
}

TEST(PlaySessionWorkers, StartEndings) {
  struct Case {
    const char* name;
    std::function<void(PlayRig&)> before_start;
    std::function<void(PlayRig&)> before_worker;
    std::string after;
  };
  // The first callback shapes the computer that the start request sees; the second changes it
  // after the request was accepted but before the worker runs. In the last row the session holds
  // the old game path while a new observation gives another, and the start ends as failed, not
  // with a launch. An empty expectation means that only the issue is compared.
  const Case cases[] = {
      {"never shows up", [](PlayRig&) {}, [](PlayRig&) {},
       "attention can_stop issue=start_timeout steam:verified vrchat:verified"},
      {"launch fails", [](PlayRig& t) { t.env->launch_fails = true; }, [](PlayRig&) {},
       "attention can_stop issue=start_failed steam:verified vrchat:verified"},
      {"listing fails", [](PlayRig&) {}, [](PlayRig& t) { t.env->listing_fails = true; }, ""},
      {"game moved after the start was accepted", [](PlayRig& t) { t.env->processes = {proc(10, kSteam)}; },
       [](PlayRig& t) { t.env->exe["vrchat"] = "E:\\Other\\VRChat.exe"; },
       "attention can_stop issue=start_failed steam:verified+running vrchat:verified"},
  };
  for (const auto& c : cases) {
    PlayRig t;
    c.before_start(t);
    t.start("s1");
    c.before_worker(t);
    t.run_workers();
    // Listing has to work again before the status call, which would otherwise answer "unavailable"
    // and hide how the worker ended.
    t.env->listing_fails = false;
    const auto s = t.ok(t.controller.status(PlayRoute::desktop_play));
    if (c.after.empty()) {
      EXPECT_EQ(s.issue, "start_failed") << c.name;
    } else {
      EXPECT_EQ(PlayRig::view(s), c.after) << c.name;
    }
  }
  // The time limit is per component: Steam's launch is waited for 60 s.
  PlayRig t;
  t.start("s1");
  t.run_workers();
  EXPECT_EQ(t.timing->pauses, 300);  // 60 s of 200 ms pauses
  // Steam never appeared, so the worker gave up there and the game's launch was not attempted.
  EXPECT_EQ(t.env->launches.size(), 1u);
}

TEST(PlaySessionWorkers, CloseOutcomes) {
  struct Case {
    const char* name;
    bool game_appears;  // during the close
    bool game_stays;
    bool close_fails;
    std::string after_stop;
    std::vector<std::uint32_t> closes;
  };
  // In each row the stop arrives after the game was launched but before it was seen, so the close
  // worker must first wait for it to appear. If it never does, the outcome is pending and nothing
  // is asked to close. If it appears, it is asked once, even when it stays until the limit or the
  // request fails.
  const Case cases[] = {
      {"launched game never appears", false, false, false, "attention issue=close_pending", {}},
      {"appears late, then closes", true, false, false, "idle issue=null", {40}},
      {"appears late and stays", true, true, false, "attention issue=close_timeout", {40}},
      {"no window to close", true, true, true, "attention issue=close_failed", {40}},
  };
  for (const auto& c : cases) {
    PlayRig t;
    t.env->processes = {proc(10, kSteam)};
    t.env->close_fails = c.close_fails;
    t.start("s1");
    // The first pause of the start thread (after the game's launch through
    // Steam) is when the stop comes in; the close thread's pauses follow.
    t.timing->on_pause = [&](int n) {
      if (n == 1) {
        // The stop runs inside the start worker's own pause, on the same thread, so it can
        // complete only if the worker does not hold the state lock while it pauses.
        EXPECT_EQ(t.stop("p1"), "stopping can_stop issue=null steam:verified+running vrchat:verified");
      }
      // Pause 1 belongs to the start worker, so pauses 5 and 10 fall within the close worker's
      // wait: the game shows up at the former and, unless it stays, is gone at the latter.
      if (c.game_appears && n == 5) t.env->processes.push_back(proc(40, kGame));
      if (!c.game_stays && n == 10) t.env->processes = {proc(10, kSteam)};
    };
    t.run_workers();
    const auto s = t.ok(t.controller.status(PlayRoute::desktop_play));
    EXPECT_EQ(s.state + " issue=" + s.issue.value_or("null"), c.after_stop) << c.name;
    EXPECT_EQ(t.env->closes, c.closes) << c.name;
    EXPECT_FALSE(s.can_stop) << c.name;
    EXPECT_EQ(t.env->launches.size(), 1u) << c.name;
  }
}

TEST_F(PlaySessions, StopDuringStartEndsTheStartThread) {
  start("s1");
  stop("p1");
  run_workers();  // the start thread finds its session stopping and ends; the close thread ends it
  EXPECT_TRUE(env->launches.empty());
  // Nothing was launched before the stop, so there is no late program to wait for and the route
  // ends idle, not with "close_pending".
  EXPECT_EQ(status(), "idle issue=null steam:verified vrchat:verified");
}

TEST_F(PlaySessions, BaselineGameIsNeverAdoptedNorClosed) {
  env->processes = {proc(10, kSteam), proc(11, kGame)};
  start("s1");
  run_workers();
  EXPECT_TRUE(env->launches.empty());  // both already run
  // Running without "+owned": programs that were there at the start satisfy the route, but the
  // session has no claim to them and the stop leaves them open.
  EXPECT_EQ(status(), "running can_stop issue=null steam:verified+running vrchat:verified+running");
  stop("p1");
  run_workers();
  EXPECT_TRUE(env->closes.empty());
  EXPECT_EQ(status(), "idle issue=null steam:verified+running vrchat:verified+running");
}

TEST_F(PlaySessions, ReusedProcessIdIsNotOurs) {
  env->processes = {proc(10, kSteam)};
  env->on_launch = [&](const LaunchRequest&) { env->processes.push_back(proc(20, kGame)); };
  start("s1");
  run_workers();
  // The game ended and its id went to another program start.
  env->processes = {proc(10, kSteam), ProcessIdentity{kGame, 999, 20}};
  // The game's path is still running, so the session is not finished, but the process differs from
  // the adopted one in its middle value (999 against 520) and so is no longer owned or closed.
  EXPECT_EQ(status(), "running can_stop issue=null steam:verified+running vrchat:verified+running");
  stop("p1");
  timing->on_pause = [&](int) { env->processes = {proc(10, kSteam)}; };
  run_workers();
  EXPECT_TRUE(env->closes.empty());
}

TEST_F(PlaySessions, FinishedWhenTheGameExitsAndGoneWhenSteamFollows) {
  env->on_launch = [&](const LaunchRequest& r) {
    env->processes.push_back(proc(r.arguments.empty() ? 10 : 20, r.arguments.empty() ? kSteam : kGame));
  };
  start("s1");
  run_workers();
  env->processes = {proc(10, kSteam)};
  // Steam was launched by this session and still runs, so there is something left to stop and the
  // session is kept. Once the last owned process is gone the session ends and the route is idle.
  EXPECT_EQ(status(), "finished can_stop issue=null steam:verified+running+owned vrchat:verified");
  env->processes.clear();
  EXPECT_EQ(status(), "idle issue=null steam:verified vrchat:verified");
}

TEST_F(PlaySessions, RoutesAndOutcomes) {
  env->presence["steamvr"] = "unusable";
  EXPECT_EQ(start("a", PlayRoute::pico_pcvr),
            "attention issue=not_installed steam:verified pico_runtime:verified steamvr:unusable vrchat:verified");
  // A refused start makes no session and queues no worker. Its result is shown only while its
  // cause lasts: after the component is verified again, the route is idle.
  EXPECT_TRUE(workers.empty());
  env->presence["steamvr"] = "verified";
  EXPECT_EQ(status(PlayRoute::pico_pcvr),
            "idle issue=null steam:verified pico_runtime:verified steamvr:verified vrchat:verified");
  start("b", PlayRoute::pico_pcvr);
  EXPECT_EQ(start("c"), "attention issue=other_route_active steam:verified vrchat:verified");
  // The pico session is left alone; once it is gone the desktop is idle.
  EXPECT_EQ(status(PlayRoute::pico_pcvr).substr(0, 8), "starting");
  // Drops the session behind the back of its queued worker. When the queue is drained below, that
  // worker runs first, finds that the current session is not its own and ends without touching it.
  controller.shared()->state.lock().value()->session.reset();
  EXPECT_EQ(status(), "idle issue=null steam:verified vrchat:verified");
  // Running, then a component no longer verified.
  start("d");
  // These processes are outside the baseline, which was empty when "d" started, yet the session
  // did not launch them. They count as running but are not adopted, so no "+owned" appears below.
  env->processes = {proc(10, kSteam), proc(11, kGame)};
  run_workers();
  env->presence["vrchat"] = "missing";
  EXPECT_EQ(status(), "attention can_stop issue=not_installed steam:verified+running vrchat:missing+running");
}

TEST_F(PlaySessions, CommandIdentifiers) {
  start("s1");
  // Counts queued workers; an unchanged count proves that the repeated start did not begin a
  // second one.
  const auto launches_before = workers.size();
  EXPECT_EQ(start("s1").substr(0, 8), "starting");  // a repeat changes nothing
  EXPECT_EQ(workers.size(), launches_before);
  // An identifier is bound to its route and kind: "s1" was a start on the desktop route, so
  // neither a stop nor a start on the other route may use it.
  EXPECT_EQ(controller.stop(PlayRoute::desktop_play, "s1").error(), "invalid_command");
  EXPECT_EQ(controller.start(PlayRoute::pico_pcvr, "s1").error(), "invalid_command");
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(controller.start(PlayRoute::desktop_play, bad).error(), "invalid_command") << bad;
  }
  // The whole snapshots can be compared, capture time included, because the manual clock does not
  // move between the two calls.
  EXPECT_EQ(controller.stop(PlayRoute::pico_pcvr, "p-none"),
            controller.status(PlayRoute::pico_pcvr));  // stored, nothing to stop
  EXPECT_EQ(controller.start(PlayRoute::pico_pcvr, "p-none").error(), "invalid_command");
  {
    // The lock lives in its own block, since the calls below take it again. Two identifiers are
    // stored by now, the refused ones having left no entry, so the loop adds k2 to k4095 and fills
    // the map to exactly 4,096.
    auto state = controller.shared()->state.lock();
    for (std::size_t i = (*state)->commands.size(); i < PLAY_COMMAND_LIMIT; ++i) {
      (*state)->commands.emplace("k" + std::to_string(i), std::pair{PlayRoute::desktop_play, false});
    }
  }
  EXPECT_EQ(controller.stop(PlayRoute::desktop_play, "new-one").error(), "invalid_command");
  // A full map still recognises a stored identifier, so a repeat is answered while new ones are
  // refused.
  EXPECT_TRUE(controller.start(PlayRoute::desktop_play, "s1"));
  EXPECT_TRUE(controller.stop(PlayRoute::desktop_play, std::string(128, 'Z')).error() == "invalid_command");
}

TEST_F(PlaySessions, UnavailableWhenListingFailsOrStatePoisoned) {
  env->listing_fails = true;
  EXPECT_EQ(controller.start(PlayRoute::desktop_play, "s1").error(), "unavailable");
  EXPECT_EQ(controller.status(PlayRoute::desktop_play).error(), "unavailable");
  env->listing_fails = false;
  EXPECT_EQ(start("s1").substr(0, 8), "starting");  // the failed start stored nothing
  try {
    // The guard is still alive when the exception leaves the block, and that is what poisons the
    // state. Catching the exception afterwards does not undo it.
    auto state = controller.shared()->state.lock();
    throw std::runtime_error("broken");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(controller.status(PlayRoute::desktop_play).error(), "unavailable");
  EXPECT_EQ(controller.stop(PlayRoute::desktop_play, "p").error(), "unavailable");
  run_workers();  // the start thread ends without a change
  EXPECT_TRUE(env->launches.empty());
}

TEST(PlaySnapshotRecord, KeysInOrderWithNullIssue) {
  PlaySnapshot s;
  s.captured_at = "2026-01-02T03:04:05.006Z";
  s.route = PlayRoute::pico_pcvr;
  s.state = "idle";
  EXPECT_EQ(codec::encode_text(serialize_play_snapshot(s)),
            R"({"schemaVersion":"qor.play-session/v0.2","capturedAt":"2026-01-02T03:04:05.006Z",)"
            R"("route":"pico_pcvr","state":"idle","canStop":false,"issue":null,"software":[]})");
  // With one entry the nested record's key order is checked too, and the issue changes from null
  // to a string in the same position.
  s.software = {{"steam", "verified", true, false}};
  s.issue = "close_failed";
  EXPECT_EQ(codec::encode_text(serialize_play_snapshot(s)),
            R"({"schemaVersion":"qor.play-session/v0.2","capturedAt":"2026-01-02T03:04:05.006Z",)"
            R"("route":"pico_pcvr","state":"idle","canStop":false,"issue":"close_failed",)"
            R"("software":[{"component":"steam","presence":"verified","running":true,"owned":false}]})");
}

TEST(ProgramPaths, CaseSeparatorsAndVerbatimPrefix) {
  EXPECT_TRUE(program_paths_match("C:/Steam/steam.exe", "c:\\steam\\STEAM.EXE"));
  // The first path carries the verbatim prefix twice, so removing it a single time would leave a
  // mismatch.
  EXPECT_TRUE(program_paths_match("\\\\?\\\\\\?\\C:\\A.exe", "c:/a.exe"));
  // The bytes are the UTF-8 forms of É and é, which lower-casing limited to ASCII would leave
  // different.
  EXPECT_TRUE(program_paths_match("/g/\xc3\x89.exe", "/g/\xc3\xa9.exe"));  // full lower-casing
  // A trailing space is part of the name; paths are not trimmed before they are compared.
  EXPECT_FALSE(program_paths_match("C:/Steam/steam.exe", "C:/Steam/steam.exe "));
}

}  // namespace
}  // namespace qor::pm::play_session_test
