// Both providers over a home laid out as Linux installs things: Steam under
// ~/.local/share/Steam with its launcher script steam.sh and its client in
// ubuntu12_32 (no Windows program), the game the Windows build that Steam
// runs through its compatibility layer (its folder holds VRChat.exe). The
// launcher is a stand-in script that records its arguments and hands over to
// a copy of the desktop stand-in as the client; the game is another copy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"
#include "library_lines.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_linux_home_test {
namespace {

namespace fs = std::filesystem;
using library_lines::masked;

// Requests and expected answers are built through this one object, so an expected frame carries
// the same prefix and correlation as the request it answers.
const wire_lines::Frames wire{.request_prefix = "r-", .correlation = "c-1"};

// A JSON string literal of `text`.
std::string q(const std::string& text) { return support::json::write_compact(support::json::Value(text)); }

// GoogleTest builds a new fixture object for each test, so a test may add or start things in its
// home without another test seeing them. Files are shared only between programs run within one
// test.
class LinuxHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths as text, so the root is resolved first: a temporary folder reached
    // through a symbolic link would otherwise have two spellings.
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    steam_ = home_ / ".local/share/Steam";
    game_ = steam_ / "steamapps/common/VRChat/VRChat.exe";
    client_ = steam_ / "ubuntu12_32/steam";
    copy_standin(client_);
    copy_standin(game_);
    // The script appends its arguments, joined by spaces, as one line per launch, so a launch
    // without arguments leaves an empty line. The exec then replaces the shell, so the client
    // keeps the process id of the launcher, and "$@" hands the arguments on one by one. Both paths
    // stand in single quotes, so they must not hold one.
    test_support::write_file(steam_ / "steam.sh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                                      (root_ / "steam-args").string() + "'\nexec '" +
                                                      client_.string() + "' \"$@\"\n");
    // A newly written file is not executable by default; the launcher can be started directly only
    // with the execute bit.
    fs::permissions(steam_ / "steam.sh", fs::perms::owner_all);
    // The single library is the Steam folder itself. That is why the snapshot is expected to name
    // steamapps/common below it, the folder game_ lies in, as its one library root.
    test_support::write_file(steam_ / "steamapps/libraryfolders.vdf",
                             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam_.string() +
                                 "\"\n\t}\n}\n");
  }
  void copy_standin(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(bin_dir() / "qor-desktop-standin", to);
  }
  // The base environment keeps home, data, log and database below root_. Repeated calls give the
  // same paths, so two programs run in one test work on the same data folder and database.
  RunOptions options(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                              {"QOR_PROVIDER_DATA", (root_ / "data").string()},
                                              {"QOR_DESKTOP_STANDIN_LOG", (root_ / "standin.log").string()},
                                              {"QOR_DESKTOP_STANDIN_GAME", game_.string()},
                                              {"QOR_TEST_PROCESS_ROOT", root_.string()}};
    // Assigned rather than inserted, so a value passed by the test replaces the base value of the
    // same name.
    for (auto& [k, v] : more) env[k] = v;
    return {.args = {"--database", (root_ / "journal/tasks.db").string()}, .env = env};
  }
  // A file that does not exist yet gives an empty list, not an error, so a polling caller simply
  // sees a mismatch and tries again. Empty lines are kept; the check of the launcher's arguments
  // depends on that.
  std::vector<std::string> lines_of(const fs::path& file) const {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The stand-in's log, process ids replaced by "P".
  std::vector<std::string> standin_log() const {
    auto lines = lines_of(root_ / "standin.log");
    // The pattern is tied to the start of the line, so only the number right after the program
    // name goes: "steam 4711 -applaunch 438100 --no-vr" becomes "steam P -applaunch 438100
    // --no-vr", with the application number left to compare.
    for (auto& l : lines) l = std::regex_replace(l, std::regex(R"(^(\S+) [0-9]+)"), "$1 P");
    return lines;
  }

  // Held by the fixture, so it outlives the program runs that tests keep as local variables.
  TempDir dir_;
  // Empty until SetUp fills them. The last four are derived from root_ in turn, so root_ has to be
  // set first.
  fs::path root_, home_, steam_, game_, client_;
};

// The location and version go in as raw JSON: pass the result of q() or a literal with its own
// quotes. The default version is therefore the JSON word null, not a string. Component and
// presence get their quotes here, without escaping, so they must be plain words.
std::string observation(const std::string& component, const std::string& presence, const std::string& location,
                        const std::string& version = "null") {
  return R"({"component":")" + component + R"(","presence":")" + presence + R"(","location":)" + location +
         R"(,"version":)" + version + "}";
}

// The value expected of a desktop_play session without an issue and with both programs verified;
// "T" is what masked() leaves for the time. The last four flags are pairs, running then owned,
// first for Steam and then for the game. They share one type, so swapped arguments would still
// compile.
std::string play_value(const std::string& state, bool can_stop, bool steam_running, bool steam_owned,
                       bool game_running, bool game_owned) {
  auto b = [](bool x) { return x ? "true" : "false"; };
  return R"({"playSession":{"schemaVersion":"qor.play-session/v0.2","capturedAt":"T","route":"desktop_play","state":")" +
         state + R"(","canStop":)" + b(can_stop) +
         R"(,"issue":null,"software":[{"component":"steam","presence":"verified","running":)" + b(steam_running) +
         R"(,"owned":)" + b(steam_owned) + R"(},{"component":"vrchat","presence":"verified","running":)" +
         b(game_running) + R"(,"owned":)" + b(game_owned) + "}]}}";
}

// One provider process answers the whole sequence, and the play session lives in it. The order of
// the requests therefore matters: the idle observation has to come before startPlay, and the
// process checks before the input closes.
TEST_F(LinuxHome, SteamWithoutAWindowsProgramIsReadyForPlay) {
  ProgramRun run("qor_orchestrator_provider", options());
  ResponseLines lines(run);
  const std::string steam = q(steam_.string());
  const std::string game = q(game_.string());

  // The snapshot finds Steam and the game.
  const std::string snapshot = lines.answer("s", wire.request("s", "environment.getSnapshot"));
  // Searched for rather than compared whole, because the snapshot also reports on software this
  // test does not look at. The closing brackets belong to the text sought, so a second library
  // root would not match.
  EXPECT_NE(snapshot.find(R"({"schemaVersion":1,"checkId":"steam","zone":"play","presence":"detected","errorCode":null,)"
                          R"("facts":{"path":)" + steam + R"(,"libraryRoots":[)" +
                          q((steam_ / "steamapps/common").string()) + "]}}"),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find(R"({"schemaVersion":1,"checkId":"vrchat","zone":"play","presence":"detected","errorCode":null,)"
                          R"("facts":{"exe":)" + game + "}}"),
            std::string::npos)
      << snapshot;

  // Planning keeps both; the check finds the software ready.
  const std::string intent = R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity"})";
  // The intent sent leaves out useMirrors, and the answers below echo it as true, its default. The
  // editor root may be a drive path here: with desktop_play alone no editor is among the steps or
  // observations.
  const std::string plan = lines.answer("p", wire.request("p", "environment.planDeployment",
                                                          R"(,"kind":"query","params":{"intent":)" + intent + "}"));
  // The digest is masked only if it is exactly 64 lowercase hexadecimal digits; in another form it
  // stays in the text and the comparison fails.
  EXPECT_EQ(std::regex_replace(plan, std::regex(R"("digest":"[0-9a-f]{64}")"), R"("digest":"D")"),
            wire.ok("p", R"({"deploymentPlan":{"schemaVersion":"qor.environment-deployment/v0.1","intent":)"
                         R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":true},"steps":[)"
                         R"({"component":"steam","action":"retain","reason":"verified","location":)" +
                             steam + R"(,"version":null,"officialUrl":"https://store.steampowered.com/about/"},)"
                             R"({"component":"vrchat","action":"retain","reason":"verified","location":)" +
                             game + R"(,"version":null,"officialUrl":"https://store.steampowered.com/app/438100/"}],)"
                             R"("digest":"D","prerequisitesReady":true,"installer":null}})"));
  EXPECT_EQ(lines.answer("c", wire.request("c", "environment.checkScenarioEnvironment",
                                           R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":)" + intent +
                                               "}")),
            wire.ok("c", R"({"schemaVersion":"qor.scenario-environment/v0.1","intent":)"
                         R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":true},"observations":[)" +
                             observation("steam", "verified", steam) + "," + observation("vrchat", "verified", game) +
                             R"(],"softwareReady":true,"licenseState":"not_checked","performed":"software_check_only",)"
                             R"("nextAction":"follow_sop","installationStarted":false})"));

  // Play: Steam is started through its launcher, then handed the game.
  const std::string route = R"(,"kind":"query","params":{"route":"desktop_play"})";
  // The state before the start: nothing runs and nothing is owned, so what later shows as owned
  // was taken on by this session.
  EXPECT_EQ(masked(lines.answer("o0", wire.request("o0", "environment.observePlay", route))),
            wire.ok("o0", R"({"playSession":{"schemaVersion":"qor.play-session/v0.2","capturedAt":"T",)"
                          R"("route":"desktop_play","state":"idle","canStop":false,"issue":null,"software":[)"
                          R"({"component":"steam","presence":"verified","running":false,"owned":false},)"
                          R"({"component":"vrchat","presence":"verified","running":false,"owned":false}]}})"));
  // Steam's launcher may already show as running when the answer is made,
  // or not yet: that depends on how fast it starts, not on the session.
  const std::string started = masked(lines.answer(
      "p1", wire.request("p1", "environment.startPlay",
                         R"(,"kind":"command","params":{"route":"desktop_play"},)"
                         R"("commandId":"play-1")")));
  // Both accepted answers agree on all but Steam's running flag: the session can already be
  // stopped, Steam is not yet owned even if it shows as running, and the game is neither running
  // nor owned.
  EXPECT_TRUE(started == wire.ok("p1", play_value("starting", true, false, false, false, false)) ||
              started == wire.ok("p1", play_value("starting", true, true, false, false, false)))
      << started;
  // Incremented before use, so the polls are named o1, o2 and so on, and none reuses the o0 of the
  // idle observation.
  int n = 0;
  std::string seen;
  // The last answer is kept in seen for the failure message. This is an ASSERT because the checks
  // that follow read the traces of a completed start and would tell nothing without one.
  ASSERT_TRUE(eventually([&] {
    const std::string frame = "o" + std::to_string(++n);
    seen = masked(lines.answer(frame, wire.request(frame, "environment.observePlay", route)));
    return seen == wire.ok(frame, play_value("running", true, true, true, true, true));
  })) << seen;
  // Two launches are expected: the first without arguments, hence the empty line, and the second
  // with the game to run. A further launch, or one that skipped the script, would change this
  // list.
  EXPECT_EQ(lines_of(root_ / "steam-args"), (std::vector<std::string>{"", "-applaunch 438100 --no-vr"}));
  // The whole log is compared, so an additional process or another order fails as well. It is
  // polled because a process may already show as running before its line is in the log.
  EXPECT_TRUE(eventually([&] {
    return standin_log() == std::vector<std::string>{"steam P", "steam P -applaunch 438100 --no-vr", "VRChat.exe P"};
  })) << standin_log().size();
  // What the session started ends with the provider.
  std::vector<pid_t> pids;
  // Read from the raw lines, since standin_log() has replaced the ids. The text after the first
  // space starts with the id and stoi stops at the first character that is no digit: "steam 4711
  // -applaunch 438100" gives 4711.
  for (const auto& line : lines_of(root_ / "standin.log")) pids.push_back(std::stoi(line.substr(line.find(' ') + 1)));
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(eventually([&] {
    // An ended process keeps its /proc entry until its parent collects it, so those that have
    // become children of this test process are collected here. As -1 takes any child, this has to
    // come after run.wait(), which needs the provider's own exit status.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // This holds for an empty list too; the check for three log lines above is what gives it
    // weight.
    return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return fs::exists("/proc/" + std::to_string(p)); });
  }));
}

// SteamVR as Linux Steam installs it: its native monitor in bin/linux64 and
// the script that brings it up, no Windows program.
TEST_F(LinuxHome, SteamVrWithItsLinuxProgramsIsVerified) {
  const fs::path steamvr = steam_ / "steamapps/common/SteamVR";
  // The copy also creates bin and bin/linux64. The script finds the monitor relative to its own
  // place, so the two must keep this layout.
  copy_standin(steamvr / "bin/linux64/vrmonitor");
  test_support::write_file(steamvr / "bin/vrmonitor.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/linux64/vrmonitor\" \"$@\"\n");
  fs::permissions(steamvr / "bin/vrmonitor.sh", fs::perms::owner_all);
  ProgramRun run("qor_orchestrator_provider", options());
  ResponseLines lines(run);
  const std::string intent = R"({"purposes":["pico_pcvr"],"editorRoot":"D:/Unity"})";
  const std::string checked = lines.answer(
      "c", wire.request("c", "environment.checkScenarioEnvironment",
                        R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":)" + intent + "}"));
  // The location expected is the SteamVR folder, not the monitor inside it. Other observations of
  // this scenario are not compared.
  EXPECT_NE(checked.find(observation("steamvr", "verified", q(steamvr.string()))), std::string::npos) << checked;
  const std::string observed = masked(lines.answer(
      "o", wire.request("o", "environment.observePlay", R"(,"kind":"query","params":{"route":"pico_pcvr"})")));
  // Being verified says nothing about running: the programs are installed, but no session has
  // started them.
  EXPECT_NE(observed.find(R"({"component":"steamvr","presence":"verified","running":false,"owned":false})"),
            std::string::npos)
      << observed;
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
}

// VR runtime folders under the home are joined as this host's paths.
TEST_F(LinuxHome, RuntimeFoldersJoinAsThisHostsPaths) {
  ProgramRun run("qor_orchestrator_provider", options());
  ResponseLines lines(run);
  const std::string snapshot = lines.answer("s", wire.request("s", "environment.getSnapshot"));
  const std::string h = home_.string();
  // The candidates are pinned in number and order: the folder under the home, joined with a
  // forward slash, then the fixed Windows path. In the raw string the doubled backslash is JSON's
  // escape for a single one.
  EXPECT_NE(snapshot.find(R"("checkId":"oculus_runtime","zone":"play","presence":"not_detected","errorCode":null,)"
                          R"("facts":{"searchedCandidates":[)" + q(h + "/Oculus") + R"(,"C:\\Program Files\\Oculus"]}})"),
            std::string::npos)
      << snapshot;
  // Here the folder under the home is the one candidate, and the closing bracket right after it
  // rules out a second.
  EXPECT_NE(snapshot.find(R"("checkId":"alvr","zone":"play","presence":"not_detected","errorCode":null,)"
                          R"("facts":{"searchedCandidates":[)" + q(h + "/alvr") + "]}}"),
            std::string::npos)
      << snapshot;
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
}

// ALCOM's settings are read from the XDG config folder: XDG_CONFIG_HOME, or
// ~/.config without it.
TEST_F(LinuxHome, AlcomSettingsInTheXdgConfigFolder) {
  // One registered project in each settings file.
  auto project = [&](const std::string& name) {
    // Makes a project folder with an editor version and an empty package manifest and returns its
    // path, so it can be called while the settings text that registers it is put together.
    const fs::path p = root_ / "Projects" / name;
    test_support::write_file(p / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    test_support::write_file(p / "Packages/vpm-manifest.json", "{}");
    return p.string();
  };
  // Both settings files exist in both cases below. A provider that read the wrong one, or merged
  // the two, would therefore list the project that must be absent.
  test_support::write_file(home_ / ".config/alcom/setting.json", R"({"userProjects":[)" + q(project("Home")) + "]}");
  test_support::write_file(root_ / "config/alcom/setting.json", R"({"userProjects":[)" + q(project("Xdg")) + "]}");
  const struct {
    std::map<std::string, std::string> env;
    std::string listed, unlisted;
  } cases[] = {
      {{}, "Home", "Xdg"},
      {{{"XDG_CONFIG_HOME", (root_ / "config").string()}}, "Xdg", "Home"},
  };
  for (const auto& c : cases) {
    // The environment is fixed when a program starts, so each case runs its own process. The
    // request is the whole input here, so the newline that ends its line is added by hand.
    const auto o = run_program("qor_wyk_provider", options(c.env),
                               wire.request("l", "project.listProjects", R"(,"kind":"query","params":{})") + "\n");
    // The text stops after the associations, so fields that may follow are left open, while
    // alcom_registered must be the sole association.
    const std::string entry = R"({"path":)" + q((root_ / "Projects" / c.listed).string()) + R"(,"name":")" +
                              c.listed + R"(","pathPresent":true,"associations":["alcom_registered"])";
    EXPECT_NE(o.out.find(entry), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Projects/" + c.unlisted), std::string::npos) << o.out;
  }
}

// An editor root given as a path of this host is checked as a drive path is,
// and observed where it lies.
TEST_F(LinuxHome, AnEditorRootOfThisHost) {
  const std::string editors = (home_ / "Editors").string();
  // The program file is empty, so the version in the answer can only come from the folder name
  // 2022.3.22f1.
  test_support::write_file(home_ / "Editors/2022.3.22f1/Editor/Unity", "");
  // Ends inside the params object: a request adds an intent and then the brace that closes params.
  const std::string check = R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":)";
  const std::string intent = R"({"purposes":["desktop_play","pc_avatar"],"editorRoot":)" + q(editors) + "}";
  // An accepted root is an absolute path in its plain form. Refused are a parent step, a relative
  // path, a trailing slash and a backslash, which q() escapes so that the request stays valid
  // JSON.
  const std::string refused[] = {q(editors + "/../x"), q("Editors"), q(editors + "/"), q(editors + "\\x")};

  ProgramRun run("qor_orchestrator_provider", options());
  ResponseLines lines(run);
  // The editor is reported at its version folder below the root given, not at the root. The
  // observations come as steam, unity_editor, vrchat, which is not the order of the purposes.
  EXPECT_EQ(lines.answer("c", wire.request("c", "environment.checkScenarioEnvironment", check + intent + "}")),
            wire.ok("c", R"({"schemaVersion":"qor.scenario-environment/v0.1","intent":{"purposes":)"
                         R"(["desktop_play","pc_avatar"],"editorRoot":)" + q(editors) + R"(,"useMirrors":true},)"
                         R"("observations":[)" + observation("steam", "verified", q(steam_.string())) + "," +
                             observation("unity_editor", "verified", q(editors + "/2022.3.22f1"), R"("2022.3.22f1")") +
                             "," + observation("vrchat", "verified", q(game_.string())) +
                             R"(],"softwareReady":true,"licenseState":"not_checked","performed":"software_check_only",)"
                             R"("nextAction":"follow_sop","installationStarted":false})"));
  // Sent to the process that has just accepted the plain root, so a refusal is due to the form of
  // the path and not to the setup.
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    const std::string frame = "x" + std::to_string(i);
    EXPECT_EQ(lines.answer(frame, wire.request(frame, "environment.checkScenarioEnvironment",
                                               check + R"({"purposes":["pc_avatar"],"editorRoot":)" + refused[i] +
                                                   "}}")),
              wire.failure(frame, "qor.deployment.invalid_location", "validation", "errors.scenario.failed"))
        << refused[i];
  }
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
}

// Both scenario methods take their record in the array form as in the
// object form, in both programs.
TEST_F(LinuxHome, ScenarioParamsInBothForms) {
  const std::string sop = R"(,"kind":"query","params":{"schemaVersion":"0.1","scenario":)";
  const std::string check = R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":)";
  const std::string invalid = "qor.scenario.invalid_params";
  const std::string key = "errors.scenario.failed";
  // The intent as answers echo it, with useMirrors spelled out. Most of the forms sent below leave
  // it out, and it must come back as true all the same.
  const std::string intent = R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":true})";
  const std::string report =
      R"({"schemaVersion":"qor.scenario-environment/v0.1","intent":)" + intent + R"(,"observations":[)" +
      observation("steam", "verified", q(steam_.string())) + "," + observation("vrchat", "verified", q(game_.string())) +
      R"(],"softwareReady":true,"licenseState":"not_checked","performed":"software_check_only",)"
      R"("nextAction":"follow_sop","installationStarted":false})";
  for (const std::string program : {"qor_orchestrator_provider", "qor_wyk_provider"}) {
    const bool orchestrator = program == "qor_orchestrator_provider";
    ProgramRun run(program, options());
    ResponseLines lines(run);
    // The guided steps: each array gives what its object gives.
    const std::pair<std::string, std::string> same[] = {
        {R"(["pico_pcvr","usb"])", R"({"scenario":"pico_pcvr","connection":"usb"})"},
        {R"(["pico_pcvr",null])", R"({"scenario":"pico_pcvr"})"},
        {R"(["desktop_play",null])", R"({"scenario":"desktop_play","connection":null})"},
    };
    // An array holds the scenario and then the connection. A null connection means the same as an
    // object with null or without the member, as the last two pairs show.
    for (std::size_t i = 0; i < std::size(same); ++i) {
      const std::string a = "a" + std::to_string(i), o = "o" + std::to_string(i);
      const std::string from_array =
          lines.answer(a, wire.request(a, "environment.getScenarioSop", sop + same[i].first + "}"));
      const std::string from_object =
          lines.answer(o, wire.request(o, "environment.getScenarioSop", sop + same[i].second + "}"));
      // Checked before the comparison, since two equal refusals would also count as the same
      // answer.
      EXPECT_NE(from_array.find(R"("ok":true,"value":{"schemaVersion":"qor.scenario-environment/v0.1")"),
                std::string::npos)
          << program << " " << from_array;
      // Compared from "ok" onwards, because the part before it names the request, and the two
      // requests have different ids.
      EXPECT_EQ(from_array.substr(from_array.find(R"("ok")")), from_object.substr(from_object.find(R"("ok")")))
          << program << " " << same[i].first;
    }
    // Refused in turn: a connection left out instead of given as null, a connection for
    // desktop_play, a third entry, and a bare string in place of a record.
    const std::string sop_refused[] = {R"(["pico_pcvr"])", R"(["desktop_play","usb"])", R"(["pico_pcvr","usb",1])",
                                       R"("pico_pcvr")"};
    for (std::size_t i = 0; i < std::size(sop_refused); ++i) {
      const std::string frame = "r" + std::to_string(i);
      EXPECT_EQ(lines.answer(frame, wire.request(frame, "environment.getScenarioSop", sop + sop_refused[i] + "}")),
                wire.failure(frame, invalid, "validation", key))
          << program << " " << sop_refused[i];
    }
    // The check: the same report in the orchestrator, the same refusal in
    // the program without the deployment backend, once decoded.
    const std::string forms[] = {R"([["desktop_play"],"D:/Unity"])", R"([["desktop_play"],"D:/Unity",true])",
                                 R"({"purposes":["desktop_play"],"editorRoot":"D:/Unity"})"};
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      const std::string frame = "c" + std::to_string(i);
      // The unavailable answer, as opposed to invalid_params, shows that the second program
      // decoded the record before it found no backend to ask.
      EXPECT_EQ(lines.answer(frame, wire.request(frame, "environment.checkScenarioEnvironment", check + forms[i] + "}")),
                orchestrator ? wire.ok(frame, report)
                             : wire.failure(frame, "qor.scenario.unavailable", "unavailable", key))
          << program << " " << forms[i];
    }
    // Two or three entries are accepted above: purposes, editor root and optionally useMirrors.
    // These arrays have one, four, five and none; a null in fourth place counts as an entry and is
    // refused too.
    const std::string check_refused[] = {R"([["desktop_play"]])", R"([["desktop_play"],"D:/Unity",true,null])",
                                         R"([["desktop_play"],"D:/Unity",true,"other",1])", R"([])"};
    for (std::size_t i = 0; i < std::size(check_refused); ++i) {
      const std::string frame = "k" + std::to_string(i);
      EXPECT_EQ(lines.answer(frame, wire.request(frame, "environment.checkScenarioEnvironment",
                                                 check + check_refused[i] + "}")),
                wire.failure(frame, invalid, "validation", key))
          << program << " " << check_refused[i];
    }
    // Intent validation still runs after the array is decoded.
    EXPECT_EQ(
        lines.answer("v", wire.request("v", "environment.checkScenarioEnvironment", check + R"([[],"D:/Unity"]})")),
        wire.failure("v", "qor.deployment.invalid_intent", "validation", key))
        << program;
    // Ended and waited for inside the loop, because the next program is given the same database
    // path.
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0) << program;
  }
}

}  // namespace
}  // namespace qor::e2e::provider_linux_home_test
