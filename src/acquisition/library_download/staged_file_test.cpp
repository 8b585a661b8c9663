/*
 * Exercises the staged-file runner against a real store and real folders, and the delivery
 * inspection it relies on at its size limit. A fixture delivers files, builds replacements from
 * earlier outcomes and turns its own fields into the runner's hooks, so a test can make a named
 * step fail or cancel at a chosen poll. The tests then compare the returned code with what is left
 * on disk. Several of them run in sequence on one fixture, so later steps depend on the files and
 * records the earlier ones left.
 */
#include "acquisition/library_download/staged_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/download_events.h"
#include "bdl-store/managed_files.h"
#include "support/digest.h"

namespace qor::acquisition::staged_file_test {
namespace {

namespace fs = std::filesystem;
using library_download::File;
using support::json::Value;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Runner : testing::LibraryFixture {
  std::vector<Value> progress;
  // Names of steps that fail while they are in the set; it stays in force for later runs until it
  // is reassigned.
  std::set<std::string> faults;
  int cancel_after_polls = -1;  // -1: never
  // Counts only while cancel_after_polls is not negative, and is not reset between runs.
  int polls = 0;

  fs::path warehouse() const { return dir / "warehouse"; }
  fs::path staging() const { return dir / "downloads-staging"; }

  // Records a delivery and returns the matching planned file. A staged path places the bytes
  // elsewhere than the default, and a reported size can differ from the real one.
  File delivered(const std::string& download, std::int64_t id, const std::string& bytes,
                 std::optional<std::string> suggested = "Model.unitypackage", std::optional<fs::path> staged = {},
                 std::optional<std::uint64_t> reported = {}) {
    deliver_file(download, id, bytes, suggested, staged, reported);
    File f = testing::planned(id, "f", FilePhase::downloaded);
    f.download_id = download;
    return f;
  }

  std::expected<StagedFileOutcome, std::string> run(const File& f) {
    // With cancel_after_polls at 2, the first two polls answer false and the third true.
    RunnerHooks hooks{[this] { return cancel_after_polls >= 0 && ++polls > cancel_after_polls; },
                      [this](Value v) { progress.push_back(std::move(v)); },
                      [this](std::string_view step) { return faults.contains(std::string(step)); }};
    // The batch id is fixed, so the names of the temporary files can be predicted:
    // ".qor-old-library-download-b1-41" for id 41.
    return run_staged_file(*bdl, support::RootName::named(warehouse()), support::RootName::named(staging()),
                           "library-download-b1", "booth:7", f, hooks);
  }

  // A replacement of `stored` by new bytes delivered as `download`.
  File replacement(const StagedFileOutcome& stored, const std::string& download, const std::string& bytes) {
    // The id is always 41, so the earlier copy must also have been stored for 41. The three fields
    // set below are the ones find_replacement_target needs to accept a target.
    File f = delivered(download, 41, bytes);
    f.copy_id = stored.copy.copy_id;
    f.entry_id = stored.copy.warehouse_item_id;
    f.expected_sha256 = stored.copy.artifact_sha256;
    return f;
  }
};

TEST(StagedFileName, KeepsSafeNamesAndFallsBack) {
  // 167 letters plus the 13 characters of ".unitypackage" make 180, the longest name that is kept;
  // one more character takes the fallback.
  const std::string n180 = std::string(167, 'a') + ".unitypackage";
  struct Case {
    std::string suggested;
    std::string expected;
  } cases[] = {
      {"Model.unitypackage", "Model.unitypackage"},
      {"dir\\sub/Pack.zip", "Pack.zip"},
      {"folder\\CON.tar.gz", "file-41.bin"},
      {"name ", "file-41.bin"},
      {"what?.zip", "file-41.bin"},
      {"Ünïcode.unitypackage", "Ünïcode.unitypackage"},
      {n180, n180},
      {n180 + "x", "file-41.bin"},
      {".QOR-new-x", "file-41.bin"},
      {"", "file-41.bin"},
      {"com7.txt", "file-41.bin"},
      {"COM0.txt", "COM0.txt"},
      {"tab\tname", "file-41.bin"},
      {"ctl\u0085.zip", "file-41.bin"},
  };
  ASSERT_EQ(n180.size(), 180u);
  for (const auto& c : cases) EXPECT_EQ(stored_file_name(c.suggested, 41), c.expected) << c.suggested;
}

TEST(StagedFileRunner, NewFileBecomesADownloadedItemAndTheStagedFileGoes) {
  Runner r;
  auto out = r.run(r.delivered("d1", 41, "payload"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->warning);
  const fs::path stored = out->copy.stored_path;
  EXPECT_EQ(stored, r.warehouse() / out->copy.warehouse_item_id / "Model.unitypackage");
  EXPECT_EQ(slurp(stored), "payload");
  EXPECT_EQ(out->copy.artifact_sha256, support::sha256_prefixed("payload"));
  EXPECT_TRUE(out->copy.warehouse_item_id.starts_with("whi-"));
  // The stored file alone remains, so neither temporary name outlived the run.
  EXPECT_EQ(testing::WarehouseFixture::tree(stored.parent_path()), std::vector<std::string>{"Model.unitypackage"});
  EXPECT_FALSE(fs::exists(r.staging() / "d1.part"));
  // Reads the binding back through the downloadable id, which proves that the store was written
  // and not only the outcome filled in.
  auto bound = bdl::get_managed_library_file(*r.bdl, 41);
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ((*bound)->copy_id, out->copy.copy_id);
  ASSERT_EQ(r.progress.size(), 1u);
  // Compares the whole text, so the order of the keys and the explicit nulls of a new item are
  // fixed as well.
  EXPECT_EQ(support::json::write_compact(r.progress[0]),
            R"({"operation":"library.replacePrepared","batchId":"library-download-b1","downloadableId":41,"entryId":")" +
                out->copy.warehouse_item_id + R"(","copyId":null,"previousSha256":null,"newSha256":")" +
                out->copy.artifact_sha256 + "\"}");
}

TEST(StagedFileRunner, RefusalsBeforeAnyFolderIsMade) {
  Runner r;
  // Id 99 does not lead to the expected product, and this is checked before the delivery is looked
  // at.
  EXPECT_EQ(r.run(r.delivered("d1", 99, "x")).error(), "source_changed");
  File no_download = testing::planned(41, "f", FilePhase::downloaded);
  EXPECT_EQ(r.run(no_download).error(), "delivery_not_persisted");
  // Three bytes were delivered but four reported.
  EXPECT_EQ(r.run(r.delivered("d2", 41, "abc", "a.zip", {}, 4)).error(), "inspection_failed");  // size differs
  // Nothing is read through a staged link, nor from outside staging.
  const fs::path secret = r.dir / "secret.txt";
  std::ofstream(secret) << "secret";
  fs::create_symlink(secret, r.staging() / "link.part");
  EXPECT_EQ(r.run(r.delivered("d3", 41, "secret", "a.zip", r.staging() / "link.part")).error(), "inspection_failed");
  EXPECT_EQ(r.run(r.delivered("d4", 41, "secret", "a.zip", secret)).error(), "inspection_failed");
  // Nor through a folder of the staging area replaced by a link, whether it
  // leads outside or to another folder of the staging area.
  fs::create_directories(r.dir / "elsewhere");
  fs::create_directories(r.staging() / "real");
  fs::create_directory_symlink(r.dir / "elsewhere", r.staging() / "out");
  fs::create_directory_symlink(r.staging() / "real", r.staging() / "in");
  // The bytes were written through the linked folder, so the file exists and only the link on its
  // way can be the reason for the refusal.
  EXPECT_EQ(r.run(r.delivered("d5", 41, "staged", "a.zip", r.staging() / "out" / "d5.part")).error(),
            "inspection_failed");
  EXPECT_EQ(r.run(r.delivered("d6", 41, "staged", "a.zip", r.staging() / "in" / "d6.part")).error(),
            "inspection_failed");
  // The refused files are still where they were, so a refusal deletes nothing through a link
  // either.
  EXPECT_EQ(slurp(r.dir / "elsewhere" / "d5.part"), "staged");
  EXPECT_EQ(slurp(r.staging() / "real" / "d6.part"), "staged");
  // The inspection comes before the warehouse root is opened, so none of these refusals can leave
  // an item folder.
  EXPECT_TRUE(fs::is_empty(r.warehouse()));
  EXPECT_EQ(slurp(secret), "secret");
}

TEST(StagedFileRunner, ReplacementSwapsBytesInPlaceAndChecksTheTarget) {
  Runner r;
  auto first = r.run(r.delivered("d1", 41, "old bytes", "Pack.zip"));
  ASSERT_TRUE(first.has_value());
  // A target whose bytes changed on disk is not touched.
  const fs::path target = first->copy.stored_path;
  File f = r.replacement(*first, "d2", "new bytes");
  // Changes the disk but not the store's record, so the lookup of the target succeeds and only the
  // later digest check can object.
  std::ofstream(target, std::ios::binary) << "user edit";
  // Drops the report of the first run, so that the emptiness check below speaks of the refused run
  // alone.
  r.progress.clear();
  EXPECT_EQ(r.run(f).error(), "replacement_file_changed");
  EXPECT_TRUE(r.progress.empty());
  // The new copy had already been written beside the target when the check failed, so this listing
  // shows that the guard removed it.
  EXPECT_EQ(testing::WarehouseFixture::tree(target.parent_path()), std::vector<std::string>{"Pack.zip"});
  // Puts back the recorded bytes, so the runs below are judged by their fields alone.
  std::ofstream(target, std::ios::binary) << "old bytes";

  File wrong = f;
  wrong.expected_sha256 = support::sha256_prefixed("other");
  EXPECT_EQ(r.run(wrong).error(), "replacement_target_conflict");
  File no_entry = f;
  no_entry.entry_id.reset();
  EXPECT_EQ(r.run(no_entry).error(), "replacement_target_conflict");

  // The same file is used again after three refusals, which works because a refused run leaves the
  // staged download in place.
  auto second = r.run(f);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Id and path stay the same, so whatever refers to the copy stays valid while its bytes change.
  EXPECT_EQ(second->copy.copy_id, first->copy.copy_id);
  EXPECT_EQ(second->copy.stored_path, first->copy.stored_path);
  EXPECT_EQ(second->copy.artifact_sha256, support::sha256_prefixed("new bytes"));
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(testing::WarehouseFixture::tree(target.parent_path()), std::vector<std::string>{"Pack.zip"});
}

TEST(StagedFileRunner, StoreRefusalRollsBackOrAsksForRecovery) {
  Runner r;
  auto first = r.run(r.delivered("d1", 41, "old bytes", "Pack.zip"));
  ASSERT_TRUE(first.has_value());
  const fs::path target = first->copy.stored_path;
  const fs::path folder = target.parent_path();

  // The fault strikes after the rename, so the new bytes are already in place when the rollback
  // starts.
  r.faults = {"store"};
  EXPECT_EQ(r.run(r.replacement(*first, "d2", "new bytes")).error(), "store_failed");
  EXPECT_EQ(slurp(target), "old bytes");
  // The backup was renamed back over the target, which leaves no temporary name behind.
  EXPECT_EQ(testing::WarehouseFixture::tree(folder), std::vector<std::string>{"Pack.zip"});

  r.faults = {"store", "restore"};
  EXPECT_EQ(r.run(r.replacement(*first, "d3", "newer bytes")).error(), "replacement_recovery_required");
  // Without a rollback the target keeps the new bytes, and the backup must survive because it
  // holds the only old ones in this folder.
  EXPECT_EQ(slurp(target), "newer bytes");
  EXPECT_EQ(slurp(folder / ".qor-old-library-download-b1-41"), "old bytes");

  // A new item whose store write fails leaves no folder behind.
  r.faults = {"store"};
  EXPECT_EQ(r.run(r.delivered("d4", 42, "fresh", "b.zip")).error(), "store_failed");
  // The three entries are the first item's folder, its Pack.zip and the backup kept above; a
  // folder left by the failed item would raise the count.
  EXPECT_EQ(testing::WarehouseFixture::tree(r.warehouse()).size(), 3u);  // the first item only
}

TEST(StagedFileRunner, CleanupFailuresAreWarningsAndCancellationLeavesNothing) {
  Runner r;
  auto first = r.run(r.delivered("d1", 41, "old bytes", "Pack.zip"));
  ASSERT_TRUE(first.has_value());
  // The swap and the store write succeed; only the removal of the backup fails, so the run still
  // returns a copy.
  r.faults = {"remove_old"};
  auto second = r.run(r.replacement(*first, "d2", "new bytes"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->warning, "qor.library.staging_cleanup_failed");

  r.faults = {"clean_staged"};
  auto third = r.run(r.delivered("d3", 42, "b", "b.zip"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->warning, "qor.library.staging_cleanup_failed");
  // The simulated failure skips the deletion, so the staged file is still there although its copy
  // is stored.
  EXPECT_TRUE(fs::exists(r.staging() / "d3.part"));

  // Cancelled after the prepared swap was reported: no temporary file, the
  // target as it was.
  r.faults = {};
  // The third poll comes right after the progress report and is the last one before the rename.
  r.cancel_after_polls = 2;
  const fs::path target = second->copy.stored_path;
  File f = r.replacement(*second, "d4", "cancelled bytes");
  f.expected_sha256 = second->copy.artifact_sha256;
  r.progress.clear();
  // The remove_old fault above left this backup. It would spoil the final listing, and the next
  // run needs the same name for its own backup.
  fs::remove(target.parent_path() / ".qor-old-library-download-b1-41");
  EXPECT_EQ(r.run(f).error(), "cancelled");
  // The single report shows that the run got as far as announcing the swap before it stopped.
  EXPECT_EQ(r.progress.size(), 1u);
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(testing::WarehouseFixture::tree(target.parent_path()), std::vector<std::string>{"Pack.zip"});
}

// The size limit holds at exactly its value. A staged file of 8 GiB and one
// byte (sparse, and never read) is rejected with the reason; that the limit
// itself passes, and that a rejection registers nothing, show with a small
// limit too (and at full size below).
TEST(DeliveryInspection, SizeLimitAdmitsExactlyTheLimit) {
  Runner r;
  const std::uint64_t limit = 8'589'934'592;
  DeliveryIntakeConfig config;
  // Fixes the default, which the runner uses unchanged because it sets only the store in its own
  // config.
  ASSERT_EQ(config.max_size, limit);
  config.store = r.bdl.get();
  // Captures config by reference, so the later changes of max_size apply to the next call.
  auto inspect = [&](const std::string& download) {
    auto delivery = bdl::completed_transfer(*r.bdl, download);
    // An ASSERT would return without a value, which a lambda that returns a result does not allow,
    // so this is an EXPECT.
    EXPECT_TRUE(delivery && *delivery);
    return ingest_delivered_download(config, (*delivery)->staging_key, download,
                                     support::RootName::named(r.staging()));
  };
  const fs::path big = r.staging() / "big.part";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, which gives a file of limit + 1 bytes almost at once.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0);
    ::close(fd);
  }
  // The reported size equals the real one, so the limit and not a size mismatch decides.
  const File over = r.delivered("d8", 41, "", "big.zip", big, limit + 1);
  auto rejected = inspect("d8");
  ASSERT_TRUE(rejected.has_value());
  ASSERT_TRUE(std::holds_alternative<IngestRejected>(*rejected));
  EXPECT_EQ(std::get<IngestRejected>(*rejected).reason, "size 8589934593 exceeds the allowed maximum 8589934592");
  EXPECT_EQ(std::get<IngestRejected>(*rejected).size, limit + 1);
  // The runner meets the same rejection through its default config and turns it into its own short
  // code.
  EXPECT_EQ(r.run(over).error(), "inspection_rejected");
  EXPECT_TRUE(fs::is_empty(r.warehouse()));

  r.delivered("d5", 42, "12345", "five.zip");
  config.max_size = 4;
  auto five_over = inspect("d5");
  ASSERT_TRUE(five_over.has_value());
  ASSERT_TRUE(std::holds_alternative<IngestRejected>(*five_over));
  EXPECT_EQ(std::get<IngestRejected>(*five_over).reason, "size 5 exceeds the allowed maximum 4");
  // Looks up the digest of the rejected bytes and finds no artifact, so the rejection registered
  // nothing.
  EXPECT_EQ(bdl::get_local_artifact(*r.bdl, support::sha256_prefixed("12345")).value(), std::nullopt);
  // The same delivery is inspected again with a limit equal to its size of 5, and the earlier
  // rejection does not stand in its way.
  config.max_size = 5;
  auto five_at = inspect("d5");
  ASSERT_TRUE(five_at.has_value());
  ASSERT_TRUE(std::holds_alternative<bdl::LocalArtifact>(*five_at));
  EXPECT_EQ(std::get<bdl::LocalArtifact>(*five_at).artifact_sha256, support::sha256_prefixed("12345"));
  EXPECT_EQ(std::get<bdl::LocalArtifact>(*five_at).size_bytes, 5);
  EXPECT_EQ(std::get<bdl::LocalArtifact>(*five_at).inspection_state, bdl::ArtifactInspectionState::inspected);
}

// A staged file of exactly 8 GiB is accepted: read whole and digested (a
// sparse file, so its bytes are zeros that take no disk), registered as an
// inspected artifact, and left where it is: the inspection copies nothing.
TEST(DeliveryInspection, StagedFileOfExactlyTheLimitIsAccepted) {
  Runner r;
  const std::uint64_t limit = 8'589'934'592;
  const fs::path big = r.staging() / "limit.part";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // One byte shorter than the rejected file of the previous test, so the two tests enclose the
    // limit.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit)), 0);
    ::close(fd);
  }
  r.delivered("d8", 41, "", "limit.zip", big, limit);
  DeliveryIntakeConfig config;
  config.store = r.bdl.get();
  auto delivery = bdl::completed_transfer(*r.bdl, "d8");
  ASSERT_TRUE(delivery && *delivery);
  auto accepted = ingest_delivered_download(config, (*delivery)->staging_key, "d8",
                                            support::RootName::named(r.staging()));
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(std::holds_alternative<bdl::LocalArtifact>(*accepted));
  const auto& artifact = std::get<bdl::LocalArtifact>(*accepted);
  // The SHA-256 of 8,589,934,592 zero bytes.
  EXPECT_EQ(artifact.artifact_sha256, "sha256:ebfb4ef19ae410f190327b5ebd312711263bc7579970e87d9c1e2d84e06b3c25");
  EXPECT_EQ(artifact.size_bytes, limit);
  EXPECT_EQ(artifact.inspection_state, bdl::ArtifactInspectionState::inspected);
  EXPECT_EQ(artifact.download_id, "d8");
  // The registered artifact is equal in all compared fields to the one returned, not only in its
  // digest.
  EXPECT_EQ(bdl::get_local_artifact(*r.bdl, artifact.artifact_sha256).value(), artifact);
  EXPECT_EQ(fs::file_size(big), limit);
  // The inspection does not need the warehouse, so the folder may be missing. is_empty throws on a
  // missing path, which is why exists is asked first.
  EXPECT_TRUE(!fs::exists(r.warehouse()) || fs::is_empty(r.warehouse()));
}

}  // namespace
}  // namespace qor::acquisition
