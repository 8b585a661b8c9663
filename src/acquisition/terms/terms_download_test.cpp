/*
 * Runs the downloader against a loopback server that stands in for the cloud hosts and answers
 * from a script, then checks both the outcome and what the server logged. An empty server log is
 * the proof that a refused or cancelled task sent nothing. Most tests use quick_limits, with a
 * fresh gate and no pacing; the last one uses the process gate and the real interval. Each
 * scripted path must equal the one the code under test builds.
 */
#include "acquisition/terms/terms_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::terms_download_test {
namespace {

using namespace std::chrono_literals;
using Outcome = TermsFetchOutcome;

const std::vector<std::string> kCloudHosts = {"drive.usercontent.google.com", "docs.google.com"};
const CancelTest kNever = [] { return false; };

// Only the kind and the id matter to a download; the name and the link are fillers.
TermsSource drive(const std::string& id) { return TermsSource{"drive:" + id, "drive", "https://x/", id}; }

// Written out again rather than taken from direct_download_url, so a change of the address there
// shows up as a failing test.
std::string download_path(const std::string& id) { return "/download?id=" + id + "&export=download"; }

// Limits with a gate of their own and short waits, so that tests neither
// share the process gate nor wait out the real durations.
TermsFetchLimits quick_limits() {
  TermsFetchLimits limits;
  limits.gate = std::make_shared<TermsDownloadGate>();
  limits.min_interval = 0ms;
  limits.deadline = 20s;  // 20 MiB through the sanitizers takes a while
  return limits;
}

// SetUp points the client at the server through environment variables, which are process-wide;
// TearDown removes them, including a value that a test has set itself.
class TermsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    server.export_environment();
  }
  void TearDown() override {
    ::unsetenv("QOR_TEST_CONNECT_TO");
    ::unsetenv("QOR_TEST_CA_FILE");
  }
  // Declared before the server, whose folder lies inside it: members are built in this order and
  // destroyed in reverse, so the folder outlives the server.
  test_support::TempDir dir;
  test_support::LoopbackServer server{dir / "server", kCloudHosts};
};

TEST(TermsDirectDownloadUrl, KindsAndFileIds) {
  struct Case {
    const char* kind;
    std::optional<std::string> id;
    std::optional<std::string> url;
  };
  // The ids of 200 and 201 letters stand on either side of the length limit. An empty id, a
  // missing id, a forbidden character and a kind other than "docs" or "drive" each give no
  // address.
  const Case cases[] = {
      {"drive", "Ab_9-x", "https://drive.usercontent.google.com/download?id=Ab_9-x&export=download"},
      {"docs", "Ab_9-x", "https://docs.google.com/document/d/Ab_9-x/export?format=pdf"},
      {"drive", std::string(200, 'a'), "https://drive.usercontent.google.com/download?id=" + std::string(200, 'a') +
                                           "&export=download"},
      {"drive", std::string(201, 'a'), std::nullopt},
      {"drive", "", std::nullopt},
      {"drive", std::nullopt, std::nullopt},
      {"drive", "a/b", std::nullopt},
      {"drive", "a.b", std::nullopt},
      {"link", "abc", std::nullopt},
      {"vn3", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_download_url(TermsSource{"s", c.kind, "https://x/", c.id}), c.url) << c.kind << " " << c.id.value_or("-");
  }
}

TEST_F(TermsDownload, AnswersByTable) {
  const std::string pdf = "%PDF-1.4 tiny";
  // The five bytes of "%PDF-" plus the filler make exactly 20971520 bytes, the largest body
  // accepted; over.pdf is one byte longer.
  const std::string limit_pdf = "%PDF-" + std::string(TERMS_MAX_BODY_BYTES - 5, 'x');
  test_support::write_file(server.files() / "limit.pdf", limit_pdf);
  test_support::write_file(server.files() / "over.pdf", limit_pdf + "x");
  struct Case {
    std::string id;
    std::string answer;  // the script's fields after host and path
    Outcome outcome;
  };
  // Some rows differ in one detail to pin a rule: "loginhttp" has the sign-in host but not https,
  // "s402" sits between codes that mean not public, and "lower" and "short" miss the exact
  // signature. "declared" sends a small PDF whose declared length is one byte over the limit, so
  // the header alone must refuse it.
  const Case cases[] = {
      {"pdf", "body=" + pdf, Outcome::fetched(pdf)},
      {"login", "status=302\theader=Location: https://accounts.google.com/ServiceLogin?continue=x",
       Outcome::failed("not_public", "login_required")},
      {"loginhttp", "status=302\theader=Location: http://accounts.google.com/ServiceLogin",
       Outcome::failed("unsupported", "redirect_not_supported")},
      {"elsewhere", "status=303\theader=Location: https://docs.google.com/other",
       Outcome::failed("unsupported", "redirect_not_supported")},
      {"nolocation", "status=301", Outcome::failed("unsupported", "redirect_not_supported")},
      {"s401", "status=401", Outcome::failed("not_public", "not_public")},
      {"s403", "status=403", Outcome::failed("not_public", "not_public")},
      {"s404", "status=404", Outcome::failed("not_public", "not_public")},
      {"s402", "status=402", Outcome::failed("failed", "http_error")},
      {"s500", "status=500", Outcome::failed("failed", "http_error")},
      {"limit", "body-file=limit.pdf", Outcome::fetched(limit_pdf)},
      {"over", "body-file=over.pdf", Outcome::failed("failed", "size_limit")},
      {"declared", "body=%PDF-1.4\tdeclared-length=20971521", Outcome::failed("failed", "size_limit")},
      {"signin", "body=<html><a>Sign In</a></html>", Outcome::failed("not_public", "not_public")},
      {"access", "body=<p>You Need Access</p>", Outcome::failed("not_public", "not_public")},
      {"request", "body=<p>REQUEST ACCESS</p>", Outcome::failed("not_public", "not_public")},
      {"virus", "body=Google Drive can't scan this file for viruses. Virus scan warning",
       Outcome::failed("not_public", "not_public")},
      {"hostname", "body=<form action=\"https://ACCOUNTS.google.com/x\">", Outcome::failed("not_public", "not_public")},
      {"html", "body=<html><p>Hello</p></html>", Outcome::failed("unsupported", "not_pdf")},
      {"lower", "body=%pdf-1.4 lower", Outcome::failed("unsupported", "not_pdf")},
      {"short", "body=%PDF", Outcome::failed("unsupported", "not_pdf")},
  };
  std::vector<std::string> script;
  // Each script line is host, path and answer, parted by tabs; the path carries the case's id, so
  // every case finds its own answer.
  for (const auto& c : cases) script.push_back("drive.usercontent.google.com\t" + download_path(c.id) + "\t" + c.answer);
  server.set_script(script);
  const TermsFetchLimits limits = quick_limits();
  for (const auto& c : cases) {
    const Outcome got = limits.terms_download_task(drive(c.id), kNever);
    EXPECT_EQ(got.kind, c.outcome.kind) << c.id;
    EXPECT_EQ(got.status, c.outcome.status) << c.id;
    EXPECT_EQ(got.problem, c.outcome.problem) << c.id;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing bodies of up to 20 MiB.
    EXPECT_TRUE(got.body == c.outcome.body) << c.id;
  }
  // One request each: no redirect was followed.
  std::string expected_log;
  for (const auto& c : cases) expected_log += download_path(c.id) + " -\n";
  EXPECT_EQ(server.log(), expected_log);
  // The two headers, and no proxy's.
  const std::string headers = server.header_log();
  // A record starts with its path at the line start and its headers are indented, so a newline
  // followed by "/" marks where the second request begins.
  const std::string first = headers.substr(0, headers.find("\n/"));
  EXPECT_NE(first.find("\n  Accept: application/pdf"), std::string::npos) << first;
  EXPECT_NE(first.find("\n  User-Agent: QOR-VN3-terms/1"), std::string::npos) << first;
}

TEST_F(TermsDownload, DocsSourcesUseTheExportAddress) {
  server.set_script({"docs.google.com\t/document/d/Doc1/export?format=pdf\tbody=%PDF-1.7 doc"});
  const Outcome got = quick_limits().terms_download_task(TermsSource{"docs:Doc1", "docs", "https://x/", "Doc1"}, kNever);
  EXPECT_EQ(got, Outcome::fetched("%PDF-1.7 doc"));
}

TEST_F(TermsDownload, ProxyVariablesAreIgnored) {
  server.set_script({"drive.usercontent.google.com\t" + download_path("p") + "\tbody=%PDF-1.4 p"});
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // Both spellings of the variable name a proxy that is not the test server, so the PDF can arrive
  // only if the client ignores them.
  const Outcome got = quick_limits().terms_download_task(drive("p"), kNever);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(got, Outcome::fetched("%PDF-1.4 p"));
}

TEST_F(TermsDownload, UnsupportedSourcesFailAtOnceEvenWhileTheGateIsHeld) {
  TermsFetchLimits limits = quick_limits();
  // No task may reach the gate here: with a test that never cancels, a source that got that far
  // would not return while the mutex is held. Returning at all shows that the address is checked
  // first.
  std::lock_guard<std::mutex> held(limits.gate->mutex);
  for (const TermsSource& s : {TermsSource{"link:x", "link", "https://x/", std::nullopt},
                               TermsSource{"vn3:x", "vn3", "https://vn3.org/", std::nullopt},
                               TermsSource{"drive:", "drive", "https://x/", std::nullopt}}) {
    EXPECT_EQ(limits.terms_download_task(s, kNever), Outcome::failed("unsupported", "unsupported_source")) << s.source_kind;
  }
  EXPECT_EQ(server.log(), "");
}

TEST_F(TermsDownload, SilentServerTimesOutAtTheDeadline) {
  server.set_script({"drive.usercontent.google.com\t" + download_path("quiet") + "\tsilent"});
  TermsFetchLimits limits = quick_limits();
  limits.deadline = 500ms;
  EXPECT_EQ(limits.terms_download_task(drive("quiet"), kNever), Outcome::failed("failed", "timeout"));
}

TEST_F(TermsDownload, SilentServerTimesOutAfterTheRealDeadline) {
  server.set_script({"drive.usercontent.google.com\t" + download_path("quiet") + "\tsilent"});
  TermsFetchLimits limits = quick_limits();
  // Takes the default deadline from the type instead of repeating it. The test therefore lasts at
  // least 30 seconds, and the check below fails if that default is made shorter.
  limits.deadline = TermsFetchLimits{}.deadline;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(limits.terms_download_task(drive("quiet"), kNever), Outcome::failed("failed", "timeout"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
}

// Replaces the connection target from SetUp with a loopback port where no listener is expected, so
// the connection itself fails and no HTTP status is ever seen.
TEST_F(TermsDownload, ClosedPortIsANetworkFailure) {
  ::setenv("QOR_TEST_CONNECT_TO", "drive.usercontent.google.com:443:127.0.0.1:1", 1);
  EXPECT_EQ(quick_limits().terms_download_task(drive("x"), kNever), Outcome::failed("failed", "network_failure"));
}

// A cancellation test that turns true `after` from its first call.
CancelTest cancel_after(std::chrono::milliseconds after) {
  // A std::function may be copied on its way to the client; the shared pointer gives all copies
  // the same start. Asked every 20 ms with `after` at 100 ms, the test turns true at about the
  // sixth call.
  auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [start, after] {
    if (!*start) *start = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - **start >= after;
  };
}

TEST_F(TermsDownload, CancellationWhileWaitingPacingOrFetching) {
  server.set_script({"drive.usercontent.google.com\t" + download_path("quiet") + "\tsilent"});
  TermsFetchLimits limits = quick_limits();
  limits.deadline = 30s;
  {
    std::lock_guard<std::mutex> held(limits.gate->mutex);
    EXPECT_EQ(limits.terms_download_task(drive("quiet"), cancel_after(100ms)), Outcome::cancelled());
  }
  const auto end = std::chrono::steady_clock::now();
  limits.gate->last_download_end = end;
  // With a download just ended and an hour to wait, only the cancellation can end this call in
  // reasonable time.
  limits.min_interval = 1h;
  EXPECT_EQ(limits.terms_download_task(drive("quiet"), cancel_after(100ms)), Outcome::cancelled());
  EXPECT_EQ(limits.gate->last_download_end, end);  // pacing left it as it was
  EXPECT_EQ(server.log(), "");

  // Cancelled 200 ms after the request reached the silent server, however
  // long the connection took to set up (a sanitizer build is slow at it).
  limits.min_interval = 0ms;
  std::atomic<int> calls{0};
  std::atomic<int> calls_since_arrival{0};
  std::optional<std::chrono::steady_clock::time_point> arrived;
  const auto start = std::chrono::steady_clock::now();
  const CancelTest cancel_after_arrival = [&] {
    ++calls;
    // The arrival is noted once, at the first poll that finds a logged request, and the 200 ms
    // count from there.
    if (!arrived && !server.log().empty()) arrived = std::chrono::steady_clock::now();
    if (arrived) ++calls_since_arrival;
    return arrived && std::chrono::steady_clock::now() - *arrived >= 200ms;
  };
  EXPECT_EQ(limits.terms_download_task(drive("quiet"), cancel_after_arrival), Outcome::cancelled());
  EXPECT_EQ(server.log(), download_path("quiet") + " -\n");
  // Asked about every 20 ms while the server was silent, not in a busy loop.
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A poll every 20 ms gives about ten calls in 200 ms; half of that is enough, which leaves room
  // for a slow machine.
  EXPECT_GE(calls_since_arrival.load(), 5);
  // Allows twice the expected rate plus five: over 300 ms the limit is 35 calls, where polling
  // every 20 ms makes about 15.
  EXPECT_LE(calls.load(), elapsed_ms / 10 + 5);
}

TEST_F(TermsDownload, PoisonedGateRefusesEveryDownload) {
  TermsFetchLimits limits = quick_limits();
  // Set by hand, as if an earlier download had thrown; the task must then refuse after taking the
  // gate and before sending.
  limits.gate->poisoned = true;
  EXPECT_EQ(limits.terms_download_task(drive("x"), kNever), Outcome::failed("failed", "transport_unavailable"));
  EXPECT_EQ(server.log(), "");
}

TEST_F(TermsDownload, DownloadsOfOneGateGoOneAtATimeThreeSecondsApart) {
  server.set_script({"drive.usercontent.google.com\t" + download_path("a") + "\tbody=%PDF-1.4 a\tdelays=300",
                     "drive.usercontent.google.com\t" + download_path("b") + "\tbody=%PDF-1.4 b"});
  server.clear_arrivals();
  // The other tests here bring their own gates, so they leave no end time in this one that would
  // delay the first download.
  const TermsFetchLimits limits = default_terms_fetch_limits();
  EXPECT_EQ(limits.gate, default_terms_fetch_limits().gate);  // one gate for the process
  ASSERT_EQ(limits.min_interval, 3s);
  std::chrono::steady_clock::time_point first_end;
  std::thread first([&] {
    EXPECT_EQ(limits.terms_download_task(drive("a"), kNever), Outcome::fetched("%PDF-1.4 a"));
    first_end = std::chrono::steady_clock::now();
  });
  // Gives the thread time to take the gate first. Were "b" to go first, the second arrival would
  // be that of "a", which comes before first_end, and the last check would fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(limits.terms_download_task(drive("b"), kNever), Outcome::fetched("%PDF-1.4 b"));
  // Joining first makes it sound to read first_end, which the other thread wrote.
  first.join();
  // The arrival log's times are the same monotonic clock in microseconds.
  std::istringstream arrivals(server.arrivals());
  std::vector<long> micros;
  for (std::string line; std::getline(arrivals, line);) micros.push_back(std::stol(line.substr(0, line.find(' '))));
  ASSERT_EQ(micros.size(), 2u);
  const long first_end_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(first_end.time_since_epoch()).count();
  // If the first download ended at 10,000,000 µs, the second request must arrive at 12,950,000 or
  // later; the 50 ms taken off cover that delay.
  EXPECT_GE(micros[1], first_end_micros + 3'000'000 - 50'000);  // first_end was taken just after the gate's record
}

}  // namespace
}  // namespace qor::acquisition
