// Holding a project for a package change: the lock and the marker for the
// whole change, the sweep of what a killed change left, and applies killed
// at random points.

#include "project-manager/vpm/change_hold.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "project-manager/vpm/vpm_changes.h"
#include "project-manager/vpm/vpm_changes_test_util.h"

namespace qor::pm::vpm::change_hold_test {
namespace {

using testing::ChangesFixture;
using testing::read_file;
using testing::write_file;

LockHolder holder(std::string instance) { return {"provider", "default", 1, std::move(instance), "2026-01-01T00:00:00.000Z"}; }

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

// The files of `project`/.qor whose name starts with `prefix`.
int qor_files(const fs::path& project, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(project / ".qor", ec)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

class ChangeHoldTest : public ChangesFixture {
 protected:
  support::RootName root() const { return support::RootName::named(project()); }
  std::vector<fs::path> leftovers() const {
    auto opened = support::BeneathDir::open_root(root());
    return opened ? change_leftovers(*opened) : std::vector<fs::path>{};
  }
};

TEST_F(ChangeHoldTest, HoldsMarksSweepsAndSupersedes) {
  const fs::path packages = project() / "Packages";
  for (const char* left : {".qor-staging-a1", ".qor-removing-b2", ".qor-archives-c3"}) {
    write_file(packages / left / "old/package.json", "{}");
  }
  write_file(packages / ".qor-other" / "x", "kept: not a change's folder");
  EXPECT_EQ(names(leftovers()),
            (std::vector<std::string>{".qor-archives-c3", ".qor-removing-b2", ".qor-staging-a1"}));

  {
    auto hold = hold_project_change(root(), PACKAGE_CHANGE_MUTATION, holder("one"));
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_FALSE(hold->superseded());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(packages / ".qor-other/x"));
    const MutationMarkerState marker = read_mutation_marker(root());
    ASSERT_EQ(marker.kind, MutationMarkerState::Kind::present);
    EXPECT_EQ(marker.document->mutation_kind, "package_change");
    EXPECT_EQ(marker.document->holder.instance_id, "one");

    // A second hold, and the sweep of a reader, keep off a held project.
    auto second = hold_project_change(root(), PACKAGE_CHANGE_MUTATION, holder("two"));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("lock held"), std::string::npos) << second.error();
    fs::create_directories(packages / ".qor-staging-running");
    sweep_change_leftovers_when_free(root(), holder("reader"));
    EXPECT_TRUE(fs::exists(packages / ".qor-staging-running"));
  }
  // Released: no marker; a reader's sweep now takes what is left.
  EXPECT_EQ(read_mutation_marker(root()).kind, MutationMarkerState::Kind::absent);
  sweep_change_leftovers_when_free(root(), holder("reader"));
  EXPECT_TRUE(leftovers().empty());

  // A marker left by a killed change is moved aside and named.
  for (const auto& [content, finding] : {std::pair{std::string(R"({"markerVersion":1,"mutationKind":"package_change",)"
                                                               R"("holder":{"channel":"provider","profile":"default",)"
                                                               R"("pid":7,"instanceId":"gone","acquiredAt":"x"}})"),
                                                   "package_change"},
                                         std::pair{std::string("{torn"), "unreadable"}}) {
    write_file(project() / ".qor/pending-mutation.json", content);
    const int aside = qor_files(project(), "pending-mutation.json.superseded-");
    auto hold = hold_project_change(root(), PACKAGE_CHANGE_MUTATION, holder("three"));
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_EQ(hold->superseded(), std::optional<std::string>(finding));
    EXPECT_EQ(qor_files(project(), "pending-mutation.json.superseded-"), aside + 1);
    EXPECT_EQ(read_mutation_marker(root()).document->holder.instance_id, "three");
  }
}

// The installed version of `id` and the version the manifest locks for it.
std::pair<std::string, std::string> installed_and_locked(const fs::path& project, const std::string& id) {
  std::pair<std::string, std::string> out;
  if (auto p = support::json::parse(read_file(project / "Packages" / id / "package.json")); p && p->is_object()) {
    out.first = p->value("version", "");
  }
  if (auto m = support::json::parse(read_file(project / "Packages/vpm-manifest.json")); m && m->is_object()) {
    const auto locked = m->find("locked");
    if (locked != m->end() && locked->contains(id)) out.second = (*locked)[id].value("version", "");
  }
  return out;
}

// A local upgrade killed at random points: every run leaves either the old
// or the new package with the manifest that locks it, or the project marked;
// the next change sweeps every leftover and reports the interrupted one.
TEST_F(ChangeHoldTest, ApplyKilledAtRandomPointsLeavesAConsistentOrMarkedProject) {
  installed("com.k", "1.0.0", true);
  for (int f = 0; f < 200; ++f) write_file(project() / "Packages/com.k" / ("f" + std::to_string(f)), "old");
  const fs::path local = dir_ / "locals/com.k";
  write_file(local / "package.json", R"({"name":"com.k","version":"2.0.0"})");
  for (int f = 0; f < 200; ++f) write_file(local / ("f" + std::to_string(f)), "new");
  write_settings(R"("userPackageFolders":[")" + local.string() + R"("])");
  const std::vector<PackageRequestV1> requests{{"com.k", "2.0.0"}};
  auto preview = vpm_preview_changes(backend_, project(), requests);
  ASSERT_TRUE(preview);
  const fs::path snapshot = dir_ / "snapshot";
  fs::copy(project(), snapshot, fs::copy_options::recursive);

  // The child does what a package job does: hold, apply, let go.
  auto run_child = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      auto hold = hold_project_change(root(), PACKAGE_CHANGE_MUTATION, holder("child"));
      if (!hold) ::_exit(2);
      ::_exit(vpm_apply_changes(backend_, project(), requests, preview->digest) ? 0 : 1);
    }
    return child;
  };
  const long whole_us = testing::timed_child_run_us(run_child);
  ASSERT_GT(whole_us, 0);
  EXPECT_EQ(installed_and_locked(project(), "com.k"), (std::pair<std::string, std::string>{"2.0.0", "2.0.0"}));

  std::mt19937 random(20261217);
  std::uniform_int_distribution<long> delay(0, whole_us + whole_us / 10);
  int marked = 0;
  for (int run = 0; run < 40; ++run) {
    fs::remove_all(project());
    fs::copy(snapshot, project(), fs::copy_options::recursive);
    const long delay_us = delay(random);
    const pid_t child = run_child();
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto state = read_mutation_marker(root()).kind;
    if (state == MutationMarkerState::Kind::absent) {
      const auto [installed, locked] = installed_and_locked(project(), "com.k");
      EXPECT_TRUE(installed == locked && (installed == "1.0.0" || installed == "2.0.0"))
          << delay_us << " us: installed " << installed << ", locked " << locked;
      EXPECT_TRUE(leftovers().empty()) << delay_us << " us";
    } else {
      ++marked;
    }

    // The next change: the interrupted one is named, nothing is left over.
    auto next_preview = vpm_preview_changes(backend_, project(), requests);
    ASSERT_TRUE(next_preview) << delay_us;
    auto hold = hold_project_change(root(), PACKAGE_CHANGE_MUTATION, holder("next"));
    ASSERT_TRUE(hold) << delay_us << " us: " << hold.error();
    EXPECT_EQ(hold->superseded().has_value(), state != MutationMarkerState::Kind::absent) << delay_us;
    EXPECT_TRUE(vpm_apply_changes(backend_, project(), requests, next_preview->digest)) << delay_us;
    hold = std::unexpected(std::string());
    EXPECT_TRUE(leftovers().empty()) << delay_us << " us";
    EXPECT_EQ(read_mutation_marker(root()).kind, MutationMarkerState::Kind::absent) << delay_us;
  }
  // The runs reached the change itself, not only its edges.
  EXPECT_GT(marked, 0);
}

}  // namespace
}  // namespace qor::pm::vpm::change_hold_test
