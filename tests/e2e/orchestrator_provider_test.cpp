// qor_orchestrator_provider end to end: its three modes chosen by the first
// argument (drive listing, resource observation, provider host), with the
// exact lines and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/json/json.h"
#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::e2e::orchestrator_provider_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;

const std::string kProgram = "qor_orchestrator_provider";
const std::string kUsage = "QOR host provider failed: usage: provider --database <absolute-path>\n";

std::string fixture_root(const std::string& name) {
  return (test_support::fixture_path("system-resources") / name).string();
}

std::string request(const std::string& id, const std::string& method) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"request","payload":{"contractVersion":"0.1",)"
         R"("requestId":"q-)" + id + R"(","correlationId":"c-1","method":")" + method + "\"}}";
}

std::string handshake(const std::string& id) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"handshake"})";
}

// The keys of an object value, in order.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks the shape of one sample line: the two keys, then six per GPU.
void expect_sample_line(const std::string& line) {
  auto v = support::json::parse(line);
  ASSERT_TRUE(v) << line;
  EXPECT_EQ(keys_of(*v), (std::vector<std::string>{"cpuUsagePercent", "gpus"})) << line;
  const Value& cpu = (*v)["cpuUsagePercent"];
  EXPECT_TRUE(cpu.is_null() || (cpu.is_number_float() && cpu.get<double>() >= 0 && cpu.get<double>() <= 100)) << line;
  ASSERT_TRUE((*v)["gpus"].is_array()) << line;
  for (const auto& gpu : (*v)["gpus"]) {
    EXPECT_EQ(keys_of(gpu), (std::vector<std::string>{"id", "name", "kind", "usagePercent", "dedicatedUsedBytes",
                                                      "dedicatedTotalBytes"}))
        << line;
  }
}

TEST(OrchestratorProvider, ListsDrives) {
  const std::string c_and_d = R"({"schemaVersion":"0.1","drives":["C:\\","D:\\"]})" "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--list-drives"}, {"--list-drives", "--database", "rel.db"}, {"--list-drives", "--version"}}) {
    auto o = run_program(kProgram, {.args = args, .env = {{"QOR_TEST_SYSTEM_ROOT", fixture_root("workstation")}}});
    EXPECT_EQ(o.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(o.out, c_and_d) << testing::PrintToString(args);
    EXPECT_EQ(o.err, "");
  }
  // A mounts table with nothing mounted: the mask is 0.
  auto none = run_program(kProgram, {.args = {"--list-drives"}, .env = {{"QOR_TEST_SYSTEM_ROOT", fixture_root("bare")}}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "QOR host provider failed: no drive is mounted\n");

  // This machine: its root is drive C.
  auto own = run_program(kProgram, {.args = {"--list-drives"}});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(std::regex_match(own.out, std::regex(R"(\{"schemaVersion":"0\.1","drives":\["C:\\\\"(,"[D-Z]:\\\\")*\]\}\n)")))
      << own.out;
}

TEST(OrchestratorProvider, EverythingElseMustBeTheDatabaseCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"--LIST-DRIVES"}, kUsage},
      {{"--list-drives=1"}, kUsage},
      {{"--observe-system-resources=1"}, kUsage},
      {{"--version"}, kUsage},
      {{"--database", "/tmp/x.db", "--list-drives"}, kUsage},
      {{"--database", "rel.db"}, "QOR host provider failed: Provider database path must be absolute\n"},
  };
  for (const auto& c : cases) {
    auto o = run_program(kProgram, {.args = c.args});
    EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "") << testing::PrintToString(c.args);
  }
}

TEST(OrchestratorProvider, ObservationEndsAtOnceWhenStandardInputIsClosed) {
  for (bool fixture : {false, true}) {
    RunOptions options{.args = {"--observe-system-resources", "ignored"}, .close_stdin = true};
    if (fixture) options.env["QOR_TEST_SYSTEM_ROOT"] = fixture_root("workstation");
    ProgramRun run(kProgram, options);
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0);
    std::vector<std::string> lines;
    while (auto line = run.read_line(std::chrono::milliseconds(0))) lines.push_back(*line);
    EXPECT_LE(lines.size(), 1u);
    for (const auto& line : lines) expect_sample_line(line);
    EXPECT_EQ(run.remaining_stdout(), "");
    EXPECT_EQ(run.stderr_text(), "");
  }
}

TEST(OrchestratorProvider, ObservationWritesSamplesUntilOneByteArrives) {
  ProgramRun run(kProgram, {.args = {"--observe-system-resources"},
                            .env = {{"QOR_TEST_SYSTEM_ROOT", fixture_root("workstation")}}});
  // The fixture's processor counters never move, so its load is unknown.
  const std::string expected =
      R"({"cpuUsagePercent":null,"gpus":[{"id":"luid_0x00000000_0x00030000_phys_0",)"
      R"("name":"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]","kind":"discrete","usagePercent":37.0,)"
      R"("dedicatedUsedBytes":2147483648,"dedicatedTotalBytes":17163091968}]})";
  EXPECT_EQ(run.read_line(std::chrono::seconds(5)), expected);
  EXPECT_EQ(run.read_line(std::chrono::seconds(5)), expected);  // two seconds later
  ASSERT_TRUE(run.write_raw("x"));
  // Standard input stays open: the byte alone stops it, after at most one
  // more sample.
  std::vector<std::string> after;
  while (auto line = run.read_line(std::chrono::seconds(5))) after.push_back(*line);
  EXPECT_LE(after.size(), 1u);
  for (const auto& line : after) EXPECT_EQ(line, expected);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.stderr_text(), "");
}

TEST(OrchestratorProvider, ObservationOfThisMachine) {
  ProgramRun run(kProgram, {.args = {"--observe-system-resources"}});
  for (int i = 0; i < 2; ++i) {
    auto line = run.read_line(std::chrono::seconds(5));
    ASSERT_TRUE(line);
    expect_sample_line(*line);
  }
  EXPECT_EQ(run.wait(), 0);
}

// Starts the program with its standard output already closed by the reader
// and SIGPIPE at its default, as a shell that went away leaves it; returns
// the exit status and standard error.
std::pair<int, std::string> run_with_closed_output(const std::vector<std::string>& args) {
  const std::string path = (bin_dir() / kProgram).string();
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

TEST(OrchestratorProvider, ObservationIntoAClosedOutputFails) {
  auto [status, err] = run_with_closed_output({"--observe-system-resources"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "QOR host provider failed: Broken pipe (os error 32)\n");
}

struct Host {
  TempDir dir;
  std::string db() const { return (dir.path() / "journal" / "tasks.db").string(); }
  RunOptions options(std::map<std::string, std::string> env = {}) const { return {.args = {"--database", db()}, .env = env}; }
};

std::string error_line(const std::string& id, const std::string& code, const std::string& key,
                       const std::string& category = "unavailable") {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"response","payload":{"contractVersion":"0.1",)"
         R"("requestId":"q-)" + id + R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + code +
         R"(","category":")" + category + R"(","messageKey":")" + key +
         R"(","recoverable":true,"retryable":false,"correlationId":"c-1"}}})";
}

TEST(OrchestratorProvider, HostRunsWithTheEnvironmentServiceAndWithoutTheOtherFaces) {
  Host h;
  // Requests without params: a family whose own checks come before its
  // service refuses them; the others answer their unavailable error.
  struct Family {
    std::string method, code, key, category = "unavailable";
  };
  const Family families[] = {
      {"production.useCase", "qor.production.unavailable", "errors.production.unavailable"},
      {"catalog.searchProducts", "qor.catalog.unavailable", "errors.catalog.unavailable"},
      {"library.list", "qor.library.unavailable", "errors.library.downloadFailed"},
      {"warehouse.items", "qor.warehouse.unavailable", "errors.warehouse.unavailable"},
      {"job.execute", "qor.job.unavailable", "errors.job.unavailable"},
      {"plan.get", "qor.plan.unavailable", "errors.plan.unavailable"},
      {"project.setNote", "qor.project.unavailable", "errors.project.unavailable"},
      {"packages.query", "qor.packages.unavailable", "errors.packages.unavailable"},
      {"environment.planDeployment", "qor.deployment.invalid_intent", "errors.deployment.failed", "validation"},
      {"environment.checkNetwork", "qor.network.invalid_intent", "errors.network.failed", "validation"},
      {"environment.startPlay", "qor.play_session.invalid_params", "errors.playSession.unavailable", "validation"},
      {"tools.observeConnection", "qor.external_tool.invalid_params", "errors.externalTool.unavailable", "validation"},
  };
  std::string input = handshake("h") + "\n";
  for (std::size_t i = 0; i < std::size(families); ++i) input += request("f" + std::to_string(i), families[i].method) + "\n";
  input += request("e", "environment.getSnapshot") + "\n" + request("a", "application.getSnapshot") + "\n";
  // The snapshot's reachability probe stays on this machine.
  auto o = run_program(kProgram, h.options({{"QOR_TEST_CONNECT_TO", "vrchat.com:443:127.0.0.1:1"}}), input);
  ASSERT_EQ(o.status, 0) << o.err;
  // No face notices: this program reads none of those variables.
  EXPECT_EQ(o.err, "");
  std::istringstream out(o.out);
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"frameVersion":"0.1","frameId":"h","kind":"response","payload":\{"contractVersion":"0.1",)"
                       R"("supportedContractVersions":\["0.1"\],"providerBuildId":"0.1.0",)"
                       R"("providerInstanceId":"provider-[0-9]+-[0-9]+","downloadIngest":false\}\})")))
      << line;
  for (std::size_t i = 0; i < std::size(families); ++i) {
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(line, error_line("f" + std::to_string(i), families[i].code, families[i].key, families[i].category))
        << families[i].method;
  }
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"frameVersion":"0.1","frameId":"e","kind":"response","payload":\{"contractVersion":"0.1",)"
                       R"("requestId":"q-e","ok":true,"value":\{"contractVersion":"0.1","revision":0,)"
                       R"("capturedAt":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z","items":\[\{.*\}\]\}\}\})")))
      << line;
  // The environment service observes: all 23 items.
  EXPECT_EQ((*support::json::parse(line))["payload"]["value"]["items"].size(), 23u);

  ASSERT_TRUE(std::getline(out, line));
  auto frame = support::json::parse(line);
  ASSERT_TRUE(frame) << line;
  const Value& operations = (*frame)["payload"]["value"]["capabilities"]["operations"];
  ASSERT_EQ(operations.size(), 70u);
  // Available in this program: the operations that need no service and those
  // of the environment service; no entry explains itself.
  const std::set<std::string> available = {
      "task.list", "environment.getSnapshot", "environment.observeGameWindow", "environment.verifyEditor",
      "demo.task", "environment.getScenarioSop", "environment.checkNetwork", "environment.testWebsites",
      "environment.inspectManagerApps", "environment.observePlay", "tools.observeConnection", "tools.actConnection",
      "environment.startPlay", "environment.stopPlay", "environment.planDeployment", "environment.executeDeployment",
      "environment.checkScenarioEnvironment", "environment.unityLicense"};
  for (const auto& entry : operations) {
    const auto id = entry["operationId"].get<std::string>();
    EXPECT_FALSE(entry.contains("reason")) << id;
    EXPECT_EQ(entry["availability"], available.contains(id) ? "available" : "unavailable") << id;
  }
  EXPECT_FALSE(std::getline(out, line)) << line;
}

TEST(OrchestratorProvider, SecondHostOnOneJournalIsRefused) {
  Host h;
  ProgramRun first(kProgram, h.options());
  first.write_line(handshake("h"));
  ASSERT_TRUE(first.read_line());
  auto second = run_program(kProgram, h.options());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "QOR host provider failed: another Provider already owns this store\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(first.wait(), 0);
}

TEST(OrchestratorProvider, ImportsTheHostSideOfTheOlderSharedJournal) {
  Host h;
  const auto legacy = h.dir.path() / "shared" / "tasks.db";
  {
    auto store = oc::SqliteTaskStore::create(support::RootName::named(legacy.string()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(oc::task_store_open(**store));
    auto folder = support::BeneathDir::open_root(support::RootName::named(legacy.parent_path()));
    ASSERT_TRUE(folder);
    auto db = support::sqlite::Database::open(*folder, legacy.filename().string());
    ASSERT_TRUE(db);
    auto r = db->exec(test_support::read_fixture("task-store/legacy-shared-journal.sql"));
    ASSERT_TRUE(r) << r.error().message;
  }
  auto o = run_program(kProgram, h.options({{"QOR_LEGACY_TASK_DB", legacy.string()}}), request("l", "task.list") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> ids;
  const std::regex task_id(R"re("taskId":"([^"]+)")re");
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), task_id), end; it != end; ++it) ids.insert((*it)[1]);
  // The environment and demonstration tasks; the library tasks stay with the
  // other program.
  EXPECT_EQ(ids, (std::set<std::string>{"t-demo", "t-env", "t-env-upper"})) << o.out;
}

}  // namespace
}  // namespace qor::e2e
