#pragma once
// The download region for Unity installers: one small HTTPS request to a
// CDN trace page, whose "loc=" line names the country of the caller's
// address; the answer (unknown too) is kept for ten minutes. One detector
// per deployment backend.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "project-manager/network/network_records.h"
#include "support/transfer/http_client.h"

namespace qor::pm {

struct DownloadRegionConfig {
  std::string trace_url;                         // https; the build setting by default
  std::chrono::milliseconds limit{4000};         // the whole exchange
  std::chrono::seconds lifetime{600};            // how long an answer is reused
  // The monotonic clock the answer's age is read from.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The default configuration: the trace page of the build settings.
DownloadRegionConfig default_download_region_config();

// Sends `request` (a GET of a trace page) through `client` and reads the
// whole body: none for a failed exchange, a status outside 200-299, a read
// failure or more than 8,192 bytes.
std::optional<std::string> fetch_trace_body(support::transfer::Client& client,
                                            const support::transfer::Request& request,
                                            const std::atomic<bool>& cancel);

// One GET to `url` with no redirect followed, no user agent and `limit` for
// the whole exchange: china_mainland or other from a 2xx answer of at most
// 8,192 bytes of valid UTF-8 with a usable "loc=" line; none otherwise.
std::optional<DetectedRegion> fetch_trace_region(const std::string& url, std::chrono::milliseconds limit);

class DownloadRegionDetector {
 public:
  explicit DownloadRegionDetector(DownloadRegionConfig config = default_download_region_config());

  // The stored answer when it is younger than the lifetime (whole seconds),
  // else a new fetch, stored with the current instant (unknown when it gave
  // none). The lock is held during the request, so concurrent callers wait
  // for one request and share its answer.
  DetectedRegion detect_unity_download_region();

 private:
  const DownloadRegionConfig config_;
  std::mutex mutex_;                                                          // guards last_
  std::optional<std::pair<std::chrono::steady_clock::time_point, DetectedRegion>> last_;  // when obtained, what
};

}  // namespace qor::pm
