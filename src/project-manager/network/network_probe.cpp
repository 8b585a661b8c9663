/*
 * Sends HTTPS requests to fixed services and to listed sites, and turns each answer or failure
 * into a status. Both public operations spawn one task per request in a TaskGroup, gather results
 * until a time limit and fill whatever is missing with timeout, in the caller's order. A site test
 * runs in two phases: ordinary sites under the shared side of regional_gate(), then reference
 * endpoints under its exclusive side through run_regional_phase. The tasks build their own clients
 * and share only the configuration, which is not written after construction.
 */
#include "project-manager/network/network_probe.h"

#include <cstdlib>
#include <mutex>

#include "project-manager/network_build_settings.h"
#include "project-manager/network/network_rules.h"
#include "project-manager/network/regional_phase.h"
#include "project-manager/network/task_group.h"
#include "project-manager/network/unity_download_region.h"
#include "support/transfer/http_client.h"

namespace qor::pm {

namespace {

namespace transfer = support::transfer;
using Clock = std::chrono::steady_clock;

// Inclusive: 12 URLs are tested, 13 are refused. It also bounds how many tasks one call can spawn.
constexpr std::size_t kMaxWebsites = 12;

// Splits at each comma without trimming: "a,b" gives "a" and "b", "a,,b" keeps an empty middle
// entry, and a trailing comma adds nothing because the loop ends once the rest is empty. Empty
// text gives an empty list.
std::vector<std::string> split_domains(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// The status of one probe's answer, or none when the probe was told to stop.
std::optional<std::pair<ProbeStatus, std::optional<std::uint16_t>>> classify_answer(
    const std::expected<std::unique_ptr<transfer::Response>, transfer::Failure>& answer) {
  if (answer) return std::pair(status_for_http((*answer)->status()), static_cast<std::uint16_t>((*answer)->status()));
  // Only cancellation yields no observation, which leaves the caller to fill the gap. Any failure
  // other than cancellation or a timeout counts as connection_failed.
  switch (answer.error().kind) {
    case transfer::FailureKind::cancelled: return std::nullopt;
    case transfer::FailureKind::timed_out: return std::pair(ProbeStatus::timeout, std::nullopt);
    default: return std::pair(ProbeStatus::connection_failed, std::nullopt);
  }
}

class HttpNetworkProbe final : public NetworkProbe {
 public:
  explicit HttpNetworkProbe(NetworkProbeConfig config) : config_(std::move(config)) {}

  std::vector<WebsiteObservation> test_websites(const std::vector<std::string>& urls) const override;
  std::pair<DetectedRegion, std::vector<NetworkObservation>> check_targets(const std::vector<ProbeTarget>& targets,
                                                                          bool detect_region) const override;

 private:
  // The proxy comes from config_.env, not straight from the process environment, so the transfers
  // use the same variables that the regional phase is given.
  transfer::ClientSettings client_settings(std::string user_agent) const {
    transfer::ClientSettings s;
    s.user_agent = std::move(user_agent);
    s.connect_timeout = config_.budgets.connect;
    s.read_timeout = config_.budgets.request;
    use_proxy_variables(s, read_proxy_variables(config_.env));
    return s;
  }

  // One HEAD to a target; no answer for a probe that was told to stop.
  std::optional<NetworkObservation> probe_target(ProbeTarget target, const std::atomic<bool>& cancel) const;
  // The index travels with the result because tasks finish in any order and the caller files each
  // result by position.
  std::optional<std::pair<std::size_t, WebsiteObservation>> probe_website(std::size_t index, const std::string& url,
                                                                          const std::atomic<bool>& cancel) const;
  std::optional<DetectedRegion> probe_trace_region(const std::atomic<bool>& cancel) const;

  // Running tasks read this through `this`, and redirect checks point into its domain lists, so it
  // must not change while an operation runs.
  NetworkProbeConfig config_;
};

std::optional<NetworkObservation> HttpNetworkProbe::probe_target(ProbeTarget target,
                                                                 const std::atomic<bool>& cancel) const {
  // Taken before the client is built, so setup counts towards both the reported time and the
  // request deadline.
  const auto start = Clock::now();
  const NetworkHosts::Target& t = config_.hosts.target(target);
  transfer::Client client(client_settings("QOR-Network-Check/0.1"));
  // The pointer refers into config_, which outlives the request, so the redirect check needs no
  // copy of the list.
  const std::vector<std::string>* domains = &t.domains;
  transfer::Request request{transfer::Method::head, t.url, {}, start + config_.budgets.request,
                            [domains](int visited, const std::string& next) {
                              return network_check_redirect_allowed(visited, next, domains);
                            }};
  const auto outcome = classify_answer(client.send(request, cancel));
  if (!outcome) return std::nullopt;
  return NetworkObservation{target, outcome->first, ms_since(start), outcome->second};
}

std::optional<std::pair<std::size_t, WebsiteObservation>> HttpNetworkProbe::probe_website(
    std::size_t index, const std::string& url, const std::atomic<bool>& cancel) const {
  const auto start = Clock::now();
  transfer::Client client(client_settings("QOR-Website-Test/0.1"));
  transfer::Request request{transfer::Method::head, url, {}, start + config_.budgets.request, website_redirect_allowed};
  auto answer = client.send(request, cancel);
  // 405 and 501 say that the server does not take HEAD, not that the page is bad, so the site is
  // asked again with GET. The deadline stays the same: if HEAD used 2 of 6 seconds, GET has 4
  // left.
  if (answer && ((*answer)->status() == 405 || (*answer)->status() == 501)) {
    // Lets go of the first response before the same client sends again.
    answer->reset();
    request.method = transfer::Method::get;
    answer = client.send(request, cancel);
  }
  const auto outcome = classify_answer(answer);
  if (!outcome) return std::nullopt;
  return std::pair(index, WebsiteObservation{url, outcome->first, ms_since(start), outcome->second, std::nullopt});
}

// Unlike the other probes this one always returns a value: a failed, cancelled or unrecognised
// trace becomes unknown, the same value check_targets starts from.
std::optional<DetectedRegion> HttpNetworkProbe::probe_trace_region(const std::atomic<bool>& cancel) const {
  transfer::Client client(client_settings("QOR-Network-Check/0.1"));
  const auto body = fetch_trace_body(client,
                                     transfer::Request{transfer::Method::get, config_.hosts.trace_url, {},
                                                       Clock::now() + config_.budgets.request,
                                                       [](int visited, const std::string& next) {
                                                         return network_check_redirect_allowed(visited, next, nullptr);
                                                       }},
                                     cancel);
  // Invalid UTF-8 cannot form a "loc=" line the classification accepts, so
  // the bytes are classified as they came.
  if (!body) return DetectedRegion::unknown;
  return classify_trace_region(*body).value_or(DetectedRegion::unknown);
}

std::pair<DetectedRegion, std::vector<NetworkObservation>> HttpNetworkProbe::check_targets(
    const std::vector<ProbeTarget>& targets, bool detect_region) const {
  const auto start = Clock::now();
  std::vector<NetworkObservation> gathered;
  {
    TaskGroup<NetworkObservation> probes;
    for (const ProbeTarget t : targets) {
      probes.spawn([this, t](const std::atomic<bool>& cancel) { return probe_target(t, cancel); });
    }
    // A group of its own because the result type differs. It is started before the targets are
    // collected, so the trace runs alongside them.
    TaskGroup<DetectedRegion> region;
    if (detect_region) {
      region.spawn([this](const std::atomic<bool>& cancel) { return probe_trace_region(cancel); });
    }
    probes.collect_until(Clock::now() + config_.budgets.gather,
                         [&](NetworkObservation o) { gathered.push_back(std::move(o)); });
    probes.stop();
    DetectedRegion detected = DetectedRegion::unknown;
    if (detect_region) {
      // Counted from the start of the check, so the trace gets no second full budget: if the
      // targets are done after 3 of 8 seconds, 5 remain.
      region.collect_until(start + config_.budgets.gather, [&](DetectedRegion r) { detected = r; });
    }
    region.stop();
    std::vector<NetworkObservation> out;
    for (const ProbeTarget t : targets) {
      auto it = std::find_if(gathered.begin(), gathered.end(), [t](const NetworkObservation& o) { return o.target == t; });
      // Copies the match instead of moving it, so a target requested twice finds its observation
      // both times. A target without one reports the time since the check began.
      out.push_back(it != gathered.end() ? *it : NetworkObservation{t, ProbeStatus::timeout, ms_since(start), std::nullopt});
    }
    return {detected, std::move(out)};
  }
}

std::vector<WebsiteObservation> HttpNetworkProbe::test_websites(const std::vector<std::string>& urls) const {
  // std::all_of is true for an empty list, so emptiness needs its own test.
  const bool acceptable = !urls.empty() && urls.size() <= kMaxWebsites &&
                          std::all_of(urls.begin(), urls.end(), [](const std::string& u) { return is_valid_website_url(u); });
  if (!acceptable) {
    std::vector<WebsiteObservation> out;
    for (const auto& u : urls) out.push_back(WebsiteObservation{u, ProbeStatus::probe_error, 0, std::nullopt, std::nullopt});
    return out;
  }
  const auto start = Clock::now();
  // One slot per URL, at its input position. A slot still empty at the end becomes a timeout.
  std::vector<std::optional<WebsiteObservation>> slots(urls.size());
  std::vector<std::size_t> reference_positions;
  // Positions follow the order of reference_urls, not of the input: for Amsterdam, a site, Tokyo
  // the result is 2, 0. Only the first occurrence of a reference is recorded; a repeated one is
  // probed as an ordinary site.
  for (const auto& reference : config_.hosts.reference_urls) {
    if (auto it = std::find(urls.begin(), urls.end(), reference); it != urls.end()) {
      reference_positions.push_back(static_cast<std::size_t>(it - urls.begin()));
    }
  }
  const auto is_reference = [&](std::size_t i) {
    return std::find(reference_positions.begin(), reference_positions.end(), i) != reference_positions.end();
  };

  if (reference_positions.size() < urls.size()) {
    // Declared before the group, so the group is destroyed first and its probes end under the
    // lock. The block must close before the exclusive lock below, since a thread that still holds
    // the shared side cannot take the other.
    std::shared_lock<std::shared_mutex> shared(regional_gate());
    TaskGroup<std::pair<std::size_t, WebsiteObservation>> probes;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (is_reference(i)) continue;
      // i is captured by value because the loop changes it; the URL can be a reference because the
      // caller's list outlives the tasks.
      probes.spawn([this, i, &url = urls[i]](const std::atomic<bool>& cancel) { return probe_website(i, url, cancel); });
    }
    probes.collect_until(Clock::now() + config_.budgets.gather,
                         [&](std::pair<std::size_t, WebsiteObservation> r) { slots[r.first] = std::move(r.second); });
  }
  if (!reference_positions.empty()) {
    std::unique_lock<std::shared_mutex> exclusive(regional_gate());
    // Read after the lock is held, so waiting for the gate is charged to the regional budget. With
    // 20000 ms and 8300 used, 11700 remain; an overrun gives zero, not a negative span.
    const auto used = Clock::now() - start;
    const auto left = used >= config_.budgets.regional ? Clock::duration::zero() : config_.budgets.regional - used;
    std::vector<std::string> reference_urls;
    for (const std::size_t i : reference_positions) reference_urls.push_back(urls[i]);
    const auto observed = run_regional_phase(RegionalPhaseContext{config_.budgets, config_.resolver, config_.env},
                                             Clock::now() + left, config_.budgets.spacing, reference_urls);
    // Result k belongs to the k-th reference found, so it goes back through reference_positions to
    // its input slot.
    for (std::size_t k = 0; k < observed.size() && k < reference_positions.size(); ++k) {
      slots[reference_positions[k]] = observed[k];
    }
  }
  std::vector<WebsiteObservation> out;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out.push_back(slots[i] ? std::move(*slots[i])
                           : WebsiteObservation{urls[i], ProbeStatus::timeout, ms_since(start), std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace

NetworkHosts NetworkHosts::from_build_settings() {
  NetworkHosts h;
  const auto target = [](std::string_view host, std::string_view path, std::string_view domains) {
    return Target{"https://" + std::string(host) + std::string(path), split_domains(domains)};
  };
  // The order must match the ProbeTarget enumerators, because NetworkHosts::target uses the
  // enumerator's value as the index.
  h.targets = {target(QOR_NET_STEAM_STORE_HOST, "/join/", QOR_NET_STEAM_STORE_DOMAINS),
               target(QOR_NET_STEAM_COMMUNITY_HOST, "/", QOR_NET_STEAM_COMMUNITY_DOMAINS),
               target(QOR_NET_STEAM_DOWNLOAD_HOST, "/client/installer/SteamSetup.exe", QOR_NET_STEAM_DOWNLOAD_DOMAINS),
               target(QOR_NET_VRCHAT_HOST, "/home", QOR_NET_VRCHAT_DOMAINS),
               target(QOR_NET_PICO_HOST, "/global/software/pico-connect", QOR_NET_PICO_DOMAINS)};
  h.trace_url = "https://" + std::string(QOR_NET_TRACE_HOST) + "/cdn-cgi/trace";
  for (const std::string_view host :
       {QOR_NET_REGIONAL_TOKYO, QOR_NET_REGIONAL_SAN_JOSE, QOR_NET_REGIONAL_ASHBURN, QOR_NET_REGIONAL_AMSTERDAM}) {
    // The slash is part of the match: the same host typed without it is tested as an ordinary
    // site.
    h.reference_urls.push_back("https://" + std::string(host) + "/");
  }
  return h;
}

EnvReader process_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing comes back as an empty string, not as unset.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::shared_ptr<const NetworkProbe> new_network_probe(NetworkProbeConfig config) {
  return std::make_shared<const HttpNetworkProbe>(std::move(config));
}

std::shared_mutex& regional_gate() {
  // Built on first use, which the language makes thread-safe, and independent of the order in
  // which other static objects are set up.
  static std::shared_mutex gate;
  return gate;
}

// `start` must not lie in the future: a negative difference would turn into a huge unsigned
// number.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace qor::pm
