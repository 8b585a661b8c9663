// The release feed: which of the two locations' documents wins, and the
// bounded fetch of one document from the loopback server.

#include "distribution/feed.h"

#include <gtest/gtest.h>

#include "distribution/release_test_util.h"
#include "distribution/settings.h"
#include "distribution/test_support.h"
#include "tests/support/loopback_server.h"

namespace qor::dist::feed_test {
namespace {

using test_support::LoopbackServer;

// Builds a signed release in which the host version and the compatibility entry follow the release
// version, so that only the release and wyk versions vary between cases. Another signer can be
// passed to get a document that the built-in key rejects.
std::string release(const std::string& version, const std::string& wyk_version,
                    const testing::Signer& signer = testing::Signer()) {
  auto m = testing::valid_manifest();
  m["releaseVersion"] = version;
  m["host"]["version"] = version;
  m["wyk"]["version"] = wyk_version;
  m["compatibility"]["host"] = version;
  return testing::signed_release(m, signer);
}

TEST(ReleaseFeed, NewestVerifiedReleaseWins) {
  const Bytes32& key = built_in_trust_key();
  const Result<std::string> down = std::unexpected(Error("feed_unavailable"));
  const std::string r140 = release("1.4.0", "2.1.0");
  const std::string r150 = release("1.5.0", "2.0.0");
  const std::string r150_wyk22 = release("1.5.0", "2.2.0");
  // The wyk version is set very high on purpose: 1.5.0-rc.1 must still lose to 1.5.0, because wyk
  // versions count only when the releases are equal.
  const std::string rc = release("1.5.0-rc.1", "9.0.0");
  // Carries the highest versions of all but is signed with a different key, so it would win if the
  // signature were not checked first.
  const std::string foreign = release("9.0.0", "9.0.0", testing::Signer(std::string(64, '7')));
  struct Case {
    Result<std::string> first, second;
    std::string bytes;
    bool from_first;
  };
  const Case cases[] = {
      {down, r140, r140, false},          // only the second answers
      {r140, r140, r140, true},           // ties go to the first
      {r140, r150, r150, false},          // higher release wins over a higher wyk
      {r150, r150_wyk22, r150_wyk22, false},  // equal release: higher wyk
      {rc, r150, r150, false},            // a release beats its pre-release
      {foreign, r140, r140, false},       // another key's document is absent
      {"not json", r140, r140, false},
  };
  // Comparing the bytes shows which document won. In the tie both documents are identical, so only
  // `from_first` tells them apart.
  for (const Case& c : cases) {
    auto chosen = select_newest_release(c.first, c.second, key);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->bytes, c.bytes);
    EXPECT_EQ(chosen->from_first, c.from_first);
  }
  EXPECT_EQ(select_newest_release(down, down, key).error(), "feed_unavailable");
  // Both fetches succeeded here, yet neither document verifies, and the answer is the same as when
  // both locations are down.
  EXPECT_EQ(select_newest_release(foreign, "{}", key).error(), "feed_unavailable");
}

TEST(ReleaseFeed, BoundedFetch) {
  testing::TempDir dir;
  LoopbackServer server(dir.path());
  ASSERT_TRUE(server.ok());
  server.export_environment();
  // The two files differ by one byte and sit on either side of the size limit.
  testing::write_file(server.files() / "exact.json", std::string(kMaxFeedDocumentBytes, 'x'));
  testing::write_file(server.files() / "over.json", std::string(kMaxFeedDocumentBytes + 1, 'x'));
  TransferContext ctx = build_transfer_context(nullptr, nullptr, make_network_client());
  EXPECT_EQ(fetch_bounded(ctx, "https://www.qor.test/exact.json").value().size(), kMaxFeedDocumentBytes);
  EXPECT_EQ(fetch_bounded(ctx, "https://www.qor.test/over.json").error(), "manifest_too_large");
  // Status 304 is refused as well, since only 200 to 299 count as an answer.
  for (const char* url : {"https://www.qor.test/status/404", "https://www.qor.test/status/304",
                          "https://www.qor.test/redirect-http/exact.json"}) {
    EXPECT_EQ(fetch_bounded(ctx, url).error(), "feed_unavailable") << url;
  }
  // The deadline is a point in time on the steady clock, 300 milliseconds ahead. Running past it
  // must give the feed's own error and not the transfer's "deadline_exceeded".
  EXPECT_EQ(fetch_bounded(ctx, "https://www.qor.test/silent/x", std::chrono::steady_clock::now() +
                                                                    std::chrono::milliseconds(300))
                .error(),
            "feed_unavailable");

  // Both locations: the second alone serves a release.
  testing::write_file(server.files() / "feed/qor-release.json", release("1.4.0", "2.1.0"));
  // The first location answers 404, so the release can only have come from the second and
  // `from_first` must be false.
  auto feed = fetch_release_feed(ctx, "https://www.qor.test/status/404", "https://code.qor.test/feed/qor-release.json",
                                 built_in_trust_key());
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_FALSE(feed->from_first);
  // Comes last because the flag stays set in `ctx`. Both addresses now name the stored release, so
  // "cancelled" comes from the flag and not from a failed fetch.
  ctx.cancel->store(true);
  EXPECT_EQ(fetch_release_feed(ctx, "https://www.qor.test/feed/qor-release.json",
                               "https://code.qor.test/feed/qor-release.json", built_in_trust_key())
                .error(),
            "cancelled");
}

}  // namespace
}  // namespace qor::dist
