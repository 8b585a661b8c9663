/*
 * Asks a trace page for the caller's country over HTTPS and turns the answer into a download
 * region. The detector serves a stored answer while it is fresh. Otherwise it fetches the page,
 * reads the body under a size cap, checks it as UTF-8 and classifies it. All failures collapse to
 * none on the way up, and the detector stores that as unknown.
 */
#include "project-manager/network/unity_download_region.h"

#include "project-manager/network/network_rules.h"
#include "project-manager/network_build_settings.h"
#include "support/transfer/http_client.h"
#include "support/utf8.h"

namespace qor::pm {

namespace transfer = support::transfer;

DownloadRegionConfig default_download_region_config() {
  DownloadRegionConfig c;
  c.trace_url = "https://" + std::string(QOR_NET_TRACE_HOST) + "/cdn-cgi/trace";
  return c;
}

std::optional<std::string> fetch_trace_body(transfer::Client& client, const transfer::Request& request,
                                            const std::atomic<bool>& cancel) {
  constexpr std::size_t kMaxBytes = 8192;
  auto answer = client.send(request, cancel);
  if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) return std::nullopt;
  std::string body;
  for (;;) {
    auto chunk = (*answer)->next_chunk(cancel);
    if (!chunk) return std::nullopt;
    if (!*chunk) return body;
    // Checked before appending, so the body never grows past the cap: exactly 8,192 bytes pass,
    // one more gives none.
    if (body.size() + (*chunk)->size() > kMaxBytes) return std::nullopt;
    body += **chunk;
  }
}

std::optional<DetectedRegion> fetch_trace_region(const std::string& url, std::chrono::milliseconds limit) {
  transfer::ClientSettings settings;  // no user agent
  settings.connect_timeout = limit;
  settings.read_timeout = limit;
  transfer::Client client(settings);
  const std::atomic<bool> never{false};
  const auto body = fetch_trace_body(client,
                                     transfer::Request{transfer::Method::get, url, {}, std::chrono::steady_clock::now() + limit,
                                                       [](int, const std::string&) { return false; }},
                                     never);
  // A failed exchange and undecodable bytes are both dropped here, so the classifier only sees
  // valid text.
  if (!body || !support::is_valid_utf8(*body)) return std::nullopt;
  return classify_trace_region(*body);
}

DownloadRegionDetector::DownloadRegionDetector(DownloadRegionConfig config) : config_(std::move(config)) {}

DetectedRegion DownloadRegionDetector::detect_unity_download_region() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = config_.now();
  // The cast drops fractions: at 599.9 s the age counts as 599 and the answer is reused, at 600 s
  // it is fetched again.
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - last_->first) < config_.lifetime) {
    return last_->second;
  }
  const DetectedRegion region = fetch_trace_region(config_.trace_url, config_.limit).value_or(DetectedRegion::unknown);
  // The clock is read again because the request may have taken up to the limit; the age counts
  // from the answer, not from the question.
  last_ = std::pair(config_.now(), region);
  return region;
}

}  // namespace qor::pm
