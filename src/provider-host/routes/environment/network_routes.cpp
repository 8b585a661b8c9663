/*
 * Answers network checks and website tests, and also defines the field lists by which the codec
 * decodes their parameters. A request passes the envelope check, then decoding, then for websites
 * the URL rules, and only after that is the service pointer looked at. A malformed request
 * therefore gets the same refusal whether or not a service exists. Both paths run their probes
 * inside the call and wrap the encoded result under their own key.
 */
#include "provider-host/routes/environment/network_routes.h"

#include <set>

#include "project-manager/network/network_rules.h"
#include "provider-host/host/replies.h"

namespace qor::codec {

// The list is built on the first call and reused. Marking the field as required makes its absence
// a decoding error instead of a default value.
const Members<host::network_routes::Params>& Record<host::network_routes::Params>::members() {
  static const auto m = codec::members<host::network_routes::Params>(required("intent", &host::network_routes::Params::intent));
  return m;
}

const Members<host::network_routes::Websites>& Record<host::network_routes::Websites>::members() {
  static const auto m = codec::members<host::network_routes::Websites>(required("urls", &host::network_routes::Websites::urls));
  return m;
}

}  // namespace qor::codec

namespace qor::host {

namespace {

using support::json::Value;

constexpr std::string_view kEnvelopeKeys[] = {"contractVersion", "requestId", "correlationId", "kind", "method", "params"};
constexpr std::size_t kMaxUrls = 12;

bool nonempty_text(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Equal size plus the presence of each listed key rules out extra members: a request that also
// carries "commandId" has seven members against six and fails. The values of contractVersion and
// method are not examined here.
bool envelope_valid(const Value& request) {
  if (!request.is_object() || request.size() != std::size(kEnvelopeKeys)) return false;
  for (const auto key : kEnvelopeKeys) {
    if (request.find(key) == request.end()) return false;
  }
  const Value& kind = request["kind"];
  return kind.is_string() && kind.get_ref<const std::string&>() == "query" && nonempty_text(request, "requestId") &&
         nonempty_text(request, "correlationId");
}

bool urls_acceptable(const std::vector<std::string>& urls) {
  if (urls.empty() || urls.size() > kMaxUrls) return false;
  for (const auto& u : urls) {
    if (!pm::is_valid_website_url(u)) return false;
  }
  // A set drops repeats, so three URLs with one repeated give a set of two and are refused. The
  // comparison is by exact text.
  return std::set<std::string>(urls.begin(), urls.end()).size() == urls.size();
}

}  // namespace

Value handle_network_routes(const Value& request, const RequestIds& ids, const pm::NetworkService* network) {
  const auto refuse = [&] {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.network.invalid_intent",
                                "errors.network.failed", "validation");
  };
  const auto unavailable = [&] {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.network.unavailable", "errors.network.failed",
                                "unavailable");
  };
  if (!envelope_valid(request)) return refuse();
  const Value& params = request["params"];
  const Value& method = request["method"];
  // Only the website test is picked by name; a request with another method goes on to be decoded
  // as a network check.
  if (method.is_string() && method.get_ref<const std::string&>() == "environment.testWebsites") {
    auto websites = codec::decode<network_routes::Websites>(params);
    if (!websites || !urls_acceptable(websites->urls)) return refuse();
    // Tested after the parameters, so "unavailable" tells the caller that the request itself was
    // acceptable.
    if (network == nullptr) return unavailable();
    Value tests = Value::array();
    for (const auto& o : pm::run_website_tests(*network, websites->urls)) tests.push_back(codec::encode(o));
    Value value = Value::object();
    value["websiteTests"] = std::move(tests);
    return build_ok_response(ids.request_id, std::move(value));
  }
  auto checked = codec::decode<network_routes::Params>(params);
  if (!checked) return refuse();
  if (network == nullptr) return unavailable();
  Value value = Value::object();
  value["networkReport"] = codec::encode(pm::build_network_report(*network, checked->intent.route, checked->intent.region));
  return build_ok_response(ids.request_id, std::move(value));
}

}  // namespace qor::host
