// The repository state file and the operations that use it.

#include "project-manager/vpm/repo_state.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::repo_state_test {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::write_file;

// Gives each test a home with four subscriptions in a fixed order: com.b, com.a, Com.a, then one
// without an id. The tests index into listings by that order, so changing it breaks them. Only
// com.a has a cache file holding a JSON object; com.b's file holds an array and Com.a has none.
class RepoStateTest : public ::testing::Test {
 protected:
  // Builds the settings from a fresh VpmSettings instead of adding to the stored ones, so a test
  // can call it again midway to get the four subscriptions back.
  void SetUp() override {
    VpmSettings s;
    for (const char* id : {"com.b", "com.a", "Com.a"}) {
      UserRepo r;
      r.id = id;
      r.name = std::string("N ") + id;
      r.local_path = (home_ / "Repos" / (std::string(id) + ".json")).string();
      s.user_repos.push_back(r);
    }
    UserRepo local;  // a local subscription has no id
    local.local_path = (home_ / "local" / "repo.json").string();
    s.user_repos.push_back(local);
    ASSERT_TRUE(save_vpm_settings(named(home_.path()), s));
    write_file(home_ / "Repos" / "com.a.json", "{\"repo\":{}}");
    write_file(home_ / "Repos" / "com.b.json", "[]");
  }
  fs::path state() const { return repo_state_path(named(home_.path())); }

  // Must stay above backend_, whose initialiser uses its path. The backend is opened before SetUp
  // writes the settings, so the tests rely on operations reading them from disk when called.
  Scratch home_;
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

// The exact bytes are part of the check: two-space indent, schemaVersion first, ids in sorted
// order, one newline at the end.
constexpr const char* kAB = "{\n  \"schemaVersion\": 1,\n  \"disabledRepoIds\": [\n    \"com.a\",\n    \"com.b\"\n  ]\n}\n";
constexpr const char* kEmpty = "{\n  \"schemaVersion\": 1,\n  \"disabledRepoIds\": []\n}\n";

TEST_F(RepoStateTest, NoFileMeansEverythingEnabled) {
  const auto states = vpm_repository_states(backend_);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 4u);
  for (const RepoInfoV02& r : *states) EXPECT_TRUE(r.enabled);
  const auto settings = load_vpm_settings(named(home_.path())).value();
  // With no disabled ids the filter drops nothing, so all four subscriptions remain, the one
  // without an id included.
  EXPECT_EQ(load_effective_settings(named(home_.path()), settings)->user_repos.size(), 4u);
}

TEST_F(RepoStateTest, DisabledIdsAreWrittenSortedWhateverTheOrder) {
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.b"));
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  const std::string first = read_file(state());
  EXPECT_EQ(first, kAB);
  // Without the file both ids count as enabled again, so the second round starts where the first
  // did and differs only in the order of the calls.
  fs::remove(state());
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.b"));
  EXPECT_EQ(read_file(state()), first);
  // No temporary file of this name may be left behind once the writes are done.
  EXPECT_FALSE(fs::exists(home_ / ".qor" / "vpm-repo-state.tmp"));
}

TEST_F(RepoStateTest, UnchangedSetKeepsBytesAndModificationTime) {
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  // A rewrite with identical bytes would still move the time to now, so a time five hours back
  // exposes it where comparing the text could not.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(state(), old_time);
  const std::string bytes = read_file(state());
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));  // already disabled
  ASSERT_TRUE(vpm_enable_repository(backend_, "com.b"));   // already enabled
  EXPECT_EQ(read_file(state()), bytes);
  EXPECT_EQ(fs::last_write_time(state()), old_time);
}

// Enabling the last disabled id keeps the file and empties its array; the file is not deleted.
TEST_F(RepoStateTest, EnablingTheLastWritesAnEmptyArray) {
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  ASSERT_TRUE(vpm_enable_repository(backend_, "com.a"));
  EXPECT_EQ(read_file(state()), kEmpty);
}

TEST_F(RepoStateTest, UnknownIdIsNotFoundAndWritesNothing) {
  // Enabling an unknown id must fail too, although it would leave the disabled set as it is.
  for (bool enable : {true, false}) {
    const auto r = vpm_set_repository_enabled(backend_, "com.none", enable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "qor.vpm.repo_not_found");
    EXPECT_EQ(testing::param(r.error(), "repoId"), "com.none");
  }
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(RepoStateTest, IdsDifferingInCaseAreDifferent) {
  ASSERT_TRUE(vpm_disable_repository(backend_, "Com.a"));
  const auto states = vpm_repository_states(backend_).value();
  EXPECT_TRUE(states[0].enabled);   // com.b
  EXPECT_TRUE(states[1].enabled);   // com.a
  EXPECT_FALSE(states[2].enabled);  // Com.a
  EXPECT_TRUE(states[3].enabled);   // no id
  // Com.a is filtered out, leaving com.b, com.a and the entry without an id, which moves from
  // index 3 to index 2.
  const auto effective = load_effective_settings(named(home_.path()), load_vpm_settings(named(home_.path())).value()).value();
  ASSERT_EQ(effective.user_repos.size(), 3u);
  EXPECT_EQ(effective.user_repos[1].id, "com.a");
  EXPECT_FALSE(effective.user_repos[2].id.has_value());
}

TEST_F(RepoStateTest, StatesListingRecords) {
  const auto states = vpm_repository_states(backend_).value();
  // Pins key order and the explicit null for a missing url. com.b's cache file exists but holds an
  // array, so it counts as not cached.
  EXPECT_EQ(codec::encode_text(states[0]),
            "{\"repoId\":\"com.b\",\"name\":\"N com.b\",\"url\":null,\"localPath\":\"" +
                (home_ / "Repos" / "com.b.json").string() + "\",\"cached\":false,\"enabled\":true}");  // holds []
  EXPECT_TRUE(states[1].cached);
  EXPECT_FALSE(states[2].cached);  // no file
}

TEST_F(RepoStateTest, BadStateFilesStopEveryUserAndStayUnchanged) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"disabledRepoIds":[]})", "unsupported state schema version 2 (expected 1)"},
      {R"({"schemaVersion":1})", "parsing the state file failed: missing field `disabledRepoIds`"},
      {R"({"schemaVersion":1,"schemaVersion":1,"disabledRepoIds":[]})",
       "parsing the state file failed: duplicate field `schemaVersion`"},
  };
  for (const Case& c : cases) {
    write_file(state(), c.text);
    // The list is built from left to right before any result is checked. The remove comes last
    // because it takes com.a out of the settings, and the other two calls need it there.
    for (const auto& result : {vpm_disable_repository(backend_, "com.a"), vpm_enable_repository(backend_, "com.a"),
                               vpm_remove_repository(backend_, "com.a")}) {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().code, "qor.vpm.repo_write_failed");
      const std::string reason = testing::param(result.error(), "reason");
      // Only the start is compared, so the parser may add details, such as a position, after the
      // message.
      EXPECT_TRUE(reason.starts_with(std::string("reading the QOR repository state file: ") + c.reason)) << reason;
    }
    // The same bad file gives the listing a different code from the three changing calls above.
    const auto states = vpm_repository_states(backend_);
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().code, "qor.vpm.backend_unavailable");
    EXPECT_EQ(states.error().correlation_id, "corr-vpm-catalog");
    // Fails even for settings with no subscriptions: the state file is read although there is
    // nothing to filter.
    EXPECT_FALSE(load_effective_settings(named(home_.path()), VpmSettings{}));
    EXPECT_EQ(read_file(state()), c.text);
    SetUp();  // the remove saved the settings without com.a before it read the state file
  }
}

TEST_F(RepoStateTest, ExtraKeysAndTheArrayFormAreRead) {
  write_file(state(), R"({"note":"x","disabledRepoIds":["com.b"],"schemaVersion":1})");
  EXPECT_EQ(read_repo_state(named(home_.path())).value(), RepoIdSet{"com.b"});
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  EXPECT_EQ(read_file(state()), kAB);  // rewritten without the extra key
  // In the array form the values go by position, version first and ids second. The repeated com.b
  // collapses into one entry of the set.
  write_file(state(), R"([1, ["com.b", "com.b"]])");
  EXPECT_EQ(read_repo_state(named(home_.path())).value(), RepoIdSet{"com.b"});
}

TEST_F(RepoStateTest, RemovingADisabledRepositoryForgetsItAndKeepsItsCache) {
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.a"));
  ASSERT_TRUE(vpm_disable_repository(backend_, "com.b"));
  ASSERT_TRUE(vpm_remove_repository(backend_, "com.a"));
  const auto settings = load_vpm_settings(named(home_.path())).value();
  ASSERT_EQ(settings.user_repos.size(), 3u);
  EXPECT_EQ(settings.user_repos[0].id, "com.b");
  EXPECT_EQ(settings.user_repos[1].id, "Com.a");
  // The mark of com.a goes with its subscription while com.b's stays, so a removal must edit the
  // set and not clear it.
  EXPECT_EQ(read_repo_state(named(home_.path())).value(), RepoIdSet{"com.b"});
  EXPECT_TRUE(fs::exists(home_ / "Repos" / "com.a.json"));
  // Com.a is still subscribed, but ids match exactly, so a second removal of com.a finds nothing.
  const auto again = vpm_remove_repository(backend_, "com.a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "qor.vpm.repo_not_found");
}

TEST_F(RepoStateTest, CacheReadability) {
  struct Case {
    const char* text;
    bool cached;
  };
  // Readable means that the text parses and its top level is an object; the members are not
  // judged, so {"repo":1} passes. The last case starts with the byte 0xff, which cannot occur in
  // UTF-8.
  const Case cases[] = {{"{}", true}, {"{\"repo\":1}", true}, {"[]", false}, {"\"x\"", false},
                        {"{", false}, {"\xff{}", false}};
  for (const Case& c : cases) {
    write_file(home_ / "c.json", c.text);
    EXPECT_EQ(repo_cache_readable(home_ / "c.json"), c.cached) << c.text;
  }
  EXPECT_FALSE(repo_cache_readable(home_ / "missing.json"));
  EXPECT_FALSE(repo_cache_readable(named(home_.path())));  // a folder
}

}  // namespace
}  // namespace qor::pm::vpm
