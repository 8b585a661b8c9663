#pragma once
// The release feed: the signed release document at two locations, of which
// the newest that verifies wins.

#include <optional>
#include <string>
#include <string_view>

#include "distribution/error.h"
#include "distribution/signature.h"
#include "distribution/transfer.h"

namespace qor::dist {

inline constexpr std::uint64_t kMaxFeedDocumentBytes = 4'194'304;

struct FeedRelease {
  std::string bytes;          // the chosen document exactly as received
  bool from_first = false;    // it came from the first location
};

// The whole body of a GET: "feed_unavailable" for a status outside 200-299,
// "manifest_too_large" past 4 MiB, "cancelled", or the client's text.
// `deadline` bounds the whole fetch; past it the fetch is "feed_unavailable".
Result<std::string> fetch_bounded(const TransferContext& ctx, const std::string& url,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Of the two fetch results (first location, then second), the one that
// verifies and is greatest by release version, then wyk version; the first
// location wins ties. "feed_unavailable" when none verifies.
Result<FeedRelease> select_newest_release(const Result<std::string>& first, const Result<std::string>& second,
                                          const Bytes32& trust_key);

// Fetches both locations at once, each within 10 seconds, and selects the
// newest: "cancelled" or "feed_unavailable".
Result<FeedRelease> fetch_release_feed(TransferContext& ctx, const std::string& first, const std::string& second,
                                       const Bytes32& trust_key);

}  // namespace qor::dist
