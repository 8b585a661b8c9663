// The guided scenario, the external tools, the play sessions, the game
// window and the manager applications through the real programs, on a
// fixture home whose Steam, game and tool are copies of the desktop
// stand-in (tests/tools/qor-desktop-standin), which logs every start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "tests/support/child_lifeline.h"
#include "library_lines.h"
#include "wire_lines.h"

namespace qor::e2e::provider_play_tools_test {
namespace {

namespace fs = std::filesystem;
using library_lines::masked;

// Request ids are "r-" + the frame id; every correlation id is "c-1".
const wire_lines::Frames wire{.request_prefix = "r-", .correlation = "c-1"};

// The guided steps as the procedure lists them.
struct Step {
  // The four texts go into the JSON as they stand, with no escaping, so a quote or backslash in
  // one of them would break the expected document.
  std::string id, title, explanation, expected;
  bool automatic;
  std::string json() const {
    // The member order is part of the expectation, because whole answers are compared as text. The
    // flag is written as a bare true or false, the texts in quotes.
    return R"({"id":")" + id + R"(","title":")" + title + R"(","explanation":")" + explanation +
           R"(","expectedResult":")" + expected + R"(","automatic":)" + (automatic ? "true" : "false") + "}";
  }
};
// Every list in sop_cases opens with this step and kInstall and ends with kRecovery, so a wording
// change in one of these three alters the expected answer of all six cases.
const Step kCheck{"check", "Check the required software",
                  "Look for reusable installations. This check does not install anything.",
                  "A list of installed, missing or uncertain software.", true};
const Step kInstall{"install", "Prepare missing software",
                    "Review a separate installation plan; existing usable software is retained.",
                    "Required applications are detected after installation or official handoff.", true};
const Step kSteamAccount{"steam-account", "Sign in to Steam",
                         "Use your own account in Steam. QOR does not receive the password.",
                         "Steam can install or launch VRChat.", false};
const Step kLaunchDesktop{"launch", "Open VRChat on your computer",
                          "Use PC screen play. No headset or SteamVR is required.", "The actual VRChat window opens.",
                          true};
const Step kVrchatAccount{"vrchat-account", "Finish VRChat sign-in",
                          "Register or sign in in the official flow. A full VRChat account can also be linked later.",
                          "You can enter a room and follow the in-game assistant.", false};
// The one step whose explanation depends on the connection. The caller passes that sentence and
// the other members stay fixed, so the three PICO cases can differ here and nowhere else in their
// steps.
Step headset(const std::string& explanation) {
  return {"headset", "Prepare the headset", explanation, "PICO Connect can see the actual headset.", false};
}
const Step kStream{"stream", "Start PICO streaming", "Confirm the connection in PICO Connect, then start SteamVR.",
                   "The headset displays the PC VR environment.", false};
const Step kOpenxr{"openxr", "Use SteamVR as the OpenXR runtime",
                   "If the selected game needs OpenXR, follow the SteamVR runtime guide.",
                   "The intended runtime is selected in SteamVR.", false};
// Shares the id "launch" with kLaunchDesktop. No list holds both, so ids stay unique within one
// scenario, but an id alone does not tell which of the two texts is meant.
const Step kLaunchVr{"launch", "Launch VRChat in VR",
                     "Sign in through Steam/VRChat and start the selected VR play route.",
                     "The actual game renders in the headset.", true};
// Adjacent literals are joined with nothing between them, so the space before each closing quote
// is needed to keep the words apart in the expected text.
const Step kUnityLicense{"unity-license", "Activate Unity before editing",
                         "Installation and file detection need no Editor launch. Running the Editor requires an active "
                         "license. Sign in to Unity Hub and activate an eligible Personal or assigned paid license.",
                         "The Editor can start with its actual licensed identity.", false};
const Step kMaterials{"materials", "Select your materials",
                      "Enable WYK and select locally available inputs; the basic path prepares a separate managed "
                      "project.",
                      "Actual Avatar and material candidates are observed in Unity.", true};
const Step kAssembly{"assembly", "Review and assemble",
                     "Resolve ambiguity, configure switches and confirm the concrete plan.",
                     "A retained result reports real target checks and any warnings.", true};
const Step kSdk{"sdk", "Review the result in the official SDK",
                "Check appearance and switches, then perform SDK build/upload checks. Upload remains your action.",
                "Actual SDK results, rather than installation readiness alone.", false};
const Step kRecovery{"recovery", "Continue after an interruption",
                     "Read the current state again. Recheck installation or reinspect retained WYK work before "
                     "confirming a new plan.",
                     "Continue from observed facts without blindly repeating completed work.", false};

struct SopCase {
  std::string scenario;  // the params' scenario object
  // Two of these are ready JSON and two are bare words. connection is null or a quoted name such
  // as "usb", and requirements is a whole array; purpose and licence get their quotes in
  // sop_document.
  std::string purpose, connection, requirements, licence;
  std::vector<Step> steps;
};

// The desktop case has to stay first, since the WYK test takes element 0 as its sample. Elsewhere
// the order only decides the number in a frame id.
std::vector<SopCase> sop_cases() {
  // The answer is compared as text, so the names must stand in the order the program writes them,
  // here alphabetical, and without spaces after the commas.
  const std::string pico = R"(["pico_runtime","steam","steamvr","vrchat"])";
  const std::vector<Step> avatar = {kCheck, kInstall, kUnityLicense, kMaterials, kAssembly, kSdk, kRecovery};
  auto pico_steps = [](const std::string& text) {
    return std::vector<Step>{kCheck, kInstall, headset(text), kStream, kOpenxr, kLaunchVr, kRecovery};
  };
  return {
      {R"({"scenario":"desktop_play"})", "desktop_play", "null", R"(["steam","vrchat"])", "none",
       {kCheck, kInstall, kSteamAccount, kLaunchDesktop, kVrchatAccount, kRecovery}},
      {R"({"scenario":"pico_pcvr"})", "pico_pcvr", "null", pico, "none",
       pico_steps("Choose USB or Wi-Fi, then follow its headset connection steps.")},
      {R"({"scenario":"pico_pcvr","connection":"usb"})", "pico_pcvr", R"("usb")", pico, "none",
       pico_steps("Connect a suitable USB data cable and allow the headset connection.")},
      {R"({"scenario":"pico_pcvr","connection":"wifi"})", "pico_pcvr", R"("wifi")", pico, "none",
       pico_steps("Connect the PC by Ethernet if possible and put the headset on the same local network.")},
      {R"({"scenario":"pc_avatar"})", "pc_avatar", "null", R"(["unity_editor"])", "editor_execution", avatar},
      {R"({"scenario":"quest_avatar"})", "quest_avatar", "null", R"(["android_modules","unity_editor"])",
       "editor_execution", avatar},
  };
}

// Builds the complete expected answer for one case. Apart from the steps, everything that varies
// comes from the case: with connection "usb" the text reads "connection":"usb", and without a
// choice it reads "connection":null.
std::string sop_document(const SopCase& c) {
  std::string steps;
  // The comma goes before each step except the first, which is recognised by the text still being
  // empty.
  for (const auto& s : c.steps) steps += (steps.empty() ? "" : ",") + s.json();
  return R"({"schemaVersion":"qor.scenario-environment/v0.1","scenario":")" + c.purpose + R"(","connection":)" +
         c.connection + R"(,"requirements":)" + c.requirements + R"(,"steps":[)" + steps +
         R"(],"performed":"sop_only","nextAction":"check_environment","licenseRequiredFor":")" + c.licence + "\"}";
}

// Returns a fragment, not an object: it starts with a comma because it is appended to the members
// the request already has. The scenario is inserted as raw JSON, which lets the refusal cases pass
// malformed scenario objects through the same helper.
std::string sop_members(const std::string& scenario) {
  return R"(,"kind":"query","params":{"schemaVersion":"0.1","scenario":)" + scenario + "}";
}

// A refusal: the request's members after "method" and the answer.
struct Refusal {
  // members uses the same leading-comma form as sop_members. code, category and key are the three
  // parts of the failure expected in return.
  std::string method, members, code, category, key;
};

// These keys are coarser than the codes. kPlay, for example, is also the key for refusals about
// the manager applications, so only the code tells those two apart.
const std::string kTool = "errors.externalTool.unavailable";
const std::string kScenario = "errors.scenario.failed";
const std::string kPlay = "errors.playSession.unavailable";

// The refusals every program gives, whether or not it has the services.
std::vector<Refusal> refusals_before_services() {
  // All the cases here are malformed requests, and both programs must give the same answers. A
  // program without a service therefore has to check the parameters before it reports the service
  // as unavailable; otherwise the WYK test would see "unavailable" for them.
  const std::string v = "validation";
  // The cases cover a wrong kind, an extra or missing member, an unknown value, and a command id
  // that is missing, empty, 129 characters long or contains a slash. The version must be the
  // string "0.1", not the number 0.1. The two environment checks differ in code: an empty list of
  // purposes is an invalid intent, while an intent without editorRoot is reported as invalid
  // parameters of the scenario.
  return {
      // External tools.
      {"tools.observeConnection", R"(,"kind":"query","params":{"toolId":"vrcft","action":"start"})",
       "qor.external_tool.invalid_params", v, kTool},
      {"tools.observeConnection", R"(,"kind":"query","params":{"toolId":"VRCFT"})", "qor.external_tool.invalid_params",
       v, kTool},
      {"tools.observeConnection", R"(,"kind":"command","params":{"toolId":"vrcft"})",
       "qor.external_tool.invalid_params", v, kTool},
      {"tools.actConnection",
       R"(,"kind":"command","params":{"toolId":"vrcft","action":"start"},"commandId":")" + std::string(129, 'a') + "\"",
       "qor.external_tool.invalid_params", v, kTool},
      {"tools.actConnection", R"(,"kind":"command","params":{"toolId":"vrcft","action":"start"},"commandId":"a/b")",
       "qor.external_tool.invalid_params", v, kTool},
      {"tools.actConnection", R"(,"kind":"command","params":{"toolId":"vrcft","action":"jump"},"commandId":"k")",
       "qor.external_tool.invalid_params", v, kTool},
      // The scenario.
      {"environment.getScenarioSop", R"(,"kind":"command","params":{"schemaVersion":"0.1","scenario":{"scenario":"pc_avatar"}})",
       "qor.scenario.invalid_params", v, kScenario},
      {"environment.getScenarioSop", R"(,"kind":"query","params":{"schemaVersion":0.1,"scenario":{"scenario":"pc_avatar"}})",
       "qor.scenario.invalid_params", v, kScenario},
      {"environment.getScenarioSop",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","scenario":{"scenario":"pc_avatar"},"x":1})",
       "qor.scenario.invalid_params", v, kScenario},
      {"environment.getScenarioSop", sop_members(R"({"scenario":"vr_play"})"), "qor.scenario.invalid_params", v,
       kScenario},
      {"environment.getScenarioSop", sop_members(R"({"scenario":"desktop_play","connection":"usb"})"),
       "qor.scenario.invalid_params", v, kScenario},
      {"environment.checkScenarioEnvironment",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":{"purposes":[],"editorRoot":"D:/Unity"}})",
       "qor.deployment.invalid_intent", v, kScenario},
      {"environment.checkScenarioEnvironment",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":{"purposes":["pc_avatar"]}})",
       "qor.scenario.invalid_params", v, kScenario},
      // Play.
      {"environment.observePlay", R"(,"kind":"query","params":{"route":"desktop_play"},"commandId":"k")",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.observePlay", R"(,"kind":"command","params":{"route":"desktop_play"})",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.startPlay", R"(,"kind":"command","params":{"route":"desktop_play"})",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.startPlay", R"(,"kind":"command","params":{"route":"desktop_play"},"commandId":"")",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.startPlay",
       R"(,"kind":"command","params":{"route":"desktop_play"},"commandId":")" + std::string(129, 'a') + "\"",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.stopPlay", R"(,"kind":"command","params":{"route":"desktop_play","x":1},"commandId":"k")",
       "qor.play_session.invalid_params", v, kPlay},
      {"environment.stopPlay", R"(,"kind":"command","params":{"route":"desktop"},"commandId":"k")",
       "qor.play_session.invalid_params", v, kPlay},
      // Manager applications and the game window.
      {"environment.inspectManagerApps", R"(,"kind":"query","params":{"x":1})", "qor.manager_apps.invalid_params", v,
       kPlay},
      {"environment.observeGameWindow", R"(,"kind":"query","params":{"x":1})", "qor.game_window.invalid_params", v,
       "errors.gameWindow.invalidParams"},
  };
}

// Sends the requests one at a time and compares each whole answer. The frame id is the prefix plus
// the index, such as x0 and x1, so within one run of a program a second call needs another prefix
// to keep the ids distinct.
void expect_refusals(ResponseLines& lines, const std::string& prefix, const std::vector<Refusal>& refusals) {
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& r = refusals[i];
    const std::string frame = prefix + std::to_string(i);
    // A mismatch also prints the method and the members, because the index in the frame id says
    // little about which case failed.
    EXPECT_EQ(lines.answer(frame, wire.request(frame, r.method, r.members)),
              wire.failure(frame, r.code, r.category, r.key))
        << r.method << r.members;
  }
}

// Whether process `pid` runs (a zombie does not).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // The stat file cannot be read once the process is gone and collected, so that counts as not
  // running.
  if (!std::getline(in, stat)) return false;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or a closing parenthesis. Searching from the end finds the real end of the name: in "42
  // (a) b) S 1" the last parenthesis is the one before " S", and two characters on is the state S.
  // Splitting at spaces would misread such a line.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The capture time differs on every run, so expectations hold "T" in its place and are compared
// with the answer after masked() has been applied.
const std::string kAbsent =
    R"({"gameWindow":{"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"T","state":"absent","window":null}})";
// A query with empty parameters. Nothing in it is specific to the window, and the tests send it to
// inspectManagerApps as well.
const std::string kGameWindow = R"(,"kind":"query","params":{})";

// Gives each test its own home, Steam folder and log under one temporary directory. SetUp starts
// nothing: a test decides whether Steam is running before the provider by calling start_by_hand
// first, and reads what was started from the log.
class PlayAndTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links once, here, so that every path built from root_ is already in its
    // final form. The test of the manager applications compares such a path as text with the one
    // the program reports.
    root_ = fs::canonical(dir_.path());
    steam_ = root_ / "home/.local/share/Steam";
    const fs::path common = steam_ / "steamapps/common";
    game_ = common / "VRChat/VRChat.exe";
    // Steam as this host installs it: the launcher that starts it, and the
    // client that runs, named "steam", in a folder below.
    copy_standin(steam_ / "steam.sh");
    copy_standin(steam_ / "ubuntu12_32/steam");
    copy_standin(game_);
    // An installed face-tracking tool: its manifest and its program.
    write(steam_ / "steamapps/appmanifest_3329480.acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"3329480\"\n\t\"installdir\"\t\t\"VRCFaceTracking\"\n"
          "\t\"StateFlags\"\t\t\"4\"\n\t\"buildid\"\t\t\"17\"\n}\n");
    // The folder carries the same name as installdir in the manifest above, and the tool is
    // expected to be reported as installed with build "17" from that manifest. The content is
    // filler and is not meant to be run.
    write(common / "VRCFaceTracking/VRCFaceTracking.exe", "MZ" + std::string(100, 'x'));
    // The Creator Companion in the local programs folder.
    write(root_ / "local/Programs/VRChat Creator Companion/CreatorCompanion.exe", "MZ");
    log_ = root_ / "standin.log";
  }
  void TearDown() override {
    // Holds only the processes begun with start_by_hand. What a provider launches is not listed
    // here, so a test that causes such starts has to see to their end itself.
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  void copy_standin(const fs::path& to) {
    // The parent folders must exist before copy_file, which does not create them. It also throws
    // if the target is already there, so each destination can be used once per fixture. The copy
    // takes over the permissions of the source and so stays executable.
    fs::create_directories(to.parent_path());
    fs::copy_file(bin_dir() / "qor-desktop-standin", to);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is completely written
    // when the function returns. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"LOCALAPPDATA", (root_ / "local").string()},
            {"QOR_DESKTOP_STANDIN_LOG", log_.string()},
            {"QOR_DESKTOP_STANDIN_GAME", game_.string()},
            {"QOR_TEST_PROCESS_ROOT", root_.string()}};
  }
  RunOptions options() const { return {.args = {"--database", (root_ / "journal/tasks.db").string()}, .env = env()}; }
  // Starts the stand-in at `program` as the user would, without arguments.
  void start_by_hand(const fs::path& program) {
    // Taken before the fork, because the child would get its own id from getpid. The child hands
    // this one to end_with_parent to name the process it depends on.
    const pid_t test = ::getpid();
    const pid_t pid = ::fork();
    // The child never goes back into the test: either execv replaces it, or it leaves through
    // _exit with 127, which skips the exit handlers and buffered output copied from the test
    // process.
    if (pid == 0) {
      test_support::end_with_parent(test);
      ::setenv("QOR_DESKTOP_STANDIN_LOG", log_.c_str(), 1);
      const std::string path = program.string();
      // execv needs a list that ends in a null pointer, and its type asks for non-const characters
      // although it does not change them. The string above owns the text and must live until the
      // call.
      char* args[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), args);
      ::_exit(127);
    }
    started_.push_back(pid);
  }
  // The log's lines, process ids replaced by "P".
  std::vector<std::string> log_lines() const {
    // A log that does not exist yet gives an empty list instead of an error, so the function can
    // be polled before the first start.
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Only the number right after the first word is replaced, because the pattern is tied to the
      // start of the line. "steam.sh 4711 -applaunch 438100 --no-vr" becomes "steam.sh P
      // -applaunch 438100 --no-vr", and the application number stays comparable.
      out.push_back(std::regex_replace(line, std::regex(R"(^(\S+) [0-9]+)"), "$1 P"));
    }
    return out;
  }
  // Gives the process id of the first line that contains the text, or -1 if there is none. No
  // process has that id, so callers can poll until the result is above zero.
  pid_t logged_pid(const std::string& needle) const {
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) return std::stoi(line.substr(line.find(' ') + 1));
    }
    return -1;
  }

  TempDir dir_;
  fs::path root_, steam_, game_, log_;
  std::vector<pid_t> started_;
};

// Expected answer for the desktop route only. issue is raw JSON, so a caller passes null or a name
// with its quotes. Steam is fixed as not owned, because the test starts it by hand before the
// provider; only the game's ownership changes.
std::string play_value(const std::string& state, bool can_stop, const std::string& issue, bool steam_running,
                       bool game_running, bool game_owned) {
  auto b = [](bool x) { return x ? "true" : "false"; };
  return R"({"playSession":{"schemaVersion":"qor.play-session/v0.2","capturedAt":"T","route":"desktop_play","state":")" +
         state + R"(","canStop":)" + b(can_stop) + R"(,"issue":)" + issue +
         R"(,"software":[{"component":"steam","presence":"verified","running":)" + b(steam_running) +
         R"(,"owned":false},{"component":"vrchat","presence":"verified","running":)" + b(game_running) +
         R"(,"owned":)" + b(game_owned) + "}]}}";
}

// The steps build on each other and cannot be reordered freely. The window is absent only before
// the game starts, the log is compared in full, and the stop needs a session that is running.
TEST_F(PlayAndTools, OrchestratorProviderServesEveryFamily) {
  start_by_hand(steam_ / "ubuntu12_32/steam");  // Steam is running before the provider starts
  // Waits for the log line of Steam before the provider is started. This makes it the first line
  // of the log, as the comparison further down requires.
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
  ProgramRun run("qor_orchestrator_provider", options());
  ResponseLines lines(run);

  // The guided steps of every purpose and connection.
  const auto sops = sop_cases();
  for (std::size_t i = 0; i < sops.size(); ++i) {
    const std::string frame = "sop" + std::to_string(i);
    EXPECT_EQ(lines.answer(frame, wire.request(frame, "environment.getScenarioSop", sop_members(sops[i].scenario))),
              wire.ok(frame, sop_document(sops[i])))
        << sops[i].scenario;
  }
  // Some of these carry a command id such as "k". The counting of tool commands further down only
  // works out if a request refused here does not use up a place.
  expect_refusals(lines, "x", refusals_before_services());
  // With the deployment backend the check observes the software only: the
  // editor's drive does not exist on this host, so installation comes next.
  EXPECT_EQ(
      lines.answer(
          "sc",
          wire.request(
              "sc", "environment.checkScenarioEnvironment",
              R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":{"purposes":["pc_avatar"],"editorRoot":"D:/Unity"}})")),
      wire.ok("sc", R"({"schemaVersion":"qor.scenario-environment/v0.1","intent":{"purposes":["pc_avatar"],)"
                    R"("editorRoot":"D:/Unity","useMirrors":true},"observations":[{"component":"unity_editor",)"
                    R"("presence":"missing","location":"D:/Unity\\2022.3.22f1","version":"2022.3.22f1"}],)"
                    R"("softwareReady":false,"licenseState":"not_checked","performed":"software_check_only",)"
                    R"("nextAction":"plan_installation","installationStarted":false})"));

  // Asked before startPlay on purpose: with no game running the state is absent, while the same
  // question after the start gives waiting.
  EXPECT_EQ(masked(lines.answer("g1", wire.request("g1", "environment.observeGameWindow", kGameWindow))),
            wire.ok("g1", kAbsent));
  EXPECT_EQ(masked(lines.answer("m", wire.request("m", "environment.inspectManagerApps", kGameWindow))),
            wire.ok("m", R"({"managerApps":{"schemaVersion":"qor.manager-apps/v0.1","capturedAt":"T","apps":[)"
                         R"({"component":"unity_hub","presence":"not_found","path":null},)"
                         R"({"component":"vcc","presence":"found","path":")" +
                             (root_ / "local/Programs/VRChat Creator Companion/CreatorCompanion.exe").string() +
                             R"("},{"component":"alcom","presence":"not_found","path":null}]}})"));

  // Play on the desktop while Steam runs: only the game is launched, through Steam.
  const std::string desktop = R"(,"kind":"command","params":{"route":"desktop_play"},"commandId":)";
  // The answer arrives before the game does. The session is starting and can already be stopped,
  // but the game is neither running nor owned yet, which is why the running state is polled for
  // afterwards.
  EXPECT_EQ(masked(lines.answer("p1", wire.request("p1", "environment.startPlay", desktop + R"("play-1")"))),
            wire.ok("p1", play_value("starting", true, "null", true, false, false)));
  const std::string observe = R"(,"kind":"query","params":{"route":"desktop_play"})";
  // Shared by both polling loops. The second continues where the first stopped, so a frame id such
  // as o3 is not sent twice to the same program.
  int n = 0;
  std::string seen;
  // Each attempt sends a new query, since a session's state is only seen by asking. The last
  // answer is kept in seen so that a timeout prints what the program actually said.
  ASSERT_TRUE(eventually([&] {
    const std::string frame = "o" + std::to_string(++n);
    seen = masked(lines.answer(frame, wire.request(frame, "environment.observePlay", observe)));
    return seen == wire.ok(frame, play_value("running", true, "null", true, true, true));
  })) << seen;
  // The game may be seen running a moment before its own log line is written.
  const std::vector<std::string> launched = {"steam P", "steam.sh P -applaunch 438100 --no-vr", "VRChat.exe P"};
  // Comparing the whole log shows more than that the game started: it also shows that Steam's
  // launcher was called once, with these arguments, and that none of the refused startPlay
  // requests launched anything.
  EXPECT_TRUE(eventually([&] { return log_lines() == launched; })) << log_lines().size();
  // The game runs, but this host shows no window of it.
  EXPECT_EQ(masked(lines.answer("g2", wire.request("g2", "environment.observeGameWindow", kGameWindow))),
            wire.ok("g2", R"({"gameWindow":{"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"T",)"
                          R"("state":"waiting","window":null}})"));
  // A command id once used for a start cannot stop.
  EXPECT_EQ(lines.answer("p2", wire.request("p2", "environment.stopPlay", desktop + R"("play-1")")),
            wire.failure("p2", "qor.play_session.invalid_command", "validation", kPlay));
  // Stopping: no window can be asked to close, so the game still runs after 8 s.
  const auto stop_sent = std::chrono::steady_clock::now();
  // The first answer only confirms that stopping has begun; the game is still running and owned.
  // How it ended is found by polling.
  EXPECT_EQ(masked(lines.answer("p3", wire.request("p3", "environment.stopPlay", desktop + R"("stop-1")"))),
            wire.ok("p3", play_value("stopping", true, "null", true, true, true)));
  // After the failed close the game still runs but is no longer owned, and canStop turns false.
  // The polling has to last longer than the eight seconds that pass before this state appears.
  ASSERT_TRUE(eventually([&] {
    const std::string frame = "o" + std::to_string(++n);
    seen = masked(lines.answer(frame, wire.request(frame, "environment.observePlay", observe)));
    return seen == wire.ok(frame, play_value("attention", false, R"("close_failed")", true, true, false));
  })) << seen;
  // The clock was read before the request was sent, so the measured time includes the whole wait.
  // A shorter time would mean the program gave up on closing the game too early. The steady clock
  // is unaffected by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(8));

  // External tools: an unknown command reuse, the command limit, and a start
  // handed over to Steam.
  const std::string act = R"(,"kind":"command","params":{"toolId":"space","action":)";
  // A tool that is not installed is a normal answer with an issue, not a failure. The command id
  // counts as used all the same, as the next request shows by reusing t-1 for another action.
  EXPECT_EQ(
      masked(lines.answer("t1", wire.request("t1", "tools.actConnection", act + R"("start"},"commandId":"t-1")"))),
      wire.ok("t1", R"({"toolConnection":{"schemaVersion":"qor.external-tool/v0.2","toolId":"space",)"
                    R"("capturedAt":"T","presence":"missing","steamReady":true,"buildId":null,"running":false,)"
                    R"("canStop":false,"activity":"idle","issue":"not_installed"}})"));
  EXPECT_EQ(lines.answer("t2", wire.request("t2", "tools.actConnection", act + R"("stop"},"commandId":"t-1")")),
            wire.failure("t2", "qor.external_tool.invalid_command", "validation", kTool));
  // t-1 has been used already, so t-2 to t-256 bring the number of different ids to 256. Any
  // answer but "unavailable" is accepted. The assertion ends the test at the first wrong one,
  // because the checks after it depend on the exact count.
  for (int i = 2; i <= 256; ++i) {
    const std::string frame = "c" + std::to_string(i);
    ASSERT_NE(lines.answer(frame, wire.request(frame, "tools.actConnection",
                                               act + R"("cancel"},"commandId":"t-)" + std::to_string(i) + "\"")),
              wire.failure(frame, "qor.external_tool.unavailable", "unavailable", kTool));
  }
  // The 257th id for this tool is turned away, even though the request is well formed.
  EXPECT_EQ(lines.answer("t3", wire.request("t3", "tools.actConnection", act + R"("cancel"},"commandId":"t-257")")),
            wire.failure("t3", "qor.external_tool.unavailable", "unavailable", kTool));
  // Sent after the limit for "space" is reached and still accepted, so the ids are counted for
  // each tool separately. running is false because the tool has only been requested from Steam at
  // this point.
  EXPECT_EQ(masked(lines.answer("t4", wire.request("t4", "tools.actConnection",
                                                   R"(,"kind":"command","params":{"toolId":"vrcft","action":"start"},)"
                                                   R"("commandId":"run-1")"))),
            wire.ok("t4", R"({"toolConnection":{"schemaVersion":"qor.external-tool/v0.2","toolId":"vrcft",)"
                          R"("capturedAt":"T","presence":"installed","steamReady":true,"buildId":"17","running":false,)"
                          R"("canStop":false,"activity":"starting","issue":null}})"));
  ASSERT_TRUE(eventually([&] { return logged_pid("steam://run/3329480") > 0; }));
  EXPECT_EQ(log_lines().back(), "steam.sh P -url steam://run/3329480");

  // Steam, handed the tool, outlives the provider; the game it launched for
  // the play session does not.
  const pid_t handed = logged_pid("steam://run/3329480");
  // The test did not fork the game or the launcher, so their ids can only come from the log.
  const pid_t game = logged_pid("VRChat.exe");
  ::kill(run.pid(), SIGKILL);
  // 128 plus the signal number, here 128 + 9 = 137. The signal cannot be caught, so the provider
  // has no chance to end the game in code of its own on the way out.
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(game); }));
  // Checked only after the game has gone, so that the launcher has had at least as long to
  // disappear if it were tied to the provider too.
  EXPECT_TRUE(alive(handed));
  ::kill(handed, SIGKILL);
  // The killed processes may be left to this process to collect; until they
  // are, a zombie named like the game would count for the next test.
  EXPECT_TRUE(eventually([&] {
    // Collects every child that has already ended, without waiting: the call gives 0 while the
    // others still run and -1 when there are none. It must come after run.wait(), since it would
    // otherwise take the provider's exit status. A process leaves /proc only once it is collected.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return !fs::exists("/proc/" + std::to_string(game)) && !fs::exists("/proc/" + std::to_string(handed));
  }));
}

TEST_F(PlayAndTools, WykProviderAnswersTheStepsAndTheWindowOnly) {
  RunOptions wyk = options();
  wyk.env["QOR_PROVIDER_DATA"] = (root_ / "data").string();
  ProgramRun run("qor_wyk_provider", wyk);
  ResponseLines lines(run);
  // Copied, not bound by reference to the element, because the vector is a temporary that is gone
  // at the end of this statement.
  const auto sop = sop_cases()[0];
  EXPECT_EQ(lines.answer("s", wire.request("s", "environment.getScenarioSop", sop_members(sop.scenario))),
            wire.ok("s", sop_document(sop)));
  EXPECT_EQ(masked(lines.answer("g", wire.request("g", "environment.observeGameWindow", kGameWindow))),
            wire.ok("g", kAbsent));
  // Starts from the shared malformed requests and adds well-formed ones for the services this
  // program does not offer. The first group must still fail as validation, the second as
  // unavailable.
  auto refusals = refusals_before_services();
  const std::string u = "unavailable";
  refusals.insert(
      refusals.end(),
      {{"environment.checkScenarioEnvironment",
        R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":{"purposes":["pc_avatar"],"editorRoot":"D:/Unity"}})",
        "qor.scenario.unavailable", u, kScenario},
       {"tools.observeConnection", R"(,"kind":"query","params":{"toolId":"vrcft"})", "qor.external_tool.unavailable", u,
        kTool},
       {"tools.actConnection", R"(,"kind":"command","params":{"toolId":"vrcft","action":"start"},"commandId":"k")",
        "qor.external_tool.unavailable", u, kTool},
       {"environment.observePlay", R"(,"kind":"query","params":{"route":"pico_pcvr"})", "qor.play_session.unavailable",
        u, kPlay},
       {"environment.startPlay", R"(,"kind":"command","params":{"route":"desktop_play"},"commandId":"k")",
        "qor.play_session.unavailable", u, kPlay},
       {"environment.inspectManagerApps", kGameWindow, "qor.manager_apps.unavailable", u, kPlay}});
  // One call for the combined list keeps the numbering running on, so no frame id is used twice.
  expect_refusals(lines, "x", refusals);
  EXPECT_EQ(run.wait(), 0);
  // Nothing may have been started, not even by the well-formed startPlay and tool requests. In
  // that case the log was never created, which reads as an empty list.
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace qor::e2e::provider_play_tools_test
