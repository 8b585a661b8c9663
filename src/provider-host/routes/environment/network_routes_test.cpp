/*
 * Exercises the network routes at two levels: the codec records on their own, with exact error
 * messages and exact encoded text, and then the handler over a probe with fixed answers. The probe
 * counts its calls, which lets the refusal test prove that no bad request reached it. Handler
 * tests build their requests as raw text, so malformed envelopes can be written as easily as good
 * ones. A manual clock keeps the timestamps predictable.
 */
#include "provider-host/routes/environment/network_routes.h"

#include <gtest/gtest.h>

#include "support/json/json.h"

namespace qor::host::network_routes_test {
namespace {

using support::json::Value;

// Dereferences the parse result unchecked, so callers must pass well-formed JSON; the bad requests
// below are wrong in content, not in syntax.
Value parse(std::string_view text) { return *support::json::parse(text); }

TEST(NetworkRecords, DecoderMessages) {
  // A record may also arrive as an array in field order: ["desktop_play","other"] is route, then
  // region. One element is too few and three are too many, each with its own message. Missing
  // fields, unknown fields and unknown words are told apart in the same way.
  const struct {
    std::string params;
    std::string message;  // empty: decodes
  } check_cases[] = {
      {R"({"intent":{"route":"pico_pcvr","region":"auto"}})", ""},
      {R"({"intent":["desktop_play","other"]})", ""},
      {R"({"intent":{"route":"pico_pcvr"}})", "missing field `region`"},
      {R"({"intent":{"region":"auto"}})", "missing field `route`"},
      {R"({"intent":{"route":"desktop","region":"auto"}})",
       "unknown variant `desktop`, expected `desktop_play` or `pico_pcvr`"},
      {R"({"intent":{"route":"pico_pcvr","region":"mars"}})",
       "unknown variant `mars`, expected one of `auto`, `china_mainland`, `other`"},
      {R"({"intent":{"route":"pico_pcvr","region":"auto","x":1}})", "unknown field `x`, expected `route` or `region`"},
      {R"({"intent":{"route":"pico_pcvr","region":"auto"},"extra":1})", "unknown field `extra`, expected `intent`"},
      {R"({"intent":["pico_pcvr"]})", "invalid length 1, expected struct NetworkIntent with 2 elements"},
      {R"({"intent":["pico_pcvr","auto","x"]})", "invalid length 3, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Params with 1 element"},
  };
  for (const auto& c : check_cases) {
    // Success is turned into an empty string, so a row that expects an error fails if its input
    // decodes, and the other way round.
    const auto r = codec::decode<network_routes::Params>(parse(c.params));
    EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.params;
  }
  // The first two rows decode although the route would refuse them: an empty list, and "x", which
  // is no website URL. The decoder checks only shape and types; count, validity and repeats are
  // left to the handler.
  const struct {
    std::string params;
    std::string message;
  } website_cases[] = {
      {R"({"urls":[]})", ""},
      {R"({"urls":["https://a.example/","x"]})", ""},
      {R"({"urls":5})", "invalid type: integer `5`, expected a sequence"},
      {R"([])", "invalid length 0, expected struct Websites with 1 element"},
      {R"({"urls":[],"more":true})", "unknown field `more`, expected `urls`"},
  };
  for (const auto& c : website_cases) {
    const auto r = codec::decode<network_routes::Websites>(parse(c.params));
    EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.params;
  }
}

TEST(NetworkRecords, EncoderKeySets) {
  // With no HTTP answer the httpStatus key stays and holds null.
  EXPECT_EQ(codec::encode_text(pm::NetworkObservation{pm::ProbeTarget::pico_connect, pm::ProbeStatus::connection_failed, 12,
                                                      std::nullopt}),
            R"({"target":"pico_connect","status":"connection_failed","elapsedMs":12,"httpStatus":null})");
  // A missing regional measurement drops its key altogether, unlike the null httpStatus above, so
  // readers have to treat the two kinds of absence differently.
  EXPECT_EQ(codec::encode_text(pm::WebsiteObservation{"https://a.example/", pm::ProbeStatus::http_error, 7, 418,
                                                      std::nullopt}),
            R"({"url":"https://a.example/","status":"http_error","elapsedMs":7,"httpStatus":418})");
  EXPECT_EQ(codec::encode_text(pm::WebsiteObservation{"https://r.example/", pm::ProbeStatus::reachable, 3, 200,
                                                      pm::RegionalMeasurement{5, 9, 9, 3, true}}),
            R"({"url":"https://r.example/","status":"reachable","elapsedMs":3,"httpStatus":200,)"
            R"("regional":{"medianMs":5,"p90Ms":9,"samples":9,"connections":3,"viaProxy":true}})");
  // The schemaVersion is not set here and still appears in the text, and the empty results are
  // written as [] and not left out. The enumerator `automatic` is encoded as "auto".
  pm::NetworkReport report;
  report.intent = {pm::PlayRoute::pico_pcvr, pm::NetworkRegion::automatic};
  report.detected_region = pm::DetectedRegion::other;
  report.effective_region = pm::DetectedRegion::other;
  report.captured_at = "2026-01-02T03:04:05.678Z";
  report.duration_ms = 42;
  EXPECT_EQ(codec::encode_text(report),
            R"({"schemaVersion":"0.1","intent":{"route":"pico_pcvr","region":"auto"},"detectedRegion":"other",)"
            R"("effectiveRegion":"other","capturedAt":"2026-01-02T03:04:05.678Z","durationMs":42,"results":[]})");
}

// A probe that answers from fixed observations and counts its calls.
class FixedProbe final : public pm::NetworkProbe {
 public:
  std::vector<pm::WebsiteObservation> test_websites(const std::vector<std::string>& urls) const override {
    // Counts calls and not URLs, so a batch of twelve sites adds one.
    ++calls;
    std::vector<pm::WebsiteObservation> out;
    for (const auto& u : urls) out.push_back({u, pm::ProbeStatus::reachable, 1, 200, std::nullopt});
    return out;
  }
  std::pair<pm::DetectedRegion, std::vector<pm::NetworkObservation>> check_targets(
      const std::vector<pm::ProbeTarget>& targets, bool detect) const override {
    ++calls;
    std::vector<pm::NetworkObservation> out;
    for (const auto t : targets) out.push_back({t, pm::ProbeStatus::reachable, 0, 204});
    // Names a region only when detection was asked for, which lets a test tell from the report
    // whether the handler requested it.
    return {detect ? pm::DetectedRegion::china_mainland : pm::DetectedRegion::unknown, out};
  }
  // Mutable because the probe's methods are const and still have to count.
  mutable int calls = 0;
};

// `rest` is pasted in unescaped right after the method value, so it must be empty or begin with a
// comma. An empty one yields an envelope without params.
std::string request(std::string_view method, std::string_view rest) {
  return R"({"contractVersion":"0.1","requestId":"r1","correlationId":"c1","kind":"query","method":")" +
         std::string(method) + "\"" + std::string(rest) + "}";
}

TEST(NetworkRoutes, RefusalsComeBeforeTheService) {
  const std::string good_url = R"("https://a.example/")";
  const auto url_list = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"https://s" + std::to_string(i) + ".example/\"";
    return out;
  };
  // Twelve is the largest list accepted and thirteen the smallest that is too long, so the two pin
  // the limit from both sides.
  const std::string twelve = url_list(12);
  const std::string thirteen = url_list(13);
  const std::string intent = R"(,"params":{"intent":{"route":"desktop_play","region":"auto"}})";
  // Each row departs from an acceptable request in one point, such as an added commandId, absent
  // params, an empty requestId, a repeated URL or a port in the URL. A row that stops being
  // refused therefore points at the rule that was lost.
  const std::string refused[] = {
      request("environment.checkNetwork", intent + R"(,"commandId":"k1")"),
      request("environment.checkNetwork", ""),
      R"({"contractVersion":"0.1","requestId":"r1","correlationId":"c1","kind":"command","method":"environment.checkNetwork")" +
          intent + "}",
      R"({"contractVersion":"0.1","requestId":"","correlationId":"c1","kind":"query","method":"environment.checkNetwork")" +
          intent + "}",
      request("environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"auto","x":1}})"),
      request("environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"moon"}})"),
      request("environment.checkNetwork", R"(,"params":{"intent":{"route":"desktop_play","region":"auto"},"y":2})"),
      request("environment.testWebsites", R"(,"params":{"urls":[]})"),
      request("environment.testWebsites", R"(,"params":{"urls":[)" + thirteen + "]}"),
      request("environment.testWebsites", R"(,"params":{"urls":[)" + good_url + "," + good_url + "]}"),
      request("environment.testWebsites", R"(,"params":{"urls":["https://a.example:8443/"]})"),
      request("environment.testWebsites", R"(,"params":{"urls":"https://a.example/"})"),
  };
  const auto probe = std::make_shared<FixedProbe>();
  const pm::NetworkService service{probe, std::make_shared<support::ManualClock>()};
  // Replies take their identifiers from here and not from the request text, which is why the row
  // with an empty requestId still expects "r1".
  const RequestIds ids{"r1", "c1"};
  const std::string expected =
      R"({"contractVersion":"0.1","requestId":"r1","ok":false,"error":{"contractVersion":"0.1","code":"qor.network.invalid_intent",)"
      R"("category":"validation","messageKey":"errors.network.failed","recoverable":true,"retryable":false,"correlationId":"c1"}})";
  for (const auto& r : refused) {
    // Each row runs with and without a service and must give identical text, which proves that the
    // request is checked before the pointer. The cast gives both list elements one type, as a bare
    // nullptr would stop the list's type from being deduced.
    for (const pm::NetworkService* s : {&service, static_cast<const pm::NetworkService*>(nullptr)}) {
      EXPECT_EQ(support::json::write_compact(handle_network_routes(parse(r), ids, s)), expected) << r;
    }
  }
  // Half of the runs above had a working service, so a count of zero shows that none of them
  // started a probe.
  EXPECT_EQ(probe->calls, 0);

  // The same valid request is sent twice: without a service it is unavailable, with one it
  // succeeds.
  const std::string accepted = request("environment.testWebsites", R"(,"params":{"urls":[)" + twelve + "]}");
  EXPECT_EQ(support::json::write_compact(handle_network_routes(parse(accepted), ids, nullptr)),
            R"({"contractVersion":"0.1","requestId":"r1","ok":false,"error":{"contractVersion":"0.1","code":"qor.network.unavailable",)"
            R"("category":"unavailable","messageKey":"errors.network.failed","recoverable":true,"retryable":false,"correlationId":"c1"}})");
  const Value reply = handle_network_routes(parse(accepted), ids, &service);
  EXPECT_EQ(reply["value"]["websiteTests"].size(), 12u);
  // All twelve sites went to the probe in a single call, and the null-service run added none.
  EXPECT_EQ(probe->calls, 1);
}

TEST(NetworkRoutes, CheckReportsTheChosenOrDetectedRegion) {
  const auto probe = std::make_shared<FixedProbe>();
  const pm::NetworkService service{probe, std::make_shared<support::ManualClock>()};
  // With a region chosen, detection is not requested, so detected stays "unknown" and effective
  // repeats the choice. With "auto" the probe's china_mainland fills both. The result count
  // follows the route: four targets for desktop_play, five for pico_pcvr.
  const struct {
    std::string intent;
    std::size_t results;
    std::string detected;
    std::string effective;
  } cases[] = {
      {R"({"route":"desktop_play","region":"china_mainland"})", 4, "unknown", "china_mainland"},
      {R"({"route":"desktop_play","region":"other"})", 4, "unknown", "other"},
      {R"({"route":"pico_pcvr","region":"auto"})", 5, "china_mainland", "china_mainland"},
  };
  for (const auto& c : cases) {
    const Value reply =
        handle_network_routes(parse(request("environment.checkNetwork", R"(,"params":{"intent":)" + c.intent + "}")),
                              RequestIds{"r1", "c1"}, &service);
    const Value& report = reply["value"]["networkReport"];
    // Compared as JSON values, so the echoed intent must hold the same members, including "auto"
    // as it was sent and not the region it resolved to.
    EXPECT_EQ(report["intent"], parse(c.intent));
    EXPECT_EQ(report["results"].size(), c.results) << c.intent;
    EXPECT_EQ(report["detectedRegion"], c.detected) << c.intent;
    EXPECT_EQ(report["effectiveRegion"], c.effective) << c.intent;
    EXPECT_EQ(report["capturedAt"], "1970-01-01T00:00:00.000Z");
  }
}

}  // namespace
}  // namespace qor::host
