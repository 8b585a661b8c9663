/*
 * Checks the network rules with tables of inputs and expected results, without a server or a
 * clock. Each table test loops over its rows and prints the input, or a short hint of it, when a
 * row fails. The two measurement tests share tally_of, which spreads samples over connection
 * slots; one looks at tallies with and without enough samples, the other at how the failures
 * decide when samples are too few. A new edge case is usually just a new row.
 */
#include "project-manager/network/network_rules.h"

#include <gtest/gtest.h>

namespace qor::pm::network_rules_test {
namespace {

TEST(NetworkRules, WebsiteUrlValidity) {
  const struct {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://example.com/", true},
      {"https://example.com", true},
      {"https://example.com:443/a?b=c", true},
      {"https://EXAMPLE.com/path/only", true},
      {"https://example.com:8443/", false},
      {"https://example.com/#top", false},
      {"https://example.com/#", false},
      {"https://user@example.com/", false},
      {"https://:secret@example.com/", false},
      {"https://example.com/ ", false},
      {" https://example.com/", false},
      {"http://example.com/", false},
      {"example.com/", false},
      {"", false},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},
      {"https://example.com/" + std::string(2048 - 19, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_website_url(c.url), c.valid) << c.url;
}

TEST(NetworkRules, RedirectLimitsAndDomains) {
  const std::vector<std::string> store = {"steampowered.com"};
  const struct {
    int visited;
    std::string next;
    // A pointer, so that a row can pass null for a check with no target bound.
    const std::vector<std::string>* domains;
    // Each hop is put to both rules, and they differ in both directions: a foreign domain is fine
    // for the website rule only, a fragment for the network check only. The rows with http, port
    // 8443 or credentials fail both, as both go through plain_https.
    bool check_follows;
    bool website_follows;
  } cases[] = {
      {1, "https://store.steampowered.com/join/", &store, true, true},
      {3, "https://steampowered.com/", &store, true, true},
      {4, "https://steampowered.com/", &store, false, false},  // a fourth redirect
      {1, "https://notsteampowered.com/", &store, false, true},
      {1, "https://steampowered.com.evil.test/", &store, false, true},
      {1, "http://store.steampowered.com/", &store, false, false},
      {1, "https://store.steampowered.com:8443/", &store, false, false},
      {1, "https://u:p@store.steampowered.com/", &store, false, false},
      {1, "https://store.steampowered.com/#frag", &store, true, false},
      {1, "https://store.steampowered.com/", nullptr, false, true},  // no target bound
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_check_redirect_allowed(c.visited, c.next, c.domains), c.check_follows) << c.visited << c.next;
    EXPECT_EQ(website_redirect_allowed(c.visited, c.next), c.website_follows) << c.visited << c.next;
  }
  // The match is with the second domain, so the search has to go past the first.
  EXPECT_TRUE(host_matches_target_domains("cdn.steamstatic.com", {"steamcontent.com", "steamstatic.com"}));
  // Here the domain is the beginning of the host and not its end, which must not count.
  EXPECT_FALSE(host_matches_target_domains("steamstatic.com.cn", {"steamstatic.com"}));
}

TEST(NetworkRules, ProxyDecision) {
  using O = std::optional<std::string>;
  const O none;
  const struct {
    // The rule asks only whether a proxy is set and does not read its text, so the proxy values
    // are arbitrary.
    O https, all, no_proxy;
    std::string host;
    // The rows with neither proxy are false whatever the exemptions say. ",, ," holds nothing but
    // empty entries and so exempts no host, and "badexample.com" stays proxied because no dot
    // stands before "example.com".
    bool proxied;
  } cases[] = {
      {none, none, O("*"), "example.com", false},
      {none, none, none, "example.com", false},
      {O("http://p:3128"), none, none, "example.com", true},
      {none, O("socks5://p"), none, "example.com", true},
      {O("http://p"), none, O("*"), "example.com", false},
      {O("http://p"), none, O(" other.org , .example.com"), "example.com", false},
      {O("http://p"), none, O(".example.com"), "a.b.example.com", false},
      {O("http://p"), none, O("example.com"), "badexample.com", true},
      {O("http://p"), none, O("Example.com"), "example.com", true},  // byte for byte
      {O("http://p"), none, O(",, ,"), "example.com", true},
      {O("http://p"), none, O("a.*"), "a.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_applies_to_host(c.https, c.all, c.no_proxy, c.host), c.proxied)
        << c.https.value_or("-") << " " << c.all.value_or("-") << " " << c.no_proxy.value_or("-") << " " << c.host;
  }
}

TEST(NetworkRules, TraceBodies) {
  const auto cn = DetectedRegion::china_mainland;
  const auto other = DetectedRegion::other;
  const struct {
    std::string body;
    // None means that the body names no region, which differs from `other`. "loc=CN\r\r\n" gives
    // none because just one carriage return is dropped, leaving seven characters instead of six;
    // "xloc=CN" is passed over because the line does not begin with "loc=".
    std::optional<DetectedRegion> region;
  } cases[] = {
      {"fl=1\nloc=CN\nip=1.2.3.4\n", cn},
      {"loc=CN", cn},
      {"loc=CN\r\n", cn},
      {"loc=US\n", other},
      {"loc=JP\n", other},
      {"loc=cn\n", std::nullopt},
      {"loc=CHN\n", std::nullopt},
      {"loc=C\n", std::nullopt},
      {"loc=CN\r\r\n", std::nullopt},
      {"loc=CN \n", std::nullopt},
      {"ip=1.2.3.4\n", std::nullopt},
      {"", std::nullopt},
      {"loc=xx\nloc=CN\n", std::nullopt},  // the first "loc=" line decides
      {"xloc=CN\nloc=US\n", other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_trace_region(c.body), c.region) << c.body;
}

TEST(NetworkRules, ConnectionCloseToken) {
  using O = std::optional<std::string>;
  EXPECT_TRUE(connection_header_closes(O("close")));
  EXPECT_TRUE(connection_header_closes(O("keep-alive, CLOSE")));
  // A tab is an allowed byte and is trimmed like a space.
  EXPECT_TRUE(connection_header_closes(O("Upgrade,\tClose ")));
  EXPECT_FALSE(connection_header_closes(O("keep-alive")));
  // Tokens are compared whole, so a longer word beginning with "close" does not count.
  EXPECT_FALSE(connection_header_closes(O("closed")));
  EXPECT_FALSE(connection_header_closes(O("close\x01")));
  // The second token alone would match; the non-ASCII bytes in the first one make the whole value
  // unusable.
  EXPECT_FALSE(connection_header_closes(O("clos\xc3\xa9, close")));
  EXPECT_FALSE(connection_header_closes(std::nullopt));
}

// Deals the samples out to the slots in turn: with 3 connections, samples 0, 3, 6 and 9 land in
// slot 0. `connections` must not be 0, since it is the divisor.
RegionalTally tally_of(std::vector<std::uint64_t> ms, std::size_t connections) {
  RegionalTally t;
  t.url = "https://ref.example/";
  for (std::size_t i = 0; i < ms.size(); ++i) t.samples.emplace_back(ms[i], i % connections);
  t.last_status = 200;
  // Set to true because false is the default, so the expected measurements also prove that the
  // flag is carried over.
  t.via_proxy = true;
  return t;
}

TEST(NetworkRules, Aggregation) {
  const struct {
    // The first and third rows are unsorted to show that the rule sorts. Eleven samples give
    // median index 5 (60) and percentile index 108 / 10 - 1 = 9 (100). The last two rows each miss
    // one minimum: four samples on two slots, then six samples on one slot.
    std::vector<std::uint64_t> samples;
    std::size_t connections;
    std::optional<RegionalMeasurement> regional;
  } cases[] = {
      {{100, 20, 30, 40, 50, 60, 70, 80, 90, 10}, 3, RegionalMeasurement{50, 90, 10, 3, true}},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 2, RegionalMeasurement{60, 100, 11, 2, true}},
      {{50, 40, 30, 20, 10}, 2, RegionalMeasurement{30, 50, 5, 2, true}},
      {{10, 20, 30, 40}, 2, std::nullopt},
      {{10, 20, 30, 40, 50, 60}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // 777 equals none of the samples, so elapsed_ms shows which branch filled it in.
    const auto o = finish_regional_measurement(tally_of(c.samples, c.connections), 777);
    EXPECT_EQ(o.url, "https://ref.example/");
    EXPECT_EQ(o.regional, c.regional) << c.samples.size() << " on " << c.connections;
    if (c.regional) {
      // 10 is the smallest sample in each row that expects a measurement.
      EXPECT_EQ(o.elapsed_ms, 10u);
      EXPECT_EQ(o.status, ProbeStatus::reachable);
      EXPECT_EQ(o.http_status, 200);
    } else {
      EXPECT_EQ(o.status, ProbeStatus::timeout);  // no failures recorded
      EXPECT_EQ(o.elapsed_ms, 777u);
      EXPECT_EQ(o.http_status, std::nullopt);
    }
  }
  // Five samples on two slots are just enough, so the missing code is replaced by 404 and the
  // status follows from that.
  auto no_status = tally_of({1, 2, 3, 4, 5}, 2);
  no_status.last_status.reset();
  const auto o = finish_regional_measurement(no_status, 0);
  EXPECT_EQ(o.status, ProbeStatus::http_error);
  EXPECT_EQ(o.http_status, 404);
}

TEST(NetworkRules, StatusWithoutEnoughSamplesComesFromTheFailures) {
  using F = ProbeOutcome;
  const auto timeout = F{ProbeStatus::timeout, {}};
  const auto failed = F{ProbeStatus::connection_failed, {}};
  // The regional phase records this outcome when an answer announces that its connection will
  // close.
  const auto closing = F{ProbeStatus::probe_error, {}};
  const auto moved = F{ProbeStatus::redirected, 301};
  const auto broken = F{ProbeStatus::http_error, 503};
  const struct {
    // The order within a row matters. The first two rows put the winning kind last to show that it
    // outranks earlier entries; the next two hold the same pair of kinds the other way round, and
    // there the first entry wins.
    std::vector<ProbeOutcome> failures;
    ProbeStatus status;
    std::optional<std::uint16_t> http;
    std::uint64_t elapsed;
  } cases[] = {
      {{closing, moved, failed, timeout}, ProbeStatus::timeout, std::nullopt, 900},
      {{closing, broken, failed}, ProbeStatus::connection_failed, std::nullopt, 900},
      {{closing, broken, moved}, ProbeStatus::http_error, 503, 900},
      {{moved, broken}, ProbeStatus::redirected, 301, 900},
      {{closing, closing, closing}, ProbeStatus::probe_error, std::nullopt, 0},
      {{}, ProbeStatus::timeout, std::nullopt, 900},
  };
  for (const auto& c : cases) {
    // Two samples are below the minimum of five, so the failures alone decide the status.
    RegionalTally t = tally_of({5, 6}, 2);
    t.failures = c.failures;
    const auto o = finish_regional_measurement(t, 900);
    EXPECT_EQ(o.status, c.status) << c.failures.size();
    EXPECT_EQ(o.http_status, c.http) << c.failures.size();
    EXPECT_EQ(o.elapsed_ms, c.elapsed) << c.failures.size();
    EXPECT_EQ(o.regional, std::nullopt);
  }
}

}  // namespace
}  // namespace qor::pm
