// The official SDK source against the loopback server, and the SDK
// packages' Unity-compatibility rule.

#include "project-manager/vpm/official_sdk_source.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::official_sdk_source_test {
namespace {

using test_support::LoopbackServer;
using testing::listing_json;
using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

constexpr const char* kUrl = "https://www.qor.test/packages/index.json";
// Compared as exact text, so the key order and the compact form written by the code under test are
// part of the expectation.
constexpr const char* kSourceRecord =
    R"({"schemaVersion":"0.1","fetchedFrom":"https://www.qor.test/packages/index.json",)"
    R"("repositoryId":"com.vrchat.repos.official"})";

// Gives each test its own home folder and a loopback server that serves a usable listing at kUrl.
// Tests then spoil the cache, the served file or the address to reach the path they need.
class OfficialSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    write_file(server_.files() / "packages" / "index.json", official_);
  }
  // Folds a result into one string: empty on success, otherwise the error code, a space and its
  // reason parameter. One comparison thus covers both the outcome and the message.
  std::string reason(const std::expected<void, VpmError>& r) const {
    return r ? std::string() : r.error().code + " " + param(r.error(), "reason");
  }
  fs::path cache() const { return official_cache_path(named(home_.path())); }
  fs::path source() const { return home_ / "qor-sdk-source.json"; }

  // Members are initialized in declaration order, so dir_ must stay above server_, and home_ above
  // backend_, because the later ones take their paths from the earlier ones.
  std::string official_ = listing_json("com.vrchat.repos.official", "com.vrchat.avatars", "3.7.0");
  Scratch dir_;
  Scratch home_;
  LoopbackServer server_{dir_.path()};
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

// Ties the address compiled into the build to kUrl; a build configured with another listing
// address fails here.
TEST_F(OfficialSourceTest, TheBuildsListingAddress) { EXPECT_EQ(official_listing_url(), kUrl); }

TEST_F(OfficialSourceTest, UnusableCachesCauseAFetch) {
  // Each entry breaks one condition: no file, no JSON, no avatars package, an avatars package
  // without versions, and an id that differs only in the case of one letter.
  const char* caches[] = {
      nullptr,  // no file
      "not json",
      R"({"repo":{"id":"com.vrchat.repos.official","packages":{"com.vrchat.worlds":{"versions":{"1.0.0":{}}}}}})",
      R"({"repo":{"id":"com.vrchat.repos.official","packages":{"com.vrchat.avatars":{"versions":{}}}}})",
      R"({"repo":{"id":"com.vrchat.repos.Official","packages":{"com.vrchat.avatars":{"versions":{"1.0.0":{}}}}}})",
  };
  for (const char* c : caches) {
    // Without this, the good cache written by the previous pass would be found usable and no
    // request would follow.
    fs::remove_all(home_ / "Repos");
    fs::remove(source());
    if (c != nullptr) write_file(cache(), c);
    server_.clear_log();
    ASSERT_EQ(reason(prepare_official_sdk_source(backend_, kUrl)), "") << (c ? c : "no file");
    // The whole log is compared, so a second request would fail the test as surely as a missing
    // one.
    EXPECT_EQ(server_.log(), "/packages/index.json -\n");
    EXPECT_EQ(read_file(cache()), repo_cache_document_text(repo_cache_document_value(
                                      support::json::parse(official_).value(), {}, std::nullopt)));
    EXPECT_EQ(read_file(source()), kSourceRecord);
    EXPECT_FALSE(fs::exists(home_ / "Repos" / "vrc-official.pending"));
  }
}

TEST_F(OfficialSourceTest, UsableCacheMakesNoRequest) {
  // The listing wrapped in a "repo" key is enough for a usable cache; no other key is needed.
  write_file(cache(), "{\"repo\":" + official_ + "}");
  ASSERT_EQ(reason(prepare_official_sdk_source(backend_, kUrl)), "");
  EXPECT_EQ(server_.log(), "");
  // The record is written only after a fetch, so its absence shows that the function returned at
  // the cache check.
  EXPECT_FALSE(fs::exists(source()));
}

TEST_F(OfficialSourceTest, BodyBudget) {
  struct Case {
    std::size_t size;
    const char* reason;
  };
  // The first size equals kOfficialListingBudget and must pass; one byte more must fail, which
  // makes the limit inclusive.
  const Case cases[] = {{2097152, ""},
                        {2097153, "qor.vpm.repo_fetch_failed official SDK feed exceeds the metadata budget"}};
  for (const Case& c : cases) {
    // The first case leaves a usable cache behind, and with it the second would succeed without
    // fetching the oversized body.
    fs::remove_all(home_ / "Repos");
    std::string body = official_;
    body.resize(c.size, ' ');  // white space after the value keeps it valid
    write_file(server_.files() / "packages" / "index.json", body);
    EXPECT_EQ(reason(prepare_official_sdk_source(backend_, kUrl)), c.reason) << c.size;
    // An empty reason stands for success, so the cache must exist exactly in that case; the
    // oversized body must leave no file.
    EXPECT_EQ(fs::exists(cache()), *c.reason == '\0');
  }
}

TEST_F(OfficialSourceTest, FailuresKeepTheOldCache) {
  // The foreign id makes this cache unusable, which forces the fetch, while its text stays
  // recognizable for the check that nothing replaced it.
  const std::string old = R"({"repo":{"id":"other"}})";
  write_file(server_.files() / "other" / "packages" / "index.json", listing_json("com.other", "com.vrchat.avatars"));
  write_file(server_.files() / "broken" / "packages" / "index.json", "{\"id\":");
  write_file(server_.files() / "noavatars" / "packages" / "index.json", listing_json("com.vrchat.repos.official"));
  struct Case {
    const char* url;
    const char* reason;
  };
  // The cases stop at different stages: the first two after parsing, the next two on the HTTP
  // status, and the last on its http scheme, the only one here whose message carries the step
  // prefix.
  const Case cases[] = {
      {"https://www.qor.test/other/packages/index.json",
       "qor.vpm.repo_fetch_failed official SDK feed identity/package set does not match"},
      {"https://www.qor.test/noavatars/packages/index.json",
       "qor.vpm.repo_fetch_failed official SDK feed identity/package set does not match"},
      {"https://www.qor.test/none/packages/index.json",
       "qor.vpm.repo_fetch_failed HTTP status 404 (client error) for https://www.qor.test/none/packages/index.json"},
      {"https://www.qor.test/status/503",
       "qor.vpm.repo_fetch_failed HTTP status 503 (server error) for https://www.qor.test/status/503"},
      {"http://www.qor.test/packages/index.json", "qor.vpm.repo_fetch_failed loading SDK metadata: https_only"},
  };
  for (const Case& c : cases) {
    write_file(cache(), old);
    EXPECT_EQ(reason(prepare_official_sdk_source(backend_, c.url)), c.reason) << c.url;
    EXPECT_EQ(read_file(cache()), old) << c.url;
    EXPECT_FALSE(fs::exists(source())) << c.url;
  }
  const auto broken = prepare_official_sdk_source(backend_, "https://www.qor.test/broken/packages/index.json");
  // Only the start of the message is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(reason(broken).starts_with("qor.vpm.repo_fetch_failed EOF while parsing")) << reason(broken);
  EXPECT_EQ(read_file(cache()), old);
}

TEST_F(OfficialSourceTest, TheListingLimitEndsASilentServer) {
  VpmHttpLimits limits;
  // Half a second keeps the test short; the limit belongs to the backend, so a second one is
  // opened on the same home folder.
  limits.listing = std::chrono::milliseconds(500);
  const VpmBackend impatient = vpm_backend_open(named(home_.path()), limits).value();
  EXPECT_EQ(reason(prepare_official_sdk_source(impatient, "https://www.qor.test/silent/packages/index.json")),
            "qor.vpm.repo_fetch_failed loading SDK metadata: deadline_exceeded");
  EXPECT_FALSE(fs::exists(cache()));
}

TEST(SdkUnityCompatibility, Rules) {
  struct Case {
    const char* package;
    const char* version;
    const char* unity;  // the manifest's field, or null
    const char* project;
    bool compatible;
  };
  // The rows sit on the edges of the rule. Resolver 0.1.26 is held to 2019 while 0.1.27 falls
  // through to the general rule, where 2019 is below 2022 and fails. For the example tool, "2021"
  // reads as release 0, so 2021.1 passes because 1 >= 0.
  const Case cases[] = {
      {"com.vrchat.avatars", "3.4.2", nullptr, "2019.4.31f1", true},
      {"com.vrchat.avatars", "3.4.2", nullptr, "2022.3.22f1", false},
      {"com.vrchat.avatars", "3.7.0", "2022.3", "2022.3.6f1", true},
      {"com.vrchat.avatars", "3.7.0", "2022.3", "2019.4.31f1", false},
      {"com.vrchat.avatars", "3.7.0", "2022.3", "2023.1.0f1", false},
      {"com.vrchat.avatars", "3.7.0", nullptr, "2022.3.6f1", true},
      {"com.vrchat.worlds", "3.0.0", nullptr, "2019.4.40f1", true},
      {"com.vrchat.base", "3.5.0", nullptr, "2022.3.6f1", true},
      {"com.vrchat.core.vpm-resolver", "0.1.26", nullptr, "2019.4.31f1", true},
      {"com.vrchat.core.vpm-resolver", "0.1.26", nullptr, "2022.3.6f1", false},
      {"com.vrchat.core.vpm-resolver", "0.1.27", nullptr, "2022.3.6f1", true},
      {"com.vrchat.core.vpm-resolver", "0.1.27", "2022.3", "2019.4.31f1", false},
      {"com.example.tool", "1.0.0", "2021.3", "2022.3.6f1", true},
      {"com.example.tool", "1.0.0", "2021.3", "2019.4.31f1", false},
      {"com.example.tool", "1.0.0", "2021.3", "2021.3.0f1", true},
      {"com.example.tool", "1.0.0", "2021", "2021.1.0f1", true},
      {"com.example.tool", "1.0.0", nullptr, "2019.4.31f1", true},
  };
  for (const Case& c : cases) {
    PackageVersionManifest m{c.package, support::semver::parse_version(c.version).value(), std::nullopt};
    // A null field leaves unity empty, which the rule treats as no declared requirement; that
    // differs from a field that is present but lacks a release.
    if (c.unity != nullptr) m.unity = parse_unity_year_release(c.unity);
    EXPECT_EQ(sdk_package_unity_compatible(m, parse_unity_year_release(c.project).value()), c.compatible)
        << c.package << " " << c.version << " " << (c.unity ? c.unity : "-") << " on " << c.project;
  }
}

}  // namespace
}  // namespace qor::pm::vpm
