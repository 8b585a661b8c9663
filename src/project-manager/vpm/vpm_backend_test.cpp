// Opening a backend and configuring its client.

#include "project-manager/vpm/vpm_backend.h"

#include <gtest/gtest.h>

#include "project-manager/named_test_util.h"

namespace qor::pm::vpm::vpm_backend_test {
namespace {

TEST(VpmBackend, OpeningKeepsTheHomeAsGivenAndTouchesNothing) {
  // An empty path, a relative one and an absolute one: opening succeeds for each, because the home
  // is stored and not looked at.
  for (const char* home : {"", "relative/vpm", "/nonexistent/qor-vpm-home"}) {
    const auto backend = vpm_backend_open(named(home));
    ASSERT_TRUE(backend) << home;
    EXPECT_EQ(backend->home.path(), support::RootName::named(home).path());
    EXPECT_FALSE(backend->cache_only);
    ASSERT_NE(backend->http, nullptr);
    EXPECT_EQ(backend->http->limits.connect, std::chrono::seconds(20));
    EXPECT_EQ(backend->http->limits.listing, std::chrono::seconds(30));
    EXPECT_EQ(backend->http->limits.whole, std::chrono::seconds(600));
  }
  // Neither home may have been created by the loop above.
  EXPECT_FALSE(fs::exists("relative/vpm"));
  EXPECT_FALSE(fs::exists("/nonexistent/qor-vpm-home"));
}

TEST(VpmBackend, ConfiguringSwitchesCacheOnlyOnAndReplacesTheClient) {
  auto backend = vpm_backend_open(named("h")).value();
  // Holding the old client keeps it alive across the call. Were it freed, the new one could be
  // allocated at the same address and the inequality below could fail by chance.
  const auto old_client = backend.http;
  auto configured = configure_vpm_http_client(std::move(backend));
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->cache_only);
  // The rest of the backend is carried over; the home is still the one given on opening.
  EXPECT_EQ(configured->home.path(), fs::path("h"));
  EXPECT_NE(configured->http, old_client);
  EXPECT_EQ(configured->http->limits.connect, std::chrono::seconds(20));
  EXPECT_EQ(configured->http->limits.whole, std::chrono::seconds(600));
}

}  // namespace
}  // namespace qor::pm::vpm
