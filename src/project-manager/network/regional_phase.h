#pragma once
// The regional measurement of a website test: latency of the reference
// endpoints sampled one request at a time over three kept connections per
// endpoint, after proxy-path detection and a warm-up that opens the
// connections. Runs on the caller's thread; the caller holds the regional
// gate exclusively.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "project-manager/network/network_probe.h"
#include "project-manager/network/network_rules.h"
#include "support/transfer/http_client.h"

namespace qor::pm {

struct RegionalPhaseContext {
  ProbeBudgets budgets;
  std::shared_ptr<const NameResolver> resolver;  // never null
  EnvReader env;                                 // never empty
};

// The proxy variables as libcurl reads them for an https transfer: the
// proxy from https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY;
// the hosts exempt from it from no_proxy, else NO_PROXY; an empty value
// counts as unset. Read once for the proxy check and handed to every
// transfer of the check (use_proxy_variables), so both go by one reading.
struct ProxyVariables {
  std::optional<std::string> proxy;
  std::optional<std::string> exemptions;
};
ProxyVariables read_proxy_variables(const EnvReader& env);

// Makes `settings` use `proxy` (none: no proxy; no exemptions: none) in
// place of libcurl's own reading of the environment.
void use_proxy_variables(support::transfer::ClientSettings& settings, const ProxyVariables& proxy);

// Whether traffic to the URL's host goes through a proxy: a resolved IPv4
// address in 198.18.0.0/15, else the proxy variables as
// read_proxy_variables reads them. A URL without a host gives false.
bool detect_proxy_use(const std::string& url, const NameResolver& resolver, const EnvReader& env);

// One observation per URL, in the order given, each summed up by
// finish_regional_measurement from the phase's start. Sampling stops at
// `deadline`; a request already sent is awaited within its own limits.
std::vector<WebsiteObservation> run_regional_phase(const RegionalPhaseContext& context,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds interval,
                                                   const std::vector<std::string>& urls);

}  // namespace qor::pm
