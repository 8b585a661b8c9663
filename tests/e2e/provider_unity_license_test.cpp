// The Unity licence routes end to end in both provider programs: the
// capability, the snapshot over fixture folders and a stand-in licensing
// client process, the request checks, and the check command, which neither
// program can run without the production routes' lane.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "harness.h"
#include "tests/support/child_lifeline.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_unity_license_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Request ids are "r-" + the frame id; every correlation id is "c-1".
const wire_lines::Frames wire{.request_prefix = "r-", .correlation = "c-1"};

// The text starts with a comma because it follows the method member in a request. It ends with the
// params object closed, so a further member such as a command id can be appended to it.
const std::string kQuery = R"(,"kind":"query","params":{"schemaVersion":"0.1"})";

// The failures this file expects from the licence routes share one message key, so the code and
// the category are what tell one refusal from another.
std::string error_line(const std::string& id, const std::string& code, const std::string& category) {
  return wire.failure(id, code, category, "errors.unityLicense.failed");
}

// One "files" entry: `present` and `modified` as JSON.
std::string file(const std::string& kind, const std::string& present, const std::string& modified = "null") {
  // Both values are spliced in without quotes. That lets true, false and null pass as they are,
  // while a timestamp has to bring its own quotation marks, as classic_at and msix_at do in the
  // tests.
  return R"({"kind":")" + kind + R"(","present":)" + present + R"(,"modifiedAt":)" + modified + "}";
}

// What a snapshot should say, with defaults for a machine that has no licence files, no client and
// no stored check. A test names just the members that differ. Apart from state and next, the
// members hold finished JSON text, so "null" here is the JSON null and not a word.
struct Expect {
  std::string classic = "false", classic_at = "null";
  std::string msix = "false", msix_at = "null";
  std::string legacy = "false";
  std::string client = "false";
  std::string cli = "false";
  std::string last = "null";
  // Bare words, since snapshot() puts the quotes round them. They have no default, so an
  // expectation that leaves one out compares against an empty string.
  std::string state, next;
};

// Builds the value as text in one fixed member order, and the tests compare whole lines, so a
// reordered or added member fails them. The hub members are constants, and the legacy file's time
// stays null, because these tests never plant a hub or a legacy file.
std::string snapshot(const Expect& e) {
  return R"({"schemaVersion":"0.1","files":[)" + file("classic_entitlement", e.classic, e.classic_at) + "," +
         file("msix_entitlement", e.msix, e.msix_at) + "," + file("legacy_ulf", e.legacy) +
         R"(],"hubType":"none","hubRunning":false,"licensingClientRunning":)" + e.client +
         R"(,"hubCliPresent":)" + e.cli + R"(,"lastCheck":)" + e.last + R"(,"state":")" + e.state +
         R"(","nextAction":")" + e.next + R"("})";
}

// The times are set after the bytes are written, since writing would move the modification time
// again. A failed assertion here returns from this helper alone and the calling test carries on,
// marked as failed.
void write_with_mtime(const fs::path& path, const std::string& bytes, std::int64_t seconds, long nanos) {
  test_support::write_file(path, bytes);
  // The first element is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A process named Unity.Licensing.Client.exe (a sleeping program under that
// name, started from `folder`: the provider under test, told to list only
// the processes started there, sees it and nothing of the machine's),
// stopped when it goes out of scope.
class LicensingClient {
 public:
  // Forks, gives the child its new name through exec, and returns once that name shows in /proc. A
  // snapshot asked for after construction can therefore rely on the process being there.
  explicit LicensingClient(const fs::path& folder) {
    const std::string argv0 = (folder / "Unity.Licensing.Client.exe").string();
    // Taken before the fork, because getpid() in the child would give the child's own id and not
    // that of the test it should end with.
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      test_support::end_with_parent(test);
      // The first argument is free text to the kernel, so /bin/sleep runs while its command line
      // shows the client's path. The 120 seconds bound its life even if nothing stops it.
      const char* argv[] = {argv0.c_str(), "120", nullptr};
      ::execv("/bin/sleep", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Seen by its new name once exec has happened (asked every 5 ms, for up
    // to a minute on a loaded machine).
    for (int i = 0; i < 12000; ++i) {
      // The arguments in cmdline are separated by NUL bytes, so reading up to the first one gives
      // argv[0] alone. Until exec has happened the child still shows the test program's own
      // command line, which does not match.
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string seen;
      std::getline(cmdline, seen, '\0');
      if (seen == argv0) return;
      std::this_thread::sleep_for(5ms);
    }
    // Reached after 12,000 waits of 5 ms, and also when exec failed, since a child that has exited
    // never shows the name.
    ADD_FAILURE() << "the stand-in licensing client did not start";
  }
  // The wait after the kill reaps the child, so when the destructor returns the process has ended
  // and left no zombie entry. The snapshot taken after the client's scope counts on that.
  ~LicensingClient() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProviderUnityLicense, SnapshotFollowsFilesProcessesAndTheStoredCheck) {
  TempDir dir;
  const fs::path local = dir / "local";
  const fs::path journal = dir / "journal";
  fs::create_directories(local);
  fs::create_directories(dir / "programdata");
  ProgramRun p("qor_wyk_provider", {.args = {"--database", (journal / "tasks.db").string()},
                                    .env = {{"QOR_PROVIDER_DATA", (dir / "data").string()},
                                            {"LOCALAPPDATA", local.string()},
                                            {"ProgramData", (dir / "programdata").string()},
                                            {"QOR_TEST_PROCESS_ROOT", dir.path().string()}}});
  // Numbers the requests f1, f2 and so on, so an answer to an earlier request cannot pass for the
  // current one.
  int n = 0;
  auto ask = [&](const std::string& method, const std::string& members) {
    const std::string id = "f" + std::to_string(++n);
    EXPECT_TRUE(p.write_line(wire.request(id, method, members)));
    return std::make_pair(id, p.read_line().value_or("<none>"));
  };
  auto expect_snapshot = [&](const Expect& e, const char* what) {
    const auto [id, line] = ask("environment.unityLicense", kQuery);
    EXPECT_EQ(line, wire.ok(id, snapshot(e))) << what;
  };

  expect_snapshot({.state = "not_found", .next = "sign_in_and_activate"}, "no files");

  const fs::path classic = local / "Unity/licenses/UnityEntitlementLicense.xml";
  // The file is empty but still counts as present and gives its time. The state is then "unknown"
  // and the advice is to run a check.
  write_with_mtime(classic, "", 1767322800, 0);  // 2026-01-02T03:00:00.000Z
  // This turns hubCliPresent to true and is never removed, so every later expectation in this test
  // sets cli.
  write_with_mtime(local / "Unity/bin/unity.exe", "", 0, 0);
  expect_snapshot({.classic = "true", .classic_at = R"("2026-01-02T03:00:00.000Z")", .cli = "true",
                   .state = "unknown", .next = "run_check"},
                  "an empty classic file");
  // Without this the classic entry would still be present, and the next steps are about the MSIX
  // file alone.
  fs::remove(classic);

  const fs::path msix = local / "Packages/UnityTechnologies.UnityHub_2vrhnee42bhxm/LocalCache/Local/Unity/licenses/"
                                "UnityEntitlementLicense.xml";
  // The time carries 456.7 ms and is reported as .456, so the fraction is cut and not rounded to
  // .457.
  write_with_mtime(msix, "<License/>", 1767322800, 456'700'000);  // 2026-01-02T03:00:00.456Z
  const std::string msix_at = R"("2026-01-02T03:00:00.456Z")";
  expect_snapshot({.msix = "true", .msix_at = msix_at, .cli = "true", .state = "needs_hub_client", .next = "start_hub"},
                  "MSIX file without the client");
  {
    LicensingClient client(dir.path());
    // One expectation is carried through the block and changed step by step, so each assignment
    // below shows what the step alters and all other members must stay as they were.
    Expect e{.msix = "true", .msix_at = msix_at, .client = "true", .cli = "true", .state = "likely_active",
             .next = "run_check"};
    expect_snapshot(e, "MSIX file with the client");

    // The stored check lies beside the task database, in the folder given by --database. The test
    // writes it while the provider runs, and the next answer already reflects it.
    const fs::path stored = journal / "unity-license/last-check.json";
    // The boundary case: the check's .456 equals the file's time as reported, though the file's
    // real time is 0.7 ms later. The check still counts as current, so the comparison works on
    // whole milliseconds.
    const std::string equal = R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"2026-01-02T03:00:00.456Z"})";
    test_support::write_file(stored, equal);
    e.last = equal;
    e.next = "none";
    expect_snapshot(e, "a stored active check as new as the newest file");

    // One millisecond below the file's time the check is still shown as lastCheck, but it no
    // longer settles the matter: the advice goes from "none" back to "run_check".
    const std::string older = R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"2026-01-02T03:00:00.455Z"})";
    test_support::write_file(stored, older);
    e.last = older;
    e.next = "run_check";
    expect_snapshot(e, "a stored check 1 ms older");

    // The time would be new enough, so the editor version is what makes the difference. The stored
    // check is then treated as absent: lastCheck is null, and it does not merely count as old.
    test_support::write_file(stored, R"({"state":"active","editorVersion":"2022.3.6f1","checkedAt":"2026-01-02T03:00:00.456Z"})");
    e.last = "null";
    expect_snapshot(e, "a stored check of another editor");
  }

  // The request checks, then a valid command, which has no lane to run in.
  const std::string long_path(4097, 'p');
  const std::string long_id(257, 'k');
  // Each row departs from an acceptable request in one respect, such as an extra member, the wrong
  // kind, another schema version, or an id or path that is missing, empty, too long or holds a
  // control character. Inside the raw strings \t and \n are JSON escapes, which become control
  // characters when the provider parses them.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"environment.unityLicense", R"(,"kind":"query","params":{"schemaVersion":"0.1","x":1})"},
      {"environment.unityLicense", R"(,"kind":"command","params":{"schemaVersion":"0.1"})"},
      {"environment.unityLicense", R"(,"kind":"query","params":{"schemaVersion":"0.2"})"},
      {"environment.checkUnityLicense", R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U"})"},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U"},"commandId":")" + long_id + "\""},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U"},"commandId":"a\tb")"},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":""},"commandId":"k")"},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":")" + long_path + R"("},"commandId":"k")"},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U\n"},"commandId":"k")"},
      {"environment.checkUnityLicense",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","editorPath":"/U"},"commandId":"k")"},
  };
  // Every row gets the validation error and not "unavailable", which shows that the request is
  // checked before the missing lane is considered.
  for (const auto& [method, members] : refused) {
    const auto [id, line] = ask(method, members);
    EXPECT_EQ(line, error_line(id, "qor.unity_license.invalid_params", "validation")) << members;
  }
  // A query may carry a command id; it is not looked at.
  expect_snapshot({.msix = "true", .msix_at = msix_at, .cli = "true", .state = "needs_hub_client", .next = "start_hub"},
                  "the client gone again");
  const auto [query_id, query_line] = ask("environment.unityLicense", kQuery + R"(,"commandId":"ignored")");
  EXPECT_TRUE(query_line.starts_with(wire.ok(query_id, "{").substr(0, 100))) << query_line;
  // The same shape as the refused rows with nothing wrong in it, so it passes validation and meets
  // the missing lane.
  const auto [id, line] = ask("environment.checkUnityLicense",
                              R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U"},"commandId":"k1")");
  EXPECT_EQ(line, error_line(id, "qor.unity_license.unavailable", "unavailable"));
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
  EXPECT_FALSE(fs::exists(journal / "unity-license/project")) << "no check ran";
}

// Also: a licensing client that another test (or another suite, or the
// user) runs is none of this provider's business.
TEST(ProviderUnityLicense, OrchestratorProviderWithoutLocalAppData) {
  // The client runs from a folder other than the provider's own, and the snapshot below must still
  // say that no licensing client is running.
  TempDir dir, elsewhere;
  LicensingClient not_ours(elsewhere.path());
  // All three requests are given as the program's whole input, and the answers are expected in the
  // same order.
  const std::string input =
      wire.request("a", "environment.unityLicense", kQuery) + "\n" +
      wire.request("b", "environment.checkUnityLicense",
                   R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"/U"},"commandId":"k1")") +
      "\n" + wire.request("c", "application.getSnapshot", "") + "\n";
  const Outcome o = run_program("qor_orchestrator_provider",
                                {.args = {"--database", (dir / "journal/tasks.db").string()},
                                 .env = {{"ProgramData", (dir / "programdata").string()}}},
                                input);
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  // Collects the text before each newline. A last piece without a newline would be dropped and
  // show up as a wrong line count.
  for (std::size_t start = 0, nl; (nl = o.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(o.out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 3u) << o.out;
  // Without LOCALAPPDATA the two entitlement files and the hub's command line tool cannot be
  // looked for, so they are null and not false. The legacy file is looked for under ProgramData
  // and is plainly false. With those unknowns the state is "unknown" and not "not_found".
  EXPECT_EQ(lines[0],
            wire.ok("a", R"({"schemaVersion":"0.1","files":[)" + file("classic_entitlement", "null") + "," +
                             file("msix_entitlement", "null") + "," + file("legacy_ulf", "false") +
                             R"(],"hubType":"none","hubRunning":false,"licensingClientRunning":false,)"
                             R"("hubCliPresent":null,"lastCheck":null,"state":"unknown","nextAction":"run_check"})"));
  EXPECT_EQ(lines[1], error_line("b", "qor.unity_license.unavailable", "unavailable"));
  auto snapshot = support::json::parse(lines[2]);
  ASSERT_TRUE(snapshot) << lines[2];
  std::map<std::string, std::string> licence;
  for (const auto& op : (*snapshot)["payload"]["value"]["capabilities"]["operations"]) {
    const auto id = op["operationId"].get<std::string>();
    // The search text leaves out the first letter because the two ids differ in its case:
    // unityLicense and checkUnityLicense.
    if (id.find("nityLicense") != std::string::npos) licence[id] = op["availability"].get<std::string>();
  }
  // The whole map is compared, so a third licence operation or a missing one fails as well as a
  // wrong availability.
  EXPECT_EQ(licence, (std::map<std::string, std::string>{{"environment.unityLicense", "available"},
                                                         {"environment.checkUnityLicense", "unavailable"}}));
}

}  // namespace
}  // namespace qor::e2e
