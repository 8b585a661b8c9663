// The probe against the loopback server, which answers for every host of
// the build settings with scripted replies.
#include "project-manager/network/network_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "project-manager/network/network_test_util.h"
#include "project-manager/network/regional_phase.h"

namespace qor::pm::network_probe_test {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::host_of;
using testing::parse_arrivals;

// The same call supplies the default hosts of a probe's configuration, so these URLs equal the
// probe's own text for text, as reference matching requires.
const NetworkHosts kHosts = NetworkHosts::from_build_settings();
// Relies on the order in from_build_settings: Tokyo is entry 0 and Amsterdam entry 3.
const std::string kTokyo = kHosts.reference_urls[0];
const std::string kAmsterdam = kHosts.reference_urls[3];

// Builds one script entry of host, path and reply fields, separated by tabs. Only the host of
// `url` is used; the path is given separately, so one target can have entries for several paths.
std::string line(const std::string& url, std::string_view path, std::string_view fields) {
  return host_of(url) + "\t" + std::string(path) + "\t" + std::string(fields);
}

class NetworkProbeTest : public testing::ProbeServerTest {
 protected:
  // Shortened limits that keep their order: one request (1500 ms) ends well before gathering does
  // (4000 ms), so a silent server meets the client's limit first. Spacing keeps its default of 150
  // ms, which the spacing test below relies on. `resolved` maps host names to IPv4 addresses
  // written as numbers.
  static NetworkProbeConfig config(std::map<std::string, std::vector<std::uint32_t>> resolved = {}) {
    NetworkProbeConfig c;
    c.budgets.connect = 3000ms;
    c.budgets.request = 1500ms;
    c.budgets.gather = 4000ms;
    c.budgets.regional = 10000ms;
    c.budgets.proxy_detection = 1000ms;
    c.resolver = std::make_shared<testing::TableResolver>(std::move(resolved));
    // Every variable reads as unset, so a proxy configured on the machine running the tests cannot
    // change the results.
    c.env = [](std::string_view) { return std::optional<std::string>(); };
    return c;
  }
  // Keeps only the requests for the host of `url`, in the order in which the parsed log lists
  // them.
  static std::vector<Arrival> arrivals_at(const std::string& url) {
    auto all = parse_arrivals((*server_)->arrivals());
    std::erase_if(all, [&](const Arrival& a) { return a.host != host_of(url); });
    return all;
  }
};

TEST_F(NetworkProbeTest, CheckClassifiesEachTargetAndReadsTheTraceRegion) {
  const auto& t = kHosts.targets;
  (*server_)->set_script({
      line(t[0].url, "/join/", "status=200"),
      // A redirect off the target's domains is not followed.
      line(t[1].url, "/", "status=301\theader=Location: https://elsewhere.qor.test/"),
      line(t[2].url, "/client/installer/SteamSetup.exe", "status=404"),
      line(t[3].url, "/home", "status=301\theader=Location: http://" + host_of(t[3].url) + "/home"),
      // Within the target's domains a redirect is followed.
      line(t[4].url, "/global/software/pico-connect", "status=302\theader=Location: /global/moved"),
      line(t[4].url, "/global/moved", "status=204"),
      line(kHosts.trace_url, "/cdn-cgi/trace", "body=fl=1\\nip=203.0.113.9\\nloc=CN\\nloc=US\\n"),
  });
  const auto probe = new_network_probe(config());
  const auto [region, results] = probe->check_targets(
      {ProbeTarget::steam_store, ProbeTarget::steam_community, ProbeTarget::steam_download, ProbeTarget::vrchat_web,
       ProbeTarget::pico_connect},
      true);
  // The scripted trace holds two loc lines, CN and then US; the first one decides.
  EXPECT_EQ(region, DetectedRegion::china_mainland);
  struct Expected {
    ProbeTarget target;
    ProbeStatus status;
    std::uint16_t http;
  };
  // A redirect that is not followed is reported with its own code: 301 for the one leaving the
  // domains and 301 for the one to plain http on the same host. A followed redirect reports the
  // last answer, so the 302 does not appear and 204 does.
  const Expected expected[] = {{ProbeTarget::steam_store, ProbeStatus::reachable, 200},
                               {ProbeTarget::steam_community, ProbeStatus::redirected, 301},
                               {ProbeTarget::steam_download, ProbeStatus::http_error, 404},
                               {ProbeTarget::vrchat_web, ProbeStatus::redirected, 301},
                               {ProbeTarget::pico_connect, ProbeStatus::reachable, 204}};
  ASSERT_EQ(results.size(), std::size(expected));
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].target, expected[i].target) << i;
    EXPECT_EQ(results[i].status, expected[i].status) << i;
    EXPECT_EQ(results[i].http_status, expected[i].http) << i;
  }
  // Targets are asked with HEAD (nothing downloaded), the trace with GET,
  // all under the check's user agent.
  for (const auto& a : parse_arrivals((*server_)->arrivals())) {
    // This covers the followed redirect too: /global/moved must also be asked with HEAD.
    EXPECT_EQ(a.method, a.path == "/cdn-cgi/trace" ? "GET" : "HEAD") << a.path;
  }
  const std::string headers = (*server_)->header_log();
  EXPECT_EQ(headers.find("User-Agent: QOR-Website-Test"), std::string::npos);
  EXPECT_NE(headers.find("User-Agent: QOR-Network-Check/0.1"), std::string::npos);
}

// The server has no script here; the target still gets an observation, while the region stays
// unknown because no trace was asked for.
TEST_F(NetworkProbeTest, CheckWithoutDetectionSendsNoTraceRequest) {
  const auto probe = new_network_probe(config());
  const auto [region, results] = probe->check_targets({ProbeTarget::steam_store}, false);
  EXPECT_EQ(region, DetectedRegion::unknown);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, ProbeStatus::http_error);  // no such file on the server
  EXPECT_TRUE(arrivals_at(kHosts.trace_url).empty());
}

TEST_F(NetworkProbeTest, SilentTargetTimesOutAndSilentTraceLeavesTheRegionUnknown) {
  (*server_)->set_script({line(kHosts.targets[3].url, "/home", "silent"),
                          line(kHosts.trace_url, "/cdn-cgi/trace", "silent")});
  // With 4000 ms the probe itself reports the timeout after 1500 ms. With 500 ms gathering ends
  // first, the probe is stopped without a result, and the check fills in the timeout. Both must
  // look the same to the caller.
  for (const auto gather : {4000ms, 500ms}) {  // the client's limit ends it, then the gathering limit
    auto c = config();
    c.budgets.gather = gather;
    const auto [region, results] = new_network_probe(c)->check_targets({ProbeTarget::vrchat_web}, true);
    EXPECT_EQ(region, DetectedRegion::unknown);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target, ProbeTarget::vrchat_web);
    EXPECT_EQ(results[0].status, ProbeStatus::timeout);
    EXPECT_EQ(results[0].http_status, std::nullopt);
  }
}

TEST_F(NetworkProbeTest, WebsiteTestsFollowTheirRedirectRuleAndRetryRefusedHeads) {
  (*server_)->set_script({"www.qor.test\t/head-refused\thead-status=405\tstatus=200",
                          "www.qor.test\t/head-unsupported\thead-status=501\tstatus=404"});
  // One URL for each rule: two refused HEADs, an explicit but allowed port 443, one redirect chain
  // just inside the limit and one just beyond it, a redirect to plain http, and a server error.
  const std::vector<std::string> urls = {
      "https://www.qor.test/head-refused",           "https://www.qor.test/head-unsupported",
      "https://www.qor.test:443/redirect/2/status/204",  // three redirects are followed
      "https://www.qor.test/redirect/3/status/204",  // the fourth is not
      "https://www.qor.test/redirect-http/x",        "https://code.qor.test/status/500"};
  const auto out = new_network_probe(config())->test_websites(urls);
  struct Expected {
    ProbeStatus status;
    std::uint16_t http;
  };
  // In the order of `urls`. The second entry shows that the GET answer counts: HEAD gave 501, GET
  // gives 404, and 404 is reported. The chain that is too long and the step down to http both
  // report the 302 at which following stopped.
  const Expected expected[] = {{ProbeStatus::reachable, 200}, {ProbeStatus::http_error, 404},
                               {ProbeStatus::reachable, 204}, {ProbeStatus::redirected, 302},
                               {ProbeStatus::redirected, 302}, {ProbeStatus::http_error, 500}};
  ASSERT_EQ(out.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(out[i].url, urls[i]);
    EXPECT_EQ(out[i].status, expected[i].status) << urls[i];
    EXPECT_EQ(out[i].http_status, expected[i].http) << urls[i];
    // Only reference endpoints carry a regional measurement.
    EXPECT_EQ(out[i].regional, std::nullopt);
  }
  const auto refused = parse_arrivals((*server_)->arrivals());
  std::vector<std::string> methods;
  for (const auto& a : refused) {
    if (a.path == "/head-refused") methods.push_back(a.method);
  }
  // Exactly one retry, and HEAD comes first.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_NE((*server_)->header_log().find("User-Agent: QOR-Website-Test/0.1"), std::string::npos);
}

TEST_F(NetworkProbeTest, RefusedListsSendNothing) {
  // One list per reason: empty, one URL over the limit of 12, a port other than 443, and plain
  // http. In the last two the first URL is fine by itself and must be refused with the rest.
  const std::vector<std::vector<std::string>> lists = {
      {},
      std::vector<std::string>(13, "https://www.qor.test/"),
      {"https://www.qor.test/", "https://www.qor.test:8443/"},
      {"https://www.qor.test/", "http://www.qor.test/"},
  };
  for (const auto& urls : lists) {
    const auto out = new_network_probe(config())->test_websites(urls);
    ASSERT_EQ(out.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      EXPECT_EQ(out[i].url, urls[i]);
      EXPECT_EQ(out[i].status, ProbeStatus::probe_error);
      EXPECT_EQ(out[i].elapsed_ms, 0u);
      EXPECT_EQ(out[i].http_status, std::nullopt);
    }
  }
  // Checked after all four lists, so a request caused by any of them would show up here.
  EXPECT_EQ((*server_)->arrivals(), "");
}

TEST_F(NetworkProbeTest, AnnouncedClosesRetireEverySlotInTheWarmUp) {
  (*server_)->set_script({line(kTokyo, "/", "status=200\tkeep\theader=Connection: keep-alive, CLOSE")});
  const auto out = new_network_probe(config())->test_websites({kTokyo});
  ASSERT_EQ(out.size(), 1u);
  // The warm-ups were answered with 200, yet the result is probe_error: with every connection
  // announced as closing, none is left to sample on. The mixed list and the upper-case CLOSE show
  // that the header is read as a list, whatever its case.
  EXPECT_EQ(out[0].status, ProbeStatus::probe_error);
  EXPECT_EQ(out[0].elapsed_ms, 0u);
  EXPECT_EQ(out[0].http_status, std::nullopt);
  EXPECT_EQ(out[0].regional, std::nullopt);
  EXPECT_EQ(arrivals_at(kTokyo).size(), 3u);  // the three warm-ups, no sample
}

TEST_F(NetworkProbeTest, NineSamplesOverThreeKeptConnections) {
  // Warm-ups answer at once; the n-th sample waits 30 n ms, so the median
  // is the fifth sample and the 90th percentile the ninth.
  (*server_)->set_script({line(kTokyo, "/", "status=404\tkeep\tdelays=0,0,0,30,60,90,120,150,180,210,240,270")});
  const auto out = new_network_probe(config({{host_of(kTokyo), {0xc6130001u}}}))->test_websites({kTokyo});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].regional.has_value());
  const RegionalMeasurement& m = *out[0].regional;
  EXPECT_EQ(m.samples, 9u);
  EXPECT_EQ(m.connections, 3u);
  EXPECT_TRUE(m.via_proxy);  // resolved into 198.18.0.0/15
  EXPECT_GE(m.median_ms, 150u);
  // The fifth sample waits 150 ms. The upper bound allows 90 ms of overhead and still rules out
  // the seventh sample and those after it, which wait 210 ms or more.
  EXPECT_LT(m.median_ms, 180u + 60u);
  // Of nine samples the 90th percentile is the ninth, the slowest, with its 270 ms wait.
  EXPECT_GE(m.p90_ms, 270u);
  // Eight gaps of at least 150 ms make the call last over a second, so elapsed_ms cannot be the
  // duration of the whole call.
  EXPECT_LE(out[0].elapsed_ms, m.median_ms);
  // A root answering 404 counts as a sample and reports http_error.
  EXPECT_EQ(out[0].status, ProbeStatus::http_error);
  EXPECT_EQ(out[0].http_status, 404);
  // Three connections carried all twelve requests.
  const auto arrivals = arrivals_at(kTokyo);
  // Three warm-ups and nine samples.
  EXPECT_EQ(arrivals.size(), 12u);
  std::set<long> connections;
  for (const auto& a : arrivals) connections.insert(a.connection);
  EXPECT_EQ(connections.size(), 3u);
  EXPECT_NE((*server_)->header_log().find("User-Agent: QOR-Regional-Reference/0.1"), std::string::npos);
}

TEST_F(NetworkProbeTest, AFailingConnectionLosesItsSamples) {
  // The first connection answers its warm-up and two samples, then fails:
  // its fourth request gets bytes that are no answer.
  (*server_)->set_script({line(kTokyo, "/", "status=200\tkeep\tbroken-on=1:4")});
  (*server_)->clear_arrivals();
  const auto out = new_network_probe(config())->test_websites({kTokyo});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].regional.has_value());
  // Nine samples less the three of the failed connection: the two it had answered are dropped
  // along with the broken one. The other two connections are enough for a result.
  EXPECT_EQ(out[0].regional->samples, 6u);
  EXPECT_EQ(out[0].regional->connections, 2u);
  EXPECT_EQ(out[0].status, ProbeStatus::reachable);
}

TEST_F(NetworkProbeTest, OrdinarySitesFirstThenSpacedSamplesOfEachEndpoint) {
  (*server_)->set_script({line(kTokyo, "/", "status=200\tkeep"), line(kAmsterdam, "/", "status=200\tkeep")});
  // The ordinary site stands between the two references, so the output order cannot come from the
  // order of testing.
  const std::vector<std::string> urls = {kAmsterdam, "https://www.qor.test/status/204", kTokyo};
  const auto out = new_network_probe(config())->test_websites(urls);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].status, ProbeStatus::reachable);
  EXPECT_EQ(out[1].regional, std::nullopt);
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_EQ(out[i].url, urls[i]);
    ASSERT_TRUE(out[i].regional.has_value()) << urls[i];
    EXPECT_EQ(out[i].regional->samples, 9u);
    EXPECT_FALSE(out[i].regional->via_proxy);
  }
  const auto all = parse_arrivals((*server_)->arrivals());
  ASSERT_FALSE(all.empty());
  // The ordinary site must arrive before any warm-up, because the regional phase starts only after
  // the ordinary probes have ended.
  EXPECT_EQ(all.front().path, "/status/204");
  for (const auto& url : {kTokyo, kAmsterdam}) {
    const auto arrivals = arrivals_at(url);
    ASSERT_EQ(arrivals.size(), 12u) << url;
    // Arrivals 0 to 2 are warm-ups and 3 is the first sample, so 4 is the first one with a sample
    // before it. The gap is checked per host; requests to the two hosts may lie closer together.
    for (std::size_t k = 4; k < arrivals.size(); ++k) {  // from the second sample on
      EXPECT_GE(arrivals[k].micros - arrivals[k - 1].micros, 150000) << url << " sample " << k - 3;
    }
  }
}

}  // namespace
}  // namespace qor::pm

namespace qor::pm::network_probe_test {
namespace {

TEST(ProxyPathDetection, ResolvedAddressesThenTheVariables) {
  const testing::TableResolver resolver({{"bench.example", {0x08080808u, 0xc6130001u}},  // 198.19.0.1
                                         {"edge.example", {0xc6110001u}},                // 198.17.0.1
                                         {"top.example", {0xc613ffffu}},                 // 198.19.255.255
                                         {"next.example", {0xc6140000u}}});              // 198.20.0.0
  using Env = std::map<std::string, std::string, std::less<>>;
  // The returned reader holds its own copy of the map, so it does not depend on the table of
  // cases.
  const auto reader = [](Env env) -> EnvReader {
    return [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // The resolved address is considered first: top.example counts as proxied although NO_PROXY
  // exempts everything. Names missing from the table depend on the variables, where an empty value
  // counts as unset and a matching exemption gives false. Text that is not a URL gives false even
  // with a proxy set.
  const struct {
    std::string url;
    Env env;
    bool proxied;
  } cases[] = {
      {"https://bench.example/", {}, true},
      {"https://top.example/", {{"NO_PROXY", "*"}}, true},
      {"https://edge.example/", {}, false},
      {"https://next.example/", {}, false},
      {"https://unresolved.example/", {{"HTTPS_PROXY", "http://p:8080"}}, true},
      {"https://unresolved.example/", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p"}}, true},
      {"https://unresolved.example/", {{"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}}, false},
      {"https://unresolved.example/", {{"all_proxy", "socks5://p"}, {"NO_PROXY", ""}, {"no_proxy", ".example"}}, false},
      // libcurl reads the lower-case names first, and so does the check.
      {"https://unresolved.example/", {{"https_proxy", "http://p"}, {"NO_PROXY", ".example"}, {"no_proxy", "x.test"}}, true},
      {"not a url", {{"HTTPS_PROXY", "http://p"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_proxy_use(c.url, resolver, reader(c.env)), c.proxied) << c.url;
}

// The variables in libcurl's order: lower case first, the https proxy
// before the general one, an empty value as unset.
TEST(ProxyPathDetection, TheVariablesAreReadInLibcurlsOrder) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // Proxy and exemptions are read independently, so each case expects both. An empty lower-case
  // value falls through to the upper-case name: an empty https_proxy leaves HTTPS_PROXY in force,
  // and when both are empty the general proxy applies.
  const struct {
    Env env;
    std::optional<std::string> proxy, exemptions;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HTTPS_PROXY", "http://upper"}, {"https_proxy", "http://lower"}}, "http://lower", std::nullopt},
      {{{"HTTPS_PROXY", "http://upper"}, {"https_proxy", ""}}, "http://upper", std::nullopt},
      {{{"ALL_PROXY", "socks5://upper"}, {"all_proxy", "socks5://lower"}}, "socks5://lower", std::nullopt},
      {{{"HTTPS_PROXY", "http://https"}, {"all_proxy", "socks5://all"}}, "http://https", std::nullopt},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", "socks5://all"}}, "socks5://all", std::nullopt},
      {{{"NO_PROXY", "upper.test"}, {"no_proxy", "lower.test"}}, std::nullopt, "lower.test"},
      {{{"NO_PROXY", "upper.test"}, {"no_proxy", ""}}, std::nullopt, "upper.test"},
  };
  for (const auto& c : cases) {
    const auto read = read_proxy_variables([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(read.proxy, c.proxy);
    EXPECT_EQ(read.exemptions, c.exemptions);
  }
}

// A listening socket of the test's own standing in for a proxy: it keeps
// the first line each connection sends, then closes it.
class RecordingProxy {
 public:
  // Listens on a loopback port and serves connections one after another on its own thread. If
  // setup fails, the test is marked as failed and no thread is started.
  RecordingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port in `a` is zero, so the system picks a free one; getsockname then writes the chosen
    // port back into `a`.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      // Runs until accept fails, which the destructor brings about by shutting the listener down.
      for (int c; (c = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        char buffer[512];
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n > 0) {
          const std::string_view got(buffer, static_cast<std::size_t>(n));
          std::lock_guard lock(mutex_);
          // Without a line end in the bytes read, find returns npos and the whole piece is kept.
          lines_.emplace_back(got.substr(0, got.find("\r\n")));
        }
        ::close(c);
      }
    });
  }
  ~RecordingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    // The thread must end before the socket is closed and before the members it uses are
    // destroyed. It is not joinable when setup failed.
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
  }
  // The thread holds `this`, so the object must stay where it was built.
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the thread may still be adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The transfers of a website test go through the proxy that the check read
// from its variables (the lower-case one, as libcurl would), whatever this
// process's own environment holds.
TEST_F(NetworkProbeTest, TheTransferGoesThroughTheProxyTheCheckRead) {
  // Two proxies, so the test can tell which variable was obeyed and not merely that a proxy was
  // used.
  RecordingProxy lower, upper;
  NetworkProbeConfig c = config();
  const std::map<std::string, std::string, std::less<>> env = {{"HTTPS_PROXY", upper.url()},
                                                               {"https_proxy", lower.url()}};
  c.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  const auto out = new_network_probe(c)->test_websites({kTokyo});
  ASSERT_EQ(out.size(), 1u);
  // The proxy closes each connection without answering, so no tunnel forms and every warm-up
  // fails.
  EXPECT_EQ(out[0].status, ProbeStatus::connection_failed);
  // The resolver's table is empty, so this answer rests on the same variables that the transfers
  // used.
  EXPECT_TRUE(detect_proxy_use(kTokyo, *c.resolver, c.env));
  // Nothing reached the server directly, so a failing proxy is not bypassed.
  EXPECT_TRUE(arrivals_at(kTokyo).empty());
  const auto asked = lower.lines();
  ASSERT_FALSE(asked.empty());
  // For an https URL the client asks the proxy for a tunnel, so the first line of each connection
  // is a CONNECT request.
  for (const auto& l : asked) EXPECT_TRUE(l.starts_with("CONNECT ")) << l;
  EXPECT_TRUE(upper.lines().empty());
}

}  // namespace
}  // namespace qor::pm
