#pragma once
// The pure rules of the network probe: which URLs a website test accepts,
// which redirects the probe clients follow, whether a proxy applies to a
// host, how a trace answer names a region, when an answer announces that
// its connection closes, and how the samples of a regional reference
// endpoint are summed up. Nothing here touches the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project-manager/network/network_records.h"

namespace qor::pm {

// At most 2048 bytes, no white space at either end, an absolute https URL
// with a host, no user name or password, no fragment and port 443 (written
// or implied). Path and query are free.
bool is_valid_website_url(std::string_view text);

// True when `host` equals one of `domains` or ends with "." and one of them.
bool host_matches_target_domains(std::string_view host, const std::vector<std::string>& domains);

// The website clients' redirect rule: follow while at most 3 addresses were
// visited before the hop (the first included) and the next address is a
// valid website URL.
bool website_redirect_allowed(int visited, const std::string& next);

// The network-check clients' rule: follow only with a target's domain list
// bound, while at most 3 addresses were visited, to an https address with a
// host in those domains, port 443 and no user name or password.
bool network_check_redirect_allowed(int visited, const std::string& next, const std::vector<std::string>* domains);

// The proxy decision from the HTTPS proxy, the general proxy and the
// exemption list (each none when unset or empty) for `host`: false without
// a proxy; true without an exemption list; otherwise false when an entry
// ("*", or a domain with an optional leading ".") covers the host. Entries
// are comma-separated and trimmed; comparison is byte for byte.
bool proxy_applies_to_host(const std::optional<std::string>& https_proxy, const std::optional<std::string>& all_proxy,
                           const std::optional<std::string>& no_proxy, std::string_view host);

// The first line of `text` beginning "loc=" decides: exactly "loc=" and two
// ASCII capitals gives china_mainland for CN, other for any other pair;
// any other form of that line, or no such line, gives none. Lines end at a
// line feed; one carriage return before it is dropped.
std::optional<DetectedRegion> classify_trace_region(std::string_view text);

// True when a Connection header value carries the token "close" (split at
// commas, trimmed, ASCII case ignored). A value holding bytes other than tab
// and visible ASCII is not examined.
bool connection_header_closes(const std::optional<std::string>& value);

// One request attempt of the regional measurement that gave no sample.
struct ProbeOutcome {
  ProbeStatus status = ProbeStatus::probe_error;
  std::optional<std::uint16_t> http_status;
};

// What a regional measurement gathered for one endpoint.
struct RegionalTally {
  std::string url;
  bool via_proxy = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> samples;  // milliseconds, connection slot
  std::vector<ProbeOutcome> failures;
  std::optional<std::uint16_t> last_status;  // of the last sample
};

// The endpoint's observation. With at least 5 samples from at least 2
// slots: the measurement (median at (n-1)/2, 90th percentile at
// ceil(0.9 n)-1 of the sorted samples), elapsed = the smallest sample and
// the status of the last sample's code (404 when none was kept). Otherwise
// no measurement and the status from the failures (timeout, then
// connection_failed, then the first http_error or redirected, then
// probe_error with elapsed 0; no failures at all: timeout), elapsed =
// `ms_since_start` except for probe_error.
WebsiteObservation finish_regional_measurement(const RegionalTally& tally, std::uint64_t ms_since_start);

}  // namespace qor::pm
