#pragma once
// The network probe: which product services this computer reaches and from
// which region (check_targets), and how a short list of user-chosen sites
// answers, with latency figures for the regional reference endpoints
// (test_websites). Every operation runs on the calling thread, starts its
// concurrent probes on threads of its own and has stopped them all before
// it returns. No operation fails: every problem becomes a status.
//
// Website tests hold a process-wide reader-writer gate: ordinary site tests
// share it, a regional measurement holds it alone, so no other probe
// traffic of this process runs while latency is measured.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project-manager/network/name_resolver.h"
#include "project-manager/network/network_records.h"

namespace qor::pm {

using std::chrono::milliseconds;

// Where the probes go. The defaults are the build settings.
struct NetworkHosts {
  struct Target {
    std::string url;                   // https, port 443
    std::vector<std::string> domains;  // where its redirects may lead
  };
  std::vector<Target> targets;           // by ProbeTarget, in its order
  std::string trace_url;                 // the CDN trace page of region detection
  std::vector<std::string> reference_urls;  // Tokyo, San Jose, Ashburn, Amsterdam; matched text for text

  static NetworkHosts from_build_settings();
  const Target& target(ProbeTarget t) const { return targets[static_cast<std::size_t>(t)]; }
};

// Time limits; tests shrink them.
struct ProbeBudgets {
  milliseconds connect{4000};         // connection and TLS handshake of every probe client
  milliseconds request{6000};         // one whole exchange of a probe client
  milliseconds gather{8000};          // target probes of a check, ordinary site tests of a call
  milliseconds regional{20000};       // from the start of a website test to the end of its measurement
  milliseconds proxy_detection{2000};  // longest wait for the proxy-path answers
  milliseconds spacing{150};          // least time between two samples of one endpoint
};

// Reads a process environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
EnvReader process_env_reader();

struct NetworkProbeConfig {
  NetworkHosts hosts = NetworkHosts::from_build_settings();
  ProbeBudgets budgets;
  std::shared_ptr<const NameResolver> resolver = system_name_resolver();
  EnvReader env = process_env_reader();
};

class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;
  // One observation per URL in input order. An empty list, more than 12
  // URLs or any URL that fails is_valid_website_url gives every URL
  // probe_error with elapsed 0, and nothing is sent.
  virtual std::vector<WebsiteObservation> test_websites(const std::vector<std::string>& urls) const = 0;
  // One observation per target in request order, and the detected region:
  // unknown unless `detect_region` and the trace named one within the budget.
  virtual std::pair<DetectedRegion, std::vector<NetworkObservation>> check_targets(
      const std::vector<ProbeTarget>& targets, bool detect_region) const = 0;
};

// The probe over HTTPS. Stateless apart from the process-wide gate.
std::shared_ptr<const NetworkProbe> new_network_probe(NetworkProbeConfig config = {});

// The process-wide gate of website tests.
std::shared_mutex& regional_gate();

// Milliseconds since `start`, truncated.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

}  // namespace qor::pm
