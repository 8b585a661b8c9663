/*
 * Turns an HTTP status code into a probe outcome and ties the fields of the network records to the
 * key names they are encoded under. The record codec reaches each table through
 * Record<T>::members(), which builds it on the first call and returns a reference to the same
 * object from then on. The key strings are the wire format, so renaming a C++ field is harmless
 * while renaming a key changes what the other side reads.
 */
#include "project-manager/network/network_records.h"

namespace qor::pm {

// Only the number counts: 304 is redirected just like 301, and 101 or 0 falls through to
// http_error.
ProbeStatus status_for_http(long code) {
  if (code >= 200 && code <= 299) return ProbeStatus::reachable;
  if (code >= 300 && code <= 399) return ProbeStatus::redirected;
  return ProbeStatus::http_error;
}

}  // namespace qor::pm

namespace qor::codec {

using pm::NetworkIntent;
using pm::NetworkObservation;
using pm::NetworkReport;
using pm::RegionalMeasurement;
using pm::WebsiteObservation;

const Members<NetworkIntent>& Record<NetworkIntent>::members() {
  // The codec:: prefix is needed: inside this function a plain `members` would find the static
  // member function itself.
  static const auto m = codec::members<NetworkIntent>(required("route", &NetworkIntent::route),
                                                      required("region", &NetworkIntent::region));
  return m;
}

const Members<NetworkObservation>& Record<NetworkObservation>::members() {
  static const auto m = codec::members<NetworkObservation>(
      required("target", &NetworkObservation::target), required("status", &NetworkObservation::status),
      required("elapsedMs", &NetworkObservation::elapsed_ms, u64),
      optional("httpStatus", &NetworkObservation::http_status, u16));
  return m;
}

const Members<RegionalMeasurement>& Record<RegionalMeasurement>::members() {
  // The tag after a number matches the width of its field, u64 for milliseconds and u32 for
  // counts, so change both together.
  static const auto m = codec::members<RegionalMeasurement>(
      required("medianMs", &RegionalMeasurement::median_ms, u64), required("p90Ms", &RegionalMeasurement::p90_ms, u64),
      required("samples", &RegionalMeasurement::samples, u32),
      required("connections", &RegionalMeasurement::connections, u32),
      required("viaProxy", &RegionalMeasurement::via_proxy));
  return m;
}

const Members<WebsiteObservation>& Record<WebsiteObservation>::members() {
  static const auto m = codec::members<WebsiteObservation>(
      required("url", &WebsiteObservation::url), required("status", &WebsiteObservation::status),
      required("elapsedMs", &WebsiteObservation::elapsed_ms, u64),
      optional("httpStatus", &WebsiteObservation::http_status, u16),
      optional("regional", &WebsiteObservation::regional, omit_when_none));
  return m;
}

const Members<NetworkReport>& Record<NetworkReport>::members() {
  static const auto m = codec::members<NetworkReport>(
      required("schemaVersion", &NetworkReport::schema_version), required("intent", &NetworkReport::intent),
      required("detectedRegion", &NetworkReport::detected_region),
      required("effectiveRegion", &NetworkReport::effective_region),
      required("capturedAt", &NetworkReport::captured_at), required("durationMs", &NetworkReport::duration_ms, u64),
      required("results", &NetworkReport::results));
  return m;
}

}  // namespace qor::codec
