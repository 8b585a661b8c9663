// The network family end to end: qor_orchestrator_provider probes loopback
// servers standing in for the configured hosts (reached through the
// transfer layer's test seam, certificates checked against the test CA).
// Lines are compared byte for byte once times are masked.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "project-manager/network_build_settings.h"
#include "tests/support/loopback_server.h"

namespace qor::e2e::provider_network_test {
namespace {

// The host names come from the build settings header, not from literals here, so the server script
// and the expected lines follow the hosts the build is configured with.
const std::string kStore = QOR_NET_STEAM_STORE_HOST;
const std::string kCommunity = QOR_NET_STEAM_COMMUNITY_HOST;
const std::string kDownload = QOR_NET_STEAM_DOWNLOAD_HOST;
const std::string kVrchat = QOR_NET_VRCHAT_HOST;
const std::string kPico = QOR_NET_PICO_HOST;
const std::string kTrace = QOR_NET_TRACE_HOST;
const std::string kTokyo = QOR_NET_REGIONAL_TOKYO;

// `rest` is spliced in right after the method, still inside the payload, so it must be empty or
// begin with a comma. It can carry more than params: one refusal case appends a commandId this
// way. Number 2 gives frameId "f2" and requestId "r2", which the expected replies rebuild from the
// same number.
std::string frame(int n, const std::string& method, const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"r)" + std::to_string(n) +
         R"(","correlationId":"c-net","kind":"query","method":")" + method + "\"" + rest + "}}";
}

std::string ok(int n, const std::string& value) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":"r)" + std::to_string(n) +
         R"(","ok":true,"value":)" + value + "}}";
}

// The request id is passed separately from `n` because a request with an empty requestId is
// answered with that empty id, while its frameId is still built from `n`.
std::string refused(int n, const std::string& code, const std::string& category, const std::string& request_id) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":")" + request_id +
         R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + code + R"(","category":")" + category +
         R"(","messageKey":"errors.network.failed","recoverable":true,"retryable":false,"correlationId":"c-net"}}})";
}

// Times become "T"; everything else stays.
std::string mask_times(const std::string& line) {
  // Only a run of digits is masked, so a time that came back as null, negative or quoted stays in
  // the line and fails the comparison. The masking thus still checks the form of each time, as the
  // stamp pattern does with its milliseconds and Z.
  static const std::regex numbers(R"re("(elapsedMs|durationMs|medianMs|p90Ms)":\d+)re");
  static const std::regex stamp(R"re("capturedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re");
  return std::regex_replace(std::regex_replace(line, numbers, "\"$1\":T"), stamp, "\"capturedAt\":T");
}

// `http` goes in unquoted, as a JSON number. The literal T for the elapsed time means the result
// matches only lines that went through mask_times.
std::string observation(const std::string& target, const std::string& status, const std::string& http) {
  return R"({"target":")" + target + R"(","status":")" + status + R"(","elapsedMs":T,"httpStatus":)" + http + "}";
}

// Every test gets a fixture of its own, and so a server whose log holds only that test's requests.
// The checks on the log depend on this.
class ProviderNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // Fields are separated by tabs: host, path, then what to answer. The statuses are spread to
    // cover the outcomes: 200 and 204 count as reachable, 301 as redirected and reported as it is,
    // 404 as http_error. The /no-head entry answers HEAD with 405 and otherwise 202, so an
    // expected 202 shows that the probe went on to another method.
    server_.set_script({
        kStore + "\t/join/\tstatus=200",
        kCommunity + "\t/\tstatus=301\theader=Location: https://elsewhere.qor.test/",
        kDownload + "\t/client/installer/SteamSetup.exe\tstatus=404",
        kVrchat + "\t/home\tstatus=204",
        kPico + "\t/global/software/pico-connect\tstatus=200",
        kTrace + "\t/cdn-cgi/trace\tbody=h=x\\nloc=CN\\n",
        "www.qor.test\t/no-head\thead-status=405\tstatus=202",
        kTokyo + "\t/\tstatus=404\tkeep",
    });
  }

  // Runs the program to its end on `input` and returns its masked output lines. Calls within one
  // test share the journal and data folders under dir_.
  std::vector<std::string> run(const std::string& program, const std::string& input) {
    RunOptions options{.args = {"--database", (dir_.path() / "journal" / "tasks.db").string()},
                       .env = {{"QOR_PROVIDER_DATA", (dir_.path() / "data").string()},
                               {"QOR_TEST_CONNECT_TO", server_.connect_to()},
                               {"QOR_TEST_CA_FILE", server_.ca_file().string()}}};
    // A bad exit status does not stop the test here, so the caller still compares the lines and
    // shows what was answered.
    const Outcome o = run_program(program, options, input);
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines;
    // Only lines ended by a newline are kept: "a\nb" yields just "a", so an unfinished last line
    // shows up as a wrong line count.
    for (std::size_t start = 0, nl; (nl = o.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(mask_times(o.out.substr(start, nl - start)));
    }
    return lines;
  }

  TempDir dir_;
  // Declared before server_, which is built from its path; members are destroyed in reverse order,
  // so the server goes before its folder.
  TempDir server_dir_;
  test_support::LoopbackServer server_{server_dir_.path(),
                                                     {kStore, kCommunity, kDownload, kVrchat, kPico, kTrace, kTokyo}};
};

TEST_F(ProviderNetwork, ChecksTheTargetsOfTheRouteInTheChosenOrDetectedRegion) {
  const std::string input =
      frame(1, "environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"china_mainland"}})") +
      "\n" + frame(2, "environment.checkNetwork", R"(,"params":{"intent":{"route":"pico_pcvr","region":"auto"}})") +
      "\n";
  const auto lines = run("qor_orchestrator_provider", input);
  // Both routes report these four targets in this order; the pico_pcvr route adds pico_connect
  // after them.
  const std::string four = observation("steam_store", "reachable", "200") + "," +
                           observation("steam_community", "redirected", "301") + "," +
                           observation("steam_download", "http_error", "404") + "," +
                           observation("vrchat_web", "reachable", "204");
  ASSERT_EQ(lines.size(), 2u);
  // With a region chosen in the intent, no detection takes place: detectedRegion stays "unknown"
  // and the chosen region is the effective one.
  EXPECT_EQ(lines[0], ok(1, R"({"networkReport":{"schemaVersion":"0.1","intent":{"route":"desktop_play","region":"china_mainland"},)"
                            R"("detectedRegion":"unknown","effectiveRegion":"china_mainland","capturedAt":T,"durationMs":T,)"
                            R"("results":[)" + four + "]}}"));
  // With "auto", the loc=CN line of the scripted trace page becomes china_mainland, both as the
  // detected and as the effective region.
  EXPECT_EQ(lines[1], ok(2, R"({"networkReport":{"schemaVersion":"0.1","intent":{"route":"pico_pcvr","region":"auto"},)"
                            R"("detectedRegion":"china_mainland","effectiveRegion":"china_mainland","capturedAt":T,"durationMs":T,)"
                            R"("results":[)" + four + "," + observation("pico_connect", "reachable", "200") + "]}}"));
  // Only the second check asked the trace page.
  EXPECT_EQ(server_.log().find("/cdn-cgi/trace"), server_.log().rfind("/cdn-cgi/trace"));
}

TEST_F(ProviderNetwork, TestsWebsitesAndMeasuresAReferenceEndpoint) {
  const std::string tokyo = "https://" + kTokyo + "/";
  const std::string input =
      frame(1, "environment.testWebsites", R"(,"params":{"urls":[")" + tokyo + R"(","https://www.qor.test/no-head"]})") +
      "\n";
  const auto lines = run("qor_orchestrator_provider", input);
  ASSERT_EQ(lines.size(), 1u);
  // Only the reference endpoint gets a "regional" member, and it is measured although its page
  // answers 404; the other site has a plain result.
  EXPECT_EQ(lines[0],
            ok(1, R"({"websiteTests":[{"url":")" + tokyo + R"(","status":"http_error","elapsedMs":T,"httpStatus":404,)"
                  R"("regional":{"medianMs":T,"p90Ms":T,"samples":9,"connections":3,"viaProxy":false}},)"
                  R"({"url":"https://www.qor.test/no-head","status":"reachable","elapsedMs":T,"httpStatus":202}]})"));
}

TEST_F(ProviderNetwork, RefusalsInBothProgramsAndNoServiceInTheWykProgram) {
  const std::string check = R"(,"params":{"intent":{"route":"desktop_play","region":"other"}})";
  // Each request breaks one rule: a query with a commandId, no params, kind command, an unknown
  // intent member, an unknown region, an empty list, a repeated URL, a URL with a port, thirteen
  // URLs, an empty requestId. A case's number must equal its position counted from one, because
  // the expected ids are derived from the index.
  const std::vector<std::string> invalid = {
      frame(1, "environment.checkNetwork", check + R"(,"commandId":"k1")"),
      frame(2, "environment.checkNetwork", ""),
      R"({"frameVersion":"0.1","frameId":"f3","kind":"request","payload":{"contractVersion":"0.1","requestId":"r3",)"
      R"("correlationId":"c-net","kind":"command","method":"environment.checkNetwork")" + check + "}}",
      frame(4, "environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"other","x":0}})"),
      frame(5, "environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"mars"}})"),
      frame(6, "environment.testWebsites", R"(,"params":{"urls":[]})"),
      frame(7, "environment.testWebsites", R"(,"params":{"urls":["https://a.test/","https://a.test/"]})"),
      frame(8, "environment.testWebsites", R"(,"params":{"urls":["https://a.test:8443/"]})"),
      frame(9, "environment.testWebsites",
            R"(,"params":{"urls":["https://a.test/1","https://a.test/2","https://a.test/3","https://a.test/4",)"
            R"("https://a.test/5","https://a.test/6","https://a.test/7","https://a.test/8","https://a.test/9",)"
            R"("https://a.test/10","https://a.test/11","https://a.test/12","https://a.test/13"]})"),
      R"({"frameVersion":"0.1","frameId":"f10","kind":"request","payload":{"contractVersion":"0.1","requestId":"",)"
      R"("correlationId":"c-net","kind":"query","method":"environment.testWebsites","params":{"urls":["https://a.test/"]}}})",
  };
  // All cases go through one process, so a refusal must neither end the program nor disturb the
  // answers after it.
  std::string input;
  for (const auto& f : invalid) input += f + "\n";
  for (const std::string program : {"qor_orchestrator_provider", "qor_wyk_provider"}) {
    const auto lines = run(program, input);
    ASSERT_EQ(lines.size(), invalid.size()) << program;
    for (std::size_t i = 0; i < invalid.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      // Case 10 is the one with the empty requestId; inserting a case before it means changing
      // this number too.
      EXPECT_EQ(lines[i], refused(n, "qor.network.invalid_intent", "validation", n == 10 ? "" : "r" + std::to_string(n)))
          << program << " " << invalid[i];
    }
  }
  // These requests are well formed, so the wyk program gets past validation and answers that the
  // service is unavailable. The malformed ones above got the same validation error from both
  // programs.
  const auto wyk = run("qor_wyk_provider", frame(1, "environment.checkNetwork", check) + "\n" +
                                               frame(2, "environment.testWebsites", R"(,"params":{"urls":["https://a.test/"]})") + "\n");
  ASSERT_EQ(wyk.size(), 2u);
  EXPECT_EQ(wyk[0], refused(1, "qor.network.unavailable", "unavailable", "r1"));
  EXPECT_EQ(wyk[1], refused(2, "qor.network.unavailable", "unavailable", "r2"));
  // The log spans all three runs above, so this covers the orchestrator's refusals as well.
  EXPECT_EQ(server_.log(), "");  // nothing was probed
}

}  // namespace
}  // namespace qor::e2e
