// Staging an update, its request and activation, rollback, removal and the
// snapshot, on installations made from release-tool sets.

#include "distribution/activation.h"

#include <gtest/gtest.h>

#include "distribution/documents.h"
#include "distribution/install.h"
#include "distribution/installed.h"
#include "distribution/release_set_test_util.h"
#include "distribution/stored.h"
#include "distribution/update.h"

namespace qor::dist::activation_test {
namespace {

namespace fs = std::filesystem;

// Each test starts with r1 installed and r2 prepared but not staged. Both have host 1.0.0, while
// the wyk version goes from 1.0.0 to 1.1.0.
class Activation : public testing::ReleaseSets {
 protected:
  void SetUp() override {
    ReleaseSets::SetUp();
    r1_ = make_set("r1", "1.0.0", "1.0.0");
    r2_ = make_set("r2", "1.0.0", "1.1.0");
    auto ctx = context();
    ASSERT_TRUE(install_from_input(layout_, ctx, input(r1_), envelope_of(r1_)));
  }

  Result<void> stage(const fs::path& set) {
    auto ctx = context();
    const SuppliedPack local = pack(set / "wyk.bin");
    return stage_update(layout_, ctx, envelope_of(set), &local);
  }

  // Parses the file anew on each call, so the tests see what was written to disk.
  Active active() { return parse_active(testing::read_file(root() / "active.json")).value(); }

  fs::path r1_, r2_;
};

TEST_F(Activation, RequestThenActivateThenRollBackTwice) {
  EXPECT_EQ(request_activation(layout_).error(), "update_not_staged");
  ASSERT_TRUE(stage(r2_));
  // Staged but not requested; the refusal must leave the pending record for the request that
  // follows.
  EXPECT_EQ(activate_pending(layout_).error(), "activation_requires_choice");
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
  ASSERT_TRUE(request_activation(layout_));
  ASSERT_TRUE(request_activation(layout_));  // twice is fine

  Snapshot s = take_snapshot(layout_).value();
  EXPECT_EQ(s.pending, "staged");
  EXPECT_EQ(s.target_wyk_version, "1.1.0");
  EXPECT_EQ(s.pending_manifest_id, id_of(r2_));
  EXPECT_FALSE(s.rollback_available);  // fresh install: no previous.json

  ASSERT_TRUE(activate_pending(layout_));
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  EXPECT_EQ(active().wyk_manifest, id_of(r2_));
  // Only the wyk half moved; the host still comes from r1.
  EXPECT_EQ(active().host_manifest, id_of(r1_));
  // The replaced wyk payload stays: previous.json names its release.
  EXPECT_TRUE(fs::exists(root() / "payloads/wyk" / manifest_of(r1_)["wyk"]["pack"]["sha256"].get<std::string>()));
  EXPECT_TRUE(take_snapshot(layout_).value().rollback_available);

  ASSERT_TRUE(rollback_to_previous(layout_));
  EXPECT_EQ(active().wyk_manifest, id_of(r1_));
  EXPECT_EQ(take_snapshot(layout_).value().wyk_version, "1.0.0");
  // The first rollback put r2 into the previous record, so the second one returns to it.
  ASSERT_TRUE(rollback_to_previous(layout_));
  EXPECT_EQ(active().wyk_manifest, id_of(r2_));
}

TEST_F(Activation, InterruptedOrDamagedStagingIsNotActivated) {
  ASSERT_TRUE(stage(r2_));
  // Writes the record directly to reach a state that a successful staging does not leave behind.
  ASSERT_TRUE(write_pending(layout_, Pending{"0.1", id_of(r2_), "interrupted", false}));
  EXPECT_EQ(request_activation(layout_).error(), "update_not_staged");
  EXPECT_EQ(take_snapshot(layout_).value().pending, "interrupted");

  // Sets the requested flag by hand, so activation gets past the choice check and reaches the file
  // check below.
  ASSERT_TRUE(write_pending(layout_, Pending{"0.1", id_of(r2_), "staged", true}));
  const fs::path staged = root() / "payloads/wyk" / manifest_of(r2_)["wyk"]["pack"]["sha256"].get<std::string>();
  fs::remove(staged / "ui/wyk-entry.js");
  EXPECT_EQ(activate_pending(layout_).error(), "installed_files_need_repair");
  EXPECT_EQ(active().wyk_manifest, id_of(r1_));

  // Staging again starts over and restores the file.
  ASSERT_TRUE(stage(r2_));
  EXPECT_TRUE(fs::exists(staged / "ui/wyk-entry.js"));
  // A new staging drops the earlier request, so the user's choice has to be made again.
  EXPECT_FALSE(parse_pending(testing::read_file(root() / "pending.json")).value().requested);
}

TEST_F(Activation, StagingRefusals) {
  // An older wyk module with another pack.
  const fs::path older = make_set("r0", "1.0.0", "0.9.0");
  EXPECT_EQ(stage(older).error(), "update_not_newer");
  // Build metadata breaks the tie.
  const fs::path build2 = make_set("rb", "1.0.0", "1.0.0+2");
  // Semantic versioning gives build metadata no precedence, yet here 1.0.0+2 is accepted over the
  // active 1.0.0.
  EXPECT_TRUE(stage(build2));
  // The active release itself may be staged.
  EXPECT_TRUE(stage(r1_));
  EXPECT_EQ(parse_pending(testing::read_file(root() / "pending.json")).value().state, "staged");

  auto m = manifest_of(r2_);
  // Reading and writing "7" alone leaves r2 no data format in common with the active release. The
  // set is signed again after the edit, so the refusal is about the data and not the envelope.
  m["compatibility"]["bdlWrite"] = "7";
  m["compatibility"]["bdlRead"] = support::json::Value::array({"7"});
  resign(r2_, m);
  const std::string before = testing::read_file(root() / "pending.json");
  EXPECT_EQ(stage(r2_).error(), "unsupported_data_migration");
  // Compares the whole text: a refused staging leaves the earlier pending record, here for r1,
  // untouched.
  EXPECT_EQ(testing::read_file(root() / "pending.json"), before);
}

TEST_F(Activation, RollbackRefusals) {
  // Position 0 means the message begins with the system's text for a missing file; a fresh install
  // has no previous record.
  EXPECT_EQ(rollback_to_previous(layout_).error().find("No such file"), 0u);
  ASSERT_TRUE(write_active(layout_, kPreviousFile, active()));
  EXPECT_EQ(rollback_to_previous(layout_).error(), "no_retained_version");
  // The different schema version and wyk id get past the identity check. r2 was never staged here,
  // so the version must be refused before its manifest is looked up.
  ASSERT_TRUE(write_active(layout_, kPreviousFile, Active{"0.2", id_of(r1_), id_of(r2_)}));
  EXPECT_EQ(rollback_to_previous(layout_).error(), "unsupported_installed_layout");
  auto running = lock_file(layout_, kRunningLock);
  ASSERT_TRUE(running);
  // The previous record is still the unsupported one, so this error shows that the lock is tried
  // before any record is read.
  EXPECT_EQ(rollback_to_previous(layout_).error(), "installation_busy");
}

TEST_F(Activation, RemovalStopsAtALinkAndKeepsTheRootOwned) {
  fs::create_directories(dir_ / "outside");
  // The link lies in "payloads", the first tree to be removed, so the payloads, manifests and
  // active record must all survive the refusal.
  fs::create_directory_symlink(dir_ / "outside", root() / "payloads/host/link");
  EXPECT_EQ(remove_installation(layout_).error(), "owned_tree_is_link");
  EXPECT_TRUE(fs::exists(root() / "payloads/wyk"));
  EXPECT_TRUE(fs::exists(root() / "manifests"));
  EXPECT_TRUE(fs::exists(root() / "active.json"));
  // Removes the link itself, not the folder it points to.
  fs::remove(root() / "payloads/host/link");
  ASSERT_TRUE(remove_installation(layout_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root())) left.push_back(e.path().filename().string());
  // Directory iteration has no guaranteed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"operation.lock", "qor-installation.json", "running.lock"}));
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(open_install_root(support::RootName::named(root()), false));
}

TEST_F(Activation, CleanupKeepsWhatStateFilesUse) {
  const fs::path r3 = make_set("r3", "1.0.0", "1.2.0");
  const fs::path r4 = make_set("r4", "1.0.0", "1.3.0");
  const auto wyk_dir = [&](const fs::path& set) {
    return root() / "payloads/wyk" / manifest_of(set)["wyk"]["pack"]["sha256"].get<std::string>();
  };
  // The wyk records move from r1 to r2, r3 and r4. After the second round r2 is still the previous
  // release and stays; the third round replaces it with r3, and only then can its payload go.
  for (const fs::path& set : {r2_, r3, r4}) {
    ASSERT_TRUE(stage(set));
    ASSERT_TRUE(request_activation(layout_));
    ASSERT_TRUE(activate_pending(layout_));
  }
  // Active (r1 host, r4 wyk) and previous (r1 host, r3 wyk) keep r1, r3 and
  // r4 in use; r2's wyk payload goes.
  EXPECT_FALSE(fs::exists(wyk_dir(r2_)));
  // No record uses r1's wyk any more, but r1 is still the host manifest, and a retained manifest
  // protects all its payloads.
  EXPECT_TRUE(fs::exists(wyk_dir(r1_)));
  EXPECT_TRUE(fs::exists(wyk_dir(r3)));
  EXPECT_TRUE(fs::exists(wyk_dir(r4)));
  // Later cleanups therefore meet r2 again and must accept that its folder is already gone.
  EXPECT_TRUE(fs::exists(root() / "manifests" / (id_of(r2_) + ".json")));  // envelopes stay
}

}  // namespace
}  // namespace qor::dist
