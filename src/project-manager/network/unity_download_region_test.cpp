/*
 * Drives the region detector and the bare fetch against a scripted local probe server. Each test
 * sets the server's answer, calls the code and compares both the region and the number of requests
 * that arrived, which shows whether a stored answer was used. Time for the detector is a member
 * the tests move by hand, so the ten-minute lifetime passes without waiting.
 */
#include "project-manager/network/unity_download_region.h"

#include <gtest/gtest.h>

#include "project-manager/network/network_test_util.h"

namespace qor::pm::unity_download_region_test {
namespace {

using namespace std::chrono_literals;
using testing::parse_arrivals;

class DownloadRegionTest : public testing::ProbeServerTest {
 protected:
  // Replaces the server's script with one tab-separated line: host, path, then the answer's
  // fields.
  static void answer_trace(std::string_view fields) {
    (*server_)->set_script({testing::host_of(url()) + "\t/cdn-cgi/trace\t" + std::string(fields)});
  }
  static std::string url() { return default_download_region_config().trace_url; }
  static std::size_t requests() { return parse_arrivals((*server_)->arrivals()).size(); }

  // A detector on a hand-moved monotonic clock.
  std::unique_ptr<DownloadRegionDetector> detector() {
    // The lambda reads the fixture's member at every call, so moving it also ages answers of a
    // detector already built.
    DownloadRegionConfig c = default_download_region_config();
    c.now = [this] { return now_; };
    return std::make_unique<DownloadRegionDetector>(c);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(DownloadRegionTest, AnswersAreKeptForTenMinutes) {
  answer_trace("body=h=x\\r\\nloc=CN\\r\\n");
  auto d = detector();
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::china_mainland);
  now_ += 599s;
  answer_trace("body=loc=JP\\n");
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::china_mainland);
  EXPECT_EQ(requests(), 1u);
  // 599 s + 1 s reaches the 600 s lifetime, which is no longer younger than it, so the second
  // script is finally seen.
  now_ += 1s;
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::other);
  EXPECT_EQ(requests(), 2u);
  // The request carries no user agent.
  EXPECT_EQ((*server_)->header_log().find("User-Agent"), std::string::npos);
}

TEST_F(DownloadRegionTest, UnknownIsKeptLikeAnyAnswer) {
  answer_trace("status=503");
  auto d = detector();
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::unknown);
  answer_trace("body=loc=CN\\n");
  // The server could answer properly now, but the stored unknown is only 300 s old and still wins.
  now_ += 300s;
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::unknown);
  EXPECT_EQ(requests(), 1u);
  now_ += 300s;
  EXPECT_EQ(d->detect_unity_download_region(), DetectedRegion::china_mainland);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(DownloadRegionTest, UnusableAnswersGiveNoRegion) {
  const std::string here = "https://" + testing::host_of(url()) + "/cdn-cgi/trace";
  const std::string cases[] = {
      "status=302\theader=Location: " + here + "?again\tbody=loc=CN\\n",  // a redirect is never followed
      "status=300\tbody=loc=CN\\n",
      "status=404\tbody=loc=CN\\n",
      "body-bytes=8193",
      "body-hex=6c6f633d434e0aff",  // "loc=CN\n" then a byte that is not UTF-8
      "body=loc=cn\\n",
      "body=ip=1.2.3.4\\n",
  };
  for (const auto& fields : cases) {
    answer_trace(fields);
    EXPECT_EQ(fetch_trace_region(url(), 4000ms), std::nullopt) << fields;
  }
  // One request per case: the redirect in the first caused no second one.
  EXPECT_EQ(requests(), std::size(cases));
  // The same bytes as in the table without the trailing ff are accepted, so that byte alone caused
  // the rejection there.
  answer_trace("body-hex=6c6f633d434e0a");
  EXPECT_EQ(fetch_trace_region(url(), 4000ms), DetectedRegion::china_mainland);
}

TEST_F(DownloadRegionTest, ASilentEndpointEndsWithinTheLimit) {
  answer_trace("silent");
  EXPECT_EQ(fetch_trace_region(url(), 300ms), std::nullopt);
}

}  // namespace
}  // namespace qor::pm
