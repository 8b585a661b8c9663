#pragma once
// The network service the network routes call: the probe and the clock
// that stamps a report.

#include <memory>
#include <string>
#include <vector>

#include "project-manager/network/network_probe.h"
#include "support/time.h"

namespace qor::pm {

struct NetworkService {
  std::shared_ptr<const NetworkProbe> probe;  // never null
  support::ClockHandle clock;                 // never null
};

// Probes steam_store, steam_community, steam_download and vrchat_web, and
// pico_connect for the pico_pcvr route, detecting the region only for
// `auto`; the effective region is the chosen one, or the detected one for
// `auto`. Stamped after the probes; durationMs from the start of the call.
NetworkReport build_network_report(const NetworkService& service, PlayRoute route, NetworkRegion region);

// The probe's website test, unchanged.
std::vector<WebsiteObservation> run_website_tests(const NetworkService& service, const std::vector<std::string>& urls);

}  // namespace qor::pm
