// Resolving projects whose locked packages are missing, over the fixture
// home of the change tests.

#include "project-manager/vpm/vpm_resolve.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_changes_test_util.h"

namespace qor::pm::vpm::vpm_resolve_test {
namespace {

using testing::param;
using testing::read_file;

class ResolveTest : public testing::ChangesFixture {
 public:
  // Locks `id` at `version` without installing it.
  void locked_only(const std::string& id, const std::string& version, bool top_level = false) {
    // The fixture's install writes the lock entry; deleting the package folder afterwards leaves
    // that entry behind. This relies on the folder being named after the id.
    installed(id, version, top_level);
    fs::remove_all(project() / "Packages" / id);
  }
};

// "installed[id@version source, ...] satisfied[...] unresolved[id code, ...]", or "<code> <tag> <reason>".
std::string outcome(const std::expected<ResolveOutcome, VpmError>& r) {
  // Flattens a result to one string so a case can compare it whole. Each list item ends in a
  // comma, so a single satisfied com.c reads "satisfied[com.c,]".
  if (!r) return r.error().code + " " + r.error().correlation_id + " " + param(r.error(), "reason");
  std::string out = "installed[";
  for (const ResolvedInstall& i : r->installed) out += i.package_id + "@" + i.version + " " + i.source + ",";
  out += "] satisfied[";
  for (const std::string& s : r->already_satisfied) out += s + ",";
  out += "] unresolved[";
  for (const auto& [id, code] : r->unresolved) out += id + " " + code + ",";
  return out + "]";
}

TEST_F(ResolveTest, Outcomes) {
  struct Case {
    const char* label;
    std::function<void(ResolveTest&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing declared", {}, "installed[] satisfied[] unresolved[]"},
      {"all installed: the declared names in manifest order",
       [](ResolveTest& t) {
         // com.c is declared ahead of com.b, so the expected order would differ if the names were
         // sorted. com.orphan is not top level and must not be listed.
         t.installed("com.c", "1.0.5", true);
         t.installed("com.b", "1.0.0", true);
         t.installed("com.orphan", "1.0.0", false);
       },
       "installed[] satisfied[com.c,com.b,] unresolved[]"},
      {"missing locked packages, from the repository and a local folder",
       [](ResolveTest& t) {
         // Locked in the order local, c, a, to show that the result is sorted by id. com.b is
         // already in place, yet it appears in neither list: satisfied is filled only when nothing
         // needs resolving.
         t.locked_only("com.local", "0.5.0", true);
         t.locked_only("com.c", "1.0.5");
         t.installed("com.b", "1.0.0", true);
         t.locked_only("com.a", "1.0.0", true);
       },
       "installed[com.a@1.0.0 com.r,com.c@1.0.5 com.r,com.local@0.5.0 local,] satisfied[] unresolved[]"},
      {"installed at another version than locked",
       [](ResolveTest& t) {
         // The lock stays at 1.0.5 while the package on disk now claims 1.1.0, so resolving goes
         // back to the older, locked version.
         t.installed("com.c", "1.0.5", true);
         testing::write_file(t.project() / "Packages/com.c/package.json", R"({"name":"com.c","version":"1.1.0"})");
       },
       "installed[com.c@1.0.5 com.r,] satisfied[] unresolved[]"},
      {"versions nothing offers: unresolved, sorted, nothing installed",
       [](ResolveTest& t) {
         // com.a 1.0.0 can be installed, as the case above shows, but must be held back because
         // com.zed and com.b 9.0.0 have no match.
         t.locked_only("com.zed", "1.0.0", true);
         t.locked_only("com.a", "1.0.0", true);
         t.locked_only("com.b", "9.0.0");
       },
       "installed[] satisfied[] unresolved[com.b qor.vpm.no_matching_package,com.zed qor.vpm.no_matching_package,]"},
  };
  for (const Case& c : cases) {
    reset_project();
    // The first case has an empty std::function, and calling one would throw.
    if (c.setup) c.setup(*this);
    const std::string before = testing::tree_hash(project());
    const auto r = vpm_resolve_project(backend_, project());
    EXPECT_EQ(outcome(r), c.expected) << c.label;
    // Outcomes without installs, unresolved ones included, must leave the project tree exactly as
    // it was.
    if (r && r->installed.empty()) {
      EXPECT_EQ(testing::tree_hash(project()), before) << c.label;
    }
  }
  // What the third case installed is on disk.
  reset_project();
  locked_only("com.a", "1.0.0", true);
  ASSERT_TRUE(vpm_resolve_project(backend_, project()));
  EXPECT_EQ(read_file(project() / "Packages/com.a/Runtime/com.a.cs"), "// com.a 1.0.0\n");
}

TEST_F(ResolveTest, NetworkAndErrors) {
  use_remote_repo();
  // Nothing to resolve: neither the cache nor the server is consulted.
  installed("com.c", "1.0.5", true);
  // Clears requests logged during setup, so the empty log below speaks for the resolve call alone.
  server_->clear_log();
  EXPECT_EQ(outcome(vpm_resolve_project(backend_, project())), "installed[] satisfied[com.c,] unresolved[]");
  EXPECT_EQ(server_->log(), "");
  EXPECT_FALSE(fs::exists(home_ / "Repos/remote.json"));

  // Unreachable without a cache; unreachable with one (a local package still installs).
  locked_only("com.local", "0.5.0", true);
  // No cached listing exists yet, as the check above shows, so both the refresh and the fallback
  // to the cache fail.
  take_server_down();
  const std::string down = outcome(vpm_resolve_project(backend_, project()));
  EXPECT_TRUE(down.starts_with("qor.vpm.backend_unavailable corr-vpm-resolve ")) << down;
  server_->export_environment();
  // Loading once while the server is reachable fills the cache that the next resolve falls back
  // to.
  ASSERT_TRUE(load_package_collection_with_refresh(load_vpm_settings(named(home_.path())).value(), named(home_.path()), *backend_.http));
  take_server_down();
  // com.c is still installed from the start of the test, so com.local is the one package to
  // install.
  EXPECT_EQ(outcome(vpm_resolve_project(backend_, project())),
            "installed[com.local@0.5.0 local,] satisfied[] unresolved[]");

  // A project that cannot be loaded: the reason has no step prefix.
  const std::string gone = outcome(vpm_resolve_project(backend_, named(dir_ / "nowhere")));
  // The reason must begin with the path itself, straight after the code and the tag.
  EXPECT_TRUE(gone.starts_with("qor.vpm.project_load_failed corr-vpm-resolve " + (dir_ / "nowhere/Packages").string()))
      << gone;

  // A download that fails its digest.
  server_->export_environment();
  serve_archive("com.a", "1.0.0", {{"package.json", R"({"name":"com.a","version":"1.0.0"})"}}, true);
  // The listing itself loads without error, so the failure expected below comes from applying the
  // plan and not from reading the collection.
  ASSERT_TRUE(load_package_collection_with_refresh(load_vpm_settings(named(home_.path())).value(), named(home_.path()), *backend_.http));
  locked_only("com.a", "1.0.0", true);
  const std::string failed = outcome(vpm_resolve_project(backend_, project()));
  // Only the start is compared: the code, the tag and the fetching step.
  EXPECT_TRUE(failed.starts_with("qor.vpm.apply_failed corr-vpm-resolve fetching https://downloads.qor.test/")) << failed;
}

}  // namespace
}  // namespace qor::pm::vpm
