/*
 * Builds the listing of finished downloads by walking the journal's distinct ids and narrowing
 * them step by step. The folded transfer decides whether a download finished, the caller's check
 * whether its file still counts, and the full history supplies the link and time of completion.
 * The warehouse tables then add the items that took the content. Rows gather in id order and are
 * sorted by completion time last.
 */
#include "bdl-store/completed_downloads.h"

#include <algorithm>

#include "bdl-store/download_events.h"
#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

BdlResult<std::vector<std::string>> text_column(sq::Statement& st) {
  return sq::collect_rows<std::string>(st, database_error);
}

// One item can hold several copies that lead back to the same download, so DISTINCT keeps its id
// from repeating.
BdlResult<std::vector<std::string>> adopted_items(BdlStore& store, const std::string& download_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT DISTINCT w.warehouse_item_id FROM warehouse_items w "
                          "JOIN artifact_copies c ON c.warehouse_item_id = w.warehouse_item_id "
                          "JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256 "
                          "WHERE a.download_id = ?1 ORDER BY w.warehouse_item_id",
                          {download_id});
  if (!st) return std::unexpected(st.error());
  return text_column(*st);
}

}  // namespace

BdlResult<std::vector<std::string>> list_download_ids(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT DISTINCT download_id FROM download_events ORDER BY download_id", {});
  if (!st) return std::unexpected(st.error());
  return text_column(*st);
}

BdlResult<std::vector<CompletedDownloadRow>> list_completed_downloads(BdlStore& store,
                                                                     const StillAsReceived& still_as_received) {
  // No lock guard is held in this function itself; the helpers shown here lock for their own
  // query, so the caller's file check below does not block other users of the store.
  auto ids = list_download_ids(store);
  if (!ids) return std::unexpected(ids.error());
  std::vector<CompletedDownloadRow> rows;
  for (const auto& id : *ids) {
    auto transfer = completed_transfer(store, id);
    if (!transfer) {
      // A store failure passes through unchanged; any other error means the recorded events break
      // the rules and is reported as corrupt data.
      if (transfer.error().is<DownloadEventError::Store>()) {
        return std::unexpected(transfer.error().as<DownloadEventError::Store>().error);
      }
      return std::unexpected(corrupt_value("download_events", transfer.error().message()));
    }
    if (!*transfer) continue;
    // Runs before the history and item queries, which are then spared for files that no longer
    // match.
    if (!still_as_received((*transfer)->stored_path, (*transfer)->received_bytes)) continue;
    auto history = load_download_history(store, id);
    if (!history) return std::unexpected(history.error());
    // Later matches overwrite earlier ones, so this ends at the last completed event in history
    // order. It points into `history`, which must outlive its use.
    const StoredDownloadEvent* done = nullptr;
    for (const auto& e : *history) {
      if (e.kind == DownloadEventKind::completed) done = &e;
    }
    if (!done) continue;
    auto items = adopted_items(store, id);
    if (!items) return std::unexpected(items.error());
    rows.push_back(CompletedDownloadRow{id, done->source_url, (*transfer)->suggested_file_name,
                                        (*transfer)->received_bytes, done->occurred_at, std::move(*items)});
  }
  // Times compare as text, so "t10" would come before "t2"; equal times keep the id order of the
  // loop.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.completed_at < b.completed_at; });
  return rows;
}

}  // namespace qor::bdl
