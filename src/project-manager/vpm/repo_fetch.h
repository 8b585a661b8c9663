#pragma once
// Fetching repository listings over HTTPS with the shared transfer client:
// header fields and an optional entity tag (sent as If-None-Match), 304 as
// "not modified", the answer's ETag read back, redirects checked hop by hop
// by the transfer layer (https only), and every request bounded by the
// client's limits.
//
// Thread-safe: a VpmHttp is shared by every operation of a backend; each
// call makes its own transfer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "project-manager/vpm/vpm_settings.h"
#include "support/json/json.h"
#include "support/transfer/http_client.h"

namespace qor::pm::vpm {

// Time limits of the VPM client's requests.
struct VpmHttpLimits {
  std::chrono::milliseconds connect{20000};  // connection and TLS set-up
  std::chrono::milliseconds listing{30000};  // a whole listing request, body included
  std::chrono::milliseconds whole{600000};   // any request, body included
  // The whole refresh of one listing query, every repository together;
  // what has not answered by then counts as a failed refresh.
  std::chrono::milliseconds query_refresh{5000};
};

// The most a repository listing may hold; a larger body is refused as a
// failed fetch before it is read further.
inline constexpr std::size_t kRepoListingBudget = std::size_t{64} << 20;

// The client and its limits; shared by reference counting.
struct VpmHttp {
  std::shared_ptr<support::transfer::Client> client;  // never null
  VpmHttpLimits limits;
};

// Builds the client for `limits` (user agent "qor-vpm-lib"). The transfer
// layer's wait for more bytes is the whole-request limit, so only the limits
// above cut a request.
std::shared_ptr<VpmHttp> make_vpm_http(const VpmHttpLimits& limits);

// Why a body fetch failed; `text` is the transfer layer's text, the status
// text, or the budget text the caller gave.
struct FetchFailure {
  enum class Kind { request, status, budget, body };
  Kind kind = Kind::request;
  std::string text;
};

struct FetchedBody {
  long status = 0;                  // 304 when not modified (body empty)
  std::string body;
  std::optional<std::string> etag;  // the answer's ETag header, when sent
};

// The text for a final status from 400 to 599.
std::string http_status_text(long status, const std::string& url);

// GETs `url` with `headers` under the listing limit, or until `deadline`
// when that comes first. Fails with `request` when the request or its head
// fails, `status` for 400 to 599, `budget` (text `budget_text`) when the
// body would pass `budget` bytes, `body` when reading it fails. 304 comes
// back as a result with an empty body.
std::expected<FetchedBody, FetchFailure> fetch_listing_body(
    const VpmHttp& http, const std::string& url, const HeaderFields& headers, std::optional<std::size_t> budget = {},
    const std::string& budget_text = {}, std::optional<support::transfer::Clock::time_point> deadline = {});

struct ManifestFetch {
  std::optional<support::json::Value> manifest;  // none: the server reported it not modified
  std::optional<std::string> etag;               // of the answer
};

// Fetches a repository manifest with header fields and an optional entity
// tag, its body at most kRepoListingBudget bytes, by `deadline` when given.
// The error text is the transfer layer's, the status text, the budget text,
// the JSON reader's, or the listing shape problem.
std::expected<ManifestFetch, std::string> fetch_repo_manifest(
    const VpmHttp& http, const std::string& url, const HeaderFields& headers, const std::optional<std::string>& etag,
    std::optional<support::transfer::Clock::time_point> deadline = {});

}  // namespace qor::pm::vpm
