// The transfer context's pure rules: the reported rate, the exact
// Content-Range match, cancellation and the progress record's form.

#include "distribution/transfer.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::dist::transfer_test {
namespace {

// A response with a fixed status and at most one header, which is all parse_content_range reads.
// Its header lookup is case-sensitive, so it answers only the exact spelling that function asks
// with, and its body is at its end from the start.
class FixedResponse final : public HttpResponse {
 public:
  FixedResponse(long status, std::optional<std::string> range) : status_(status), range_(std::move(range)) {}
  long status() const override { return status_; }
  std::optional<std::string> header(std::string_view name) const override {
    return name == "Content-Range" ? range_ : std::nullopt;
  }
  Result<std::optional<std::string>> next_chunk(const std::atomic<bool>&) override { return std::nullopt; }

 private:
  long status_;
  std::optional<std::string> range_;
};

TEST(Transfer, ContentRangeMustMatchExactly) {
  // Every row is checked against start 100, end 199 and total 200, so only status 206 with "bytes
  // 100-199/200" may pass. The other rows differ from that in one respect each.
  const std::pair<FixedResponse, bool> cases[] = {
      {{206, "bytes 100-199/200"}, true},
      {{200, "bytes 100-199/200"}, false},
      {{206, std::nullopt}, false},
      {{206, "bytes 100-199/201"}, false},
      {{206, "bytes 100-199/*"}, false},
      {{206, "bytes  100-199/200"}, false},
      {{206, "bytes 0100-199/200"}, false},
      {{206, "bytes 100-199/200 "}, false},
      {{206, "Bytes 100-199/200"}, false},
      {{206, "bytes 100-199/200\x01"}, false},
  };
  for (const auto& [response, match] : cases) {
    EXPECT_EQ(parse_content_range(response, 100, 199, 200), match) << response.header("Content-Range").value_or("-");
  }
}

TEST(Transfer, RateRule) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(transfer_rate(1000, nanoseconds(0)), 1'000'000u);        // below 1 ms counts as 1 ms
  EXPECT_EQ(transfer_rate(1000, nanoseconds(500'000)), 1'000'000u);
  // 3000 bytes over 1.5 seconds.
  EXPECT_EQ(transfer_rate(3000, nanoseconds(1'500'000'000)), 2000u);
  EXPECT_EQ(transfer_rate(0, nanoseconds(2'000'000'000)), 0u);        // only reused files
  // Dividing by the 0.001 second minimum gives about 1.8e22, far above what 64 bits hold.
  EXPECT_EQ(transfer_rate(std::numeric_limits<std::uint64_t>::max(), nanoseconds(0)),
            std::numeric_limits<std::uint64_t>::max());               // saturates
}

TEST(Transfer, ReportsCarryTheCountersAndCancelIsSeen) {
  std::vector<Progress> seen;
  // The null flag makes the context create its own, which the store further down relies on. The
  // reporter refers to the vector above, so that must outlive the context.
  TransferContext ctx = build_transfer_context(nullptr, [&](const Progress& p) { seen.push_back(p); });
  ctx.reused_bytes = 7;
  ctx.full_pack = true;
  report_progress(ctx, "staging", 3, 9);
  ASSERT_EQ(seen.size(), 1u);
  // No bytes were counted as transferred, so the rate is 0 however long the test takes and the
  // text can be compared whole.
  EXPECT_EQ(support::json::write_compact(progress_value(seen[0])),
            R"({"phase":"staging","completed":3,"total":9,"bytesPerSecond":0,"reusedBytes":7,"fullPack":true})");
  EXPECT_TRUE(check_cancelled(ctx));
  EXPECT_EQ(send_or_cancel(ctx, "https://www.qor.test/x", {}).error(), "no_network_client");
  ctx.cancel->store(true);
  EXPECT_EQ(check_cancelled(ctx).error(), "cancelled");
  // The same call gave "no_network_client" before the flag was set, which shows that the flag is
  // looked at before the client.
  EXPECT_EQ(send_or_cancel(ctx, "https://www.qor.test/x", {}).error(), "cancelled");
}

}  // namespace
}  // namespace qor::dist
