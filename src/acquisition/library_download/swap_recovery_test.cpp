#include "acquisition/library_download/swap_recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/library_download/staged_file.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/digest.h"

namespace qor::acquisition::swap_recovery_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using library_download::File;
using support::json::Value;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

constexpr std::string_view BATCH = "library-download-r1";
const std::string OLD = "previous bytes";
const std::string NEW = "replacement bytes";

// A copy of downloadable 41 stored with OLD, and a batch that replaces it
// with NEW whose runner stopped where `stop` leaves it; the runner's
// prepared-swap record sits in the journal of the batch's adoption task,
// which never finished (as after a kill), and the service was rebuilt.
struct Stuck : testing::LibraryFixture {
  bdl::ArtifactCopy copy;
  fs::path target;
  fs::path old_temp;
  fs::path new_temp;

  explicit Stuck(const std::set<std::string>& faults) {
    File first = testing::planned(41, "a", FilePhase::downloaded);
    first.download_id = "d1";
    deliver_file("d1", 41, OLD, "Avatar.unitypackage");
    auto stored = run(first, {});
    EXPECT_TRUE(stored.has_value());
    copy = stored->copy;
    target = copy.stored_path;
    EXPECT_TRUE(begin(BATCH, "[41]").has_value());
    deliver_file("d2", 41, NEW, "Avatar.unitypackage");
    File second = checkpoint(BATCH).files.at(0);
    second.download_id = "d2";
    std::vector<Value> progress;
    (void)run(second, faults, &progress);
    const std::string suffix = std::string(BATCH) + "-41";
    old_temp = target.parent_path() / (".qor-old-" + suffix);
    new_temp = target.parent_path() / (".qor-new-" + suffix);

    // The journal as the killed process left it.
    const std::string adoption = "adopt-" + std::string(BATCH);
    const std::string now = "2026-01-02T03:04:05.000Z";
    EXPECT_TRUE(oc::task_store_insert_task(*tasks, oc::NewTask{adoption, std::string(BATCH), now}).has_value());
    std::vector<oc::TaskChange> changes = {oc::TaskChange{oc::TaskChange::StateChanged{Value(), oc::TaskState::preparing}},
                                          oc::TaskChange{oc::TaskChange::StateChanged{Value(), oc::TaskState::running}}};
    // GCC 12 at -O1 (the ThreadSanitizer build) follows the move of the
    // variant into its Completed alternative, never the one held here, and
    // warns that its error may be unset: the warning is wrong, and kept off
    // this statement alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    for (auto& v : progress) changes.push_back(oc::TaskChange{oc::TaskChange::Progress{v}});
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    for (const auto& change : changes) {
      auto row = oc::task_store_get_task(*tasks, adoption);
      EXPECT_TRUE(oc::task_store_apply_change(*tasks, adoption, (*row)->revision, now, change).has_value());
    }
    auto c = checkpoint(BATCH);
    c.adoption_task_id = adoption;
    c.files[0].download_id = "d2";
    EXPECT_TRUE(persist_download_checkpoint(*service, c, *events).has_value());
    restart();
  }

  std::expected<StagedFileOutcome, std::string> run(const File& f, std::set<std::string> faults,
                                                    std::vector<Value>* progress = nullptr) {
    RunnerHooks hooks{nullptr, [progress](Value v) { if (progress) progress->push_back(std::move(v)); },
                      [faults](std::string_view step) { return faults.contains(std::string(step)); }};
    return run_staged_file(*bdl, support::RootName::named(dir / "warehouse"),
                           support::RootName::named(dir / "downloads-staging"), std::string(BATCH), "booth:7", f, hooks);
  }

  std::string stored_digest() {
    auto copies = bdl::list_artifact_copies(*bdl, copy.warehouse_item_id);
    return copies && copies->size() == 1 ? copies->front().artifact_sha256 : "";
  }
};

TEST(SwapRecovery, SettlesWhatAKillLeftBetweenPreparedSwapAndStoreWrite) {
  const std::string new_sha = support::sha256_prefixed(NEW);
  struct Case {
    std::string name;
    std::set<std::string> faults;            // where the runner stopped
    std::function<void(Stuck&)> also;        // what else the kill left, or a later hand
    std::string bytes;                       // at the target afterwards
    FilePhase phase;
    std::optional<std::string> error_code;
  };
  const Case cases[] = {
      // The store refused and the backup could not go back: the new bytes
      // stay at the target while the store names the old ones, as a kill
      // between the rename and the store write leaves them.
      {"between rename and store write", {"store", "restore"}, nullptr, NEW, FilePhase::stored, std::nullopt},
      {"target edited since", {"store", "restore"}, [](Stuck& s) { put(s.target, "edited"); }, OLD,
       FilePhase::failed, "qor.library.replacement_interrupted"},
      {"before the rename",
       {"swap"},
       [](Stuck& s) {
         put(s.new_temp, NEW);
         put(s.old_temp, OLD);
       },
       OLD, FilePhase::failed, "qor.library.replacement_interrupted"},
      {"after the store write", {"remove_old"}, [](Stuck& s) { put(s.old_temp, OLD); }, NEW, FilePhase::stored,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stuck s(c.faults);
    if (c.also) c.also(s);
    const std::uint64_t before = s.journal_size();
    auto settled = settle_prepared_swaps(*s.service, *s.events);
    EXPECT_TRUE(settled.settled.contains(std::string(BATCH) + "-41"));
    EXPECT_TRUE(settled.unresolved.empty());
    EXPECT_EQ(bytes_of(s.target), c.bytes);
    EXPECT_EQ(s.stored_digest(), support::sha256_prefixed(c.bytes));
    EXPECT_FALSE(fs::exists(s.old_temp));
    EXPECT_FALSE(fs::exists(s.new_temp));
    // The batch said "unconfirmed" first, then what became of the file.
    const File f = s.checkpoint(BATCH).files.at(0);
    EXPECT_EQ(f.phase, c.phase);
    EXPECT_EQ(f.error_code, c.error_code);
    EXPECT_EQ(f.artifact_sha256, c.phase == FilePhase::stored ? std::optional(new_sha) : std::nullopt);
    EXPECT_EQ(s.journal_size(), before + 2);
    // Settled once: a later look changes nothing.
    (void)settle_prepared_swaps(*s.service, *s.events, BATCH);
    EXPECT_EQ(s.journal_size(), before + 2);
    EXPECT_EQ(s.stored_digest(), support::sha256_prefixed(c.bytes));
  }
}

TEST(SwapRecovery, KeepsTheBackupOfASwapItCannotSettle) {
  // Target and backup both edited: nothing holds what the store names.
  Stuck s({"store", "restore"});
  put(s.target, "edited");
  put(s.old_temp, "also edited");
  auto settled = settle_prepared_swaps(*s.service, *s.events);
  EXPECT_TRUE(settled.unresolved.contains(std::string(BATCH) + "-41"));
  EXPECT_EQ(bytes_of(s.old_temp), "also edited");
  const File f = s.checkpoint(BATCH).files.at(0);
  EXPECT_EQ(f.phase, FilePhase::unconfirmed);
  EXPECT_EQ(f.error_code, "qor.library.replacement_recovery_required");
  sweep_warehouse_leftovers(*s.service, settled);
  EXPECT_TRUE(fs::exists(s.old_temp));
}

TEST(SwapRecovery, SweepRemovesOnlyLeftoversOfNoLiveWork) {
  testing::WarehouseFixture w;
  LibraryDownloadService service(support::RootName::named(w.root), support::RootName::named(w.dir / "downloads-staging"));
  service.bdl = w.store;
  const bdl::ArtifactCopy kept_copy = w.store_copy(".qor-import-ab", "a stored file of that name");
  const fs::path item = fs::path(kept_copy.stored_path).parent_path();
  fs::create_directories(w.dir / "outside");
  put(w.dir / "outside" / "target", "not ours");
  struct Case {
    fs::path path;
    bool folder;
    bool kept;
  };
  const Case cases[] = {
      {item / ".qor-new-library-download-a-5", false, false},
      {item / "sub" / ".qor-new-library-download-a-6", false, false},
      {item / ".qor-new-library-download-u-5", false, true},   // unresolved swap
      {item / ".qor-old-library-download-s-5", false, false},  // settled swap
      {item / ".qor-old-library-download-a-7", false, true},   // nothing known of it
      {item / ".qor-new-elsewhere-5", false, true},            // not a batch's name
      {item / ".qor-import-1f2e", false, false},
      {item / ".qor-import-ab", false, true},                  // a stored copy
      {item / "expanded" / ".qor-expand-1234" / "partial.bin", true, false},
      {item / "expanded" / ".qor-expand-old-1234" / "earlier.bin", true, true},
      {item / "expanded" / "cpy-1" / ".qor-new-library-download-a-8", false, true},  // an archive member
      {item / "Model.unitypackage", false, true},
  };
  for (const auto& c : cases) put(c.path, "x");
  fs::create_symlink(w.dir / "outside" / "target", item / ".qor-old-library-download-s-6");
  SwapSettlement swaps;
  swaps.settled = {"library-download-s-5", "library-download-s-6"};
  swaps.unresolved = {"library-download-u-5"};
  sweep_warehouse_leftovers(service, swaps);
  for (const auto& c : cases) {
    const fs::path checked = c.folder ? c.path.parent_path() : c.path;
    EXPECT_EQ(fs::exists(checked), c.kept) << checked;
  }
  EXPECT_TRUE(fs::is_symlink(item / ".qor-old-library-download-s-6"));  // links are never followed or removed
  EXPECT_EQ(bytes_of(w.dir / "outside" / "target"), "not ours");
}

}  // namespace
}  // namespace qor::acquisition::swap_recovery_test
