// The private VPM environment against the loopback HTTPS server as the
// package repository.

#include "provider-host/wyk_production_adapter/vpm_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_subscriptions.h"
#include "project-manager/vpm/vpm_settings.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::host::vpm_environment_test {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::TempDir;

constexpr std::string_view kIndex = "https://www.qor.test/index.json";

std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// The known package the loopback repository serves.
KnownPackage served_shader_package() {
  // Only the fields an install reads are set; the URL equals the one inside the served index, so
  // the lookup by exact URL finds the subscription.
  KnownPackage shader;
  shader.id = "com.qor.shader";
  shader.display_name = "Shaders";
  shader.repository_index_url = std::string(kIndex);
  return shader;
}

// The server log is text with one line per request, so counting newlines counts requests.
std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// Serves a one-package repository from a temporary folder and gives each test its own data folder,
// so subscriptions and caches do not carry over between tests.
class VpmEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // server.
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    test_support::write_file(
        server_.files() / "index.json",
        R"({"id":"com.qor.shaders","url":"https://www.qor.test/index.json","packages":{"com.qor.shader":{"versions":{"1.2.0":{"name":"com.qor.shader","version":"1.2.0"}}}}})");
  }
  // The fixture only names this folder; opening the environment makes it when it is missing.
  fs::path data() const { return dir_.path() / "wyk-production"; }
  support::RootName data_root() const { return support::RootName::named(data()); }

  // Members are built in order and destroyed in reverse: `server_` takes the path of
  // `server_dir_`, so the folder has to be declared before the server and outlives it.
  TempDir dir_;
  TempDir server_dir_;
  LoopbackServer server_{server_dir_.path()};
};

TEST_F(VpmEnvironmentTest, RepositoriesAreSubscribedOnceAndRefreshedOnlyWhenNotCached) {
  // The test calls the unlocked building blocks directly, so it has to hold the lock itself.
  auto held = lock_vpm_environment();
  auto backend = open_vpm_environment(data_root());
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(backend->home.path(), data() / "vpm-environment");
  EXPECT_TRUE(backend->home.is_tree());
  EXPECT_TRUE(backend->cache_only);

  // New: subscribed, then its listing fetched into the cache.
  ASSERT_TRUE(ensure_known_repository(*backend, kIndex, "Shaders").has_value());
  auto repos = pm::vpm::vpm_list_repositories(*backend);
  ASSERT_TRUE(repos.has_value());
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_TRUE((*repos)[0].cached);

  // Cached: neither subscribed again nor refreshed.
  server_.clear_log();
  // The log was cleared just before, so an empty log afterwards shows that this second call sent
  // no request at all.
  ASSERT_TRUE(ensure_known_repository(*backend, kIndex, "Shaders").has_value());
  EXPECT_EQ(server_.log(), "");

  // Subscribed with an id but not cached: one refresh.
  fs::remove(*(*repos)[0].local_path);
  ASSERT_TRUE(ensure_known_repository(*backend, kIndex, "Shaders").has_value());
  EXPECT_EQ(lines(server_.log()), 1u);
  repos = pm::vpm::vpm_list_repositories(*backend);
  ASSERT_TRUE(repos.has_value());
  // Still one entry: the refresh filled the cache again without adding a second subscription.
  EXPECT_EQ(repos->size(), 1u);
}

TEST_F(VpmEnvironmentTest, DependenciesUnavailableSentences) {
  {
    // This block ends before the install further down, which takes the same lock itself and needs
    // it to be free.
    auto held = lock_vpm_environment();
    auto backend = open_vpm_environment(data_root());
    ASSERT_TRUE(backend.has_value());
    // The backend records the URL in its normal form, so the one asked for is never listed.
    auto unlisted = ensure_known_repository(*backend, "https://WWW.qor.test/index.json", "Shaders");
    // The add succeeds, but the second listing shows the host in lower case, so the exact
    // comparison fails and the "not registered" branch answers.
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error().code, "qor.wyk_production.dependencies_unavailable");
    EXPECT_EQ(detail_of(unlisted.error()), "The Shaders repository is not registered.");

    // Subscribed by hand without an id, its listing not cached: nothing can refresh it.
    const fs::path home = data() / "vpm-environment";
    auto settings = pm::vpm::load_vpm_settings(support::RootName::named(home));
    ASSERT_TRUE(settings.has_value());
    // The entry has a URL, so it is found without subscribing, but it has no id and its
    // `local_path` names a file that is never written. That reaches the "no verified identity"
    // branch.
    pm::vpm::UserRepo anonymous;
    anonymous.local_path = (home / "Repos" / "anonymous.json").string();
    anonymous.url = "https://www.qor.test/anonymous.json";
    // Appended to the loaded settings rather than to fresh ones, so saving keeps what the
    // environment had already recorded.
    settings->user_repos.push_back(anonymous);
    ASSERT_TRUE(pm::vpm::save_vpm_settings(support::RootName::named(home), *settings).has_value());
    server_.clear_log();
    auto anonymous_repo = ensure_known_repository(*backend, "https://www.qor.test/anonymous.json", "Anonymous");
    ASSERT_FALSE(anonymous_repo.has_value());
    EXPECT_EQ(anonymous_repo.error().code, "qor.wyk_production.dependencies_unavailable");
    EXPECT_EQ(detail_of(anonymous_repo.error()), "The Anonymous repository has no verified identity.");
    // The refusal comes before any request, since there is no id to refresh by.
    EXPECT_EQ(server_.log(), "");
  }
  const KnownPackage shader = served_shader_package();
  orchestrator::ProductionRun run;
  run.run_id = "line-1";
  // This path lies beside the data folder, not in it. That does not matter here, because the
  // version lookup fails before the project is opened.
  run.project_root = (dir_.path() / "Work").string();
  auto no_release = install_known_package(data_root(), run, shader, std::string("9.9"));
  ASSERT_FALSE(no_release.has_value());
  EXPECT_EQ(no_release.error().code, "qor.wyk_production.dependencies_unavailable");
  EXPECT_EQ(detail_of(no_release.error()), "The Shaders feed offers no stable 9.9 release of com.qor.shader.");
}

TEST_F(VpmEnvironmentTest, DestructiveInstallIsRefusedWithAnEmptyConflictList) {
  // Replaces the index from SetUp before the environment first downloads it. The version now names
  // a legacy folder, which the project below really contains, so installing it would remove
  // existing files.
  test_support::write_file(
      server_.files() / "index.json",
      R"({"id":"com.qor.shaders","url":"https://www.qor.test/index.json","packages":{"com.qor.shader":{"versions":)"
      R"({"1.2.0":{"name":"com.qor.shader","version":"1.2.0","legacyFolders":["Assets/OldShader"]}}}}})");
  orchestrator::ProductionRun run;
  run.run_id = "line-3";
  // A line's work project lies in the data folder.
  run.project_root = (data() / "Work").string();
  test_support::write_file(data() / "Work/Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  test_support::write_file(data() / "Work/Assets/OldShader/a.shader", "old");
  // Without a release line the version lookup is skipped and the run gets as far as the preview.
  auto refused = install_known_package(data_root(), run, served_shader_package(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "qor.wyk_production.dependencies_conflict");
  // The empty list shows that the destructive flag alone is enough to refuse, with no conflict
  // reported.
  EXPECT_EQ(detail_of(refused.error()), "Shaders installation needs explicit conflict handling: []");
  // The refusal returns before the apply, so the old file has to be still there.
  EXPECT_TRUE(fs::exists(data() / "Work/Assets/OldShader/a.shader"));
}

TEST_F(VpmEnvironmentTest, InstallsWaitForTheEnvironmentLock) {
  const KnownPackage shader = served_shader_package();
  orchestrator::ProductionRun run;
  run.run_id = "line-2";
  run.project_root = (dir_.path() / "Work").string();
  std::atomic<bool> done = false;
  // Declared outside the block so that the join comes after the lock is released; joining inside
  // would wait for a thread that is itself waiting for the lock.
  std::thread other;
  {
    auto held = lock_vpm_environment();  // another line's use
    other = std::thread([&] {
      (void)install_known_package(data_root(), run, shader, std::string("9.9"));
      done = true;
    });
    // Gives the other thread time to reach the lock. A thread that starts late cannot make the
    // checks below fail, as it has done nothing yet either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // The install takes the lock before it opens the backend, so a waiting install has sent
    // nothing to the repository.
    EXPECT_EQ(server_.log(), "");
  }
  // With the lock free the install runs to its end. Its result is ignored: no 9.9 release exists,
  // and only the finish matters here.
  other.join();
  EXPECT_TRUE(done.load());
}

TEST(VpmEnvironment, PinnedKnownPackagesAndConflictLists) {
  auto record = [](std::string id, KnownPackageDetection detection, bool listed) {
    KnownPackage p;
    p.id = std::move(id);
    p.detection = detection;
    if (listed) p.marker_keywords = {"mark"};
    return p;
  };
  // Each rejected record misses one condition: b is not scanned, c has no marker, d is not pinned.
  // Records a and e meet all of them.
  const std::vector<KnownPackage> table{record("a", KnownPackageDetection::scanned, true),
                                        record("b", KnownPackageDetection::not_scanned, true),
                                        record("c", KnownPackageDetection::scanned, false),
                                        record("d", KnownPackageDetection::scanned, true),
                                        record("e", KnownPackageDetection::scanned, true)};
  const auto pinned = pinned_known_packages(table, {{"e", "1.0"}, {"a", "2.0"}, {"b", "1"}, {"c", "1"}});
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0].id, "a");
  EXPECT_EQ(pinned[1].id, "e");

  EXPECT_EQ(quoted_text_list({}), "[]");
  EXPECT_EQ(quoted_text_list({"a", "b"}), "[\"a\", \"b\"]");
  // The text is say "x", a backslash and a line break; each quotation mark and the backslash gain
  // a backslash, and the line break becomes a backslash and an n.
  EXPECT_EQ(quoted_text_list({"say \"x\"\\\n"}), "[\"say \\\"x\\\"\\\\\\n\"]");
}

}  // namespace
}  // namespace qor::host::vpm_environment_test
