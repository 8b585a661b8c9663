/*
 * Measures the latency of reference endpoints over kept connections and returns one observation
 * for each URL, in the order given. It first works out proxy use, then warms up every slot in
 * parallel, and then takes samples one at a time on the calling thread. A failed attempt retires
 * its slot together with that slot's samples, and finish_regional_measurement judges what is left.
 * The warm-up tasks must have ended before sampling starts, because both use the same connections.
 */
#include "project-manager/network/regional_phase.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <thread>

#include "project-manager/network/task_group.h"
#include "support/transfer/http_client.h"
#include "support/url/url.h"

namespace qor::pm {

namespace {

namespace transfer = support::transfer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlotsPerEndpoint = 3;
// Each round takes at most one sample per endpoint, so three slots get three each. If one slot
// fails in the last round, six samples from two slots remain, still enough for a measurement.
constexpr int kRounds = 9;

std::optional<std::string> first_set(const EnvReader& env, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    // A variable that is set but empty counts as unset, and the next name gets its turn.
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// One HEAD over a kept connection, as a sample or as a failure.
struct Attempt {
  std::optional<ProbeOutcome> failure;  // none: a sample
  std::uint64_t ms = 0;
  std::uint16_t status = 0;
};

Attempt attempt_once(transfer::KeptConnection& connection, const std::string& url, const ProbeBudgets& budgets,
                     const std::atomic<bool>& cancel) {
  const auto sent = Clock::now();
  // The time limit is counted from the moment of sending, so each attempt has the full request
  // budget to itself.
  auto head = connection.head(url, cancel, sent + budgets.request);
  if (!head) {
    const bool timed_out = head.error().kind == transfer::FailureKind::timed_out;
    return Attempt{ProbeOutcome{timed_out ? ProbeStatus::timeout : ProbeStatus::connection_failed, std::nullopt}};
  }
  // Tested before the status, so even a 200 is a failure when the server announces a close: the
  // slot could not be reused for the next sample.
  if (connection_header_closes(head->header("Connection"))) return Attempt{ProbeOutcome{ProbeStatus::probe_error, {}}};
  const auto code = static_cast<std::uint16_t>(head->status);
  // A 404 is as good as a 2xx here, since the round trip is what is measured. Other codes,
  // redirects included, become failures that keep their code.
  if (code == 404 || (code >= 200 && code <= 299)) return Attempt{std::nullopt, ms_since(sent), code};
  return Attempt{ProbeOutcome{status_for_http(code), code}};
}

struct Endpoint {
  RegionalTally tally;
  std::vector<std::unique_ptr<transfer::KeptConnection>> slots;  // an empty slot was retired
  std::size_t cursor = 0;                                        // the next slot to look at
  std::optional<Clock::time_point> last_response_at;             // of the last sample

  // Records a failure: the slot is emptied (its connection closes) and its
  // samples are dropped.
  void retire(std::size_t slot, const ProbeOutcome& failure) {
    tally.failures.push_back(failure);
    if (slot < slots.size()) slots[slot].reset();
    // A retired slot is not filled again, so its index identifies exactly the samples of the lost
    // connection.
    std::erase_if(tally.samples, [slot](const auto& s) { return s.second == slot; });
  }
};

}  // namespace

ProxyVariables read_proxy_variables(const EnvReader& env) {
  // libcurl's own order: the lower-case name first.
  return ProxyVariables{first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
                        first_set(env, {"no_proxy", "NO_PROXY"})};
}

void use_proxy_variables(transfer::ClientSettings& settings, const ProxyVariables& proxy) {
  settings.proxy = proxy.proxy.value_or("");
  settings.proxy_exemptions = proxy.exemptions.value_or("");
}

bool detect_proxy_use(const std::string& url, const NameResolver& resolver, const EnvReader& env) {
  const auto parsed = support::url::parse(url);
  if (!parsed || parsed->host.empty()) return false;
  if (const auto addresses = resolver.resolve_ipv4(parsed->host)) {
    // One matching address settles the question before the environment is read. A host that does
    // not resolve is still judged by the proxy variables.
    if (std::any_of(addresses->begin(), addresses->end(), is_proxy_benchmark_address)) return true;
  }
  const ProxyVariables proxy = read_proxy_variables(env);
  // The general proxy is passed as none because read_proxy_variables has already folded it into
  // `proxy`.
  return proxy_applies_to_host(proxy.proxy, std::nullopt, proxy.exemptions, parsed->host);
}

std::vector<WebsiteObservation> run_regional_phase(const RegionalPhaseContext& context, Clock::time_point deadline,
                                                   std::chrono::milliseconds interval,
                                                   const std::vector<std::string>& urls) {
  const auto phase_start = Clock::now();
  std::vector<Endpoint> endpoints(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) endpoints[i].tally.url = urls[i];

  {
    TaskGroup<std::pair<std::size_t, bool>> proxies;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // The index travels with the result, so answers may arrive in any order.
      proxies.spawn([&context, &url = urls[i], i](const std::atomic<bool>&) {
        return std::optional(std::pair(i, detect_proxy_use(url, *context.resolver, context.env)));
      });
    }
    // The wait ends at the phase deadline or the detection budget, whichever is earlier. An
    // endpoint whose answer was not collected keeps via_proxy = false.
    proxies.collect_until(std::min(deadline, Clock::now() + context.budgets.proxy_detection),
                          [&](std::pair<std::size_t, bool> flag) { endpoints[flag.first].tally.via_proxy = flag.second; });
  }

  transfer::ClientSettings settings;
  settings.user_agent = "QOR-Regional-Reference/0.1";
  settings.connect_timeout = context.budgets.connect;
  settings.read_timeout = context.budgets.request;
  use_proxy_variables(settings, read_proxy_variables(context.env));
  for (auto& e : endpoints) {
    for (std::size_t s = 0; s < kSlotsPerEndpoint; ++s) e.slots.push_back(std::make_unique<transfer::KeptConnection>(settings));
  }

  {
    struct WarmUp {
      std::size_t endpoint;
      std::size_t slot;
      Attempt attempt;
    };
    TaskGroup<WarmUp> warm_ups;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      for (std::size_t s = 0; s < endpoints[i].slots.size(); ++s) {
        // The plain pointer stays valid while the tasks run because no slot is emptied before the
        // group is stopped.
        transfer::KeptConnection* connection = endpoints[i].slots[s].get();
        warm_ups.spawn([&context, &url = urls[i], connection, i, s](const std::atomic<bool>& cancel) -> std::optional<WarmUp> {
          Attempt a = attempt_once(*connection, url, context.budgets, cancel);
          // An attempt cut short by cancellation says nothing about the endpoint, so it is not
          // reported as a failure.
          if (cancel.load()) return std::nullopt;
          return WarmUp{i, s, a};
        });
      }
    }
    // Results are gathered first and applied after stop(), so no connection is closed while
    // warm-ups are running.
    std::vector<WarmUp> finished;
    warm_ups.collect_until(deadline, [&](WarmUp w) { finished.push_back(std::move(w)); });
    warm_ups.stop();  // the abandoned warm-ups end before their slots are touched again
    // Only failures have an effect. The time of a successful warm-up is dropped, as it can include
    // setting up the connection.
    for (const WarmUp& w : finished) {
      if (w.attempt.failure) endpoints[w.endpoint].retire(w.slot, *w.attempt.failure);
    }
  }

  // Sampling is not cancelled from outside. An attempt started just before the deadline keeps its
  // request budget, so the phase may end a little after `deadline`.
  const std::atomic<bool> never{false};
  for (int round = 0; round < kRounds && Clock::now() < deadline; ++round) {
    for (auto& e : endpoints) {
      if (Clock::now() >= deadline) break;
      // The pause counts from this endpoint's last sample, so time spent on other endpoints is
      // part of it. A failure does not move that moment.
      if (e.last_response_at && *e.last_response_at + interval > Clock::now()) {
        std::this_thread::sleep_until(*e.last_response_at + interval);
        if (Clock::now() >= deadline) break;
      }
      std::optional<std::size_t> slot;
      // Looks at each slot at most once and leaves the cursor behind the chosen one, so successive
      // rounds rotate. With slot 1 retired and the cursor at 1, it skips to slot 2 and leaves the
      // cursor at 0.
      for (std::size_t look = 0; look < e.slots.size() && !slot; ++look) {
        const std::size_t s = e.cursor;
        e.cursor = (e.cursor + 1) % e.slots.size();
        if (e.slots[s]) slot = s;
      }
      // With all slots retired the endpoint sits out the remaining rounds, and the others carry
      // on.
      if (!slot) continue;
      const Attempt a = attempt_once(*e.slots[*slot], e.tally.url, context.budgets, never);
      if (a.failure) {
        e.retire(*slot, *a.failure);
        continue;
      }
      e.tally.samples.emplace_back(a.ms, *slot);
      e.tally.last_status = a.status;
      e.last_response_at = Clock::now();
    }
  }

  std::vector<WebsiteObservation> out;
  // An endpoint that got neither a sample nor a failure before the deadline still yields an
  // observation, with the status timeout.
  for (const auto& e : endpoints) out.push_back(finish_regional_measurement(e.tally, ms_since(phase_start)));
  return out;
}

}  // namespace qor::pm
