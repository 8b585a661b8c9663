/*
 * Runs the network check and packs its outcome into a report, and hands website tests straight to
 * the probe. The chosen route sets the list of targets and the chosen region sets whether the
 * probe detects one.
 */
#include "project-manager/network/network_service.h"

namespace qor::pm {

NetworkReport build_network_report(const NetworkService& service, PlayRoute route, NetworkRegion region) {
  // A steady clock measures the duration, so changes to the system time do not distort it; the
  // time stamp comes from the service's own clock.
  const auto start = std::chrono::steady_clock::now();
  std::vector<ProbeTarget> targets = {ProbeTarget::steam_store, ProbeTarget::steam_community,
                                      ProbeTarget::steam_download, ProbeTarget::vrchat_web};
  if (route == PlayRoute::pico_pcvr) targets.push_back(ProbeTarget::pico_connect);
  // The flag asks for region detection only when the user left the region on automatic.
  auto [detected, results] = service.probe->check_targets(targets, region == NetworkRegion::automatic);
  NetworkReport report;
  report.intent = NetworkIntent{route, region};
  report.detected_region = detected;
  // The user's choice overrides detection here, while detected_region still reports what the probe
  // returned.
  switch (region) {
    case NetworkRegion::automatic: report.effective_region = detected; break;
    case NetworkRegion::china_mainland: report.effective_region = DetectedRegion::china_mainland; break;
    case NetworkRegion::other: report.effective_region = DetectedRegion::other; break;
  }
  report.captured_at = service.clock->now_text();
  report.duration_ms = ms_since(start);
  report.results = std::move(results);
  return report;
}

std::vector<WebsiteObservation> run_website_tests(const NetworkService& service, const std::vector<std::string>& urls) {
  return service.probe->test_websites(urls);
}

}  // namespace qor::pm
