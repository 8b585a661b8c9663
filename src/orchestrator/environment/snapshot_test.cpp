/*
 * Takes one snapshot of an empty temporary home and checks it item by item against a written-out
 * order, including which items report something there. A runner whose runs all fail, a manual
 * clock and an emptied list of reachability targets keep child processes, the time of day and
 * network targets out of the result.
 */
#include "orchestrator/environment/snapshot.h"

#include <gtest/gtest.h>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::snapshot_test {
namespace {

// The stand-alone VPM client is missing.
class MissingProgramRunner final : public ProcessRunner {
 public:
  // 2 is ENOENT on POSIX systems, so every run looks like starting a program that is not there.
  ProcessResult run(const ChildProcessOptions&) const override {
    return std::unexpected(ProcessError{ProcessError::Kind::os, 2, "No such file or directory"});
  }
  // The callback is dropped without being called, since a run ends at once with the error.
  ProcessResult run_with(const ChildProcessOptions& o, const std::function<bool()>&) const override { return run(o); }
};

TEST(EnvironmentSnapshot, EmptyHomeGivesTwentyThreeItemsInOrder) {
  testing::TempDir home;
  auto locations = install_locations_for({{"HOME", home.path().string()}}, LocationLayout::linux_host, nullptr);
  locations.reachability_targets = {};  // nothing leaves the machine
  const EnvironmentFacade facade{locations, std::make_shared<MissingProgramRunner>(),
                                 std::make_shared<support::ManualClock>(), file_vcc_settings_reader(), "qor-vpm",
                                 "1.0.0"};
  const auto snapshot = capture_environment_snapshot(facade);
  const std::pair<std::string, CheckZone> order[] = {
      {"steam", CheckZone::play},          {"vrchat", CheckZone::play},        {"steamvr", CheckZone::play},
      {"openxr_runtime", CheckZone::play}, {"oculus_runtime", CheckZone::play}, {"pico_runtime", CheckZone::play},
      {"vive_runtime", CheckZone::play},   {"virtual_desktop", CheckZone::play}, {"alvr", CheckZone::play},
      {"psvr2", CheckZone::play},          {"bigscreen_beyond", CheckZone::play}, {"pimax_runtime", CheckZone::play},
      {"varjo_runtime", CheckZone::play},  {"hp_omnicept", CheckZone::play},    {"network", CheckZone::play},
      {"windows", CheckZone::play},        {"gpu", CheckZone::play},            {"disk_space", CheckZone::play},
      {"unity_hub", CheckZone::create},    {"unity_editors", CheckZone::create}, {"vpm", CheckZone::create},
      {"vcc", CheckZone::create},          {"disk_space", CheckZone::create},
  };
  ASSERT_EQ(snapshot.items.size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) {
    EXPECT_EQ(snapshot.items[i].check_id, order[i].first) << i;
    // The id alone does not identify an item: "disk_space" stands at 17 and at 22, and only the
    // zone tells them apart.
    EXPECT_EQ(snapshot.items[i].zone, order[i].second) << i;
  }
  EXPECT_EQ(snapshot.captured_at, "1970-01-01T00:00:00.000Z");
  // On an empty home only the two disk items and the vpm item are detected.
  for (std::size_t i = 0; i < 23; ++i) {
    // 17 is the play zone's disk item, 20 is vpm and 22 the create zone's disk item; vpm is
    // detected although the runner cannot start a program.
    const bool detected = i == 17 || i == 20 || i == 22;
    EXPECT_EQ(snapshot.items[i].presence, detected ? Presence::detected : Presence::not_detected) << i;
  }
  EXPECT_EQ(observe_environment_zone(facade, CheckZone::create).size(), 5u);
}

}  // namespace
}  // namespace qor::orchestrator
