// The download journal at library scale: folding a history of 100,000
// events, and the completed downloads listing over 10,000 finished
// downloads whose files are checked on disk.
//
// The store and the files live in /dev/shm when it exists, so the figures
// show the store's and the listing's own cost rather than the disk's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/warehouse/artifact_inspection.h"
#include "bench/support/bench_inputs.h"
#include "bdl-store/completed_downloads.h"
#include "bdl-store/download_events.h"
#include "bdl-store/store.h"

namespace qor_bench_bdl_downloads {
namespace {

using namespace qor::bdl;

constexpr int kEvents = 100'000;
constexpr int kDownloads = 10'000;

// The process id in the name keeps two runs started side by side from clearing each other's files.
std::filesystem::path scratch_folder() {
  return qor_bench::memory_folder() / ("qor-bench-downloads-" + std::to_string(::getpid()));
}

void BM_FoldDownloadHistory(benchmark::State& state) {
  // The history is built before the timed loop, so the figure covers the fold alone and not the
  // 100,000 string-filled events.
  std::vector<StoredDownloadEvent> history;
  history.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    StoredDownloadEvent e;
    // Ids start at 1 and rise with the index, and every event shares one download and one attempt,
    // so the whole history folds into a single state.
    e.event_id = i + 1;
    e.download_id = "dl";
    e.attempt = 1;
    // Index 0 is the start, index 99,999 the completion, and the 99,998 events between them are
    // progress.
    e.kind = i == 0 ? DownloadEventKind::started
                    : (i == kEvents - 1 ? DownloadEventKind::completed : DownloadEventKind::progress);
    e.source_url = "https://example.test/file";
    e.received_bytes = static_cast<std::uint64_t>(i);
    if (e.kind == DownloadEventKind::completed) e.stored_path = "/downloads/file.zip";
    e.occurred_at = std::to_string(i);
    history.push_back(std::move(e));
  }
  for (auto _ : state) {
    auto folded = validate_download_history("dl", history);
    // A fold that stops early or refuses an event can't pass for a fast one: the last event must
    // have brought the phase to transfer_done.
    if (!folded || folded->phase != DownloadPhase::transfer_done) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_FoldDownloadHistory)->Unit(benchmark::kMillisecond);

void BM_ListCompletedDownloads(benchmark::State& state) {
  const auto folder = scratch_folder();
  // Leftovers go first, since rows from an earlier store would break the exact row count checked
  // below.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "files");
  auto store = open_bdl_store_at(qor::support::RootName::named(folder), "bdl.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  {
    // The inner scope gives back the connection and ends the transaction before the timed listing
    // uses the same store.
    auto conn = store->lock();
    auto& db = conn.get();
    // One transaction spans all 20,000 inserts, two for each download; without it SQLite would
    // commit every insert on its own.
    auto txn = WriteTransaction::begin(db);
    for (int i = 0; i < kDownloads; ++i) {
      // Starting at 100,000 keeps every id at six digits, dl-100000 to dl-109999, so text order
      // and number order agree.
      const std::string id = "dl-" + std::to_string(100'000 + i);
      const std::string path = (folder / "files" / id).string();
      // Sizes cycle from 0 to 63 bytes and the completed row records the same i % 64: download 130
      // gets 2 bytes and a received_bytes of 2, while every 64th file is empty. The temporary
      // stream closes at the end of the statement, so the bytes are written out before the listing
      // looks at them.
      std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(i % 64), 'x');
      (void)execute(db,
                    "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) "
                    "VALUES (?1, 1, 'started', 'https://example.test/', ?2)",
                    {id, "2026-01-01T00:00:00.000Z"});
      (void)execute(db,
                    "INSERT INTO download_events (download_id, attempt, kind, source_url, stored_path, "
                    "received_bytes, occurred_at) VALUES (?1, 1, 'completed', 'https://example.test/', ?2, ?3, ?4)",
                    {id, path, std::int64_t{i % 64}, "2026-01-01T00:00:01.000Z"});
    }
    // After SkipWithError the timed loop runs no iteration, and the folder is still removed at the
    // end.
    if (!txn || !txn->commit()) state.SkipWithError("set-up failed");
  }
  // As the route checks them: each file reopened below the staging folder.
  const auto staging = qor::support::RootName::named(folder / "files");
  const auto as_received = [&](const std::string& stored, std::uint64_t bytes) {
    return qor::acquisition::staged_file_as_received(stored, bytes, staging);
  };
  for (auto _ : state) {
    auto rows = list_completed_downloads(*store, as_received);
    // The size is compared on every pass because a listing that dropped rows would do less work
    // and look faster.
    if (!rows || rows->size() != static_cast<std::size_t>(kDownloads)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kDownloads);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ListCompletedDownloads)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1));

}  // namespace
}  // namespace qor_bench_bdl_downloads
