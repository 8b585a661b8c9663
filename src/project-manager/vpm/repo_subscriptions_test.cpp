// Subscriptions against the loopback HTTPS server: adds, the guard,
// conditional refreshes with entity tags, local repositories, the listing,
// and the safe forms (https only, Repos/ only, serialised settings changes,
// bounded requests).

#include "project-manager/vpm/repo_subscriptions.h"

#include <gtest/gtest.h>

#include <thread>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::repo_subscriptions_test {
namespace {

using test_support::LoopbackServer;
using testing::listing_json;
using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// A listing small enough for a test to spell out the whole cache document made from it.
constexpr const char* kSmallListing = R"({"id":"com.t","packages":{}})";

// Runs the operations on a scratch home against a local HTTPS server that offers index.json with
// the id com.t. Most tests use that listing or put further files beside it.
class SubscriptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    write_file(server_.files() / "index.json", listing_json("com.t"));
  }

  // The reason of a failed call, or "" on success.
  template <class T>
  static std::string reason(const std::expected<T, VpmError>& r) {
    // Success is the empty string and failure is "code reason", so a single string comparison
    // checks the outcome, the code and the text.
    return r ? std::string() : r.error().code + " " + param(r.error(), "reason");
  }

  VpmSettings settings() const { return load_vpm_settings(named(home_.path())).value(); }

  // A subscription saved straight into the settings.
  void subscribe(const std::string& id, std::optional<std::string> url, const fs::path& local,
                 HeaderFields headers = {}) {
    // Goes around the guard, the address check and the fetch, so tests can store entries an add
    // would refuse, such as an http address or a path outside Repos/. Each call appends to what is
    // already saved.
    VpmSettings s = settings();
    UserRepo r;
    r.id = id;
    r.url = std::move(url);
    r.local_path = local.string();
    r.headers = std::move(headers);
    s.user_repos.push_back(std::move(r));
    ASSERT_TRUE(save_vpm_settings(named(home_.path()), s));
  }

  // The two folders come before the server and the backend because their initialisers use them.
  // Members are destroyed in reverse, so the server and the backend are gone before their folders.
  Scratch dir_;
  Scratch home_;
  LoopbackServer server_{dir_.path()};
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

TEST_F(SubscriptionsTest, CacheFileIsNamedByTheUrlHash) {
  // Pins the file name for one known address: the 64-bit hash as 16 lower-case hex digits. A
  // change to the hashing or the naming shows up here.
  EXPECT_EQ(repo_cache_path(fs::path("H"), "https://example.com/index.json"), fs::path("H/Repos/f46a69acd87c9c04.json"));
}

TEST_F(SubscriptionsTest, AddRemoteRecordsTheNormalisedUrlAndWritesNoCache) {
  // Scheme and host are given in capitals; the expected record below has them in lower case and
  // the path as given.
  ASSERT_EQ(reason(vpm_add_remote_repository(backend_, "HTTPS://WWW.QOR.TEST/index.json", "Mine")), "");
  const auto listed = vpm_list_repositories(backend_).value();
  ASSERT_EQ(listed.size(), 1u);
  const fs::path cache = repo_cache_path(named(home_.path()), "https://www.qor.test/index.json");
  // The last field is false because adding fetches the listing only to learn its id and stores no
  // cache file.
  EXPECT_EQ(listed[0], (RepoInfoV01{"com.t", "Mine", "https://www.qor.test/index.json", cache.string(), false}));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(settings().user_repos[0].headers.empty());
}

TEST_F(SubscriptionsTest, AddRemoteRefusals) {
  // The query is part of the file name the server looks up, so this address can serve a listing of
  // its own.
  write_file(server_.files() / "index.json?x=1", listing_json("com.q"));
  write_file(server_.files() / "same-id.json", listing_json("com.t"));
  write_file(server_.files() / "official.json", listing_json("com.vrchat.repos.official"));
  write_file(server_.files() / "curated.json", listing_json("com.vrchat.repos.curated"));
  write_file(server_.files() / "array.json", "[]");
  // Takes index.json and the id com.t first; the duplicate cases below depend on it.
  ASSERT_EQ(reason(vpm_add_remote_repository(backend_, "https://www.qor.test/index.json", "")), "");
  struct Case {
    const char* url;
    const char* reason;
  };
  const std::string guard = "qor.vpm.repo_invalid the library guard refused this subscription (official/curated or duplicate id)";
  // The cases run in order against the same settings. The "?x=1" address differs from index.json
  // once normalised and brings the new id com.q, so it is accepted. The same-id.json address is
  // new as well, but its id com.t is taken, which shows only after the fetch.
  const Case cases[] = {
      {"hTTps://Www.Qor.Test/index.json", "qor.vpm.repo_invalid a repository with this url is already subscribed"},
      {"https://www.qor.test/index.json?x=1", ""},
      {"https://www.qor.test/same-id.json", guard.c_str()},
      {"https://www.qor.test/official.json", guard.c_str()},
      {"https://www.qor.test/curated.json", guard.c_str()},
      {"http://www.qor.test/index.json", "qor.vpm.repo_invalid url is not an https address"},
      {"ftp://www.qor.test/index.json", "qor.vpm.repo_invalid url is not an https address"},
      {"file:///etc/passwd", "qor.vpm.repo_invalid url is not an https address"},
      {"https://www.qor.test/missing.json",
       "qor.vpm.repo_fetch_failed fetching the remote repository manifest: "
       "HTTP status 404 (client error) for https://www.qor.test/missing.json"},
      {"https://www.qor.test/array.json",
       "qor.vpm.repo_fetch_failed fetching the remote repository manifest: repository listing is not a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(vpm_add_remote_repository(backend_, c.url, "")), c.reason) << c.url;
  }
  // The parser's own words are not pinned, only the prefix in front of them.
  const auto bad = vpm_add_remote_repository(backend_, "https://", "");
  EXPECT_TRUE(reason(bad).starts_with("qor.vpm.repo_invalid url does not parse: ")) << reason(bad);
  // Two entries remain, the one added up front and the "?x=1" case, so no refused add left
  // anything in the settings.
  EXPECT_EQ(settings().user_repos.size(), 2u);
  // The http address must be turned away before a request is made, not after an answer.
  EXPECT_EQ(server_.log().find("http://"), std::string::npos);
}

TEST_F(SubscriptionsTest, AddRemoteForgetsTheDisabledMark) {
  // com.t is marked as disabled although nothing is subscribed yet. The add must clear that mark,
  // or the new subscription would start out disabled, and must leave com.z alone.
  write_file(repo_state_path(named(home_.path())), R"({"schemaVersion":1,"disabledRepoIds":["com.t","com.z"]})");
  ASSERT_EQ(reason(vpm_add_remote_repository(backend_, "https://www.qor.test/index.json", "")), "");
  EXPECT_EQ(read_repo_state(named(home_.path())).value(), RepoIdSet{"com.z"});
}

TEST_F(SubscriptionsTest, RefreshWritesTheDocumentThenHonoursTheEntityTag) {
  write_file(server_.files() / "small.json", kSmallListing);
  server_.set_etag("small.json", "\"v1\"");
  const fs::path cache = repo_cache_path(named(home_.path()), "https://www.qor.test/small.json");
  // No cache file exists yet, so the first refresh has to take X-Key from the settings; later ones
  // find it in the cache document.
  subscribe("com.t", "https://www.qor.test/small.json", cache, {{"X-Key", "k"}});

  EXPECT_EQ(vpm_refresh_repository(backend_, "com.t").value(), true);
  // The tag is kept with its own quotes, which appear escaped in the JSON, so it can be sent back
  // exactly as received.
  EXPECT_EQ(read_file(cache),
            "{\n  \"repo\": {\n    \"id\": \"com.t\",\n    \"packages\": {}\n  },\n"
            "  \"headers\": {\n    \"X-Key\": \"k\"\n  },\n"
            "  \"qorVpmCache\": {\n    \"etag\": \"\\\"v1\\\"\"\n  }\n}\n");
  std::string log = server_.header_log();
  EXPECT_NE(log.find("  X-Key: k\n"), std::string::npos) << log;
  // The first request has no tag to offer and must not carry the header.
  EXPECT_EQ(log.find("If-None-Match"), std::string::npos) << log;

  // Not modified: the file keeps its bytes and time.
  const std::string bytes = read_file(cache);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(cache, old_time);
  // Clears the earlier request from the log, so that the header checks below see only the second
  // refresh.
  server_.clear_log();
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.t").value(), false);
  EXPECT_EQ(read_file(cache), bytes);
  EXPECT_EQ(fs::last_write_time(cache), old_time);
  log = server_.header_log();
  EXPECT_NE(log.find("  If-None-Match: \"v1\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  X-Key: k\n"), std::string::npos) << log;

  // A new answer without a tag drops the old one.
  fs::remove(server_.files() / "small.json.etag");
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.t").value(), true);
  EXPECT_EQ(read_file(cache), "{\n  \"repo\": {\n    \"id\": \"com.t\",\n    \"packages\": {}\n  },\n"
                              "  \"headers\": {\n    \"X-Key\": \"k\"\n  }\n}\n");
}

TEST_F(SubscriptionsTest, RefreshSendsNoTagItCannotTrust) {
  write_file(server_.files() / "small.json", kSmallListing);
  const fs::path cache = repo_cache_path(named(home_.path()), "https://www.qor.test/small.json");
  subscribe("com.t", "https://www.qor.test/small.json", cache);
  struct Case {
    const char* cache;
    const char* why;
  };
  // Each text carries something that looks like a tag but must not be used. Sending one could
  // bring "not modified" for a cache that holds no usable document.
  const Case cases[] = {
      {R"({"repo":{"id":"com.t"},"qorVpmCache":{"etag":""}})", "an empty tag counts as none"},
      {R"({"repo":[],"qorVpmCache":{"etag":"\"v1\""}})", "not a cache document"},
      {R"([{"qorVpmCache":{"etag":"\"v1\""}}])", "not an object"},
  };
  for (const Case& c : cases) {
    // Replaces the good document written by the previous case's refresh; otherwise that one would
    // be read instead.
    write_file(cache, c.cache);
    server_.clear_log();
    // True means that the full listing was fetched and the bad cache replaced.
    EXPECT_EQ(vpm_refresh_repository(backend_, "com.t").value(), true) << c.why;
    EXPECT_EQ(server_.header_log().find("If-None-Match"), std::string::npos) << c.why;
  }
}

TEST_F(SubscriptionsTest, RefreshWithoutFetching) {
  write_file(home_ / "local" / "repo.json", R"({"id":"com.l","url":"https://www.qor.test/index.json","packages":{}})");
  const std::string local_bytes = read_file(home_ / "local" / "repo.json");
  subscribe("com.l", std::nullopt, home_ / "local" / "repo.json");
  subscribe("com.none", std::nullopt, home_ / "Repos" / "none.json");
  // The address is valid and the server has the file, so only the cache path stops this refresh:
  // it lies directly in the home, one level above Repos/.
  subscribe("com.elsewhere", "https://www.qor.test/index.json", home_ / "elsewhere.json");
  server_.clear_log();
  // A local repo.json declaring a URL is the user's file: never fetched over.
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.l").value(), false);
  EXPECT_EQ(read_file(home_ / "local" / "repo.json"), local_bytes);
  // No URL and no readable cache: nothing to do.
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.none").value(), false);
  EXPECT_FALSE(fs::exists(home_ / "Repos" / "none.json"));
  // A cache path outside Repos/ is not written either.
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.elsewhere").value(), false);
  EXPECT_FALSE(fs::exists(home_ / "elsewhere.json"));
  // The log is read once after all three refreshes, so a single request from any of them would
  // fail the test.
  EXPECT_EQ(server_.log(), "");
}

TEST_F(SubscriptionsTest, RefreshErrors) {
  // An http address can be in the settings when something other than an add put it there, so a
  // refresh checks it again.
  subscribe("com.http", "http://www.qor.test/index.json", home_ / "Repos" / "a.json");
  subscribe("com.gone", "https://www.qor.test/gone.json", home_ / "Repos" / "b.json");
  // Both refreshes of com.gone run with it disabled: the first fails on the missing file and not
  // on the mark, the second succeeds.
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.gone"));
  EXPECT_EQ(reason(vpm_refresh_repository(backend_, "com.http")), "qor.vpm.repo_invalid url is not an https address");
  EXPECT_EQ(reason(vpm_refresh_repository(backend_, "com.gone")),
            "qor.vpm.repo_fetch_failed refreshing the repository cache: HTTP status 404 (client error) for "
            "https://www.qor.test/gone.json");
  // Ids match exactly, so the capital C makes this an unknown repository.
  const auto missing = vpm_refresh_repository(backend_, "Com.gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "qor.vpm.repo_not_found");
  EXPECT_EQ(param(missing.error(), "repoId"), "Com.gone");
  // A disabled subscription is refreshed all the same.
  write_file(server_.files() / "gone.json", kSmallListing);
  EXPECT_EQ(vpm_refresh_repository(backend_, "com.gone").value(), true);
}

TEST_F(SubscriptionsTest, AddLocal) {
  write_file(home_ / "r1" / "repo.json", R"({"id":"com.l","packages":{}})");
  write_file(home_ / "r2" / "repo.json", "not json");
  // Here repo.json is a folder. The name exists, but it is not a regular file and is reported as
  // missing.
  fs::create_directories(home_ / "r3" / "repo.json");
  write_file(home_ / "file", "x");
  fs::create_directory_symlink(home_ / "r1", home_ / "link");
  write_file(repo_state_path(named(home_.path())), R"({"schemaVersion":1,"disabledRepoIds":["com.l"]})");

  struct Case {
    fs::path path;
    const char* reason;
  };
  // The order matters: the first case subscribes r1, and the next two reach the same folder
  // through a link and through ".." with a trailing slash. r2 is accepted although its file is not
  // JSON, because an add requires a regular file and not a valid listing.
  const Case cases[] = {
      {home_ / "r1", ""},
      {home_ / "link", "qor.vpm.repo_invalid a repository with this path is already subscribed"},
      {home_ / "r1" / ".." / "r1" / "", "qor.vpm.repo_invalid a repository with this path is already subscribed"},
      {home_ / "r2", ""},
      {home_ / "r3", "qor.vpm.repo_invalid repo.json is missing in the local repository directory"},
      {home_ / "file", "qor.vpm.repo_invalid local repository path is not a directory"},
      {home_ / "nowhere",
       "qor.vpm.repo_invalid local repository path does not resolve: No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(vpm_add_local_repository(backend_, c.path, "L")), c.reason) << c.path;
  const auto listed = vpm_list_repositories(backend_).value();
  ASSERT_EQ(listed.size(), 2u);
  // The id is empty although the manifest says com.l, since a local add records only path and
  // name. The path is compared with home_'s own, so the scratch folder's path must be free of
  // links.
  EXPECT_EQ(listed[0], (RepoInfoV01{std::nullopt, "L", std::nullopt, (home_ / "r1" / "repo.json").string(), true}));
  EXPECT_FALSE(listed[1].cached);  // not JSON
  // The id was still read from r1's manifest to clear its disabled mark, even though it is not
  // stored in the entry.
  EXPECT_EQ(read_repo_state(named(home_.path())).value(), RepoIdSet{});
}

// Each add loads the settings, appends and saves. If two adds could overlap, both might load the
// same list and the later save would drop the other's entry; the home lock prevents that.
TEST_F(SubscriptionsTest, TwoThreadsAddingRepositoriesBothLand) {
  constexpr int kEach = 12;
  for (int i = 0; i < 2 * kEach; ++i) write_file(home_ / ("r" + std::to_string(i)) / "repo.json", "{}");
  auto worker = [this](int first) {
    for (int i = first; i < first + kEach; ++i) {
      EXPECT_TRUE(vpm_add_local_repository(backend_, home_ / ("r" + std::to_string(i)), ""));
    }
  };
  // The first thread adds r0 to r11 and the second r12 to r23. The folders are distinct, so no add
  // may be refused as a duplicate and all 24 entries must be there.
  std::thread a(worker, 0), b(worker, kEach);
  a.join();
  b.join();
  EXPECT_EQ(settings().user_repos.size(), 2u * kEach);
}

TEST_F(SubscriptionsTest, ShrunkLimitsCutAStalledServer) {
  // Every backend's client is bounded, the packages face's included.
  EXPECT_EQ(backend_.http->limits.connect, std::chrono::seconds(20));
  EXPECT_EQ(backend_.http->limits.listing, std::chrono::seconds(30));
  EXPECT_EQ(backend_.http->limits.whole, std::chrono::seconds(600));
  VpmHttpLimits limits;
  // Only the listing limit is shortened, to 600 ms, so the test need not wait out the default of
  // 30 seconds and the deadline it meets is that one.
  limits.listing = std::chrono::milliseconds(600);
  // Limits belong to the backend that was opened with them, so this second one on the same home
  // leaves backend_ with its defaults.
  const VpmBackend impatient = vpm_backend_open(named(home_.path()), limits).value();
  for (const char* url : {"https://www.qor.test/silent/index.json", "https://www.qor.test/trickle/100/index.json"}) {
    const auto r = vpm_add_remote_repository(impatient, url, "");
    EXPECT_EQ(reason(r), "qor.vpm.repo_fetch_failed fetching the remote repository manifest: deadline_exceeded") << url;
  }
}

TEST_F(SubscriptionsTest, ListingFailsOnBadSettings) {
  // An array is valid JSON of the wrong shape, so the load fails on the document's form and not on
  // its syntax.
  write_file(vpm_settings_path(named(home_.path())), "[]");
  const auto r = vpm_list_repositories(backend_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().correlation_id, "corr-vpm-catalog");
  EXPECT_EQ(reason(r), "qor.vpm.backend_unavailable loading VPM settings: settings.json: the document is not an object");
  // The same broken file gives an add another code and step text than the listing. The address is
  // fine and served, but the settings are loaded before the fetch, so the add ends there.
  EXPECT_EQ(reason(vpm_add_remote_repository(backend_, "https://www.qor.test/index.json", "")),
            "qor.vpm.repo_write_failed loading isolated VPM settings: settings.json: the document is not an object");
}

}  // namespace
}  // namespace qor::pm::vpm
