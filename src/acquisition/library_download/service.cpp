/*
 * Builds the download service and keeps batch state by appending to and scanning task events.
 * Writers go through write_batch_task_update, which reads the task row for its revision, applies
 * one change and queues the resulting event for the host. Readers go through
 * find_download_batch_checkpoint, and the status view, the listing and the conflict check combine
 * what it finds with task rows. Apart from construction and that search, failures leave here as
 * reason words. Nothing here takes download_mutations, so a caller that loads, changes and
 * persists a checkpoint must hold it across all three steps.
 */
#include "acquisition/library_download/service.h"

#include <algorithm>

#include "acquisition/library_reconcile/reconcile_task.h"
#include "acquisition/library_view/library_query.h"
#include "orchestrator/task_store/task_transitions.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using library_download::Checkpoint;

namespace {

// Follows the runtime's clock when there is a runtime, so that batch events and the runtime share
// one source of time; a service without one falls back to the system's UTC time.
std::string service_now_text(const LibraryDownloadService& service) {
  return service.runtime ? service.runtime->clock->now_text() : support::utc_now_text_millis();
}

// A checkpoint that cannot be found because the batch never got one, or its
// newest one does not read, must not stop every other batch: only a journal
// failure is passed on.
bool skippable(CheckpointLoadError e) { return e != CheckpointLoadError::journal; }

}  // namespace

// Looks at the prefix alone; the form of the rest is for is_batch_id to check.
bool is_batch_task_id(std::string_view task_id) {
  return task_id.size() >= library_download::BATCH_ID_PREFIX.size() &&
         task_id.starts_with(library_download::BATCH_ID_PREFIX);
}

std::expected<std::shared_ptr<LibraryDownloadService>, oc::TaskStoreError> new_library_download_service(
    std::shared_ptr<oc::SqliteTaskStore> task_store, std::shared_ptr<bdl::BdlStore> bdl, oc::TaskRuntimeHandle runtime,
    support::RootName warehouse_root, support::RootName staging) {
  auto rows = oc::task_store_list_tasks(*task_store);
  if (!rows) return std::unexpected(rows.error());
  auto service = std::make_shared<LibraryDownloadService>(std::move(warehouse_root), std::move(staging));
  service->library_view = std::make_shared<LibraryViewCache>();
  for (const auto& row : *rows) {
    // Remembered by id because the row's state will move on: download_batch_status_of reports
    // these batches as needing inspection even after they have finished.
    if (is_batch_task_id(row.task_id) && !oc::task_state_is_terminal(row.state)) {
      service->interrupted_batches.insert(row.task_id);
    }
  }
  auto proofs = restore_reconcile_proofs(*task_store);
  if (!proofs) return std::unexpected(proofs.error());
  *service->proofs->lock() = std::move(*proofs);
  // Moved in only now, because the listing and the proof restore above still dereference the
  // parameter.
  service->task_store = std::move(task_store);
  service->bdl = std::move(bdl);
  service->runtime = std::move(runtime);
  return service;
}

// The row is read anew on each call, so callers pass no revision, and a missing row can be told
// apart from a failing store.
BatchResult write_batch_task_update(LibraryDownloadService& service, const std::string& batch_id,
                                    const BatchTaskUpdate& update, RuntimeEvents& events) {
  auto row = oc::task_store_get_task(*service.task_store, batch_id);
  if (!row) return std::unexpected(std::string("store_failed"));
  if (!*row) return std::unexpected(std::string("batch_not_found"));
  const std::string now = service_now_text(service);
  const oc::TaskChange change = [&]() -> oc::TaskChange {
    if (const auto* p = std::get_if<BatchTaskUpdate::Progress>(&update.value)) {
      return oc::TaskChange{oc::TaskChange::Progress{p->payload}};
    }
    // Progress was ruled out above, so the variant holds a Completion; with a third alternative
    // std::get would throw here.
    const auto& c = std::get<BatchTaskUpdate::Completion>(update.value);
    return oc::TaskChange{oc::TaskChange::Completed{c.error, c.result, c.state}};
  }();
  auto event = oc::task_store_apply_change(*service.task_store, batch_id, (*row)->revision, now, change);
  if (!event) return std::unexpected(std::string("store_failed"));
  // The store may succeed without giving an event; then nothing is queued and the update still
  // counts as done.
  if (*event) events.lock()->push_back(std::move(**event));
  return {};
}

// Writes the complete checkpoint, not a difference. The newest one replaces all before it when
// read, so a caller must start from the loaded checkpoint or lose the other files' state.
BatchResult persist_download_checkpoint(LibraryDownloadService& service, const Checkpoint& checkpoint,
                                        RuntimeEvents& events) {
  return write_batch_task_update(service, checkpoint.batch_id,
                                 BatchTaskUpdate{BatchTaskUpdate::Progress{codec::encode(checkpoint)}}, events);
}

// Two causes share "store_failed"; a caller that must tell them apart, as the listing does, needs
// find_download_batch_checkpoint.
std::string checkpoint_load_word(CheckpointLoadError e) {
  return e == CheckpointLoadError::missing ? "batch_not_found" : "store_failed";
}

std::expected<Checkpoint, CheckpointLoadError> find_download_batch_checkpoint(LibraryDownloadService& service,
                                                                              std::string_view task_id) {
  auto events = oc::task_store_events_after(*service.task_store, task_id, 0);
  if (!events) return std::unexpected(CheckpointLoadError::journal);
  // Walks back from the newest event, passing over payloads of other kinds, such as a completion
  // result without the "operation" key.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const auto& payload = it->payload;
    if (!payload.is_object()) continue;
    auto op = payload.find("operation");
    if (op == payload.end() || !op->is_string() ||
        op->get_ref<const std::string&>() != library_download::CHECKPOINT_OPERATION) {
      continue;
    }
    auto checkpoint = codec::decode<Checkpoint>(payload);
    // Stops here, since falling back to an older checkpoint would present outdated phases as the
    // current state.
    if (!checkpoint) return std::unexpected(CheckpointLoadError::undecodable);
    return std::move(*checkpoint);
  }
  return std::unexpected(CheckpointLoadError::missing);
}

BatchValue<Checkpoint> load_download_batch_checkpoint(LibraryDownloadService& service, std::string_view task_id) {
  auto c = find_download_batch_checkpoint(service, task_id);
  if (!c) return std::unexpected(checkpoint_load_word(c.error()));
  return std::move(*c);
}

DownloadBatchStatus download_batch_status_of(const LibraryDownloadService& service, const Checkpoint& checkpoint,
                                             const oc::StoredTask& row) {
  DownloadBatchStatus view;
  view.batch_id = checkpoint.batch_id;
  view.task_id = checkpoint.batch_id;
  view.product_id = checkpoint.product_id;
  view.revision = row.revision;
  view.state = row.state;
  view.cancellation_requested = row.cancel_requested;
  // One reason is enough for the whole batch: with two files stored and one unconfirmed, the view
  // says inspect_required. A file without an error code never equals the literal below.
  bool inspect = service.interrupted_batches.contains(checkpoint.batch_id);
  for (const auto& f : checkpoint.files) {
    if (f.phase == FilePhase::unconfirmed || f.error_code == "qor.library.staging_cleanup_failed") inspect = true;
    view.files.push_back(file_view(f));
  }
  view.recovery_disposition = inspect ? RecoveryDisposition::inspect_required : RecoveryDisposition::none;
  return view;
}

// The row is read after the checkpoint, so without download_mutations held the revision may be
// newer than the files shown.
BatchValue<DownloadBatchStatus> download_batch_status(LibraryDownloadService& service, const Checkpoint& checkpoint) {
  auto row = oc::task_store_get_task(*service.task_store, checkpoint.batch_id);
  if (!row) return std::unexpected(std::string("store_failed"));
  if (!*row) return std::unexpected(std::string("batch_not_found"));
  return download_batch_status_of(service, checkpoint, **row);
}

// Any word not named here counts as a refusal, so a new word for an internal fault has to be added
// to this test.
LibraryFailureKind library_failure_kind(std::string_view word) {
  return word == "store_failed" ? LibraryFailureKind::internal : LibraryFailureKind::refused;
}

BatchValue<std::vector<DownloadBatchStatus>> list_library_download_batches(LibraryDownloadService& service) {
  auto rows = oc::task_store_list_tasks(*service.task_store);
  if (!rows) return std::unexpected(std::string("store_failed"));
  // The task id breaks ties, because the sort is not stable and batches created at the same time
  // could otherwise change places between calls.
  std::ranges::sort(*rows, [](const oc::StoredTask& a, const oc::StoredTask& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.task_id < b.task_id;
  });
  std::vector<DownloadBatchStatus> views;
  for (const auto& row : *rows) {
    if (!is_batch_task_id(row.task_id)) continue;
    auto checkpoint = find_download_batch_checkpoint(service, row.task_id);
    if (!checkpoint) {
      if (skippable(checkpoint.error())) continue;
      return std::unexpected(checkpoint_load_word(checkpoint.error()));
    }
    // The row may have moved on since the listing; the view is of one row.
    auto view = download_batch_status(service, *checkpoint);
    // Unlike an unreadable checkpoint, a row that is gone by now fails the whole listing with
    // "batch_not_found".
    if (!view) return std::unexpected(view.error());
    views.push_back(std::move(*view));
  }
  return views;
}

// The answer holds only for the moment of the scan, unless the caller keeps batches from changing
// meanwhile.
BatchValue<bool> active_download_conflicts(LibraryDownloadService& service, const std::vector<std::string>& copy_ids,
                                           const std::vector<std::string>& product_ids) {
  auto rows = oc::task_store_list_tasks(*service.task_store);
  if (!rows) return std::unexpected(std::string("store_failed"));
  for (const auto& row : *rows) {
    if (!is_batch_task_id(row.task_id) || oc::task_state_is_terminal(row.state)) continue;
    auto checkpoint = find_download_batch_checkpoint(service, row.task_id);
    if (!checkpoint) {
      if (skippable(checkpoint.error())) continue;
      return std::unexpected(checkpoint_load_word(checkpoint.error()));
    }
    if (std::ranges::find(product_ids, checkpoint->product_id) != product_ids.end()) return true;
    // The file's phase is not looked at: a file already stored still blocks its copy while its
    // batch is unfinished. With copy_ids {"c1"} and no product ids, a file whose copy_id is "c1"
    // gives true; a file without a copy_id cannot match.
    for (const auto& f : checkpoint->files) {
      if (f.copy_id && std::ranges::find(copy_ids, *f.copy_id) != copy_ids.end()) return true;
    }
  }
  return false;
}

}  // namespace qor::acquisition
