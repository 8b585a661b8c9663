/*
 * Downloads repository listings in two layers. The lower layer sends one GET, turns statuses from
 * 400 to 599 into failures and gathers the body in chunks under a deadline and an optional size
 * budget. The upper layer adds the conditional header, treats 304 as a result without a manifest,
 * and parses and shape-checks any other body before handing it out. Failures carry a kind in the
 * lower layer, and only their text passes on from the upper one.
 */
#include "project-manager/vpm/repo_fetch.h"

#include <algorithm>
#include <atomic>

#include "project-manager/vpm/repo_cache.h"
#include "support/text.h"

namespace qor::pm::vpm {
namespace {

namespace transfer = support::transfer;

// Nothing cancels a VPM request but its limits.
const std::atomic<bool> kFetchNeverCancelled{false};

}  // namespace

std::shared_ptr<VpmHttp> make_vpm_http(const VpmHttpLimits& limits) {
  transfer::ClientSettings settings;
  settings.user_agent = "qor-vpm-lib";
  settings.connect_timeout = limits.connect;
  settings.read_timeout = limits.whole;
  auto http = std::make_shared<VpmHttp>();
  http->client = std::make_shared<transfer::Client>(std::move(settings));
  http->limits = limits;
  return http;
}

// Statuses below 500 are labelled client errors, so 404 gives "HTTP status 404 (client error) for
// <url>". The label fits only from 400 to 599, a range the caller checks first.
std::string http_status_text(long status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + (status < 500 ? " (client error)" : " (server error)") +
         " for " + url;
}

std::expected<FetchedBody, FetchFailure> fetch_listing_body(const VpmHttp& http, const std::string& url,
                                                            const HeaderFields& headers,
                                                            std::optional<std::size_t> budget,
                                                            const std::string& budget_text,
                                                            std::optional<transfer::Clock::time_point> until) {
  using Kind = FetchFailure::Kind;
  // With the default limits this is 30 seconds from now, the smaller of 30 and 600. An `until` 5
  // seconds ahead shortens it to 5, while a later one changes nothing.
  auto deadline = transfer::Clock::now() + std::min(http.limits.listing, http.limits.whole);
  if (until) deadline = std::min(deadline, *until);
  transfer::Headers request_headers(headers.begin(), headers.end());
  auto response = http.client->get(url, request_headers, kFetchNeverCancelled, deadline);
  if (!response) return std::unexpected(FetchFailure{Kind::request, response.error()});
  transfer::Response& r = **response;
  FetchedBody out;
  out.status = r.status();
  out.etag = r.header("etag");
  if (out.status >= 400 && out.status <= 599) {
    return std::unexpected(FetchFailure{Kind::status, http_status_text(out.status, r.url())});
  }
  for (;;) {
    auto chunk = r.next_chunk(kFetchNeverCancelled);
    if (!chunk) return std::unexpected(FetchFailure{Kind::body, chunk.error()});
    // The result has two levels: an outer error is a failed read, and an empty inner value is the
    // end of the body.
    if (!*chunk) break;
    // Checked before appending, so the kept body never passes the budget. With a budget of 100 and
    // 90 bytes held, a chunk of 10 fits and one of 11 fails.
    if (budget && out.body.size() + (*chunk)->size() > *budget) {
      return std::unexpected(FetchFailure{Kind::budget, budget_text});
    }
    out.body += **chunk;
  }
  return out;
}

std::expected<ManifestFetch, std::string> fetch_repo_manifest(const VpmHttp& http, const std::string& url,
                                                              const HeaderFields& headers,
                                                              const std::optional<std::string>& etag,
                                                              std::optional<transfer::Clock::time_point> deadline) {
  HeaderFields request = headers;
  // Without a stored tag, an If-None-Match among the caller's own headers is sent unchanged.
  if (etag) {
    // The stored tag replaces any If-None-Match among the header fields.
    std::erase_if(request, [](const auto& h) { return support::equals_ignore_ascii_case(h.first, "If-None-Match"); });
    request.emplace_back("If-None-Match", *etag);
  }
  auto fetched = fetch_listing_body(http, url, request, kRepoListingBudget,
                                    "the repository listing is larger than " +
                                        std::to_string(kRepoListingBudget >> 20) + " MiB",
                                    deadline);
  if (!fetched) return std::unexpected(fetched.error().text);
  ManifestFetch out;
  out.etag = fetched->etag;
  // This must come before parsing, because the empty body of a 304 is not JSON and would turn "not
  // modified" into an error. The tag is already copied, so the caller gets it here too.
  if (fetched->status == 304) return out;
  auto doc = support::json::parse(fetched->body);
  if (!doc) return std::unexpected(doc.error().message);
  auto listing = parse_repo_listing(std::move(*doc));
  if (!listing) return std::unexpected(listing.error());
  out.manifest = std::move(listing->doc);
  return out;
}

}  // namespace qor::pm::vpm
