/*
 * Downloads the release document from two locations in parallel and picks the newest one whose
 * signature verifies. fetch_bounded reads one body under a size limit and a deadline, and
 * select_newest_release compares the two outcomes. One failed location does no harm as long as the
 * other delivers a valid document.
 */
#include "distribution/feed.h"

#include <thread>

#include "distribution/verify.h"
#include "support/semver.h"

namespace qor::dist {

namespace semver = support::semver;

constexpr std::chrono::seconds kFeedDeadline{10};

Result<std::string> fetch_bounded(const TransferContext& ctx, const std::string& url,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto response = send_or_cancel(ctx, url, {}, deadline);
  if (!response) {
    if (response.error() == "deadline_exceeded") return std::unexpected(Error("feed_unavailable"));
    return std::unexpected(response.error());
  }
  const long status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(Error("feed_unavailable"));
  std::string body;
  for (;;) {
    auto chunk = (*response)->next_chunk(*ctx.cancel);
    if (!chunk && chunk.error() == "deadline_exceeded") return std::unexpected(Error("feed_unavailable"));
    if (!chunk) return std::unexpected(chunk.error());
    // A successful read without a chunk marks the end of the body.
    if (!*chunk) return body;
    // Checked before appending, so the body never grows past the limit: exactly 4,194,304 bytes
    // pass, and one more is refused.
    if (body.size() + (*chunk)->size() > kMaxFeedDocumentBytes) return std::unexpected(Error("manifest_too_large"));
    body += **chunk;
  }
}

Result<FeedRelease> select_newest_release(const Result<std::string>& first, const Result<std::string>& second,
                                          const Bytes32& trust_key) {
  std::optional<FeedRelease> best;
  std::optional<semver::Version> best_release, best_wyk;
  const Result<std::string>* results[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    const Result<std::string>& r = *results[i];
    // A failed fetch, a bad signature or an unreadable version only removes this candidate; the
    // reason is not reported.
    if (!r) continue;
    auto manifest = verify_signed_manifest(*r, trust_key);
    if (!manifest) continue;
    auto release = semver::parse_version(manifest->release_version);
    auto wyk = semver::parse_version(manifest->wyk.version);
    if (!release || !wyk) continue;
    bool better = !best;
    if (best) {
      const int by_release = semver::compare(*release, *best_release);
      // Strictly greater, so a full tie keeps the first location. Release 1.5.0 with wyk 2.2.0
      // replaces 1.5.0 with wyk 2.0.0, but 1.4.0 with any wyk does not.
      better = by_release > 0 || (by_release == 0 && semver::compare(*wyk, *best_wyk) > 0);
    }
    if (better) {
      best = FeedRelease{*r, i == 0};
      best_release = std::move(release);
      best_wyk = std::move(wyk);
    }
  }
  if (!best) return std::unexpected(Error("feed_unavailable"));
  return std::move(*best);
}

Result<FeedRelease> fetch_release_feed(TransferContext& ctx, const std::string& first, const std::string& second,
                                       const Bytes32& trust_key) {
  if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
  // Both locations are asked at once, each under its own deadline.
  const auto now = std::chrono::steady_clock::now();
  Result<std::string> a = std::unexpected(Error("feed_unavailable"));
  Result<std::string> b = std::unexpected(Error("feed_unavailable"));
  std::thread other([&] { b = fetch_bounded(ctx, second, now + kFeedDeadline); });
  a = fetch_bounded(ctx, first, now + kFeedDeadline);
  // The thread writes `b` through a reference, so it must have ended before `b` is read or goes
  // out of scope.
  other.join();
  // Asked again because the selection would turn a cancelled fetch into "feed_unavailable".
  if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
  return select_newest_release(a, b, trust_key);
}

}  // namespace qor::dist
