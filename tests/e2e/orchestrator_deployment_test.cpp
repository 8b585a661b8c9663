// Deployments through qor_orchestrator_provider: the real backend plans over
// a fresh home, installs Steam from a loopback download host through the
// stand-in installer host (which creates what the observation counts as
// Steam), reuses the cached installer, refuses a second provider while the
// first installs, and refuses an installer signed under another name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.h"
#include "library_lines.h"
#include "support/json/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/pe_craft.h"

namespace qor::e2e::orchestrator_deployment_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

const std::string kProgram = "qor_orchestrator_provider";
const std::string kSteamPath = "/client/installer/SteamSetup.exe";

// Pastes `rest` raw after the closing quote of `kind`, so it must be empty or start with a comma,
// and the final braces close payload and frame. Nothing is escaped. One id yields the related ids:
// "e1" gives requestId "q-e1" and correlationId "c-e1", and the tests select a task's events by
// the latter.
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
         R"(","correlationId":"c-)" + id + R"(","method":")" + method + R"(","kind":")" + kind + "\"" + rest + "}}";
}

// Planning and executing send this same text, so the confirmed digest belongs to the intent being
// executed. The raw string holds the JSON escape, so the editor root reads D:\Unity once parsed.
const std::string kIntent = R"({"purposes":["desktop_play"],"editorRoot":"D:\\Unity"})";

std::string plan_request(const std::string& id) {
  return request(id, "environment.planDeployment", "query", R"(,"params":{"intent":)" + kIntent + "}");
}
// The command id follows the frame id, so "e1" and "e2" are two separate commands even when they
// confirm the same digest.
std::string execute_request(const std::string& id, const std::string& digest) {
  return request(id, "environment.executeDeployment", "command",
                 R"(,"commandId":"cmd-)" + id + R"(","params":{"intent":)" + kIntent + R"(,"confirmedDigest":")" +
                     digest + "\"}");
}

// Signs a small PE with a certificate of the test fixtures.
std::string signed_installer(const fs::path& dir, const std::string& signer) {
  // QOR_SOURCE_DIR must be set to the source tree, whose fixture folder holds a .pem and a .key
  // file for each signer name used here.
  const fs::path fixtures = fs::path(std::getenv("QOR_SOURCE_DIR")) / "tests/fixtures/installers";
  // Each call writes the unsigned program from the same text, so the installers of two signers
  // differ in their signature and not in their purpose.
  test_support::write_file(dir / "unsigned.exe", test_support::make_pe("QOR e2e Steam setup"));
  const std::string command = "osslsigncode sign -certs '" + (fixtures / (signer + ".pem")).string() + "' -key '" +
                              (fixtures / (signer + ".key")).string() + "' -h sha256 -in '" +
                              (dir / "unsigned.exe").string() + "' -out '" + (dir / (signer + ".exe")).string() +
                              "' >/dev/null 2>&1";
  // A failed signing, including a missing osslsigncode, gives an empty string. SetUp asserts on
  // that, so the test stops there instead of serving an empty installer.
  if (std::system(command.c_str()) != 0) return {};
  return test_support::read_file(dir / (signer + ".exe"));
}

// Gives each test its own folder, download host and scenario file. SetUp prepares the successful
// case, and a test that needs another one calls serve or scenario again before it starts a
// provider.
class DeploymentE2E : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test goes on without a working
  // server and both signed installers.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    const std::string steam = signed_installer(dir_.path(), "steam-signer");
    ASSERT_FALSE(steam.empty());
    test_support::write_file(server_.files() / "steam.exe", steam);
    // The second installer carries a real signature too, but from another certificate, so it tests
    // the check of the signer's name rather than a missing signature.
    const std::string pico_signed = signed_installer(dir_.path(), "pico-signer");
    ASSERT_FALSE(pico_signed.empty());
    test_support::write_file(server_.files() / "other-name.exe", pico_signed);
    serve("steam.exe");
    scenario("");
  }
  void serve(const std::string& file) {
    // The host, path and answer are separated by tabs. A later call must take the place of an
    // earlier one: the test with the wrong signer relies on this to override what SetUp served.
    server_.set_script({"downloads.qor.test\t" + kSteamPath + "\tbody-file=" + file});
  }
  // The stand-in host creates Steam in the home's Steam folder after `before`,
  // as Steam lays itself out on this host: its launcher steam.sh, no Windows
  // program.
  void scenario(const std::string& before) {
    // `before` is put in front of the first directive unchanged, so it must be empty or end with a
    // newline. The record file receives the installer's arguments, which also makes its absence
    // proof that the host did not run.
    const fs::path steam = dir_ / "home/.local/share/Steam";
    test_support::write_file(dir_ / "scenario", before + "record=" + (dir_ / "host-args").string() + "\ncreate=" +
                                                    steam.string() + "\nfile=" + (steam / "steam.sh").string() +
                                                    "=steam\n");
  }
  // `journal` and `data` name folders under the test's own folder, so two providers can keep
  // separate databases and caches. Home, scenario and lock folder stay the same for both, which is
  // what lets one provider find the other busy.
  RunOptions options(const std::string& journal, const std::string& data) const {
    return {.args = {"--database", (dir_ / journal / "tasks.db").string()},
            .env = {{"HOME", (dir_ / "home").string()},
                    {"QOR_PROVIDER_DATA", (dir_ / data).string()},
                    {"QOR_BIN_DIR", bin_dir().string()},
                    {"QOR_TEST_CONNECT_TO", server_.connect_to()},
                    {"QOR_TEST_CA_FILE", server_.ca_file().string()},
                    {"QOR_INSTALLER_HOST_SCENARIO", (dir_ / "scenario").string()},
                    {"QOR_TEST_NAMED_MUTEX_FOLDER", (dir_ / "locks").string()}}};
  }
  // Counts newlines, so it relies on the server logging one line per request.
  std::size_t requests() const {
    const std::string log = server_.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Must stay declared before server_, whose initializer uses it. Members are destroyed in reverse
  // order, so the server is gone before its folder is.
  TempDir dir_;
  test_support::LoopbackServer server_{dir_ / "server"};
};

// The plan's digest, from the reply to `id`.
std::string digest_of(const std::string& reply) {
  // A reply that is not JSON gives an empty digest, which then matches no plan.
  auto v = support::json::parse(reply);
  if (!v) return "";
  return (*v)["payload"]["value"]["deploymentPlan"]["digest"].get<std::string>();
}

// Task ids and times made by the provider become fixed marks.
std::string masked(std::string line) {
  // The revision after the task id survives: "sqlite-task-123-0001-5" becomes "sqlite-task-X-5".
  // The order and numbering of events can therefore still be compared exactly.
  line = std::regex_replace(line, std::regex("task-[0-9]+-[0-9]{4}"), "task-X");
  return std::regex_replace(line, std::regex(R"("occurredAt":"[^"]*")"), R"("occurredAt":"T")");
}

// Builds the event in its masked form, so it can be compared only with lines that went through
// masked(). `payload` is raw JSON, hence the bare word null for the state changes.
std::string event(const std::string& correlation, int revision, const std::string& kind, const std::string& state,
                  const std::string& payload) {
  const std::string id = "sqlite-task-X-" + std::to_string(revision);
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"event","payload":{"contractVersion":"0.1","eventId":")" +
         id + R"(","taskId":"task-X","revision":)" + std::to_string(revision) +
         R"(,"occurredAt":"T","correlationId":")" + correlation + R"(","kind":"task.)" + kind + R"(","state":")" +
         state + R"(","payload":)" + payload + "}}";
}

// A step's progress: `params` follow the phase.
std::string progress(int completed, const std::string& component, const std::string& action, const std::string& phase,
                     const std::string& params = "") {
  // The total is fixed at 2 because the expected plan has two steps, Steam and the game. `params`
  // is pasted after the phase and must start with a comma when given.
  return R"({"completed":)" + std::to_string(completed) + R"(,"total":2,"messageKey":"deployment.actions.)" + action +
         R"(","params":{"operation":"environment.executeDeployment","component":")" + component + R"(","action":")" +
         action + R"(","phase":")" + phase + "\"" + params + "}}";
}

// The completed count stays 0 through all these phases, since the Steam step counts as done only
// once it is verified.
std::string steam_activity(const std::string& phase, const std::string& more = "") {
  return progress(0, "steam", "install_steam", phase, R"(,"source":"official")" + more);
}
// Starts with a comma so that it can be appended to the source field, and uses plain numbers, not
// strings.
std::string bytes(std::size_t done, std::size_t total) {
  return R"(,"completedBytes":)" + std::to_string(done) + R"(,"totalBytes":)" + std::to_string(total);
}

// The result when Steam is in place but the game is not: the task ends without failing, yet
// prerequisitesReady stays false because the next step is left to the user.
const std::string kManualResult =
    R"({"schemaVersion":"qor.environment-deployment/v0.1","operation":"environment.executeDeployment","outcome":"manual_required","nextStep":{"component":"vrchat","action":"manual_install","reason":"missing","location":null,"version":null,"officialUrl":"https://store.steampowered.com/app/438100/"},"prerequisitesReady":false,"functionalVerification":"not_run"})";

// The events of one execution, masked, up to its last.
std::vector<std::string> task_events(ResponseLines& lines, const std::string& correlation) {
  // The limit of 60 bounds the wait if no completion comes. An empty line means nothing matched,
  // and the events so far are returned, so the caller's comparison or assertion fails rather than
  // hangs.
  std::vector<std::string> out;
  for (int i = 0; i < 60; ++i) {
    // In an event the kind follows the correlation id directly, while in the reply to the execute
    // command the task id does, so that reply is not taken for an event.
    const std::string line = lines.wait_for(R"("correlationId":")" + correlation + R"(","kind":"task.)");
    if (line.empty()) break;
    // The unmasked line must be removed from `seen`, or the next wait would find the same event
    // again.
    std::erase(lines.seen, line);
    out.push_back(masked(line));
    // Failed tasks also end with this kind and differ in their state, so the loop stops for both
    // outcomes.
    if (line.find("\"kind\":\"task.completed\"") != std::string::npos) break;
  }
  return out;
}

// Plans the intent, executes the plan as reviewed ("p1", "e1") and returns
// the plan's digest.
std::string plan_and_execute(ResponseLines& lines) {
  const std::string digest = digest_of(lines.answer("p1", plan_request("p1")));
  lines.answer("e1", execute_request("e1", digest));
  return digest;
}

// These four events open a refused run as well: the busy error arrives only after the Steam step
// has started, as revision 5.
std::vector<std::string> opening(const std::string& c) {
  return {event(c, 1, "accepted", "queued", "null"), event(c, 2, "stateChanged", "preparing", "null"),
          event(c, 3, "stateChanged", "running", "null"),
          event(c, 4, "progressed", "running", progress(0, "steam", "install_steam", "started"))};
}

TEST_F(DeploymentE2E, SteamIsInstalledThenReinstalledFromTheCache) {
  // Taken from the signed file as served, because the byte counts in the progress events refer to
  // the whole download, signature included.
  const std::size_t size = test_support::read_file(server_.files() / "steam.exe").size();
  ProgramRun run(kProgram, options("journal", "data"));
  ResponseLines lines(run);
  const std::string plan = lines.answer("p1", plan_request("p1"));
  EXPECT_NE(plan.find(R"("steps":[{"component":"steam","action":"install_steam","reason":"missing","location":null,"version":null,"officialUrl":"https://store.steampowered.com/about/"},{"component":"vrchat","action":"manual_install","reason":"missing","location":null,"version":null,"officialUrl":"https://store.steampowered.com/app/438100/"}])"),
            std::string::npos)
      << plan;
  const std::string digest = digest_of(plan);
  ASSERT_EQ(digest.size(), 64u);

  // Downloaded, verified, verified again through the descriptor that runs,
  // run by the installer host, seen; then the game is the user's to install.
  EXPECT_EQ(masked(lines.answer("e1", execute_request("e1", digest))),
            R"({"frameVersion":"0.1","frameId":"e1","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-e1","ok":true,"value":{"schemaVersion":"qor.environment-deployment/v0.1","operation":"environment.executeDeployment","correlationId":"c-e1","taskId":"task-X"}}})");
  auto expected = opening("c-e1");
  const std::vector<std::string> activities = {
      steam_activity("downloading"),        steam_activity("downloading", bytes(0, size)),
      steam_activity("downloading", bytes(size, size)), steam_activity("verifying", bytes(0, size)),
      steam_activity("verifying", bytes(size, size)),   steam_activity("verifying", bytes(0, size)),
      steam_activity("verifying", bytes(size, size)),   steam_activity("installing"),
      steam_activity("inspecting"),         steam_activity("inspecting")};
  // The opening uses revisions 1 to 4, so the ten activities take 5 to 14, the verified step 15,
  // the start of the manual step 16 and the completion 17.
  int revision = 5;
  for (const auto& a : activities) expected.push_back(event("c-e1", revision++, "progressed", "running", a));
  // The count rises to 1 here and never reaches 2, since the manual step is started but not
  // carried out.
  expected.push_back(event("c-e1", revision++, "progressed", "running", progress(1, "steam", "install_steam", "verified")));
  expected.push_back(
      event("c-e1", revision++, "progressed", "running", progress(1, "vrchat", "manual_install", "started")));
  expected.push_back(event("c-e1", revision++, "completed", "succeeded_with_warnings", kManualResult));
  EXPECT_EQ(task_events(lines, "c-e1"), expected);
  // The recorded file shows that the installer got the silent switch and no other argument.
  EXPECT_EQ(test_support::read_file(dir_ / "host-args"), "/S\n");
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "data/environment/steam/SteamSetup.exe"));

  // Steam removed: the same digest runs again on the cached installer.
  fs::remove_all(dir_ / "home/.local/share/Steam");
  // Without this the request of the first run would still be counted below.
  server_.clear_log();
  lines.answer("e2", execute_request("e2", digest));
  const auto again = task_events(lines, "c-e2");
  ASSERT_FALSE(again.empty());
  // Revisions start at 1 and rise by one, so the last revision equals the number of events. A lost
  // or repeated event would break this equality.
  EXPECT_EQ(again.back(), event("c-e2", static_cast<int>(again.size()), "completed", "succeeded_with_warnings", kManualResult));
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const std::string& l) { return l.find(R"("phase":"downloading")") != std::string::npos; }),
            0);
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "home/.local/share/Steam/steam.sh"));
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(DeploymentE2E, WithoutADataFolderTheInstallerIsKeptInTheXdgDataFolder) {
  RunOptions without = options("journal", "data");
  // With the variable gone the provider has to derive the folder from HOME, and the checks below
  // show both where the installer went and that the "data" folder was not made.
  without.env.erase("QOR_PROVIDER_DATA");
  ProgramRun run(kProgram, without);
  ResponseLines lines(run);
  plan_and_execute(lines);
  const auto events = task_events(lines, "c-e1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event("c-e1", static_cast<int>(events.size()), "completed", "succeeded_with_warnings",
                                 kManualResult));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "home/.local/share/qor/environment/steam/SteamSetup.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(DeploymentE2E, ASecondProviderIsBusyWhileTheFirstInstalls) {
  // The first installer runs until the test lets it end.
  scenario("wait_file=" + (dir_ / "let-it-end").string() + "\n");
  ProgramRun first(kProgram, options("journal", "data"));
  ResponseLines first_lines(first);
  const std::string digest = plan_and_execute(first_lines);
  // The second provider may start only once the first reports that it is installing. Starting
  // earlier would leave open which of the two gets to install.
  ASSERT_NE(first_lines.wait_for(R"("phase":"installing")"), "");

  ProgramRun second(kProgram, options("journal-2", "data-2"));
  ResponseLines second_lines(second);
  // Both plans give the same digest because they look at the same home, where the waiting
  // installer has not created Steam yet. Separate data folders do not change it.
  EXPECT_EQ(plan_and_execute(second_lines), digest);
  auto busy = opening("c-e1");
  busy.push_back(event(
      "c-e1", 5, "completed", "failed",
      R"({"schemaVersion":1,"code":"qor.deployment.busy","category":"conflict","messageKey":"errors.deployment.failed","params":{"component":"steam"},"recoverable":true,"retryable":false,"correlationId":"c-e1"})"));
  // The refusal is read to its end before the file below releases the first installer, so it
  // cannot come from a provider that had already finished.
  EXPECT_EQ(task_events(second_lines, "c-e1"), busy);
  test_support::write_file(dir_ / "let-it-end", "");

  const auto done = task_events(first_lines, "c-e1");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().find(R"("kind":"task.completed","state":"succeeded_with_warnings")") != std::string::npos, true)
      << done.back();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
}

TEST_F(DeploymentE2E, AnInstallerSignedUnderAnotherNameNeverRuns) {
  serve("other-name.exe");
  ProgramRun run(kProgram, options("journal", "data"));
  ResponseLines lines(run);
  plan_and_execute(lines);
  const auto events = task_events(lines, "c-e1");
  ASSERT_FALSE(events.empty());
  // Matches only up to the component, so fields after it may change without breaking this test.
  EXPECT_NE(events.back().find(
                R"("kind":"task.completed","state":"failed","payload":{"schemaVersion":1,"code":"qor.deployment.installer_integrity_failed","category":"external_failure","messageKey":"errors.deployment.failed","params":{"component":"steam"})"),
            std::string::npos)
      << events.back();
  EXPECT_FALSE(fs::exists(dir_ / "host-args"));
  EXPECT_FALSE(fs::exists(dir_ / "home/.local/share/Steam"));
  // A failed deployment is a result of the task, not of the program, so the exit status is still
  // 0.
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
}  // namespace qor::e2e::orchestrator_deployment_test
