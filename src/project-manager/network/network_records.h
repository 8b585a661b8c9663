#pragma once
// The records of the network check and the website test: what a probe
// found for one service target or one URL, the latency figures of a
// regional reference endpoint, and the report of a whole check. They are
// encoded for the desktop shell with the record codec; only NetworkIntent
// is also decoded (it arrives inside the check's parameters).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/deployment/plan.h"
#include "support/codec/codec.h"

namespace qor::pm {

using orchestrator::DetectedRegion;

enum class PlayRoute : std::uint8_t { desktop_play, pico_pcvr };
// The region the user chose; `automatic` is the word "auto".
enum class NetworkRegion : std::uint8_t { automatic, china_mainland, other };
enum class ProbeTarget : std::uint8_t { steam_store, steam_community, steam_download, vrchat_web, pico_connect };
enum class ProbeStatus : std::uint8_t { reachable, http_error, redirected, timeout, connection_failed, probe_error };

struct NetworkIntent {
  PlayRoute route = PlayRoute::desktop_play;
  NetworkRegion region = NetworkRegion::automatic;
};

struct NetworkObservation {
  ProbeTarget target = ProbeTarget::steam_store;
  ProbeStatus status = ProbeStatus::probe_error;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> http_status;
};

struct RegionalMeasurement {
  std::uint64_t median_ms = 0;
  std::uint64_t p90_ms = 0;
  std::uint32_t samples = 0;      // latency samples kept
  std::uint32_t connections = 0;  // distinct connections the kept samples came from
  bool via_proxy = false;
  bool operator==(const RegionalMeasurement&) const = default;
};

struct WebsiteObservation {
  std::string url;  // as the caller gave it
  ProbeStatus status = ProbeStatus::probe_error;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> http_status;
  std::optional<RegionalMeasurement> regional;  // only for a measured reference endpoint
};

struct NetworkReport {
  std::string schema_version = "0.1";
  NetworkIntent intent;
  DetectedRegion detected_region = DetectedRegion::unknown;
  DetectedRegion effective_region = DetectedRegion::unknown;
  std::string captured_at;
  std::uint64_t duration_ms = 0;
  std::vector<NetworkObservation> results;
};

// The status an HTTP answer gives: 200-299 reachable, 300-399 redirected,
// anything else http_error.
ProbeStatus status_for_http(long code);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Words<pm::PlayRoute> {
  static constexpr std::string_view names[] = {"desktop_play", "pico_pcvr"};
};
template <>
struct Words<pm::NetworkRegion> {
  static constexpr std::string_view names[] = {"auto", "china_mainland", "other"};
};
template <>
struct Words<pm::ProbeTarget> {
  static constexpr std::string_view names[] = {"steam_store", "steam_community", "steam_download", "vrchat_web",
                                               "pico_connect"};
};
template <>
struct Words<pm::ProbeStatus> {
  static constexpr std::string_view names[] = {"reachable", "http_error",        "redirected",
                                               "timeout",   "connection_failed", "probe_error"};
};

template <>
struct Record<pm::NetworkIntent> {
  static constexpr std::string_view name = "NetworkIntent";
  static const Members<pm::NetworkIntent>& members();
};
template <>
struct Record<pm::NetworkObservation> {
  static constexpr std::string_view name = "NetworkObservation";
  static const Members<pm::NetworkObservation>& members();
};
template <>
struct Record<pm::RegionalMeasurement> {
  static constexpr std::string_view name = "RegionalMeasurement";
  static const Members<pm::RegionalMeasurement>& members();
};
template <>
struct Record<pm::WebsiteObservation> {
  static constexpr std::string_view name = "WebsiteObservation";
  static const Members<pm::WebsiteObservation>& members();
};
template <>
struct Record<pm::NetworkReport> {
  static constexpr std::string_view name = "NetworkReport";
  static const Members<pm::NetworkReport>& members();
};

}  // namespace qor::codec
