/*
 * Exercises prune_line_snapshots through a LineFixture whose port answers from a script, and
 * compares the log left in the data folder. A test gives the line a snapshot_id when the port is
 * to be called, queues the port's diagnostics in script.delete_snapshot, and then reads
 * snapshot-prune.json back. New entries are expected with one fixed time text, so they can be
 * compared whole.
 */
#include "orchestrator/wyk_production/snapshot_pruning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "orchestrator/wyk_production/line_fixture_test_util.h"

namespace qor::orchestrator::snapshot_pruning_test {
namespace {

using testing::LineFixture;

// value() throws when the text does not decode, so a damaged log fails the test here, while
// read_prune_log would take it for an empty one.
std::vector<PruneLogEntry> read_log(const LineFixture& f) {
  return codec::decode_text<std::vector<PruneLogEntry>>(test_support::read_file(f.data / "snapshot-prune.json")).value();
}

TEST(SnapshotPruning, NoRestorePointNoCall) {
  LineFixture f;
  prune_line_snapshots(*f.service, f.line("r1"));
  EXPECT_TRUE(f.port->operations().empty());
  EXPECT_FALSE(std::filesystem::exists(f.data / "snapshot-prune.json"));
}

TEST(SnapshotPruning, KeepsRestorePointAndLogsDiagnostics) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.snapshot_id = "snap-2";
  prune_line_snapshots(*f.service, line);  // nothing reported: no log
  EXPECT_FALSE(std::filesystem::exists(f.data / "snapshot-prune.json"));
  // The port was asked even though it reported nothing, and it got the restore point, the snapshot
  // to keep.
  EXPECT_EQ(f.port->calls().back().argument, "snap-2");

  std::vector<PruneLogEntry> old;
  // 49 old entries and 3 new ones make 52, two over the limit of 50. "old 0" and "old 1" drop off
  // the front, so "old 2" is at index 0 and the new ones at 47 to 49.
  for (int i = 0; i < 49; ++i) old.push_back({"2025-01-01T00:00:00.000Z", "r0", "old " + std::to_string(i)});
  test_support::write_file(f.data / "snapshot-prune.json", support::json::write_pretty(codec::encode(old)));
  f.port->script.delete_snapshot.push({"snapshot snap-1 pruned", "snapshot entry x is not a snapshot identifier; left in place",
                                       "snapshot snap-0 pruned"});
  prune_line_snapshots(*f.service, line);
  const auto log = read_log(f);
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log[0].diagnostic, "old 2");
  EXPECT_EQ(log[47], (PruneLogEntry{"2025-01-31T09:05:07.123Z", "r1", "snapshot snap-1 pruned"}));
  EXPECT_EQ(log[49].diagnostic, "snapshot snap-0 pruned");
  EXPECT_EQ(test_support::read_file(f.data / "snapshot-prune.json"), support::json::write_pretty(codec::encode(log)));
  EXPECT_FALSE(std::filesystem::exists(f.data / "snapshot-prune.pending"));
}

TEST(SnapshotPruning, DamagedLogIsReplaced) {
  // In turn: no JSON at all, an object in place of the list, an entry without its required
  // diagnostic, and a list element that is no object.
  for (const std::string damaged : {"{not json", "{\"at\":1}", "[{\"at\":\"x\",\"runId\":\"r\"}]", "[1]"}) {
    SCOPED_TRACE(damaged);
    LineFixture f;
    ProductionRun line = f.line("r1");
    line.snapshot_id = "snap-2";
    test_support::write_file(f.data / "snapshot-prune.json", damaged);
    f.port->script.delete_snapshot.push({"snapshot snap-1 pruned"});
    prune_line_snapshots(*f.service, line);
    EXPECT_EQ(read_log(f), (std::vector<PruneLogEntry>{{"2025-01-31T09:05:07.123Z", "r1", "snapshot snap-1 pruned"}}));
  }
}

TEST(SnapshotPruning, UnwritableLogIsIgnored) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.snapshot_id = "snap-2";
  // The pending file can be written, but a file cannot be renamed over a folder, so
  // write_prune_log has to remove the pending file again.
  std::filesystem::create_directories(f.data / "snapshot-prune.json");  // a folder in the log's place
  f.port->script.delete_snapshot.push({"snapshot snap-1 pruned"});
  prune_line_snapshots(*f.service, line);
  EXPECT_TRUE(std::filesystem::is_directory(f.data / "snapshot-prune.json"));
  EXPECT_FALSE(std::filesystem::exists(f.data / "snapshot-prune.pending"));
}

// A FIFO where the log is first written holds no operation (nothing ever
// opens it for reading), and is replaced by the log's pending file.
TEST(SnapshotPruning, AFifoAtThePendingNameHoldsNothing) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.snapshot_id = "snap-2";
  std::filesystem::create_directories(f.data);
  ASSERT_EQ(::mkfifo((f.data / "snapshot-prune.pending").c_str(), 0644), 0);
  f.port->script.delete_snapshot.push({"snapshot snap-1 pruned"});
  prune_line_snapshots(*f.service, line);
  EXPECT_EQ(read_log(f), (std::vector<PruneLogEntry>{{"2025-01-31T09:05:07.123Z", "r1", "snapshot snap-1 pruned"}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.data / "snapshot-prune.pending")));
}

}  // namespace
}  // namespace qor::orchestrator::snapshot_pruning_test
