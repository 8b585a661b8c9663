/*
 * Moves a download batch forward from its checkpoint and task row. Once no file is waiting for its
 * download, an adoption task is submitted; later calls fold that task's reports into the
 * checkpoint, and when all files are settled the batch task is completed. advance_download_batch
 * and propagate_batch_cancellation load the checkpoint under the download_mutations lock, so
 * reading, changing and persisting it form one step. A cancelled batch ends through the same
 * advance, except for an interrupted one, which propagate_batch_cancellation completes itself.
 */
#include "acquisition/library_download/batch_advance.h"

#include <algorithm>

#include "acquisition/library_download/swap_recovery.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/task_transitions.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using library_download::Checkpoint;
using library_download::File;
using oc::TaskState;

namespace {

BatchResult fail(std::string word) { return std::unexpected(std::move(word)); }

bool unsettled(FilePhase p) { return !file_phase_settled(p); }

// Without a body from the warehouse intake nothing can store the files: the
// adoption ends failed at once and the advance settles them as unconfirmed,
// leaving the staged downloads where they are.
oc::TaskBody unavailable_adoption(std::string batch_id) {
  return [batch_id](oc::TaskContext&) -> oc::TaskBodyResult {
    return std::unexpected(oc::app_error_new("qor.library.adoption_unavailable", oc::ErrorCategory::unavailable,
                                              "errors.library.downloadFailed", batch_id));
  };
}

BatchResult submit_adoption(LibraryDownloadService& service, Checkpoint& checkpoint, RuntimeEvents& events) {
  AdoptBatchRequest request{checkpoint.batch_id, checkpoint.product_id, checkpoint.files, service.warehouse_root,
                            service.staging,     service.copy_writes,   service.bdl};
  oc::TaskBody body =
      service.adopt_body ? service.adopt_body(std::move(request)) : unavailable_adoption(checkpoint.batch_id);
  // The key is the batch id and the content is the checkpoint, serialised while it still has no
  // adoption_task_id. If persisting the id below fails, the next advance starts from the stored
  // checkpoint and submits the same key and bytes again.
  auto receipt = oc::submit_task_idempotent(
      service.runtime, oc::TaskSpec{checkpoint.batch_id, std::move(body)},
      oc::CommandIdempotency{std::string(ADOPT_BATCH_COMMAND_KIND), checkpoint.batch_id,
                             library_download::download_checkpoint_to_json_bytes(checkpoint)});
  if (!receipt) return fail("store_failed");
  checkpoint.adoption_task_id = receipt->task_id;
  return persist_download_checkpoint(service, checkpoint, events);
}

// Copies the adoption task's per-file reports over the checkpoint's files
// and settles what a finished adoption left open.
BatchResult fold_adoption(LibraryDownloadService& service, Checkpoint& checkpoint, RuntimeEvents& events) {
  // The row is read before the events. If its state is terminal, the body's reports are already in
  // the store; read the other way round, a task ending in between could leave finished files
  // marked unconfirmed.
  auto adoption = oc::task_store_get_task(*service.task_store, *checkpoint.adoption_task_id);
  if (!adoption || !*adoption) return fail("store_failed");
  const std::vector<File> before = checkpoint.files;
  auto reports = oc::task_store_events_after(*service.task_store, *checkpoint.adoption_task_id, 0);
  if (!reports) return fail("store_failed");
  std::vector<File> files = checkpoint.files;
  // The reports are replayed from the start on each call and the last one for a file wins, e.g.
  // inspecting and then stored leaves stored. Reports for an id the checkpoint doesn't list are
  // dropped.
  for (const auto& e : *reports) {
    if (!e.payload.is_object()) continue;
    auto member = e.payload.find("libraryFile");
    if (member == e.payload.end()) continue;
    auto file = codec::decode<File>(*member);
    if (!file) return fail("store_failed");
    auto it = std::ranges::find(files, file->downloadable_id, &File::downloadable_id);
    if (it != files.end()) *it = std::move(*file);
  }
  const TaskState adoption_state = (*adoption)->state;
  if (oc::task_state_is_terminal(adoption_state)) {
    for (auto& f : files) {
      if (!unsettled(f.phase)) continue;
      if (adoption_state == TaskState::cancelled) {
        f.phase = FilePhase::cancelled;
        f.error_code.reset();
      } else {
        // The task ended without a final report for this file, so whether it was stored can't be
        // told from here.
        f.phase = FilePhase::unconfirmed;
        f.error_code = "qor.library.inspection_unconfirmed";
      }
    }
  }
  if (library_download::files_equal(files, before)) return {};
  checkpoint.files = std::move(files);
  return persist_download_checkpoint(service, checkpoint, events);
}

// The order of the checks matters: a cancel request wins even if all files were stored. One stored
// file is enough for succeeded_with_warnings, so stored plus failed gives that, while failed plus
// cancelled gives failed. An empty list counts as cancelled, because all_of is true for it.
TaskState final_state(const Checkpoint& checkpoint, bool cancel_requested) {
  if (cancel_requested) return TaskState::cancelled;
  const auto& files = checkpoint.files;
  if (std::ranges::all_of(files, [](const File& f) { return f.phase == FilePhase::cancelled; })) {
    return TaskState::cancelled;
  }
  const bool all_clean = std::ranges::all_of(
      files, [](const File& f) { return f.phase == FilePhase::stored && !f.error_code.has_value(); });
  if (all_clean) return TaskState::succeeded;
  if (std::ranges::any_of(files, [](const File& f) { return f.phase == FilePhase::stored; })) {
    return TaskState::succeeded_with_warnings;
  }
  return TaskState::failed;
}

}  // namespace

// The caller must hold download_mutations and pass the checkpoint loaded under it. Repeated calls
// are allowed; a batch whose row is already terminal is left as it is.
BatchResult advance_download_batch_locked(LibraryDownloadService& service, Checkpoint& checkpoint,
                                          RuntimeEvents& events) {
  auto row = oc::task_store_get_task(*service.task_store, checkpoint.batch_id);
  if (!row) return fail("store_failed");
  if (!*row) return fail("batch_not_found");
  if (oc::task_state_is_terminal((*row)->state)) return {};
  const bool cancel_requested = (*row)->cancel_requested;

  if (!checkpoint.adoption_task_id) {
    const auto& files = checkpoint.files;
    // Adoption takes the whole batch in one go, so it waits for the slowest file: with 41
    // downloaded and 42 still downloading nothing is submitted yet.
    const bool waiting = std::ranges::any_of(
        files, [](const File& f) { return f.phase == FilePhase::queued || f.phase == FilePhase::downloading; });
    const bool arrived = std::ranges::any_of(files, [](const File& f) { return f.phase == FilePhase::downloaded; });
    if (!waiting && arrived) {
      if (cancel_requested) {
        for (auto& f : checkpoint.files) {
          if (f.phase == FilePhase::downloaded) f.phase = FilePhase::cancelled;
        }
        if (auto r = persist_download_checkpoint(service, checkpoint, events); !r) return r;
      } else if (auto r = submit_adoption(service, checkpoint, events); !r) {
        return r;
      }
    }
  } else if (auto r = fold_adoption(service, checkpoint, events); !r) {
    return r;
  }

  // A batch whose adoption was just submitted leaves here, as its files are still in phase
  // downloaded; one with nothing left to adopt goes on to completion.
  if (std::ranges::any_of(checkpoint.files, [](const File& f) { return unsettled(f.phase); })) return {};

  const TaskState state = final_state(checkpoint, cancel_requested);
  auto view = download_batch_status(service, checkpoint);
  if (!view) return fail(view.error());
  // The view still describes the row before completion, so it is moved on by hand to match the
  // write below: revision 7 becomes 8.
  view->state = state;
  view->revision += 1;
  std::optional<oc::AppErrorV1> error;
  if (state == TaskState::failed) {
    error = oc::app_error_new("qor.library.download_failed", oc::ErrorCategory::external_failure,
                               "errors.library.downloadFailed", checkpoint.batch_id);
  }
  return write_batch_task_update(
      service, checkpoint.batch_id,
      BatchTaskUpdate{BatchTaskUpdate::Completion{state, codec::encode(*view), std::move(error)}}, events);
}

BatchResult advance_download_batch(LibraryDownloadService& service, std::string_view correlation_id,
                                   RuntimeEvents& events) {
  if (!is_batch_task_id(correlation_id)) return {};
  if (service.interrupted_batches.contains(std::string(correlation_id))) return {};
  auto held = service.download_mutations.lock();
  auto checkpoint = load_download_batch_checkpoint(service, correlation_id);
  if (!checkpoint) return fail(checkpoint.error());
  return advance_download_batch_locked(service, *checkpoint, events);
}

BatchResult propagate_batch_cancellation(LibraryDownloadService& service, std::string_view task_id,
                                         RuntimeEvents& events) {
  if (!is_batch_task_id(task_id)) return {};
  auto held = service.download_mutations.lock();
  // A swap an earlier process left half done is settled before the batch's
  // files are given up.
  if (service.interrupted_batches.contains(std::string(task_id))) (void)settle_prepared_swaps(service, events, task_id);
  // Loaded after the swaps are settled, so the loop below works on the phases they left.
  auto checkpoint = load_download_batch_checkpoint(service, task_id);
  if (!checkpoint) return fail(checkpoint.error());
  if (service.interrupted_batches.contains(std::string(task_id))) {
    auto row = oc::task_store_get_task(*service.task_store, task_id);
    if (!row) return fail("store_failed");
    if (!*row) return fail("batch_not_found");
    if (oc::task_state_is_terminal((*row)->state) || !(*row)->cancel_requested) return {};
    const bool adopting = checkpoint->adoption_task_id.has_value();
    for (auto& f : checkpoint->files) {
      // Relies on the order of the enumerators: phases from stored onwards are kept as they are.
      if (f.phase >= FilePhase::stored) continue;
      // Once an adoption was submitted the file may or may not have reached the warehouse; without
      // one this batch can't have stored it.
      if (adopting) {
        f.phase = FilePhase::unconfirmed;
        f.error_code = "qor.library.inspection_unconfirmed";
      } else {
        f.phase = FilePhase::cancelled;
      }
    }
    // The checkpoint goes first: if this write fails the row isn't terminal yet and the call can
    // be repeated, whereas a terminal row would stop at the check above.
    if (auto r = persist_download_checkpoint(service, *checkpoint, events); !r) return r;
    return write_batch_task_update(service, checkpoint->batch_id,
                                   BatchTaskUpdate{BatchTaskUpdate::Completion{TaskState::cancelled, {}, {}}}, events);
  }
  // A live batch isn't settled here. The adoption task is asked to stop, and a later advance folds
  // its reports and ends the batch as cancelled.
  if (checkpoint->adoption_task_id) {
    (void)oc::request_task_cancellation(*service.runtime, *checkpoint->adoption_task_id);
  }
  return {};
}

}  // namespace qor::acquisition
