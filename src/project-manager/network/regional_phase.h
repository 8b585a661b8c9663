#pragma once
// The regional measurement of a website test: latency of the reference
// endpoints sampled one request at a time over three kept connections per
// endpoint, after proxy-path detection and a warm-up that opens the
// connections. Runs on the caller's thread; the caller holds the regional
// gate exclusively.

#include <chrono>
#include <string>
#include <vector>

#include "project-manager/network/network_probe.h"
#include "project-manager/network/network_rules.h"

namespace qor::pm {

struct RegionalPhaseContext {
  ProbeBudgets budgets;
  std::shared_ptr<const NameResolver> resolver;  // never null
  EnvReader env;                                 // never empty
};

// Whether traffic to the URL's host goes through a proxy: a resolved IPv4
// address in 198.18.0.0/15, else the proxy variables (HTTPS_PROXY or
// https_proxy, ALL_PROXY or all_proxy, NO_PROXY or no_proxy; empty counts
// as unset). A URL without a host gives false.
bool detect_proxy_use(const std::string& url, const NameResolver& resolver, const EnvReader& env);

// One observation per URL, in the order given, each summed up by
// finish_regional_measurement from the phase's start. Sampling stops at
// `deadline`; a request already sent is awaited within its own limits.
std::vector<WebsiteObservation> run_regional_phase(const RegionalPhaseContext& context,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds interval,
                                                   const std::vector<std::string>& urls);

}  // namespace qor::pm
